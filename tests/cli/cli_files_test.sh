#!/bin/sh
# Catches the command-line tool losing or misplacing data or breaking the
# conventions of a file tool: outputs replaced before they are complete or
# when they exist, temporary files left behind, "-" and the standard
# streams, SHA-256 checks, option parsing and one-line messages.
#   cli_files_test.sh PACKDIFF
set -u
tool=$1
work=$(mktemp -d)
disk=
cleanup() {
  [ -n "$disk" ] && umount "$disk" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/checks.sh"

# Nothing but the named files in a directory: no temporary file is left.
only() {  # only DIR NAME...
  dir=$1
  shift
  [ "$(ls -A "$dir" | sort | tr '\n' ' ')" = "$(printf '%s\n' "$@" | sort | tr '\n' ' ')" ]
}

d=$work/d
mkdir "$d"
head -c 300000 /dev/urandom >"$d/old"
{ head -c 100000 "$d/old"; printf 'inserted'; tail -c 150000 "$d/old"; } >"$d/new"
"$tool" diff "$d/old" "$d/new" "$d/patch" || echo "FAILED: the first diff"
sha_old=$(sha256sum <"$d/old" | cut -c1-64)
sha_new=$(sha256sum <"$d/new" | cut -c1-64)

# Overwrite protection: an existing output stays without -f.
printf 'keep me' >"$d/existing"
expect 1 "'$d/existing' already exists; use -f" "$tool" diff "$d/old" "$d/new" "$d/existing"
check "diff without -f keeps the file" [ "$(cat "$d/existing")" = "keep me" ]
expect 1 "already exists" "$tool" apply "$d/old" "$d/existing" "$d/patch"
check "apply without -f keeps the file" [ "$(cat "$d/existing")" = "keep me" ]
check "diff -f replaces" "$tool" diff -f "$d/old" "$d/new" "$d/existing"
check "the replaced patch is the patch" cmp -s "$d/existing" "$d/patch"
cp "$d/old" "$d/inplace"
check "apply -f in place" "$tool" apply -f "$d/inplace" "$d/inplace" "$d/patch"
check "in place gives the new file" cmp -s "$d/inplace" "$d/new"
cp "$d/old" "$d/over"
check "diff -f over its own old file" "$tool" diff --force "$d/over" "$d/new" "$d/over"
check "that patch applies" "$tool" apply "$d/old" "$d/over-rebuilt" "$d/over"
check "and rebuilds the new file" cmp -s "$d/over-rebuilt" "$d/new"
rm -f "$d/existing" "$d/inplace" "$d/over" "$d/over-rebuilt"

# Permission bits: an existing target's are kept, a new file gets 0666 less
# the umask.  A symlink stays and the file it names is replaced.
printf 'x' >"$d/mode"
chmod 0604 "$d/mode"
check "apply over a 0604 file" "$tool" apply -f "$d/old" "$d/mode" "$d/patch"
check "mode 0604 kept" [ "$(stat -c %a "$d/mode")" = 604 ]
(umask 027 && "$tool" apply "$d/old" "$d/fresh" "$d/patch") || echo "FAILED: apply under umask 027"
check "new file is 0640 under umask 027" [ "$(stat -c %a "$d/fresh")" = 640 ]
printf 'x' >"$d/target"
ln -s target "$d/link"
check "apply through a symlink" "$tool" apply -f "$d/old" "$d/link" "$d/patch"
check "the link stays a link" [ -L "$d/link" ]
check "the file it names is replaced" cmp -s "$d/target" "$d/new"
ln -s missing-target "$d/dangling"
check "apply through a dangling symlink" "$tool" apply "$d/old" "$d/dangling" "$d/patch"
check "creates the file it names" cmp -s "$d/missing-target" "$d/new"
mkdir "$d/dir"
expect 1 "'$d/dir' is a directory" "$tool" apply -f "$d/old" "$d/dir" "$d/patch"
check "no temporary file left" only "$d" old new patch mode fresh target link dangling \
  missing-target dir
rm -rf "$d/mode" "$d/fresh" "$d/target" "$d/link" "$d/dangling" "$d/missing-target" "$d/dir"

# "-": patch to standard output, new file to standard output, patch from
# standard input, info from a pipe.
"$tool" diff "$d/old" "$d/new" - >"$work/stdout.patch"
check "diff to standard output" cmp -s "$work/stdout.patch" "$d/patch"
"$tool" apply "$d/old" - "$d/patch" >"$work/stdout.new"
check "apply to standard output" cmp -s "$work/stdout.new" "$d/new"
check "apply from standard input" sh -c "cat '$d/patch' | '$tool' apply '$d/old' '$work/piped.new' -"
check "rebuilt from standard input" cmp -s "$work/piped.new" "$d/new"
"$tool" info "$d/patch" >"$work/info.file"
cat "$d/patch" | "$tool" info - >"$work/info.pipe"
check "info from a pipe says what info on the file says" cmp -s "$work/info.file" "$work/info.pipe"
body=$(($(wc -c <"$d/patch") - 24))
check "info's body size" grep -q "body: *$body bytes" "$work/info.pipe"
mkfifo "$work/fifo"
cat "$d/patch" >"$work/fifo" &
"$tool" info "$work/fifo" >"$work/info.fifo"
wait
check "info on a FIFO reads it as a stream" cmp -s "$work/info.file" "$work/info.fifo"
sh -c "'$tool' apply '$d/old' - '$d/patch' >/dev/full" 2>"$work/err"
check "apply to a full standard output fails" [ $? -eq 1 ]
check "and says why" grep -q "No space left on device" "$work/err"
for args in "info $d/patch" "--help" "--version"; do
  # shellcheck disable=SC2086
  "$tool" $args >/dev/full 2>"$work/err"
  check "$args to /dev/full exits 1" [ $? -eq 1 ]
  check "$args to /dev/full says so" grep -q "cannot write to standard output" "$work/err"
done

# SHA-256: -v prints sha256sum's lines; the checks refuse a mismatch and
# write nothing.
"$tool" diff -f -v "$d/old" "$d/new" "$d/patch" >"$work/sums"
check "diff -v prints sha256sum lines" sh -c "cd '$d' && sha256sum -c --quiet '$work/sums'"
"$tool" diff -v "$d/old" "$d/new" - >/dev/null 2>"$work/sums"
check "diff -v to standard output puts the lines on stderr" \
  grep -q "^$sha_new  $d/new\$" "$work/sums"
check "--old-sha256 and --new-sha256 that match" \
  "$tool" apply --old-sha256 "$sha_old" --new-sha256 "$(echo "$sha_new" | tr a-f A-F)" \
  "$d/old" "$work/checked" "$d/patch"
check "the checked file" cmp -s "$work/checked" "$d/new"
expect 1 "old file '$d/new' does not match --old-sha256" \
  "$tool" apply --old-sha256 "$sha_old" "$d/new" "$work/wrong" "$d/patch"
check "an old mismatch writes nothing" [ ! -e "$work/wrong" ]
expect 1 "does not match --new-sha256" \
  "$tool" apply --new-sha256 "$sha_old" "$d/old" "$work/wrong" "$d/patch"
check "a new mismatch writes nothing" [ ! -e "$work/wrong" ]
printf 'keep me' >"$work/kept"
expect 1 "does not match --new-sha256" \
  "$tool" apply -f --new-sha256 "$sha_old" "$d/old" "$work/kept" "$d/patch"
check "a new mismatch keeps the existing file" [ "$(cat "$work/kept")" = "keep me" ]
expect 2 "64 hex digits" "$tool" apply --old-sha256 abc "$d/old" "$work/wrong" "$d/patch"
expect 2 "options of apply" "$tool" diff --old-sha256 "$sha_old" "$d/old" "$d/new" "$work/wrong"

# Options: -T in all its spellings, before the operands only.
for t in "-T 0" "-T4" "--threads 3" "--threads=256" "-q -v -T 1"; do
  # shellcheck disable=SC2086
  check "diff $t" "$tool" diff -f $t "$d/old" "$d/new" "$work/t.patch" >/dev/null
done
for t in "-T 257" "-T x" "-T -1" "--threads=" "-T 4x"; do
  # shellcheck disable=SC2086
  expect 2 "usage:" "$tool" diff -f $t "$d/old" "$d/new" "$work/t.patch"
done
expect 2 "usage:" "$tool" diff "$d/old" "$d/new" "$work/t2.patch" -f
expect 2 "usage:" "$tool" --help extra
expect 2 "usage:" "$tool" --version extra
expect 2 "usage:" "$tool" info -f "$d/patch"
expect 2 "usage:" "$tool" diff --frobnicate "$d/old" "$d/new" "$work/t2.patch"

# Messages: one line each, with the real cause.
expect 1 "cannot open old file '$d': Is a directory" "$tool" diff "$d" "$d/new" "$work/m"
expect 1 "'$d' is not a valid patch: is a directory" "$tool" info "$d"
expect 1 "old file '/dev/zero' is not a regular file" "$tool" diff /dev/zero "$d/new" "$work/m"
expect 1 "new file '/dev/zero' is not a regular file" "$tool" diff "$d/old" /dev/zero "$work/m"
expect 1 "old file '/dev/zero' is not a regular file" "$tool" apply /dev/zero "$work/m" "$d/patch"
expect 1 "is neither a regular file nor a pipe" "$tool" info /dev/zero
# A FIFO as an input whole is refused at once, without waiting for a writer.
expect 1 "old file '$work/fifo' is not a regular file" "$tool" diff "$work/fifo" "$d/new" "$work/m"
check "nothing written for refused inputs" [ ! -e "$work/m" ]
odd=$(printf '%s/a\nb\033c\\d' "$work")
"$tool" diff "$odd" "$d/new" "$work/m" 2>"$work/err"
check "control characters shown escaped" grep -qF "'$work/a\\nb\\x1bc\\\\d'" "$work/err"
check "a control character stays on one line" [ "$(wc -l <"$work/err")" -eq 1 ]

# A new file of 2 GiB or more is refused before PATCH is touched.
truncate -s 2G "$work/huge" 2>/dev/null
printf 'keep me' >"$work/kept"
"$tool" diff -f "$d/old" "$work/huge" "$work/kept" 2>"$work/err"
check "diff of a 2 GiB new file fails" [ $? -eq 1 ]
check "and says why" grep -q "2 GiB or larger\|Value too large" "$work/err"
check "and leaves PATCH" [ "$(cat "$work/kept")" = "keep me" ]
rm -f "$work/huge"

# A signal during a long diff: the temporary file goes, the target stays,
# the status is the signal's.  The diff must still be running a second in,
# on any machine: two unrelated stretches of random bytes have no match
# longer than a few bytes, so the scan searches at every position of the
# new, and nothing the search knows can skip one (16 MiB on two threads:
# seconds; repeated blocks with sparse changes, once used here, became fast
# when the search learnt to keep what earlier comparisons found).
s=$work/s
mkdir "$s"
head -c 16777216 /dev/urandom >"$s/old"
head -c 16777216 /dev/urandom >"$s/new"
printf 'previous patch' >"$s/patch"
# A shell starts background jobs with SIGINT ignored; the tool keeps what it
# was started with (as under nohup), so the job gets the default back.
status_of() {  # status_of SIG: the exit status of a process ended by SIG
  case $1 in HUP) echo 129 ;; INT) echo 130 ;; QUIT) echo 131 ;; USR1) echo 138 ;; TERM) echo 143 ;; esac
}
ulimit -c 0  # SIGQUIT dumps no core here
for sig in INT TERM HUP QUIT USR1; do
  printf 'previous patch' >"$s/patch"
  env --default-signal=INT,TERM,HUP,QUIT "$tool" diff -f -T 2 "$s/old" "$s/new" "$s/patch" \
    2>/dev/null &
  pid=$!
  sleep 1
  kill -"$sig" "$pid"
  wait "$pid"
  status=$?
  want=$(status_of "$sig")
  check "SIG$sig ends diff with status $want (got $status)" [ "$status" -eq "$want" ]
  check "SIG$sig leaves the previous patch" [ "$(cat "$s/patch")" = "previous patch" ]
  check "SIG$sig leaves no temporary file" only "$s" old new patch
