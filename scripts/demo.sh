#!/usr/bin/env bash
# Builds the library, the CLI and the Java class, then makes and applies a
# patch between two sample binaries twice: through a real JVM with
# com.dranek.net.PackJNI (applied also with PackStreamJNI), and with the packdiff command-line tool.  Checks
# that both rebuilt files equal the new file and that both patches are the
# same bytes, and prints sizes and times.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh host
echo "== building"
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" >/dev/null
build=build/release
work=$build/demo
rm -rf "$work"
mkdir -p "$work/classes"

python3 samples/make_samples.py "$work"
# The generator is deterministic: the samples are always these bytes.
(cd "$work" && sha256sum --quiet -c "$root/samples/SHA256SUMS")
old=$work/app-v1.bin
new=$work/app-v2.bin
echo "== samples: $(wc -c <"$old") bytes -> $(wc -c <"$new") bytes (two versions of a program-like binary)"

javac -d "$work/classes" java/com/dranek/net/PackJNI.java java/com/dranek/net/PackStreamJNI.java \
  java/demo/PackDemo.java
echo "== through the JVM"
java -Xcheck:jni -Djava.library.path="$build" -cp "$work/classes" PackDemo \
  "$old" "$new" "$work/java.patch" "$work/java.rebuilt" "$work/java.streamed"

echo "== through the CLI"
seconds() { date +%s.%N; }
t0=$(seconds)
"$build/cli/packdiff" diff "$old" "$new" "$work/cli.patch"
t1=$(seconds)
"$build/cli/packdiff" apply "$old" "$work/cli.rebuilt" "$work/cli.patch"
t2=$(seconds)
awk -v a="$t0" -v b="$t1" -v c="$t2" -v size="$(wc -c <"$work/cli.patch")" 'BEGIN {
  printf "cli:  packdiff diff  -> 0 in %.3f s, patch %d bytes\n", b - a, size
  printf "cli:  packdiff apply -> 0 in %.3f s\n", c - b }'
"$build/cli/packdiff" info "$work/cli.patch" | sed 's/^/      /'

echo "== checks"
cmp "$work/java.rebuilt" "$new" && echo "ok: the JVM's rebuilt file equals the new file"
cmp "$work/java.streamed" "$new" && echo "ok: the JVM's file rebuilt in bounded memory equals the new file"
cmp "$work/cli.rebuilt" "$new" && echo "ok: the CLI's rebuilt file equals the new file"
cmp "$work/java.patch" "$work/cli.patch" && echo "ok: both patches are the same $(wc -c <"$work/cli.patch") bytes"
