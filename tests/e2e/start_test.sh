#!/usr/bin/env bash
# The start banner on stderr: what runs, the working directory, the image's
# MAC and IP, each forward as a URL, each COM port, why there is no window
# and how to stop; --quiet leaves it out.
# Usage: start_test.sh DEVSIM DEVSIM_FLASH
set -u
devsim=$1
tool=$2
source "$(dirname "$0")/lib/e2e.sh"
e2e_workdir
work=$E2E_WORK

"$tool" "$work/FLASH_NE64.ini" params --mac 02-00-00-00-00-05 --ip 10.0.7.15 --mask 255.255.255.0 \
  --gw 10.0.7.1 >/dev/null || e2e_fail "devsim-flash params"
read -r port udp < <(e2e_free_ports 2 | tr '\n' ' ')
# No display: the banner says why the run is headless.
env -u DISPLAY -u WAYLAND_DISPLAY "$devsim" --dir "$work" --speed fast --ticks 20 --com1 pty:"$work/tty" \
  --net "user,restrict=on,hostfwd=tcp:$port-80,hostfwd=tcp:$((port + 1))-23,hostfwd=udp:$udp-137" \
  </dev/null >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" -eq 0 ] || e2e_fail "the run ended with $rc"
expect() {  # description, line (a grep pattern) the banner must hold
  if grep -qE -- "$2" "$work/err"; then e2e_ok "$1"; else e2e_fail "$1: no line '$2' in:"; cat "$work/err"; fi
}
expect "version and package" '^devsim [0-9]+\.[0-9]+\.[0-9]+: the DEMO9S12NE64 board, MC9S12NE64 in the 112-pin package$'
expect "working directory" "^  directory  $(realpath "$work")\$"
expect "the image's MAC and IP" '^  device     MAC 02-00-00-00-00-05, IP 10.0.7.15 mask 255.255.255.0 gateway 10.0.7.1$'
expect "the network" '^  network    user-mode, restricted to the forwards$'
expect "the web forward as a URL" "^    web: http://127.0.0.1:$port/\$"
expect "the Telnet forward" "^    telnet: telnet 127.0.0.1 $((port + 1))\$"
expect "another forward" "^    udp: 127.0.0.1:$udp to the device's UDP port 137\$"
expect "where COM1 goes" "^  COM1       a new pty, its path printed when the device opens the port, linked as $work/tty\$"
expect "the pty path once the device opens the port" "^devsim: COM1 is /dev/pts/[0-9]+ \($work/tty\)\$"
expect "why headless" '^  headless   no display: neither DISPLAY nor WAYLAND_DISPLAY is set$'
expect "how to stop" '^  stop       Ctrl-C or SIGTERM: the flash image is saved$'
[ -s "$work/out" ] && e2e_fail "the banner is not on stderr only"

# A display that cannot be opened is named.
DISPLAY=:97531 "$devsim" --dir "$work" --speed fast --ticks 5 --com1 none --net none \
  </dev/null >/dev/null 2>"$work/err"
expect "a display that cannot be opened" '^  headless   the display :97531 cannot be opened$'
expect "no network" '^  network    none$'
expect "COM1 not connected" '^  COM1       not connected$'

# The default forwards and the terminal; --headless asked for needs no reason.
"$devsim" --headless --dir "$work" --speed fast --ticks 5 --net none </dev/null >/dev/null 2>"$work/err"
expect "COM1 on the terminal" '^  COM1       this terminal'
grep -q '^  headless' "$work/err" && e2e_fail "--headless gets a reason"

# With a window the banner says how to close it.
if command -v xvfb-run >/dev/null; then
  xvfb-run -a "$devsim" --dir "$work" --speed fast --ticks 5 --com1 none --net none \
    </dev/null >/dev/null 2>"$work/err"
  expect "windowed: how to stop" '^  stop       close the window, or Ctrl-C or SIGTERM: the flash image is saved$'
  grep -q '^  headless' "$work/err" && e2e_fail "a windowed run says it is headless"
else
  echo "SKIP: the windowed banner (xvfb-run is not installed; scripts/setup installs it)"
fi

# --quiet: nothing at all on a run without messages.
"$devsim" --headless --quiet --dir "$work" --speed fast --ticks 5 --com1 none --net none \
  </dev/null >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" -eq 0 ] && [ ! -s "$work/err" ] && [ ! -s "$work/out" ] && e2e_ok "--quiet prints nothing" ||
  { e2e_fail "--quiet: exit $rc, output:"; cat "$work/out" "$work/err"; }

# --reboot changes nothing while the device does not reset.
"$devsim" --headless --quiet --reboot --dir "$work" --speed fast --ticks 5 --com1 none --net none \
  </dev/null >/dev/null 2>"$work/err"
[ $? -eq 0 ] && [ ! -s "$work/err" ] && e2e_ok "--reboot without a reset ends normally" ||
  e2e_fail "--reboot without a reset"
"$devsim" --help | grep -q -- '--reboot' && "$devsim" --help | grep -q -- '--quiet' ||
  e2e_fail "--help lacks --reboot or --quiet"

e2e_finish
