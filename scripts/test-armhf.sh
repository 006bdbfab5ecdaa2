#!/usr/bin/env bash
# The 32-bit ARM (armhf) cross build, warnings as errors, and its whole test
# suite under qemu-arm: the unit tests, the 32-bit limits, the Java tests on
# the armhf JVM against the armhf libpackdiff.so, the CLI tests, the patch
# comparison with the host tool and the armeabi-v7a compile of the JNI code.
# Needs scripts/install-armhf.sh to have run (scripts/test.sh does that).
#
# Build directories default to build/armhf and build/release (the presets');
# PACKDIFF_ARMHF_BUILD_DIR and PACKDIFF_HOST_BUILD_DIR move them.
set -euo pipefail
cd "$(dirname "$0")/.."

armhf_dir=${PACKDIFF_ARMHF_BUILD_DIR:-build/armhf}
host_dir=${PACKDIFF_HOST_BUILD_DIR:-build/release}
jobs=$(nproc)

# The host tool whose patches the armhf ones must equal: only the CLI is
# needed, and it is up to date already when the host set ran first.
cmake --preset release -B "$host_dir" >/dev/null
cmake --build "$host_dir" -j"$jobs" --target packdiff_cli

host_cli=$(cd "$host_dir" && pwd)/cli/packdiff

cmake --preset armhf -B "$armhf_dir" -DPACKDIFF_HOST_CLI="$host_cli" >/dev/null
cmake --build "$armhf_dir" -j"$jobs"
# The test preset's settings (output on failure, jobs, timeout), spelled out
# so that they hold for a moved build directory too.
ctest --test-dir "$armhf_dir" --output-on-failure -j8 --timeout 600
