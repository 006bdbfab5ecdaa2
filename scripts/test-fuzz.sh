#!/usr/bin/env bash
# The libFuzzer targets (clang 14, AddressSanitizer and UndefinedBehaviorSanitizer),
# each run for a bounded time from its committed seed corpus, with a memory
# limit.  New inputs go to a scratch corpus under the build directory; the
# committed corpus is only read.  The figures of each run are printed at the
# end.  PACKDIFF_FUZZ_SECONDS changes the time per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${PACKDIFF_FUZZ_SECONDS:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

declare -A max_len=([patch_records]=4096 [apply_file]=4096 [diff_round_trip]=8192 [suffix_sort]=2048
  [parallel_bz2]=4096 [bz2_decode]=4096)
summary=()
for target in patch_records apply_file diff_round_trip suffix_sort parallel_bz2 bz2_decode; do
  work=build/fuzz/corpus-$target
  mkdir -p "$work"
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  echo "=== fuzz $target for ${seconds}s"
  log=build/fuzz/$target.log
  if ! ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
      "build/fuzz/fuzz/fuzz_$target" "${dict[@]}" -max_total_time="$seconds" \
      -rss_limit_mb=2048 -max_len="${max_len[$target]}" -print_final_stats=1 \
      -artifact_prefix="build/fuzz/$target-" "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -50 "$log"
    echo "=== fuzz $target FAILED (log: $log)"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  summary+=("$target: $runs executions, $rate per second")
  refusals=$(grep -h '^bz2_decode: refused' "$log" | tail -1 || true)
  if [ -n "$refusals" ]; then summary+=("  $refusals"); fi
done
printf '%s\n' "${summary[@]}"
