#!/usr/bin/env bash
# Starting devsim: the start banner on stderr (what runs, the working
# directory, the image's MAC and IP, each forward as a URL, each COM port,
# why there is no window and how to stop; --quiet leaves it out), forwards
# whose host ports are busy, the terminal as COM1 under a shell's job
# control, scripts/run on a directory of the user's and what scripts/setup
# installs.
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
  echo "SKIP: the windowed banner (xvfb-run is not installed; scripts/setup --tests installs it)"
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

# Forwards never advertise a port that is busy. hold PORT... listens on the
# ports that are free (the others are busy already) until the test ends.
hold() {
  python3 -c '
import socket, sys, time
held = []
for port in sys.argv[1:]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", int(port)))
        s.listen(1)
        held.append(s)
    except OSError:
        pass
print("held", flush=True)
time.sleep(3600)' "$@" >"$work/held.$1" &
  e2e_pids+=("$!")
  e2e_wait_for 30 grep -q held "$work/held.$1"
}
port_free() {
  python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
status_of() {  # monitor socket: the status reply
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"{\"cmd\":\"status\"}\n")
print(s.makefile().readline(), end="")' "$1"
}

# A forward given on the command line whose port is busy ends the run at
# start, with a replacement that is free and not another of the line's.
read -r busy < <(e2e_free_ports 1)
hold "$busy" $((busy + 2))
"$devsim" --headless --dir "$work" --speed fast --ticks 5 --com1 none \
  --net "user,restrict=on,hostfwd=tcp:$busy-80,hostfwd=tcp:$((busy + 1))-23" </dev/null >/dev/null 2>"$work/err"
rc=$?
suggested=$(sed -n "s/^devsim: --net user: cannot listen on 127.0.0.1:$busy for the device's TCP port 80: Address already in use; pick a free host port: hostfwd=tcp::\([0-9]*\)-:80 (or hostfwd=tcp::0-:80 for any)\$/\1/p" "$work/err")
if [ "$rc" -eq 2 ] && [ -n "$suggested" ] && [ "$suggested" -gt $((busy + 2)) ] && port_free "$suggested"; then
  e2e_ok "a busy given forward ends the run, suggesting the free port $suggested"
else
  e2e_fail "a busy given forward: exit $rc, stderr:"; cat "$work/err"
fi

# The default ports, when busy, move to the next free ones, and port 0 takes
# any: the banner and the monitor's status name the ports that listen, and
# the page is there. Two runs with the defaults start at once and share no
# port.
hold 8080 2323 2121
runs=(defaults twin any)
for run in "${runs[@]}"; do
  mkdir "$work/$run"
  "$tool" "$work/$run/FLASH_NE64.ini" site "$(dirname "$0")/../../assets/web" >/dev/null || e2e_fail "devsim-flash site"
done
declare -A pid
for run in "${runs[@]}"; do
  net=user,restrict=on
  [ "$run" = any ] && net=$net,hostfwd=tcp::0-:80
  e2e_spawn "$devsim" --headless --dir "$work/$run" --com1 none --net "$net" \
    --monitor "unix:$work/$run/m.sock" </dev/null 2>"$work/$run/err"
  pid[$run]=$E2E_PID
done
declare -A ports
for run in "${runs[@]}"; do
  dir=$work/$run
  e2e_wait_for --while "${pid[$run]}" 120 grep -q '^  stop ' "$dir/err" || { e2e_fail "$run: no banner"; cat "$dir/err"; continue; }
  web=$(sed -n 's|^    web: http://127.0.0.1:\([0-9]*\)/$|\1|p' "$dir/err")
  ports[$run]=$(grep '^    ' "$dir/err" | grep -oE '127\.0\.0\.1[: ][0-9]+' | grep -oE '[0-9]+$' | tr '\n' ' ')
  if [ "$run" != any ]; then
    e2e_check "$run: the banner names three forwards, none on a port held" \
      test "$(wc -w <<<"${ports[$run]}")" -eq 3 -a -z "$(grep -wE '8080|2323|2121' <<<"${ports[$run]}")"
  fi
  e2e_check "$run: a real port for the web forward ($web)" test -n "$web" -a "${web:-0}" -ne 0
  e2e_check "$run: the page is served on it" e2e_wait_for --while "${pid[$run]}" 120 \
    curl -sf --max-time 10 -o /dev/null "http://127.0.0.1:$web/"
  status=$(status_of "$dir/m.sock")
  grep -q "{\"proto\":\"tcp\",\"host_port\":$web,\"guest_port\":80}" <<<"$status" &&
    e2e_ok "$run: the monitor's status says the port" || e2e_fail "$run: status: $status"
