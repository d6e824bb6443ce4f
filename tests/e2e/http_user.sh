#!/usr/bin/env bash
# The device's web server with the default site over the user-mode network
# on 127.0.0.1 (no root needed): every page, forms, authentication, upload,
# parallel clients, the reset page and the parameter trial with --reboot.
# Usage: http_user.sh DEVSIM DEVSIM_FLASH SITE_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/e2e.sh"
DEVSIM=$1
DEVSIM_FLASH=$2
SITE=$3
e2e_need curl python3
e2e_workdir
WORK=$E2E_WORK
source "$here/http/http_lib.sh"

# start_device DIR [DEVSIM OPTION...]: devsim on DIR with the web server on
# $port; waits until the home page comes.
start_device() {
  local dir=$1
  shift
  read -r port closed_port < <(e2e_free_ports 2 | tr '\n' ' ')
  base=http://127.0.0.1:$port
  e2e_spawn "$DEVSIM" --headless --dir "$dir" --com1 none \
    --net "user,restrict=on,hostfwd=tcp:$port-80,hostfwd=tcp:$closed_port-81" "$@" \
    </dev/null >"$dir/devsim.out" 2>"$dir/devsim.err"
  pid=$E2E_PID
  wait_answer || { e2e_fail "the device does not answer on $base"; cat "$dir/devsim.err"; exit 1; }
}

# Until the home page comes. Each try waits for its answer: a try given up
# early would leave the device a connection that holds one of its sockets.
home_page_comes() {
  curl -s -m 60 -o /dev/null -w '%{http_code}' "$base/" 2>/dev/null | grep -q 200
}
wait_answer() {
  e2e_wait_for --while "$pid" 180 home_page_comes
}

stop_device() {  # ends the run normally; the image is saved
  e2e_stop "$pid"
  local rc=$?
  [ "$rc" -eq 0 ] || e2e_fail "devsim ended with $rc after SIGTERM"
}

dir=$WORK/device
mkdir "$dir"
http_image "$dir/FLASH_NE64.ini" --mac 02-00-00-00-00-01 || { e2e_fail "image"; exit 1; }
start_device "$dir" --reboot

# --- every page ---------------------------------------------------------
e2e_check "every page of the site, / and a missing name, markers replaced" http_site_ok "$base"
http_get "$base/0" "$WORK/home"
e2e_check "live values on the home page" \
  test "$(field "$WORK/home" mac)" = 02-00-00-00-00-01 -a "$(field "$WORK/home" version)" = V1.3.005 \
  -a "$(field "$WORK/home" ip)" = 192.168.0.3
# A closed device port: the user-mode network's connection is reset at once.
start=$(date +%s%N)
curl -s -m 10 "http://127.0.0.1:$closed_port/" >/dev/null 2>&1
rc=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
e2e_check "a closed port ends the connection at once (curl $rc after $elapsed ms)" \
  test "$rc" -ne 0 -a "$rc" -ne 28 -a "$elapsed" -lt 5000

# Clients that send a request and close before the answer: the device's
# answer meets a closed socket, and the run goes on.
python3 - "$port" <<'PYTHON'
import socket, sys
for _ in range(5):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
    s.sendall(b"GET /8 HTTP/1.0\r\n\r\n")
    s.close()
PYTHON
e2e_check "clients that close before the answer do not end the run" wait_answer ||
  cat "$dir/devsim.err"

http_settings_ok "$base"

# --- four parallel clients and a fifth ---------------------------------------
e2e_check "four clients at once get their pages, a fifth after them" http_four_and_one_ok 127.0.0.1 "$port"

# --- clients that hold a connection without a request -------------------------
# Four clients take the four connections: two send nothing, two an upload's
# header a byte a second. Each gives up its connection within the request's
# bounds (10 s for the header): a fifth client, refused while they hold
# them, is served after that.
python3 - "$port" >"$WORK/stalled" <<'PYTHON' &
import socket, sys, time
port = int(sys.argv[1])
header = (b"POST /OL.bin HTTP/1.0\r\nContent-Length: 20000\r\n"
          b"Content-Type: multipart/form-data; boundary=xyz\r\nUser-Agent: a-slow-one\r\n\r\n")
clients = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(4)]
for c in clients:
    c.setblocking(False)
start, ended, sent = time.time(), [None] * 4, 0
while time.time() - start < 60 and None in ended:
    for i, c in enumerate(clients):
        if ended[i] is not None:
            continue
        try:
            if i >= 2 and sent < len(header):
                c.send(header[sent:sent + 1])
            if c.recv(4096) == b"":
                ended[i] = time.time() - start
        except BlockingIOError:
            pass
        except OSError:
            ended[i] = time.time() - start
    sent += 1
    time.sleep(1)
print(" ".join("%.0f" % e if e is not None else "held" for e in ended))
PYTHON
stalled=$!
sleep 2
start=$SECONDS
e2e_wait_for --while "$pid" 30 home_page_comes
e2e_check "a fifth client is served within the bounds ($((SECONDS - start)) s)" home_page_comes
wait "$stalled"
held=$(cat "$WORK/stalled")
e2e_check "the four give up their connections within the bounds (ended after: $held s)" \
  python3 -c 'import sys; sys.exit(0 if all(w != "held" and int(w) <= 20 for w in sys.argv[1:]) else 1)' $held

