#!/usr/bin/env bash
# packdiff apply -T 0 against zstd -d --patch-from on the corpus pairs, the
# commands taking turns, every output compared with the new file.  Each
# packdiff binary given is timed on the same patch (made once by the first
# one), so that a before and an after build compare within one run.  In
# each of ROUNDS rounds every command runs REPEAT times back to back (their
# mean is the round's time), the commands in turns; the figure is the median
# of the rounds.
#
#   bench/apply_vs_zstd.sh ROUNDS REPEAT WORK_DIR CORPUS_DIR NAME=PACKDIFF [NAME=PACKDIFF ...]
#
# CORPUS_DIR holds one directory per pair, each with old and new.  The
# patches go to WORK_DIR (kept: packdiff diff -T 0, and zstd -19 -T8
# --patch-from); the lines printed give the median wall time of each
# command in microseconds and its ratio to zstd's.
set -euo pipefail
if [ $# -lt 5 ]; then
  sed -n 2,16p "$0" >&2
  exit 2
fi
rounds=$1 repeat=$2 work=$3 corpus=$4
shift 4
mkdir -p "$work"
first=${1#*=}

now_us() { echo $(($(date +%s%N) / 1000)); }
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for dir in "$corpus"/*/; do
  pair=$(basename "$dir")
  old=$dir/old new=$dir/new
  patch=$work/$pair.packdiff zpatch=$work/$pair.zst out=$work/out
  [ -s "$patch" ] || "$first" diff -T 0 -q "$old" "$new" "$patch"
  [ -s "$zpatch" ] || zstd -q -19 -T8 --patch-from="$old" "$new" -o "$zpatch" 2>/dev/null
  declare -A times=()
  for r in $(seq "$rounds"); do
    for named in "$@"; do
      name=${named%%=*} tool=${named#*=}
      start=$(now_us)
      for _ in $(seq "$repeat"); do "$tool" apply -T 0 -f -q "$old" "$out" "$patch"; done
      times[$name]+=" $((($(now_us) - start) / repeat))"
      cmp -s "$out" "$new" || { echo "$pair: $name gave other bytes" >&2; exit 1; }
    done
    start=$(now_us)
    for _ in $(seq "$repeat"); do zstd -q -d --patch-from="$old" "$zpatch" -o "$out" -f; done
    times[zstd]+=" $((($(now_us) - start) / repeat))"
    cmp -s "$out" "$new" || { echo "$pair: zstd gave other bytes" >&2; exit 1; }
  done
  z=$(echo "${times[zstd]}" | median)
  line="$pair zstd ${z}"
  for named in "$@"; do
    name=${named%%=*}
    m=$(echo "${times[$name]}" | median)
    line+="  $name ${m} ($(awk -v a="$m" -v b="$z" 'BEGIN {printf "%.2f", a / b}') x)"
  done
  echo "$line"
  unset times
done
rm -f "$work/out"
