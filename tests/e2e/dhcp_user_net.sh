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
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>leased</html>' >"$work/page"

# run_leased ADDRESS PARAMS...: the image with these settings and DHCP on;
# the device must lease ADDRESS and serve its page through the forward.
run_leased() {
    local address=$1
    shift
    rm -f "$work/FLASH_NE64.ini"
    "$tool" "$work/FLASH_NE64.ini" params --mac 02-00-00-00-00-05 --dhcp on "$@" >/dev/null &&
        "$tool" "$work/FLASH_NE64.ini" put 0 "$work/page" --type HTM >/dev/null ||
        { fail "devsim-flash"; return; }
    "$devsim" --headless --dir "$work" --net "user,restrict=on,hostfwd=tcp:$port-80" \
        --pcap-out "$work/frames.pcap" </dev/null >"$work/out" 2>"$work/err" &
    pid=$!
    for _ in $(seq 200); do
        grep -q '(Resolved)' "$work/err" && break
        sleep 0.1
    done
    grep -q "IP $address : 02-00-00-00-00-05 (Resolved)" "$work/err" &&
        ok "the device leased $address" || { fail "no lease of $address"; cat "$work/err"; }
    page=$(curl -s --max-time 10 "http://127.0.0.1:$port/")
    [ "$page" = "<html>leased</html>" ] && ok "curl through the forward gets the page" ||
        fail "curl through the forward got '$page'"
    kill "$pid"
    wait "$pid"
    pid=""
    acks=$(tshark -n -r "$work/frames.pcap" \
        -Y "dhcp.option.dhcp == 5 && dhcp.ip.your == $address" 2>/dev/null | wc -l)
    [ "$acks" -ge 1 ] && ok "the user-mode network's DHCP server acknowledged $address" ||
        fail "no acknowledgement of $address in the frames"
}
# The network is laid out for the stored settings, and the stored address
# is the one handed out.
run_leased 10.0.2.20 --ip 10.0.2.20 --mask 255.255.255.0 --gw 10.0.2.2 --dns 10.0.2.3
if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
