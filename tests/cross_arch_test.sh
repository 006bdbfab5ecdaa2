#!/usr/bin/env bash
# Catches patches that depend on the machine: the foreign build and the host
# build must write byte-identical patch files, and each must apply the other's.
#   cross_arch_test.sh WORKDIR HOST_CLI FOREIGN_CLI
# FOREIGN_CLI runs the foreign packdiff tool, e.g. a wrapper that starts it
# under qemu-arm.
set -euo pipefail

work=$1
host_cli=$2
foreign_cli=$3
if [ ! -x "$host_cli" ]; then
  echo "no host packdiff tool at $host_cli: build the release preset first"
  exit 1
fi

rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Inputs, all made here from fixed text so a failure can be reproduced:
# gzip -n output of that text stands in for binary data.
seq 1 40000 >text.old
seq 1 40000 | sed -e 's/^1234/x&/' -e '/^2[0-9]*7$/d' -e '30000a inserted line' >text.new
seq 1 300000 | gzip -n -1 >bin.old
cp bin.old bin.new
printf 'changed bytes' | dd of=bin.new bs=1 seek=1000 conv=notrunc status=none
head -c 5000 bin.old >>bin.new
seq 7 13 90000 | gzip -n -9 | dd of=bin.new bs=1 seek=200000 conv=notrunc status=none
: >empty
printf 'abcabcabcabcabcabcabc' >repeat.old
printf 'abcabcXabcabcabcabcabcabcabcabc' >repeat.new

cases=(
  "empty empty"
  "empty text.new"
  "text.old empty"
  "repeat.old repeat.new"
  "text.old text.new"
  "bin.old bin.new"
  "text.old bin.new"
)

failed=0
for c in "${cases[@]}"; do
  read -r old new <<<"$c"
  name="$old-$new"
  ok=1
  "$host_cli" diff "$old" "$new" "$name.host.patch" || ok=0
  "$foreign_cli" diff "$old" "$new" "$name.foreign.patch" || ok=0
  if [ $ok = 1 ] && ! cmp "$name.host.patch" "$name.foreign.patch"; then
    echo "$name: the two builds wrote different patches"
    ok=0
  fi
  if [ $ok = 1 ]; then
    "$host_cli" apply "$old" "$name.host.out" "$name.foreign.patch" || ok=0
    "$foreign_cli" apply "$old" "$name.foreign.out" "$name.host.patch" || ok=0
  fi
  if [ $ok = 1 ]; then
    cmp "$name.host.out" "$new" || ok=0
    cmp "$name.foreign.out" "$new" || ok=0
  fi
  if [ $ok = 1 ]; then
    echo "$name: same patch ($(wc -c <"$name.host.patch") bytes), applied both ways"
  else
    echo "$name: FAILED"
    failed=$((failed + 1))
  fi
done
[ "$failed" -eq 0 ]
