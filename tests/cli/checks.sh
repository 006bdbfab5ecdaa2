# The checks both CLI test scripts share; sourced after they set $work.
passed=0
failed=0

check() {  # check DESCRIPTION COMMAND...
  what=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what"; fi
}

# expect STATUS STDERR-PATTERN COMMAND...: exit status and a line on stderr.
expect() {
  want=$1 pattern=$2
  shift 2
  "$@" >"$work/out" 2>"$work/err"
  got=$?
  if [ "$got" -ne "$want" ] || ! grep -q -- "$pattern" "$work/err"; then
    failed=$((failed + 1))
    echo "FAILED: $* -> status $got (want $want), stderr: $(cat "$work/err")"
  else
    passed=$((passed + 1))
  fi
}
