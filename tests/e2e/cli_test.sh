#!/usr/bin/env bash
# The programs run from the command line: exit codes and messages.
set -u
source "$(dirname "$0")/lib/e2e.sh"
devsim=$1
devsim80=$2
tcptest=$3  # the test build that shares devsim's start-up
e2e_workdir
work=$E2E_WORK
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
grep -Eq '^devsim [0-9.]+ \(112-pin package, revision [^ ]+\)$' "$work/out" ||
  { echo "FAIL: --version lacks the version, package or revision: $(cat "$work/out")"; failures=$((failures + 1)); }
"$devsim80" --version | grep -q '(80-pin package, revision ' ||
  { echo "FAIL: devsim80 --version lacks its package"; failures=$((failures + 1)); }
check "--help" 0 "$devsim" --help
grep -q -- '--ticks' "$work/out" || { echo "FAIL: --help lacks --ticks"; failures=$((failures + 1)); }

check "unknown option" 2 "$devsim" --bogus
expect_message "unknown option" "--bogus"
check "bad speed" 2 "$devsim" --speed warp
expect_message "bad speed" "--speed"
check "bad ticks" 2 "$devsim" --ticks 12x
expect_message "bad ticks" "--ticks"
check "zero ticks" 2 "$devsim" --ticks 0
expect_message "zero ticks" "--ticks"
check "missing value" 2 "$devsim" --ticks
expect_message "missing value" "--ticks"
check "missing directory" 2 "$devsim" --dir "$work/none"
expect_message "missing directory" "--dir"
check "stray argument" 2 "$devsim" extra
expect_message "stray argument" "'extra'"
check "bad COM endpoint" 2 "$devsim" --com1 stdoi
expect_message "bad COM endpoint" "--com1"
check "pty without a link name" 2 "$devsim" --com1 pty:
expect_message "pty without a link name" "--com1"
check "COM port the build does not use" 2 "$devsim" --com2 pty
expect_message "COM port the build does not use" "--com2"
"$devsim" --help | grep -q -- '--com1 stdio|pty\[:LINK\]|DEVICE|none' ||
  { echo "FAIL: --help lacks --com1"; failures=$((failures + 1)); }
check "COM endpoints accepted" 0 "$devsim" --headless --speed fast --ticks 10 --com1 none --net none --dir "$work"

# SIGINT and SIGTERM end a run normally: exit 0 with the flash image saved,
# in devsim and in the test build that shares its start-up.
stop_with() {  # description, signal, program
  local what=$1 sig=$2 program=$3 dir got
  dir=$(mktemp -d "$work/run.XXXXXX")
  set -m  # a job of its own, so that SIGINT is not ignored
  "$program" --headless --net none --com1 none --dir "$dir" >/dev/null 2>"$dir/err" &
  local pid=$!
  set +m
  # The banner comes once the stop signals are taken.
  e2e_wait_for --while "$pid" 120 grep -q '^  stop ' "$dir/err"
  kill -"$sig" "$pid"
  e2e_wait_for 120 eval '! kill -0 "$pid" 2>/dev/null'
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  got=$?
  if [ "$got" -ne 0 ] || [ ! -s "$dir/FLASH_NE64.ini" ]; then
    echo "FAIL: $what: exit $got, image $(ls "$dir")"; cat "$dir/err"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}
for sig in INT TERM; do
  stop_with "SIG$sig is a normal end" "$sig" "$devsim"
  stop_with "SIG$sig is a normal end of the test build" "$sig" "$tcptest"
done

# A device that resets itself or whose watchdog expires ends the run with
# exit 3 or 4 and says so; the image is saved.
check "device reset" 3 env DEVSIM_TEST_END=reset "$tcptest" --headless --net none --com1 none \
  --speed fast --dir "$work"
expect_message "device reset" "RESET: the simulated processor has just been reset"
check "watchdog reset" 4 env DEVSIM_TEST_END=watchdog "$tcptest" --headless --net none \
  --com1 none --speed fast --dir "$work"
expect_message "watchdog reset" "WATCHDOG RESET: the simulated device has just experienced a watchdog timeout"

# What the host cannot give is found before the device runs: one message
# naming the option, exit 2, for devsim80 too under devsim's name.
touch "$work/plain"
mkdir -p "$work/noplay"
while IFS='|' read -r option value pattern; do
  check "set-up error $option $value" 2 "$devsim" --headless --net none --speed fast --ticks 10 --dir "$work/noplay" "$option" "$value"
  expect_message "set-up error $option $value" "^devsim: $option: .*$pattern"
done <<CASES
--pcap-out|$work/none/out.pcap|No such file
--pcap-out|$work|is a directory
--screenshot|$work/none/board.png|No such file
--net|pcap:nosuchif0|no interface
--com1|/dev/nosuchtty|No such file
--com1|/dev/null|not a terminal
--com1|pty:$work/none/link|no link can be made
--com1|pty:$work/plain|not a symbolic link
CASES
check "--play without ethernet.eth" 2 "$devsim" --headless --net none --speed fast --ticks 10 --dir "$work/noplay" --play
expect_message "--play without ethernet.eth" "^devsim: --play: .*ethernet.eth"
[ ! -e "$work/noplay/FLASH_NE64.ini" ] || { echo "FAIL: a set-up error let the device run"; failures=$((failures + 1)); }
check "devsim80 names itself devsim" 2 "$devsim80" --bogus
expect_message "devsim80 names itself devsim" "^devsim: unknown option '--bogus'"
check "-V" 0 "$devsim" -V
grep -q '^devsim ' "$work/out" || { echo "FAIL: -V prints no version"; failures=$((failures + 1)); }
check "-h" 0 "$devsim" -h
grep -q -- '--ticks' "$work/out" || { echo "FAIL: -h prints no help"; failures=$((failures + 1)); }

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
