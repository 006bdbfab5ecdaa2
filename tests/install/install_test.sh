#!/usr/bin/env bash
# Catches an installed tree that works only at the prefix it was configured
# for: installs into a temporary prefix, builds and runs a C program against
# it through find_package(packdiff) and through pkg-config, then moves the
# tree and checks that pkg-config follows it.  Done for the build's own
# library directory and for a Debian-style lib/<multiarch> one.
#   install_test.sh WORKDIR BUILD_DIR SOURCE_DIR C_COMPILER MULTIARCH EXPECT_JAR
set -euo pipefail

work=$1
build=$2
source=$3
cc=$4
multiarch=$5
expect_jar=$6
consumer=$source/tests/install/consumer

rm -rf "$work"
mkdir -p "$work"

fail() {
  echo "FAILED: $*"
  exit 1
}

# check_tree NAME BUILD: install BUILD into $work/NAME and use it both ways.
check_tree() {
  local name=$1 tree=$2
  local prefix=$work/$name/prefix
  cmake --install "$tree" --prefix "$prefix" >/dev/null

  local pcs
  pcs=$(find "$prefix" -name packdiff.pc)
  [ "$(printf '%s\n' "$pcs" | grep -c .)" = 1 ] || fail "$name: expected one packdiff.pc, found: $pcs"
  local pc=$pcs
  grep -q '^prefix=${pcfiledir}/' "$pc" || fail "$name: $pc does not name its prefix relative to itself"
  if grep -n -e "$tree" -e "$source" -e /usr/local "$pc"; then
    fail "$name: $pc names a directory of the build machine"
  fi

  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH=$(dirname "$pc")
  local libdir includedir
  libdir=$(pkg-config --variable=libdir packdiff)
  includedir=$(pkg-config --variable=includedir packdiff)
  [ -e "$libdir/libpackdiff.so" ] || fail "$name: pkg-config's libdir $libdir holds no libpackdiff.so"
  [ -e "$includedir/packdiff.h" ] || fail "$name: pkg-config's includedir $includedir holds no packdiff.h"
  [ "$(cd "$libdir" && pwd -P)" = "$(cd "$(dirname "$pc")/.." && pwd -P)" ] ||
    fail "$name: libdir $libdir is not the directory above $pc"
  pkg-config --static --libs packdiff | grep -qw -- -lbz2 || fail "$name: a static link would miss -lbz2"

  # shellcheck disable=SC2046 # the flags are meant to split
  "$cc" $(pkg-config --cflags packdiff) "$consumer/consumer.c" $(pkg-config --libs packdiff) \
    -Wl,-rpath,"$libdir" -o "$work/$name/consumer-pkg-config"
  "$work/$name/consumer-pkg-config"

  cmake -S "$consumer" -B "$work/$name/consumer-cmake" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/$name/consumer-cmake" >/dev/null
  grep -q "^packdiff_DIR:PATH=$prefix/" "$work/$name/consumer-cmake/CMakeCache.txt" ||
    fail "$name: find_package found a packdiff outside $prefix"
  "$work/$name/consumer-cmake/consumer"

  if [ "$expect_jar" = yes ]; then
    [ -f "$prefix/share/java/packdiff.jar" ] || fail "$name: no share/java/packdiff.jar"
  fi

  # The same tree somewhere else: pkg-config follows the .pc file.
  mv "$prefix" "$work/$name/moved"
  PKG_CONFIG_PATH=${PKG_CONFIG_PATH/$prefix/$work/$name/moved}
  libdir=$(pkg-config --variable=libdir packdiff)
  [ -e "$libdir/libpackdiff.so" ] || fail "$name: after moving the tree, libdir $libdir is wrong"
  echo "$name: found through find_package and pkg-config, also after moving the tree"
}

check_tree build "$build"

# The Debian layout (what GNUInstallDirs picks for the /usr prefix): the
# library alone, built once more with lib/<multiarch> as its directory.
cmake -S "$source" -B "$work/multiarch-build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  -DPACKDIFF_BUILD_TESTS=OFF -DPACKDIFF_BUILD_CLI=OFF >/dev/null
cmake --build "$work/multiarch-build" -j2 >/dev/null
check_tree multiarch "$work/multiarch-build"
