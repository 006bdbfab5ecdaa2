#!/usr/bin/env bash
# The sanitizer builds: every native test with clang 14 under AddressSanitizer
# and UndefinedBehaviorSanitizer (the Java test is left out; the bridge
# functions behind the JNI methods are tested natively), then the concurrency
# test and the parallel engine's tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake --preset asan-ubsan >/dev/null
cmake --build --preset asan-ubsan -j"$jobs"
ctest --preset asan-ubsan -j"$jobs"

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs" --target concurrency_test \
  bz2_parallel_compress_test bz2_parallel_decompress_test parallel_diff_test costly_inputs_test \
  parallel_read_test parallel_sort_test work_phases_test streaming_apply_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/concurrency_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/bz2_parallel_compress_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/bz2_parallel_decompress_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/parallel_diff_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/costly_inputs_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/parallel_read_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/parallel_sort_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/work_phases_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/streaming_apply_test --gtest_filter='*Hostile*'
