#!/usr/bin/env bash
# Builds and runs every test set.  With no arguments: all of them.
#   ./scripts/test.sh [host] [asan] [armhf] [aarch64] [fuzz]
# A set's name prefixed with ^ skips it: ./scripts/test.sh ^armhf
set -euo pipefail
cd "$(dirname "$0")/.."

all=(host asan armhf aarch64 fuzz)
want=()
skip=()
for arg in "$@"; do
  case "$arg" in
    ^*) skip+=("${arg#^}") ;;
    *) want+=("$arg") ;;
  esac
done
[ ${#want[@]} -gt 0 ] || want=("${all[@]}")
sets=()
for s in "${want[@]}"; do
  [[ " ${skip[*]:-} " == *" $s "* ]] || sets+=("$s")
done

scripts/install-deps.sh "${sets[@]}"

passed=0
failed=0
for s in "${sets[@]}"; do
  echo "=== test set: $s"
  if "scripts/test-$s.sh"; then
    passed=$((passed + 1))
  else
    echo "=== test set $s FAILED"
    failed=$((failed + 1))
  fi
done
echo "test-sets: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
