#!/usr/bin/env bash
# The network options of the real program: the user-mode network listens on
# 127.0.0.1 only, a busy port is reported, bad values are refused, playback
# and --pcap-out work. Traffic stays on loopback or in a network namespace
# the test makes.
set -u
source "$(dirname "$0")/lib/e2e.sh"
devsim=$1
e2e_workdir
work=$E2E_WORK

# The listening sockets of one process, as "proto address:port" lines.
listening_of() {  # pid
  ss -ltunpH | awk -v pid="pid=$1," 'index($0, pid) { print $1, $5 }' | sort
}

listens_on() {  # pid, address:port
  listening_of "$1" | grep -q " $2\$"
}
wait_listening() {  # pid, address:port
  e2e_wait_for --while "$1" 120 listens_on "$1" "$2"
}

expect_message() {  # description, text in stderr
  grep -qF -- "$2" "$work/err" || { e2e_fail "$1: stderr lacks '$2':"; cat "$work/err"; }
}

# --- the user-mode network with a forward on a free port -----------------
port=$(e2e_free_ports 1)
e2e_spawn "$devsim" --headless --speed fast --dir "$work" \
  --net "user,restrict=on,hostfwd=tcp:$port-80" >"$work/user.out" 2>"$work/user.err"
pid=$E2E_PID
if wait_listening "$pid" "127.0.0.1:$port"; then
  sockets=$(listening_of "$pid")
  if [ "$sockets" = "tcp 127.0.0.1:$port" ]; then
    echo "ok: listens on 127.0.0.1:$port and nothing else"
  else
    e2e_fail "listening sockets are not just 127.0.0.1:$port:"; echo "$sockets"
  fi
else
  e2e_fail "nothing listens on 127.0.0.1:$port"; cat "$work/user.err"
fi
e2e_stop "$pid"
rc=$?
[ "$rc" -eq 0 ] || e2e_fail "SIGTERM with the user-mode network ends with $rc"

# --- the default forwards, in a network namespace of the test's own -----
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  unshare -n bash -c '
    ip link set lo up
    "$1" --headless --speed fast --net user,restrict=on --dir "$2" 2>"$2/default.err" &
    pid=$!
    deadline=$((SECONDS + 120))
    until [ "$(ss -ltnH | grep -c "127.0.0.1:\(8080\|2323\|2121\) ")" -eq 3 ] ||
      [ "$SECONDS" -ge "$deadline" ] || ! kill -0 $pid 2>/dev/null; do
      sleep 0.1
    done
    ss -ltunpH | awk -v pid="pid=$pid," "index(\$0, pid) { print \$1, \$5 }" | sort >"$2/default.sockets"
    kill -TERM $pid
    wait $pid
  ' _ "$devsim" "$work"
  expected=$'tcp 127.0.0.1:2121\ntcp 127.0.0.1:2323\ntcp 127.0.0.1:8080'
  if [ "$(cat "$work/default.sockets")" = "$expected" ]; then
    echo "ok: default forwards 8080, 2323, 2121 on 127.0.0.1 only"
  else
    e2e_fail "default forwards:"; cat "$work/default.sockets" "$work/default.err"
  fi
else
  echo "SKIPPED: default forwards need root for a network namespace of their own"
fi

# --- a busy host port ------------------------------------------------------
coproc HOLDER {
  exec python3 -c 'import socket,time
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(3600)' 2>/dev/null
}
e2e_pids+=("$HOLDER_PID")
read -r busy <&"${HOLDER[0]}"
other=$(e2e_free_ports 1)
e2e_check_exit "a busy given host port ends the run at start" 2 "$devsim" --headless --quiet --speed fast \
  --ticks 300 --dir "$work" --net "user,restrict=on,hostfwd=tcp:$busy-80,hostfwd=tcp:$other-23"
expect_message "busy host port" "127.0.0.1:$busy"
expect_message "busy host port says how to pick another" "pick a free host port: hostfwd=tcp::"
if grep -q -- "cannot listen on 127.0.0.1:$other" "$work/err"; then e2e_fail "the free port $other is reported too"; fi

# --- option values -----------------------------------------------------------
for value in bogus pcap: user, user,restrict=maybe user,hostfwd=tcp:80-0 \
             user,hostfwd=sctp:80-80 user,hostfwd=tcp:8080 user,hostfwd=tcp:70000-80 \
             user,hostfwd=tcp:9000-80,hostfwd=tcp:9000-81 user,hostfwd=tcp:0.0.0.0:9000-:80; do
  e2e_check_exit "--net $value is refused" 2 "$devsim" --headless --net "$value"
  expect_message "--net $value" "--net"
done
e2e_check_exit "empty --pcap-out is refused" 2 "$devsim" --headless --pcap-out ""
expect_message "empty --pcap-out" "--pcap-out"
e2e_check_exit "--net none runs" 0 "$devsim" --headless --speed fast --ticks 100 --net none --dir "$work"

# --- pcap: an interface that is not there, no NIC.ini ------------------------
e2e_check_exit "--net pcap:nosuchif0 is a set-up error" 2 "$devsim" --headless --speed fast \
  --ticks 100 --net pcap:nosuchif0 --dir "$work"
expect_message "--net pcap:nosuchif0" "no interface of that name"
e2e_check_exit "--net pcap without NIC.ini runs" 0 "$devsim" --headless --speed fast --ticks 100 \
  --net pcap --dir "$work"
expect_message "--net pcap without NIC.ini" "NIC.ini chooses no interface"

# --- playback and recording --------------------------------------------------
e2e_check_exit "--play without ethernet.eth is a set-up error" 2 "$devsim" --headless --speed fast --ticks 20 \
  --net none --play --dir "$work"
expect_message "--play without ethernet.eth" "ethernet.eth"
# Three 60-byte frames 0.1 s apart (2 ticks), big-endian file.
python3 - "$work/ethernet.eth" <<'PY'
import struct, sys
out = struct.pack(">IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
for i in range(3):
    frame = b"\xff" * 6 + b"\x02\x00\x00\x00\x00\x99" + b"\x88\xb5" + bytes([i]) * 46
    out += struct.pack(">IIII", 1000, i * 100000, len(frame), len(frame)) + frame
open(sys.argv[1], "wb").write(out)
PY
e2e_check_exit "--play with --pcap-out" 0 "$devsim" --headless --speed fast --ticks 20 --net none \
  --play --pcap-out "$work/out.pcap" --dir "$work"
frames=$(python3 - "$work/out.pcap" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
endian = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
at, ids = 24, []
while at + 16 <= len(data):
    _, _, caplen, _ = struct.unpack(endian + "IIII", data[at:at + 16])
    ids.append(data[at + 16 + 14])
    at += 16 + caplen
print(" ".join(map(str, ids)))
PY
)
[ "$frames" = "0 1 2" ] && echo "ok: played frames recorded in order" ||
  e2e_fail "--pcap-out holds frames '$frames', expected '0 1 2'"

e2e_finish
