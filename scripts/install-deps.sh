#!/usr/bin/env bash
# Installs the Debian packages that the named sets need, if they are missing.
# Idempotent; needs root (or sudo) only when something is missing.
#   scripts/install-deps.sh host [armhf] [aarch64] [asan] [fuzz] [bench]
set -euo pipefail

packages_for() {
  case "$1" in
    host) echo "cmake g++ make libgtest-dev libbz2-dev libssl-dev bzip2 openjdk-17-jdk-headless clang-format python3 pkg-config proguard-cli" ;;
    asan|fuzz|tsan) echo "clang-14 libclang-rt-14-dev" ;;
    bench) echo "xdelta3 zstd bzip2 time libbenchmark-dev libdivsufsort-dev" ;;
    armhf) echo "" ;;  # handled by install-armhf.sh
    aarch64) echo "" ;;  # handled by install-aarch64.sh
    *) echo "install-deps: unknown set $1" >&2; return 2 ;;
  esac
}

missing=()
for set in "$@"; do
  for pkg in $(packages_for "$set"); do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
done
for set in "$@"; do
  if [ "$set" = armhf ]; then "$(dirname "$0")/install-armhf.sh"; fi
  if [ "$set" = aarch64 ]; then "$(dirname "$0")/install-aarch64.sh"; fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The archive may answer slowly or drop a connection: try a few times.
for attempt in 1 2 3; do
  if $sudo apt-get update -qq &&
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null; then
    exit 0
  fi
  echo "install-deps: attempt $attempt failed" >&2
  sleep $((attempt * 10))
done
exit 1
