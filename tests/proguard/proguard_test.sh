#!/usr/bin/env bash
# Catches keep rules that let a shrinker rename com.dranek.net.PackJNI or
# PackStreamJNI: an app calling the native methods, shrunk and obfuscated by ProGuard with
# java/proguard-rules.pro, must still patch through the library; shrunk
# without them, the renamed class must fail to bind (which shows that the
# rules are what keeps it working).
#   proguard_test.sh WORKDIR PROGUARD JAVAC JAR JAVA LIBRARY_DIR PACKDIFF_JAR RULES APP_SOURCE
set -euo pipefail

work=$1
proguard=$2
javac=$3
jar=$4
java=$5
library_dir=$6
packdiff_jar=$7
rules=$8
app_source=$9

rm -rf "$work"
mkdir -p "$work/classes"
cd "$work"

fail() {
  echo "FAILED: $*"
  exit 1
}

"$javac" --release 8 -Xlint:all -Werror -d classes -cp "$packdiff_jar" "$app_source"
"$jar" --create --file app.jar -C classes .

# ProGuard 6 reads class files up to Java 13, so it cannot take JDK 17's
# modules as library jars; without them it still shrinks and renames, with
# warnings about the unresolved Java library classes ignored.
shrink() {
  local out=$1
  shift
  {
    echo "-injars app.jar"
    echo "-injars $packdiff_jar(!META-INF/**)"
    echo "-outjars $out"
    echo "-ignorewarnings"
    echo "-keep public class ShrinkApp { public static void main(java.lang.String[]); }"
    printf '%s\n' "$@"
  } >"$out.pro"
  "$proguard" @"$out.pro" >"$out.log" 2>&1 || {
    cat "$out.log"
    fail "proguard failed for $out"
  }
}
shrink with-rules.jar "-include $rules"
shrink without-rules.jar

entries() { "$jar" --list --file "$1"; }
for class in PackJNI PackStreamJNI; do
  entries with-rules.jar | grep -qx "com/dranek/net/$class.class" ||
    fail "with the rules, com.dranek.net.$class was renamed or removed"
done
if entries with-rules.jar | grep -qx PatchStep.class; then
  fail "with the rules, the app's own class PatchStep kept its name: nothing was obfuscated"
fi
if entries without-rules.jar | grep -qx com/dranek/net/PackJNI.class; then
  fail "without the rules, com.dranek.net.PackJNI kept its name, so the test shows nothing"
fi

seq 1 20000 >old
seq 1 20000 | sed -e '/^1[0-9]*5$/d' -e '12000a inserted line' >new
run() { "$java" -Xcheck:jni -Djava.library.path="$library_dir" -cp "$1" ShrinkApp old new "$1.patch" "$1.out"; }

run with-rules.jar || fail "the app shrunk with the rules did not patch"
cmp new with-rules.jar.out || fail "the app shrunk with the rules rebuilt the wrong file"
echo "with the rules: PackJNI and PackStreamJNI kept, the app's own class renamed, all methods work"

if run without-rules.jar >without.out 2>&1; then
  fail "the app shrunk without the rules still ran"
fi
grep -q UnsatisfiedLinkError without.out || {
  cat without.out
  fail "the app shrunk without the rules failed, but not with UnsatisfiedLinkError"
}
echo "without the rules: $(grep -m1 UnsatisfiedLinkError without.out)"
