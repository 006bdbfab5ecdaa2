#!/usr/bin/env bash
# Catches patches that depend on the machine: the builds for different
# machines must write byte-identical patch files, and each must apply every
# other's.
#   cross_arch_test.sh WORKDIR [NAME=]HOST_CLI [NAME=]FOREIGN_CLI [[NAME=]OTHER_CLI...]
# FOREIGN_CLI runs this foreign build's packdiff tool, e.g. a wrapper that
# starts it under qemu-arm; each OTHER_CLI is one more build's tool (the
# aarch64 set passes the armhf one, so x86-64, armhf and aarch64 are compared
# at once).  NAME labels a tool in the messages.
set -euo pipefail

work=$1
shift
tools=()
names=()
for arg in "$@"; do
  case ${#tools[@]} in
    0) name=host ;;
    1) name=foreign ;;
    *) name=other$((${#tools[@]} - 1)) ;;
  esac
  if [[ $arg =~ ^([A-Za-z0-9_-]+)=(.*)$ ]]; then
    name=${BASH_REMATCH[1]}
    arg=${BASH_REMATCH[2]}
  fi
  names+=("$name")
  tools+=("$arg")
done
if [ ${#tools[@]} -lt 2 ]; then
  echo "usage: cross_arch_test.sh WORKDIR HOST_CLI FOREIGN_CLI [OTHER_CLI...]"
  exit 2
fi
if [ ! -x "${tools[0]}" ]; then
  echo "no host packdiff tool at ${tools[0]}: build the release preset first"
  exit 1
fi
for ((i = 0; i < ${#tools[@]}; i++)); do
  [ -x "${tools[i]}" ] || {
    echo "no packdiff tool at ${tools[i]}"
    exit 1
  }
  echo "${names[i]}: ${tools[i]}"
done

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
  case_name="$old-$new"
  ok=1
  for ((i = 0; i < ${#tools[@]}; i++)); do
    "${tools[i]}" diff "$old" "$new" "$case_name.${names[i]}.patch" || ok=0
  done
  for ((i = 1; ok == 1 && i < ${#tools[@]}; i++)); do
    if ! cmp "$case_name.${names[0]}.patch" "$case_name.${names[i]}.patch"; then
      echo "$case_name: ${names[0]} and ${names[i]} wrote different patches"
      ok=0
    fi
  done
  # Every tool applies every other tool's patch.
  for ((i = 0; ok == 1 && i < ${#tools[@]}; i++)); do
    for ((j = 0; j < ${#tools[@]}; j++)); do
      [ "$i" -ne "$j" ] || continue
      out="$case_name.${names[i]}-applies-${names[j]}.out"
      "${tools[i]}" apply "$old" "$out" "$case_name.${names[j]}.patch" || ok=0
      cmp "$out" "$new" || ok=0
    done
  done
  if [ $ok = 1 ]; then
    echo "$case_name: same patch from ${#tools[@]} builds ($(wc -c <"$case_name.${names[0]}.patch") bytes), each applied the others'"
  else
    echo "$case_name: FAILED"
    failed=$((failed + 1))
  fi
done
[ "$failed" -eq 0 ]
