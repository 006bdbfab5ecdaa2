#!/usr/bin/env bash
# The 64-bit ARM (aarch64) cross build, warnings as errors, and its whole test
# suite under qemu-aarch64: the unit tests, the 16 KB alignment of the
# library's segments, the Java tests on the arm64 JVM against the arm64
# libpackdiff.so, the CLI tests, the corpus replay, and the patch comparison
# with the host tool and, where the armhf cross tools are installed, with the
# armhf tool as well.  Needs scripts/install-aarch64.sh to have run
# (scripts/test.sh does that).
#
# Build directories default to build/aarch64, build/release and build/armhf
# (the presets'); PACKDIFF_AARCH64_BUILD_DIR, PACKDIFF_HOST_BUILD_DIR and
# PACKDIFF_ARMHF_BUILD_DIR move them.
set -euo pipefail
cd "$(dirname "$0")/.."

aarch64_dir=${PACKDIFF_AARCH64_BUILD_DIR:-build/aarch64}
host_dir=${PACKDIFF_HOST_BUILD_DIR:-build/release}
armhf_dir=${PACKDIFF_ARMHF_BUILD_DIR:-build/armhf}
jobs=$(nproc)

# The host tool whose patches the aarch64 ones must equal: only the CLI is
# needed, and it is up to date already when the host set ran first.
cmake --preset release -B "$host_dir" >/dev/null
cmake --build "$host_dir" -j"$jobs" --target packdiff_cli
host_cli=$(cd "$host_dir" && pwd)/cli/packdiff

# The armhf tool, for the three-way comparison: up to date already when the
# armhf set ran first (scripts/test.sh runs it before this one).
armhf_ready() {
  command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null || return 1
  local pkg
  for pkg in libbz2-dev:armhf libgtest-dev:armhf openjdk-17-jre-headless:armhf; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || return 1
  done
}
others=()
if armhf_ready; then
  cmake --preset armhf -B "$armhf_dir" -DPACKDIFF_HOST_CLI="$host_cli" >/dev/null
  cmake --build "$armhf_dir" -j"$jobs" --target packdiff_cli
  others=("armhf=$(cd "$armhf_dir" && pwd)/tests/packdiff_emulated")
else
  echo "test-aarch64: no armhf cross tools (scripts/install-armhf.sh installs them):" \
    "aarch64 patches are compared with the host tool's only"
fi

cmake --preset aarch64 -B "$aarch64_dir" -DPACKDIFF_HOST_CLI="$host_cli" \
  -DPACKDIFF_OTHER_CLIS="${others[*]:-}" >/dev/null
cmake --build "$aarch64_dir" -j"$jobs"
# The test preset's settings (output on failure, jobs, timeout), spelled out
# so that they hold for a moved build directory too.
ctest --test-dir "$aarch64_dir" --output-on-failure -j8 --timeout 900