done
shared=$(printf '%s\n' ${ports[defaults]} ${ports[twin]} ${ports[any]} | sort | uniq -d)
e2e_check "the runs at once share no port (${ports[defaults]}/ ${ports[twin]}/ ${ports[any]})" test -z "$shared"
for run in "${runs[@]}"; do
  e2e_stop "${pid[$run]}" || e2e_fail "$run: the run ended with $?"
done

# COM1 on the terminal of an interactive shell, which expect drives: Ctrl-C,
# a start in the background and fg, a stop and fg.
if command -v expect >/dev/null; then
  mkdir "$work/jobs"
  timeout 180 expect "$(dirname "$0")/terminal_jobs.exp" "$(realpath "$devsim")" "$work/jobs" >"$work/jobs.out" 2>&1
  rc=$?
  while IFS= read -r line; do
    case $line in
      ok:*) e2e_ok "terminal: ${line#ok: }" ;;
      fail:*) e2e_fail "terminal: ${line#fail: }" ;;
    esac
  done <"$work/jobs.out"
  [ "$rc" -eq 0 ] || grep -q '^fail:' "$work/jobs.out" || { e2e_fail "terminal: expect ended with $rc"; cat "$work/jobs.out"; }
else
  echo "SKIP: COM1 on an interactive shell's terminal (expect is not installed; scripts/setup --tests installs it)"
fi

# scripts/run on the checkout and its build, with the installing and the
# building stood in for (the build is there): a directory of the user's,
# relative to where scripts/run is started, is made and gets an image with a
# MAC address and the default site; an image that is there is left as it is;
# devsim gets that directory alone and draws the board with the build's
# pictures.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "$(dirname "$devsim")" && pwd)
tree=$work/tree
mkdir -p "$tree/scripts" "$work/stand-ins" "$work/caller"
cp "$source_dir/scripts/run" "$tree/scripts/run"
ln -s "$source_dir/assets" "$tree/assets"
ln -s "$build_dir" "$tree/build"
for stand_in in "$tree/scripts/setup" "$work/stand-ins/cmake"; do
  printf '#!/bin/sh\nexit 0\n' >"$stand_in"
  chmod +x "$stand_in"
done
run_script() {  # arguments for scripts/run; its stderr in $work/err
  (cd "$work/caller" && PATH=$work/stand-ins:$PATH "$tree/scripts/run" --headless --speed fast --ticks 5 \
    --com1 none --net none "$@" </dev/null >/dev/null 2>"$work/err")
}
run_script --dir mine --screenshot "$work/mine.png"
rc=$?
[ "$rc" -eq 0 ] || { e2e_fail "scripts/run --dir mine: exit $rc"; cat "$work/err"; }
expect "scripts/run --dir: devsim works in that directory" "^  directory  $work/caller/mine\$"
expect "scripts/run --dir: the new image has the MAC" '^  device     MAC 02-00-00-00-00-01,'
"$tool" "$work/caller/mine/FLASH_NE64.ini" ls 2>/dev/null | grep -q . &&
  e2e_ok "scripts/run --dir: the new image holds the site" || e2e_fail "scripts/run --dir: no site in the image"
[ ! -e "$tree/run" ] && e2e_ok "scripts/run --dir: run/ is left alone" || e2e_fail "scripts/run --dir made run/"
mkdir "$work/pictured"
cp "$work/caller/mine/FLASH_NE64.ini" "$build_dir/pictures/ne64.bmp" "$build_dir/pictures/keypad.bmp" "$work/pictured/"
"$devsim" --headless --speed fast --ticks 5 --com1 none --net none --dir "$work/pictured" \
  --screenshot "$work/pictured.png" </dev/null 2>/dev/null
cmp -s "$work/mine.png" "$work/pictured.png" &&
  e2e_ok "a build's devsim on a directory without pictures draws the board with the build's" ||
  e2e_fail "a build's devsim draws another board without pictures in its directory"
