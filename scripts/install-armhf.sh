#!/usr/bin/env bash
# Installs what the armhf test set needs: the cross compiler, qemu-user, the
# armhf runtime and development libraries, the armhf JRE, and the Android
# jni.h for the armeabi-v7a compile check.  Does nothing when all of it is
# there already; runs unattended (no stdin) as root or through sudo.
# Installing armhf packages moves their amd64 twins to the same version.
set -euo pipefail

packages=(
  g++-arm-linux-gnueabihf
  qemu-user
  libc6:armhf
  libstdc++6:armhf
  libbz2-dev:armhf
  libssl-dev:armhf
  libgtest-dev:armhf
  openjdk-17-jre-headless:armhf
  android-libnativehelper-dev
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for pkg in "${packages[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
echo "install-armhf: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
fi
# The archive may answer slowly or drop a connection: try a few times.
for attempt in 1 2 3; do
  if $sudo apt-get update -qq &&
    $sudo apt-get install -y -qq --no-install-recommends \
      -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
      "${missing[@]}" </dev/null; then
    exit 0
  fi
  echo "install-armhf: attempt $attempt failed" >&2
  sleep $((attempt * 10))
done
exit 1
