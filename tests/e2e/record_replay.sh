#!/usr/bin/env bash
# A run with real traffic over the user-mode network, recorded in real time:
# a DHCP lease, curl fetching every page of the default site, a Telnet login
# and command, an FTP upload, bytes into the serial command line, a key tap
# and pin changes through the monitor. Its replay at full speed matches every
# output, ten times over, in a fraction of the run's time; the replay's sent
# frames and serial output are byte for byte the recording's. One frame
# moved by a tick or one byte of a frame changed diverges at the tick (exit
# 5); a cut file and another format version are refused. Last, a run whose
# only traffic is the lease and one GET replays too: nothing it needs is
# missing from the file; nor is a run the device ends by resetting itself.
# Usage: record_replay.sh DEVSIM DEVSIM_FLASH DEVSIM_MONITOR SITE_DIR FACTORY_PASSWORD
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/e2e.sh"
devsim=$1
DEVSIM_FLASH=$2
monitor_tool=$3
SITE=$4
password=$5
e2e_need curl python3
e2e_workdir
work=$E2E_WORK
WORK=$work
source "$here/http/http_lib.sh"
edit() { python3 "$here/lib/recording.py" "$@"; }
mon() { "$monitor_tool" "unix:$work/mon" "$@"; }

mac=02-00-00-00-00-25
http_image "$work/FLASH_NE64.ini" --mac $mac --dhcp on --ip 10.0.2.20 --mask 255.255.255.0 \
    --gw 10.0.2.2 --dns 10.0.2.3 || { e2e_fail "image"; exit 1; }
cp "$work/FLASH_NE64.ini" "$work/start.ini"

read -r web ftp telnet < <(e2e_free_ports 3 | tr '\n' ' ')
started=$SECONDS
e2e_spawn "$devsim" --headless --dir "$work" --com1 none --monitor "unix:$work/mon" \
    --net "user,restrict=on,hostfwd=tcp:$web-80,hostfwd=tcp:$ftp-21,hostfwd=tcp:$telnet-23" \
    --record "$work/run.rec" --pcap-out "$work/run.pcap" </dev/null >"$work/rec.out" 2>"$work/rec.err"
