#!/usr/bin/env bash
# The programs run from the command line: exit codes and messages.
set -u
devsim=$1
devsim80=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

check() {  # description, expected exit code, command...
  local what=$1 want=$2
  shift 2
  "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $what: exit $got, expected $want"; cat "$work/err"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

expect_message() {  # description, pattern in stderr
  if ! grep -q -- "$2" "$work/err"; then
    echo "FAIL: $1: stderr lacks '$2':"; cat "$work/err"
    failures=$((failures + 1))
  fi
}

check "100000 fast ticks" 0 "$devsim" --headless --net none --speed fast --ticks 100000 --dir "$work"
check "80-pin build runs" 0 "$devsim80" --headless --net none --speed fast --ticks 100 --dir "$work"
check "--version" 0 "$devsim" --version
grep -q '^devsim ' "$work/out" || { echo "FAIL: --version prints no version"; failures=$((failures + 1)); }
check "--help" 0 "$devsim" --help
grep -q -- '--ticks' "$work/out" || { echo "FAIL: --help lacks --ticks"; failures=$((failures + 1)); }

check "unknown option" 2 "$devsim" --bogus
expect_message "unknown option" "--bogus"
check "bad speed" 2 "$devsim" --speed warp
expect_message "bad speed" "--speed"
check "bad ticks" 2 "$devsim" --ticks 12x
expect_message "bad ticks" "--ticks"
check "zero ticks" 2 "$devsim" --ticks 0
check "missing value" 2 "$devsim" --ticks
expect_message "missing value" "--ticks"
check "missing directory" 2 "$devsim" --dir "$work/none"
expect_message "missing directory" "--dir"
check "stray argument" 2 "$devsim" extra
check "bad COM endpoint" 2 "$devsim" --com1 stdoi
expect_message "bad COM endpoint" "--com1"
check "pty without a link name" 2 "$devsim" --com1 pty:
expect_message "pty without a link name" "--com1"
check "COM port the build does not use" 2 "$devsim" --com2 pty
"$devsim" --help | grep -q -- '--com1 stdio|pty\[:LINK\]|DEVICE|none' ||
  { echo "FAIL: --help lacks --com1"; failures=$((failures + 1)); }
check "COM endpoints accepted" 0 "$devsim" --headless --speed fast --ticks 10 --com1 none --net none --dir "$work"

# SIGTERM is a normal end.
"$devsim" --headless --net none --dir "$work" >/dev/null 2>&1 &
pid=$!
sleep 0.5
kill -TERM "$pid"
wait "$pid"
got=$?
if [ "$got" -ne 0 ]; then echo "FAIL: SIGTERM ends with $got"; failures=$((failures + 1)); else echo "ok: SIGTERM is a normal end"; fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