done

# The same without O_TMPFILE's unnamed files: with /proc hidden, linkat
# cannot name one, so the tool falls back to a named temporary file, which
# the signal handler removes.
hide_proc() {  # hide_proc COMMAND...: runs COMMAND (exec'd) with an empty /proc
  unshare -m sh -c 'mount -t tmpfs none /proc && exec "$@"' sh "$@"
}
if hide_proc "$tool" --version >/dev/null 2>&1; then
  for sig in INT TERM HUP QUIT USR1; do
    printf 'previous patch' >"$s/patch"
    # Not through the function: $! must be the tool itself.
    unshare -m sh -c 'mount -t tmpfs none /proc && exec "$@"' sh \
      env --default-signal=INT,TERM,HUP,QUIT "$tool" diff -f -T 2 "$s/old" "$s/new" "$s/patch" \
      2>/dev/null &
    pid=$!
    # The temporary file appears once both inputs are read; the diff then
    # runs for seconds.
    tries=0
    until ls -A "$s" | grep -q packdiff- || [ $tries -ge 300 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    check "named temporary file exists during the diff" sh -c "ls -A '$s' | grep -q packdiff-"
    kill -"$sig" "$pid"
    wait "$pid"
    status=$?
    want=$(status_of "$sig")
    check "named temporary: SIG$sig status $want (got $status)" [ "$status" -eq "$want" ]
    check "named temporary: SIG$sig leaves the previous patch" [ "$(cat "$s/patch")" = "previous patch" ]
    check "named temporary: SIG$sig removes it" only "$s" old new patch
  done
  hide_proc "$tool" apply -f "$s/old" "$s/patch2" "$s/patch" 2>/dev/null
  check "named temporary: a failed apply leaves none" only "$s" old new patch
  hide_proc "$tool" diff -f "$d/old" "$d/new" "$s/patch" || echo "FAILED: diff with /proc hidden"
  check "named temporary: a diff renames it into place" cmp -s "$s/patch" "$d/patch"
  check "named temporary: nothing else left" only "$s" old new patch
else
  echo "note: cannot hide /proc here; named temporary files not tested"
fi

# Each kind of temporary file: unnamed (O_TMPFILE), and named where /proc is
# hidden.
kinds=unnamed
hide_proc "$tool" --version >/dev/null 2>&1 && kinds="unnamed named"
in_kind() {  # in_kind KIND COMMAND...
  kind=$1
  shift
  if [ "$kind" = named ]; then hide_proc "$@"; else "$@"; fi
}
r=$work/r
mkdir "$r"

# A file that appears at NEW while apply runs: the patch comes from a FIFO,
# whose opening waits for this script, so the file is made after the tool
# checked NEW and before it finishes.  Without -f it stays; with -f it is
# replaced.
for kind in $kinds; do
  for force in "" -f; do
    name_of_case="$kind temporary, ${force:-no -f}"
    rm -f "$r/out" "$r/fifo"
    mkfifo "$r/fifo"
    in_kind "$kind" "$tool" apply $force "$d/old" "$r/out" "$r/fifo" 2>"$work/err" &
    pid=$!
    exec 3>"$r/fifo"
    printf 'made meanwhile' >"$r/out"
    cat "$d/patch" >&3
    exec 3>&-
    wait "$pid"
    status=$?
    if [ -z "$force" ]; then
      check "$name_of_case: fails (got $status)" [ "$status" -eq 1 ]
      check "$name_of_case: says it already exists" grep -q "'$r/out' already exists" "$work/err"
      check "$name_of_case: the file made meanwhile stays" [ "$(cat "$r/out")" = "made meanwhile" ]
    else
      check "$name_of_case: succeeds (got $status)" [ "$status" -eq 0 ]
      check "$name_of_case: replaces it" cmp -s "$r/out" "$d/new"
    fi
    check "$name_of_case: no temporary file" only "$r" out fifo
  done
done
rm -f "$r/fifo"

# A target name of 255 bytes, the longest ext4 and tmpfs take: the
# temporary name beside it does not grow with it.
long=$(printf '%0255d' 0)
for kind in $kinds; do
  rm -f "$r/$long"
  in_kind "$kind" "$tool" apply "$d/old" "$r/$long" "$d/patch" 2>"$work/err"
  check "$kind temporary: a 255-byte name works ($(cat "$work/err"))" cmp -s "$r/$long" "$d/new"
done
rm -f "$r"/*

# A file size limit (ulimit -f) below the output: the write fails and says
# so, the target stays, no temporary file.
for kind in $kinds; do
  printf 'keep me' >"$r/out"
  (ulimit -f 16 && in_kind "$kind" "$tool" apply -f "$d/old" "$r/out" "$d/patch") 2>"$work/err"
  status=$?
  check "$kind temporary: past ulimit -f fails (got $status)" [ "$status" -eq 1 ]
  check "$kind temporary: past ulimit -f says why" grep -q "File too large" "$work/err"
  check "$kind temporary: past ulimit -f keeps the target" [ "$(cat "$r/out")" = "keep me" ]
  check "$kind temporary: past ulimit -f leaves no temporary" only "$r" out
done

# --sync where the directory cannot be opened for reading (write and search
# permission only): refused before the target changes.  As root the tool
# runs as nobody, for whom the permission counts.
as_user=
[ "$(id -u)" -eq 0 ] && as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
if [ -z "$as_user" ] || command -v setpriv >/dev/null; then
  chmod 0711 "$work"
  pub=$work/pub
  mkdir "$pub" "$pub/locked"
  cp "$d/old" "$d/patch" "$pub/"
  chmod 0755 "$pub"
  chmod 0644 "$pub/old" "$pub/patch"
  printf 'keep me' >"$pub/locked/out"
  chmod 0666 "$pub/locked/out"
  [ -n "$as_user" ] && chown 65534 "$pub/locked"
  chmod 0333 "$pub/locked"
  for kind in $kinds; do
    # shellcheck disable=SC2086
    in_kind "$kind" $as_user "$tool" apply -f --sync "$pub/old" "$pub/locked/out" "$pub/patch" \
      2>"$work/err"
    status=$?
    check "$kind temporary: --sync in an unreadable directory fails (got $status)" \
      [ "$status" -eq 1 ]
    check "$kind temporary: and says why" grep -q "cannot sync the directory of" "$work/err"
    check "$kind temporary: and keeps the target" [ "$(cat "$pub/locked/out")" = "keep me" ]
    check "$kind temporary: and leaves no temporary" only "$pub/locked" out
  done
  chmod 0755 "$pub/locked"
  check "--sync in a readable directory" "$tool" apply -f --sync "$pub/old" "$pub/locked/out" \
    "$pub/patch"
  check "--sync writes the new file" cmp -s "$pub/locked/out" "$d/new"
else
  echo "note: cannot drop root here; --sync failure not tested"
fi

# One line with the real cause for each of these.
rm -f "$r"/*
one_line() {  # one_line DESCRIPTION STATUS PATTERN: checks $status and $work/err
  check "$1: status $2 (got $status)" [ "$status" -eq "$2" ]
  check "$1: says '$3' ($(cat "$work/err"))" grep -q -- "$3" "$work/err"
  check "$1: in one line" [ "$(wc -l <"$work/err")" -eq 1 ]
}
{
  "$tool" apply "$d/old" /dev/stdout "$d/patch" 2>"$work/err"
  echo $? >"$r/status"
} | cat >/dev/null
status=$(cat "$r/status")
one_line "NEW /dev/stdout on a pipe" 1 "'/dev/stdout' is not a regular file"
"$tool" apply "$d/old" '' "$work/no-such-patch" 2>"$work/err"
status=$?
one_line "an empty NEW, refused first" 1 "empty name"
"$tool" diff "$d/old" "$d/new" '' 2>"$work/err"
status=$?
one_line "an empty PATCH" 1 "empty name"
"$tool" diff "$d/old" "$d/new" - 2>"$work/err" >&-
status=$?
one_line "diff to a closed standard output" 1 "standard output: Bad file descriptor"
"$tool" info "$d/patch" 2>"$work/err" >&-
status=$?
one_line "info to a closed standard output" 1 "cannot write to standard output: Bad file descriptor"
"$tool" apply "$d/old" "$r/out" - 2>"$work/err" 0>"$r/write-only"
status=$?
one_line "a write-only standard input" 1 "standard input: Bad file descriptor"
"$tool" apply "$d/old" "$r/out" - 2>"$work/err" <&-
status=$?
one_line "a closed standard input" 1 "standard input: Bad file descriptor"
rm -f "$r/out" "$r/write-only"
# The diff engine out of memory (an address-space limit below what sorting
# 20 MB needs), where the limit leaves the tool able to start at all (not
# under AddressSanitizer).
if (ulimit -v 120000 && "$tool" --version >/dev/null 2>&1); then
  head -c 20000000 /dev/urandom >"$r/big-old"
  (ulimit -v 120000 && "$tool" diff -T 1 "$r/big-old" "$d/new" "$r/p") 2>"$work/err"
  status=$?
  one_line "the diff engine out of memory" 1 "out of memory while making the records"
  rm -f "$r/big-old" "$r/p"
else
  echo "note: the tool does not start under ulimit -v; out-of-memory message not tested"
fi

# A full disk: in-place apply and diff leave the existing file as it was
# and no temporary file, and the message names the cause.
disk=$work/disk
mkdir "$disk"
if mount -t tmpfs -o size=1m tmpfs "$disk" 2>/dev/null; then
  head -c 400000 /dev/urandom >"$work/big-new"
  head -c 300000 /dev/urandom >"$disk/app.bin"
  cp "$disk/app.bin" "$work/app.orig"
  "$tool" diff "$work/app.orig" "$work/big-new" "$work/big.patch" || echo "FAILED: diff for the disk"
  head -c 500000 /dev/zero >"$disk/filler"
  expect 1 "No space left on device" "$tool" apply -f "$disk/app.bin" "$disk/app.bin" "$work/big.patch"
  check "full disk: the old file is intact" cmp -s "$disk/app.bin" "$work/app.orig"
  check "full disk: no temporary file" only "$disk" app.bin filler
  printf 'previous patch' >"$disk/p"
  head -c 700000 /dev/zero >"$disk/filler"
  expect 1 "No space left on device" "$tool" diff -f "$work/app.orig" "$work/big-new" "$disk/p"
  check "full disk: the previous patch is intact" [ "$(cat "$disk/p")" = "previous patch" ]
  check "full disk: no temporary patch" only "$disk" app.bin filler p
  umount "$disk"
else
  echo "note: cannot mount a tmpfs here; full-disk checks skipped"
fi
disk=

echo "cli files: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