pid=$E2E_PID
home_page_comes() { curl -s -m 60 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web/" | grep -q 200; }
e2e_wait_for --while "$pid" 180 home_page_comes || { e2e_fail "no home page"; cat "$work/rec.err"; exit 1; }
e2e_wait_for --while "$pid" 60 grep -q "(Resolved)" "$work/rec.err"
e2e_check "the device leased its address" grep -q "(Resolved)" "$work/rec.err"

http_site_ok "http://127.0.0.1:$web"
e2e_check "Telnet: login and a command" \
    python3 "$here/lib/telnet_client.py" 127.0.0.1 "$telnet" command "$password"
head -c 1000 /dev/urandom >"$work/upload"  # fits in front of Q
e2e_check "FTP: an upload" \
    curl -s --max-time 30 --ftp-skip-pasv-ip -T "$work/upload" "ftp://ADMIN:$password@127.0.0.1:$ftp/O.bin"
e2e_check "monitor: a key tap" mon key tap 5
e2e_check "monitor: PA0 low" mon pin PA0 0
curl -s -m 60 -o /dev/null "http://127.0.0.1:$web/8"  # the ports page shows the pin
e2e_check "monitor: PA0 high" mon pin PA0 1
e2e_check "monitor: bytes into the command line" mon uart 1 $'?\r'
e2e_sleep 1
# Paused, the device runs no tick: what it wrote to the serial line so far
# is the output of the ticks counted.
mon pause >/dev/null
ticks=$(mon status | python3 -c 'import json, sys; print(json.load(sys.stdin)["ticks"])')
mon uart_read 1 | python3 -c 'import json, sys; print(json.load(sys.stdin)["hex"])' >"$work/uart.rec"
mon run realtime >/dev/null
e2e_sleep 1
e2e_stop "$pid"
e2e_check "the recording run ends normally" test $? = 0
recorded_for=$((SECONDS - started))
edit "$work/run.rec" info >"$work/info"
e2e_check "the recording holds frames, UART bytes, keys and pins" \
    grep -qE "frame [0-9]+ keys [0-9]+ pin [0-9]+ uart [0-9]+" "$work/info"
[ -s "$work/uart.rec" ] && e2e_ok "the command line answered on the serial line" ||
    e2e_fail "no serial output to compare"

# replay FILE ERR [OPTION...]: a replay of FILE in a directory of its own,
# without the recording's image (a replay does not need it); its messages
# in ERR.
mkdir -p "$work/replay"
replay() {  # FILE ERR [OPTION...], in $replay_dir
    local file=$1 err=$2
    shift 2
    "$devsim" --headless --dir "$replay_dir" --replay "$file" --quiet "$@" </dev/null \
        >/dev/null 2>"$err"
}
replay_dir=$work/replay
# replay_exit STATUS DESCRIPTION FILE ERR [OPTION...]
replay_exit() {
    local want=$1 what=$2
    shift 2
    replay "$@"
    local got=$?
    [ "$got" = "$want" ] && e2e_ok "$what" || { e2e_fail "$what: exit $got, expected $want"; cat "$2"; }
}

before=$SECONDS
replay_exit 0 "the replay matches" "$work/run.rec" "$work/r.err" --pcap-out "$work/replay.pcap"
replayed_in=$((SECONDS - before))
e2e_check "it says so" grep -qE "^devsim: replay matched [0-9]+ outputs over [0-9]+ ticks$" "$work/r.err"
edit "$work/run.pcap" sent $mac >"$work/sent.rec"
edit "$work/replay.pcap" sent $mac >"$work/sent.replay"
[ -s "$work/sent.rec" ] && e2e_check "the replay sent the recording's frames byte for byte" \
    cmp "$work/sent.rec" "$work/sent.replay"
e2e_check "a replay writes no flash image" test ! -e "$work/replay/FLASH_NE64.ini"
echo "recorded for ${recorded_for}s, replayed in ${replayed_in}s: $(cat "$work/info")"
[ "$replayed_in" -lt "$recorded_for" ] && e2e_ok "the replay took a fraction of the run's time" ||
    e2e_fail "the replay took ${replayed_in}s of the run's ${recorded_for}s"

mkdir "$work/saved"
replay_dir=$work/saved replay_exit 0 "--replay-save: the replay matches" "$work/run.rec" \
    "$work/s.err" --replay-save
e2e_check "--replay-save: the image is the recording run's, upload and all" \
    cmp "$work/FLASH_NE64.ini" "$work/saved/FLASH_NE64.ini"

same=0
for i in $(seq 10); do
    replay "$work/run.rec" "$work/r$i.err" && cmp -s "$work/r.err" "$work/r$i.err" &&
        same=$((same + 1))
done
e2e_check "ten replays end the same" test "$same" = 10

# Paused with the monitor: stepped to the tick the recording read the
# serial line at, the replay's device wrote the same bytes.
rm -f "$work/mon"
e2e_spawn "$devsim" --headless --dir "$work/replay" --replay "$work/run.rec" --speed paused \
    --monitor "unix:$work/mon" --quiet </dev/null >"$work/p.out" 2>"$work/p.err"
paused=$E2E_PID
e2e_wait_for --while "$paused" 30 test -S "$work/mon"
e2e_check "paused replay: step to tick $ticks" mon step "$ticks"
mon uart_read 1 | python3 -c 'import json, sys; print(json.load(sys.stdin)["hex"])' >"$work/uart.replay"
e2e_check "paused replay: the serial output is the recording's byte for byte" \
    cmp "$work/uart.rec" "$work/uart.replay"
mon key tap 5 >"$work/refused" 2>&1
e2e_check "paused replay: the monitor's inputs are refused" grep -q "takes the recorded inputs alone" "$work/refused"
mon save >"$work/refused" 2>&1
e2e_check "paused replay: save is refused" grep -q "a replay writes no flash image" "$work/refused"
mon quit >/dev/null
wait "$paused"
e2e_check "paused replay: quit before the end still matches" test $? = 0
e2e_check "paused replay: it says where it stopped" grep -q "the recording goes on to tick" "$work/p.err"

# Changed recordings.
tick=$(edit "$work/run.rec" move 0 "$work/moved.rec")
replay_exit 5 "a frame moved by a tick diverges" "$work/moved.rec" "$work/m.err"
at=$(sed -n 's/^devsim: replay diverged at tick \([0-9]*\): .*/\1/p' "$work/m.err")
[ -n "$at" ] && [ "$at" -ge "$tick" ] && [ "$at" -le $((tick + 1)) ] &&
    e2e_ok "it names tick $at (the frame came at $tick)" || e2e_fail "moved: $(cat "$work/m.err")"
tick=$(edit "$work/run.rec" flip 0 20 "$work/flipped.rec")
replay_exit 5 "a frame with one byte changed diverges" "$work/flipped.rec" "$work/f.err"
at=$(sed -n 's/^devsim: replay diverged at tick \([0-9]*\): .*/\1/p' "$work/f.err")
[ -n "$at" ] && [ "$at" -ge "$tick" ] && [ "$at" -le $((tick + 1)) ] &&
    e2e_ok "it names tick $at (the frame came at $tick)" || e2e_fail "flipped: $(cat "$work/f.err")"
edit "$work/run.rec" cut $(($(stat -c %s "$work/run.rec") / 2)) "$work/cut.rec"
replay_exit 2 "a cut recording is refused" "$work/cut.rec" "$work/c.err"
e2e_check "with a message" grep -q "is truncated" "$work/c.err"
edit "$work/run.rec" version 9 "$work/v9.rec"
replay_exit 2 "another format version is refused" "$work/v9.rec" "$work/v.err"
e2e_check "naming both versions" grep -q "version 9; this devsim reads version 1" "$work/v.err"

# Only a lease and one GET: the replay still needs every input it got.
cp "$work/start.ini" "$work/FLASH_NE64.ini"
e2e_spawn "$devsim" --headless --dir "$work" --com1 none --net "user,restrict=on,hostfwd=tcp:$web-80" \
    --record "$work/small.rec" </dev/null >"$work/s.out" 2>"$work/s.err"
pid=$E2E_PID
e2e_wait_for --while "$pid" 180 home_page_comes || e2e_fail "no home page in the small run"
e2e_stop "$pid"
replay_exit 0 "a lease and a GET replay" "$work/small.rec" "$work/sr.err"

# The device resets itself (the system page's reset form): the replay's
# device resets at the same tick, and that is a match.
cp "$work/start.ini" "$work/FLASH_NE64.ini"
e2e_spawn "$devsim" --headless --dir "$work" --com1 none --net "user,restrict=on,hostfwd=tcp:$web-80" \
    --record "$work/reset.rec" </dev/null >"$work/x.out" 2>"$work/x.err"
pid=$E2E_PID
e2e_wait_for --while "$pid" 180 home_page_comes || e2e_fail "no home page in the reset run"
curl -s -m 30 -o /dev/null -u "ADMIN:$password" "http://127.0.0.1:$web/M?Z="
wait "$pid"
e2e_check "the reset run ends with the reset" test $? = 3
replay_exit 0 "its replay resets at the same tick and matches" "$work/reset.rec" "$work/xr.err"
e2e_check "and says both" eval 'grep -q "RESET" "$work/xr.err" && grep -q "replay matched" "$work/xr.err"'
[ "$e2e_failures" -eq 0 ] || cat "$work/rec.err"
e2e_finish
