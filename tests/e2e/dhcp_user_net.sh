#!/usr/bin/env bash
# User-mode networking (no root): a device with DHCP enabled leases its
# address from the user-mode network's own DHCP server, and a host forward on
# 127.0.0.1 reaches its web server at that address. Nothing leaves the
# machine (restrict=on).
# Usage: dhcp_user_net.sh DEVSIM DEVSIM_FLASH
set -u
source "$(dirname "$0")/lib/e2e.sh"
devsim=$1
tool=$2
e2e_need curl tshark python3
e2e_workdir
work=$E2E_WORK

port=$(e2e_free_ports 1)
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>leased</html>' >"$work/page"

# run_leased ADDRESS PARAMS...: the image with these settings and DHCP on;
# the device must lease ADDRESS and serve its page through the forward.
run_leased() {
    local address=$1
    shift
    rm -f "$work/FLASH_NE64.ini"
    "$tool" "$work/FLASH_NE64.ini" params --mac 02-00-00-00-00-05 --dhcp on "$@" >/dev/null &&
        "$tool" "$work/FLASH_NE64.ini" put 0 "$work/page" --type HTM >/dev/null ||
        { e2e_fail "devsim-flash"; return; }
    e2e_spawn "$devsim" --headless --dir "$work" --net "user,restrict=on,hostfwd=tcp:$port-80" \
        --pcap-out "$work/frames.pcap" </dev/null >"$work/out" 2>"$work/err"
    local pid=$E2E_PID
    e2e_wait_for --while "$pid" 120 grep -q '(Resolved)' "$work/err"
    grep -q "IP $address : 02-00-00-00-00-05 (Resolved)" "$work/err" &&
        e2e_ok "the device leased $address" || { e2e_fail "no lease of $address"; cat "$work/err"; }
    page=$(curl -s --max-time 60 "http://127.0.0.1:$port/")
    [ "$page" = "<html>leased</html>" ] && e2e_ok "curl through the forward gets the page" ||
        e2e_fail "curl through the forward got '$page'"
    e2e_stop "$pid"
    acks=$(tshark -n -r "$work/frames.pcap" \
        -Y "dhcp.option.dhcp == 5 && dhcp.ip.your == $address" 2>/dev/null | wc -l)
    [ "$acks" -ge 1 ] && e2e_ok "the user-mode network's DHCP server acknowledged $address" ||
        e2e_fail "no acknowledgement of $address in the frames"
}
# The network is laid out for the stored settings, and the stored address
# is the one handed out.
run_leased 10.0.2.20 --ip 10.0.2.20 --mask 255.255.255.0 --gw 10.0.2.2 --dns 10.0.2.3
e2e_finish
