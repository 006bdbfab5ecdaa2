#!/usr/bin/env bash
# Installs what the aarch64 test set needs: the cross compiler, qemu-user, the
# arm64 runtime and development libraries and the arm64 JRE.  Does nothing
# when all of it is there already; runs unattended (no stdin) as root or
# through sudo.
#
# An arm64 package and its amd64 twin must be the same version (dpkg's
# multiarch rule), so installing arm64 packages moves the amd64 twins to the
# same version.  When the archive offers an arm64 package at another version
# than its amd64 twin (one architecture's build lagging), or apt could only
# satisfy the request by removing something, the step says so and installs
# nothing.
set -euo pipefail

packages=(
  g++-aarch64-linux-gnu
  qemu-user
  libc6:arm64
  libstdc++6:arm64
  libbz2-dev:arm64
  libssl-dev:arm64
  libgtest-dev:arm64
  openjdk-17-jre-headless:arm64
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
echo "install-aarch64: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi

# The archive may answer slowly or drop a connection: try a few times.
retry() {
  local attempt
  for attempt in 1 2 3; do
    "$@" && return 0
    echo "install-aarch64: attempt $attempt of '$*' failed" >&2
    sleep $((attempt * 10))
  done
  return 1
}

# policy_field PACKAGE Candidate|Installed
policy_field() {
  apt-cache policy "$1" 2>/dev/null | sed -n "s/^ *$2: //p"
}

retry $sudo apt-get update -qq

lagging=0
host_arch=$(dpkg --print-architecture)
for pkg in "${missing[@]}"; do
  [[ $pkg == *:arm64 ]] || continue
  name=${pkg%:arm64}
  foreign=$(policy_field "$pkg" Candidate)
  host=$(policy_field "$name:$host_arch" Candidate)
  host_installed=$(policy_field "$name:$host_arch" Installed)
  if [ -z "$foreign" ] || [ "$foreign" = "(none)" ]; then
    echo "install-aarch64: the archive has no $pkg" >&2
    lagging=1
  elif [ -n "$host" ] && [ "$host" != "(none)" ] && [ "$host" != "$foreign" ] &&
    [ "$host_installed" != "$foreign" ]; then
    echo "install-aarch64: the archive has $pkg at $foreign but $name:$host_arch at $host" \
      "(installed: $host_installed); both must be the same version" \
      "(one architecture's build is lagging; try again later)" >&2
    lagging=1
  fi
done
if [ "$lagging" -ne 0 ]; then
  echo "install-aarch64: nothing installed" >&2
  exit 1
fi

install=(apt-get install -y -qq --no-install-recommends
  -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}")

# A dry run first: the dependencies (libc6, the JRE's libraries) must line up
# too, and apt must not make room by removing anything.
if ! plan=$($sudo "${install[@]}" -s </dev/null 2>&1); then
  printf '%s\n' "$plan" | tail -20 >&2
  echo "install-aarch64: apt cannot install these versions together; nothing installed" >&2
  exit 1
fi
if removals=$(printf '%s\n' "$plan" | grep '^Remv '); then
  printf '%s\n' "$removals" >&2
  echo "install-aarch64: apt would remove the packages above; nothing installed" >&2
  exit 1
fi

retry $sudo "${install[@]}" </dev/null