mkdir "$work/caller/own"
"$tool" "$work/caller/own/FLASH_NE64.ini" params --mac 02-00-00-00-00-07 >/dev/null
run_script --dir=own
expect "scripts/run --dir=: an image that is there is kept" '^  device     MAC 02-00-00-00-00-07,'
run_script
expect "scripts/run: run/ by default" "^  directory  $tree/run\$"
mkdir "$work/caller/a" "$work/caller/b"
run_script --dir a --dir b
rc=$?
[ "$rc" -eq 2 ] && grep -qx "devsim: --dir given twice, 'a' and 'b': give it once" "$work/err" &&
  [ -z "$(find "$work/caller/a" "$work/caller/b" -mindepth 1)" ] && e2e_ok "scripts/run: two --dir are refused by devsim" ||
  { e2e_fail "scripts/run --dir a --dir b: exit $rc"; cat "$work/err"; }

# Two scripts/run started at once on a new directory (a few times, for the
# moments at which they meet): the image that comes out is whole, with the
# MAC address and the site, and the run that does not get it says it is in
# use; nothing made aside is left.
"$tool" "$work/caller/mine/FLASH_NE64.ini" ls >"$work/site.ls" 2>/dev/null
twins=()
failures_before=$e2e_failures
for n in 1 2 3 4 5 6; do
  for j in 1 2; do
    (cd "$work/caller" && PATH=$work/stand-ins:$PATH "$tree/scripts/run" --headless --ticks 30 \
      --com1 none --net none --dir "twice$n" </dev/null >/dev/null 2>"$work/twice$n.$j") &
    twins+=("$!")
  done
done
wait "${twins[@]}"
for n in 1 2 3 4 5 6; do
  dir=$work/caller/twice$n
  "$tool" "$dir/FLASH_NE64.ini" show 2>/dev/null | grep -q '^  MAC address        02-00-00-00-00-01$' &&
    "$tool" "$dir/FLASH_NE64.ini" ls 2>/dev/null | cmp -s - "$work/site.ls" ||
    { e2e_fail "scripts/run twice at once: image $n lacks the MAC address or the site"; cat "$work/twice$n".*; }
  for j in 1 2; do
    grep -q '^  directory  ' "$work/twice$n.$j" || grep -q '^devsim: .*FLASH_NE64.ini is in use by process' "$work/twice$n.$j" ||
      { e2e_fail "scripts/run twice at once: run $n.$j neither ran nor found the image in use:"; cat "$work/twice$n.$j"; }
  done
  [ -z "$(find "$dir" -mindepth 1 ! -name FLASH_NE64.ini ! -name FLASH_NE64.ini.lock)" ] ||
    { e2e_fail "scripts/run twice at once left files in $n:"; ls -a "$dir"; }
done
[ "$e2e_failures" -eq "$failures_before" ] && e2e_ok "scripts/run twice at once on a new directory: one whole image"

# scripts/setup installs what building and running need, the tools of the
# tests only with --tests. dpkg answers that nothing is installed; apt-get
# notes what it is asked to install.
apt=$work/apt
mkdir "$apt"
printf '#!/bin/sh\nexit 1\n' >"$apt/dpkg-query"
printf '#!/bin/sh\n[ "$1" = install ] && echo "$@" >>"$APT_LOG"\nexit 0\n' >"$apt/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$apt/sudo"
chmod +x "$apt"/*
PATH=$apt:$PATH APT_LOG=$apt/run "$source_dir/scripts/setup" >/dev/null
PATH=$apt:$PATH APT_LOG=$apt/tests "$source_dir/scripts/setup" --tests >/dev/null
for package in cmake libslirp-dev libpcap-dev libgtk-3-dev python3-pytest; do
  grep -qw -- "$package" "$apt/run" || e2e_fail "scripts/setup does not install $package"
done
for tool_package in chromium nodejs clang tshark dnsmasq samba-common-bin xvfb busybox expect; do
  grep -qw -- "$tool_package" "$apt/run" && e2e_fail "scripts/setup installs the test tool $tool_package"
  grep -qw -- "$tool_package" "$apt/tests" || e2e_fail "scripts/setup --tests does not install $tool_package"
done
e2e_ok "scripts/setup: building and running; --tests: the test tools"

e2e_finish
