#!/usr/bin/env bash
# User-mode networking (no root): a device with DHCP enabled leases its
# address from the user-mode network's own DHCP server, and a host forward on
# 127.0.0.1 reaches its web server at that address. Nothing leaves the
# machine (restrict=on).
# Usage: dhcp_user_net.sh DEVSIM DEVSIM_FLASH
set -u
devsim=$1
tool=$2
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT
command -v curl >/dev/null || { echo "SKIP: curl is not installed (scripts/setup installs it)"; exit 77; }
command -v tshark >/dev/null || { echo "SKIP: tshark is not installed (scripts/setup installs it)"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
image=$work/FLASH_NE64.ini
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>leased</html>' >"$work/page"
"$tool" "$image" params --mac 02-00-00-00-00-05 --ip 10.0.2.15 --mask 255.255.255.0 \
    --gw 10.0.2.2 --dns 10.0.2.3 --dhcp on >/dev/null &&
    "$tool" "$image" put 0 "$work/page" --type HTM >/dev/null || { echo "FAIL: devsim-flash"; exit 1; }

"$devsim" --headless --dir "$work" --net "user,restrict=on,hostfwd=tcp:$port-80" \
    --pcap-out "$work/frames.pcap" </dev/null >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 200); do
    grep -q '(Resolved)' "$work/err" && break
    sleep 0.1
done
grep -q 'IP 10.0.2.15 : 02-00-00-00-00-05 (Resolved)' "$work/err" &&
    ok "the device leased 10.0.2.15" || { fail "no lease"; cat "$work/err"; }
page=$(curl -s --max-time 10 "http://127.0.0.1:$port/")
[ "$page" = "<html>leased</html>" ] && ok "curl through the forward gets the page" ||
    fail "curl through the forward got '$page'"
kill "$pid"
wait "$pid"
pid=""
acks=$(tshark -n -r "$work/frames.pcap" -Y 'dhcp.option.dhcp == 5 && dhcp.ip.your == 10.0.2.15' \
    2>/dev/null | wc -l)
[ "$acks" -ge 1 ] && ok "the user-mode network's DHCP server acknowledged the address" ||
    fail "no acknowledgement of the address in the frames"
if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