# --- form values the device refuses ----------------------------------------------
http_get "$base/M" "$WORK/system"
name_before=$(sed -n 's/.*name=N value="\([^"]*\)".*/\1/p' "$WORK/system")
http_get "$base/M?N=lab%0D%0ARCPT+TO%3A%3Cx%3E" "$WORK/system"
e2e_check "a device name with a line end is refused" \
  test "$(sed -n 's/.*name=N value="\([^"]*\)".*/\1/p' "$WORK/system")" = "$name_before"
http_get "$base/2?Ii=999.999.999.999&es=1" "$WORK/form"
http_get "$base/0" "$WORK/home"
e2e_check "an IP address with groups above 255 is refused" test "$(field "$WORK/home" ip)" = 192.168.0.3
sleep 3  # a refused address must not start the trial's restart (2 s after the save)
e2e_check "and the device does not restart on it" \
  eval '! grep -q "starting the device again" "$dir/devsim.err"'

# --- port levels saved as defaults -----------------------------------------------
# User output a on, then the port form applied and saved with pin 6 (output
# a) off: after the restart below it stays off.
http_get "$base/8?oa=1" "$WORK/ports"
http_get "$base/8?P0=o&P1=o&P2=i&P3=i&O1=on&p=1&eq=1" "$WORK/ports"
e2e_check "the ports page labels pins 6 and 7 as user outputs a and b" \
  eval 'grep -q "<td>6<td>out: user output a<td>" "$WORK/ports" && grep -q "<td>7<td>out: user output b<td>" "$WORK/ports"'

# --- the reset page with --reboot -------------------------------------------
http_get "$base/M?Z=1" "$WORK/reset"
e2e_check "the reset page is served before the reset" grep -q '^HTTP/1.0 200' "$WORK/reset"
e2e_wait_for --while "$pid" 120 grep -q 'starting the device again' "$dir/devsim.err"
e2e_check "the device resets and devsim starts it again" \
  grep -q '^devsim: RESET: flash image saved, starting the device again (--reboot)$' "$dir/devsim.err"
e2e_check "after the restart the device answers again" wait_answer
e2e_check "the same process goes on" kill -0 "$pid"
http_get "$base/8" "$WORK/ports"
e2e_check "after the restart user output a is off as saved, pin 1 on" \
  eval 'grep -q "background-color:gray\"></span> a (PG6)" "$WORK/ports" &&
        grep -q "name=O1 checked" "$WORK/ports" && ! grep -q "name=O6 checked" "$WORK/ports"'
stop_device
http_uploads_stored "$dir/FLASH_NE64.ini"

# --- pages at full speed -------------------------------------------------------
# Frames keep the receive thread in its scheduling passes while the ticks come
# back to back: every tick still gets its passes, so the watchdog is served.
# Under load a client may lose a page here (the device's time-outs run far
# ahead of it); the run must not end.
fast=$WORK/fast
mkdir "$fast"
http_image "$fast/FLASH_NE64.ini" --mac 02-00-00-00-00-01 || { e2e_fail "image"; exit 1; }
start_device "$fast" --speed fast
for _ in $(seq 40); do
  curl -s -m 10 -o /dev/null "$base/" 2>/dev/null
done
e2e_check "40 pages at --speed fast leave the device running" kill -0 "$pid"
stop_device

# --- the parameter trial ------------------------------------------------------
# New network settings saved without validation: the device restarts with
# them on trial, and about 120 s of device time later with the former ones.
# The web pages are fetched in real time: in fast mode the device's TCP
# timers run far ahead of a client on a loaded machine. The trial's 120 s
# pass in fast mode, switched on through the monitor of the trial's start.
trial=$WORK/trial
mkdir "$trial"
http_image "$trial/FLASH_NE64.ini" --mac 02-00-00-00-00-01 --gw 192.168.0.1
start_device "$trial" --reboot --monitor "unix:$trial/monitor.sock"
http_get "$base/2?Ii=192.168.0.3&Is=255.255.254.0&Ig=192.168.0.2&em=1&es=1" "$WORK/trial.page"
banners_seen() {  # COUNT
  [ "$(grep -c '^  device ' "$trial/devsim.err")" -ge "$1" ]
}
# The monitor of the run on trial (each start opens it anew) runs it fast.
trial_runs_fast() {
  banners_seen 2 && python3 - "$trial/monitor.sock" 2>/dev/null <<'PYTHON'
import json, socket, sys
with socket.socket(socket.AF_UNIX) as s:
    s.settimeout(60)
    s.connect(sys.argv[1])
    s.sendall(b'{"cmd":"run","speed":"fast"}\n')
    reply = json.loads(s.makefile().readline())
sys.exit(0 if reply.get("ok") and reply.get("speed") == "fast" else 1)
PYTHON
}
e2e_wait_for --while "$pid" 240 trial_runs_fast
# The banners of the start, the trial and the return.
e2e_wait_for --while "$pid" 240 banners_seen 3
banners=$(grep '^  device ' "$trial/devsim.err")
e2e_check "the saved settings start on trial, the former ones come back" \
  test "$(echo "$banners" | grep -o 'gateway [0-9.]*' | tr '\n' ' ')" = \
  "gateway 192.168.0.1 gateway 192.168.0.2 gateway 192.168.0.1 " ||
  { head -c 300 "$WORK/trial.page"; echo; cat "$trial/devsim.err"; }
e2e_check "after the trial the device answers again" wait_answer
http_get "$base/0" "$WORK/home"
e2e_check "and shows the former gateway" test "$(field "$WORK/home" gateway)" = 192.168.0.1
stop_device
e2e_check "no temporary set is left" \
  test -z "$("$DEVSIM_FLASH" "$trial/FLASH_NE64.ini" show | grep temporary)"

e2e_finish
