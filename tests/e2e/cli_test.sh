#!/usr/bin/env bash
# The programs run from the command line: exit codes and messages.
set -u
source "$(dirname "$0")/lib/e2e.sh"
devsim=$1
devsim80=$2
tcptest=$3  # the test build that shares devsim's start-up
e2e_workdir
work=$E2E_WORK
expect_message() {  # description, pattern in stderr
  if ! grep -q -- "$2" "$work/err"; then
    e2e_fail "$1: stderr lacks '$2':"; cat "$work/err"
  fi
}

e2e_check_exit "100000 fast ticks" 0 "$devsim" --headless --net none --speed fast --ticks 100000 --dir "$work"
e2e_check_exit "80-pin build runs" 0 "$devsim80" --headless --net none --speed fast --ticks 100 --dir "$work"
e2e_check_exit "--version" 0 "$devsim" --version
grep -Eq '^devsim [0-9.]+ \(112-pin package, revision [^ ]+\)$' "$work/out" ||
  e2e_fail "--version lacks the version, package or revision: $(cat "$work/out")"
"$devsim80" --version | grep -q '(80-pin package, revision ' ||
  e2e_fail "devsim80 --version lacks its package"
e2e_check_exit "--help" 0 "$devsim" --help
grep -q -- '--ticks' "$work/out" || e2e_fail "--help lacks --ticks"

e2e_check_exit "unknown option" 2 "$devsim" --bogus
expect_message "unknown option" "--bogus"
e2e_check_exit "bad speed" 2 "$devsim" --speed warp
expect_message "bad speed" "--speed"
e2e_check_exit "bad ticks" 2 "$devsim" --ticks 12x
expect_message "bad ticks" "--ticks"
e2e_check_exit "zero ticks" 2 "$devsim" --ticks 0
expect_message "zero ticks" "--ticks"
e2e_check_exit "missing value" 2 "$devsim" --ticks
expect_message "missing value" "--ticks"
e2e_check_exit "missing directory" 2 "$devsim" --dir "$work/none"
expect_message "missing directory" "--dir"
e2e_check_exit "stray argument" 2 "$devsim" extra
expect_message "stray argument" "'extra'"
e2e_check_exit "bad COM endpoint" 2 "$devsim" --com1 stdoi
expect_message "bad COM endpoint" "--com1"
e2e_check_exit "pty without a link name" 2 "$devsim" --com1 pty:
expect_message "pty without a link name" "--com1"
e2e_check_exit "COM port the build does not use" 2 "$devsim" --com2 pty
expect_message "COM port the build does not use" "--com2"
"$devsim" --help | grep -q -- '--com1 stdio|pty\[:LINK\]|tcp:127.0.0.1:PORT|unix:PATH|window|DEVICE|none' ||
  e2e_fail "--help lacks --com1"
e2e_check_exit "COM endpoints accepted" 0 "$devsim" --headless --speed fast --ticks 10 --com1 none --net none --dir "$work"

# SIGINT, SIGTERM and SIGHUP (the terminal closed) end a run normally: exit 0
# with the flash image saved, in devsim and in the test build that shares its
# start-up.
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
    e2e_fail "$what: exit $got, image $(ls "$dir")"; cat "$dir/err"
  else
    e2e_ok "$what"
  fi
}
for sig in INT TERM HUP; do
  stop_with "SIG$sig is a normal end" "$sig" "$devsim"
  stop_with "SIG$sig is a normal end of the test build" "$sig" "$tcptest"
done
# Started to ignore SIGHUP (nohup), it keeps it ignored.
dir=$(mktemp -d "$work/run.XXXXXX")
(trap '' HUP; exec "$devsim" --headless --net none --com1 none --dir "$dir" >/dev/null 2>"$dir/err") &
pid=$!
e2e_wait_for --while "$pid" 120 grep -q '^  stop ' "$dir/err"
hangup_ignored() { (( 0x$(awk '/^SigIgn:/ {print $2}' "/proc/$pid/status") & 1 )); }
e2e_check "a SIGHUP ignored at the start stays ignored" hangup_ignored
kill -TERM "$pid"
wait "$pid"
e2e_check "and SIGTERM ends that run normally" test $? -eq 0 -a -s "$dir/FLASH_NE64.ini"

# A device that resets itself or whose watchdog expires ends the run with
# exit 3 or 4 and says so; the image is saved.
e2e_check_exit "device reset" 3 env DEVSIM_TEST_END=reset "$tcptest" --headless --net none --com1 none \
  --speed fast --dir "$work"
expect_message "device reset" "RESET: the simulated processor has just been reset; the run ends (with --reboot devsim starts the device again by itself)"
e2e_check_exit "watchdog reset" 4 env DEVSIM_TEST_END=watchdog "$tcptest" --headless --net none \
  --com1 none --speed fast --dir "$work"
expect_message "watchdog reset" "WATCHDOG RESET: the simulated device has just experienced a watchdog timeout which lead to a reset; the run ends (with --reboot"

# What the host cannot give is found before the device runs: one message
# naming the option, exit 2, for devsim80 too under devsim's name.
touch "$work/plain"
mkdir -p "$work/noplay"
while IFS='|' read -r option value pattern; do
  net=(--net none)
  [ "$option" = --net ] && net=()  # an option is given once
  e2e_check_exit "set-up error $option $value" 2 "$devsim" --headless "${net[@]}" --speed fast --ticks 10 --dir "$work/noplay" "$option" "$value"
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
e2e_check_exit "--play without ethernet.eth" 2 "$devsim" --headless --net none --speed fast --ticks 10 --dir "$work/noplay" --play
expect_message "--play without ethernet.eth" "^devsim: --play: .*ethernet.eth"
[ ! -e "$work/noplay/FLASH_NE64.ini" ] || e2e_fail "a set-up error let the device run"
e2e_check_exit "devsim80 names itself devsim" 2 "$devsim80" --bogus
expect_message "devsim80 names itself devsim" "^devsim: unknown option '--bogus'"
e2e_check_exit "-V" 0 "$devsim" -V
grep -q '^devsim ' "$work/out" || e2e_fail "-V prints no version"
e2e_check_exit "-h" 0 "$devsim" -h
grep -q -- '--ticks' "$work/out" || e2e_fail "-h prints no help"

e2e_finish
