#!/bin/sh
# Catches the command-line tool writing other files than the Java methods,
# or failing with a wrong exit status or an unclear message.
#   cli_test.sh PACKDIFF FIXTURE_DIR
set -u
tool=$1
fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/checks.sh"

# Round trips.
head -c 200000 /dev/urandom >"$work/old"
{ head -c 50000 "$work/old"; printf 'an insertion'; tail -c 140000 "$work/old"; } >"$work/new"
check "diff" "$tool" diff "$work/old" "$work/new" "$work/patch"
check "apply" "$tool" apply "$work/old" "$work/rebuilt" "$work/patch"
check "round trip" cmp -s "$work/new" "$work/rebuilt"
: >"$work/empty"
check "diff from empty" "$tool" diff "$work/empty" "$work/new" "$work/patch2"
check "apply to empty" "$tool" apply "$work/empty" "$work/rebuilt2" "$work/patch2"
check "round trip from empty" cmp -s "$work/new" "$work/rebuilt2"

# info on a good patch, and on each bad fixture.
"$tool" info "$work/patch" >"$work/info" 2>&1
check "info on a good patch" grep -q "new size: *190012 bytes" "$work/info"
check "info counts records" grep -q "records: *[1-9]" "$work/info"
"$tool" info "$fixtures/good-two-records.patch" >"$work/info2"
check "info add bytes" grep -q "add bytes: *8" "$work/info2"
check "info insert bytes" grep -q "insert bytes: *2" "$work/info2"
expect 1 "too short" "$tool" info "$fixtures/bad-23-bytes.patch"
expect 1 "wrong magic" "$tool" info "$fixtures/bad-magic.patch"
expect 1 "negative new size" "$tool" info "$fixtures/bad-negative-size.patch"
expect 1 "damaged or short" "$tool" info "$fixtures/bad-truncated-body.patch"
expect 1 "damaged or short" "$tool" info "$fixtures/bad-damaged-body.patch"
expect 1 "cannot open" "$tool" info "$work/no-such-patch"

# Failures: one line naming the file and the step, exit status 1.
expect 1 "cannot open old file '$work/missing': No such file or directory" \
  "$tool" diff "$work/missing" "$work/new" "$work/p"
expect 1 "cannot open new file '$work/missing'" "$tool" diff "$work/old" "$work/missing" "$work/p"
expect 1 "cannot create patch file '$work/no/p'" "$tool" diff "$work/old" "$work/new" "$work/no/p"
expect 1 "wrong magic" "$tool" apply "$fixtures/counting.old" "$work/o" "$fixtures/bad-magic.patch"
expect 1 "damaged" "$tool" apply "$fixtures/counting.old" "$work/o" "$fixtures/bad-damaged-body.patch"
check "failed apply leaves no output" test ! -e "$work/o"
expect 1 "cannot create new file '$work/no/o'" \
  "$tool" apply "$fixtures/counting.old" "$work/no/o" "$fixtures/good-two-records.patch"

# Usage.
expect 2 "usage:" "$tool"
expect 2 "usage:" "$tool" diff a b
expect 2 "unknown command" "$tool" frobnicate
check "--help" sh -c "'$tool' --help | grep -q usage:"
check "--version" sh -c "'$tool' --version | grep -q '^packdiff [0-9]'"

# No progress output when stderr is not a terminal.
"$tool" diff "$work/old" "$work/new" "$work/patch3" 2>"$work/err"
check "quiet when not on a terminal" test ! -s "$work/err"
check "same patch each time" cmp -s "$work/patch" "$work/patch3"

# Every thread count writes the same patch and rebuilds the same file, on a
# pair large enough to span several bzip2 blocks and scan stretches.
head -c 1500000 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 1500000 >"$work/big-old"
{ head -c 500000 "$work/big-old"; head -c 70000 /dev/urandom; tail -c 900000 "$work/big-old"; } >"$work/big-new"
"$tool" diff -T 1 "$work/big-old" "$work/big-new" "$work/big-1"
for t in 2 3 8; do
  check "diff -T $t same bytes as -T 1" sh -c "'$tool' diff -T $t '$work/big-old' '$work/big-new' '$work/big-$t' && cmp -s '$work/big-1' '$work/big-$t'"
  check "apply -T $t rebuilds" sh -c "'$tool' apply -f -T $t '$work/big-old' '$work/big-out' '$work/big-1' && cmp -s '$work/big-new' '$work/big-out'"
done
head -c 2000 "$work/big-1" >"$work/big-cut"
expect 1 "" "$tool" apply -T 8 "$work/big-old" "$work/big-cut-out" "$work/big-cut"
check "a cut patch leaves no output on 8 threads" test ! -e "$work/big-cut-out"

echo "cli: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
