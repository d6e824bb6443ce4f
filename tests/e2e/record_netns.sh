#!/usr/bin/env bash
# Recording a device on a real interface (pcap, in the namespace harness):
# it leases its address from dnsmasq, answers ping and serves pages to curl;
# the replay matches every output and sends the recorded frames byte for
# byte.
# Usage: record_netns.sh DEVSIM DEVSIM_FLASH SITE_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
site=$3
command -v dnsmasq >/dev/null || e2e_skip "dnsmasq is not installed (scripts/setup installs it)"
command -v curl >/dev/null || e2e_skip "curl is not installed (scripts/setup installs it)"
e2e_network_up
e2e_flash_image --dhcp on
"$E2E_DEVSIM_FLASH" "$E2E_WORK/FLASH_NE64.ini" site "$site" >/dev/null || e2e_fail "the site"

ip netns exec "$E2E_CLIENT_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root \
    --port=0 --interface="$E2E_CLIENT_IF" --bind-interfaces \
    --dhcp-range=192.168.0.100,192.168.0.120,"$E2E_MASK",2m \
    --dhcp-option=option:router,"$E2E_CLIENT_IP" \
    --dhcp-leasefile="$E2E_WORK/leases" --pid-file="$E2E_WORK/dnsmasq.pid" &
e2e_pids+=("$!")

e2e_device_launch --com1 none --record "$E2E_WORK/run.rec" --pcap-out "$E2E_WORK/run.pcap"
leased=
lease_of_device() {
    leased=$(awk -v mac="$E2E_DEVICE_MAC" '$2 == mac { print $3 }' "$E2E_WORK/leases" 2>/dev/null)
    [ -n "$leased" ]
}
e2e_wait_for --while "$E2E_DEVICE_PID" 120 lease_of_device ||
    { cat "$E2E_WORK/devsim.log"; e2e_fail "no lease"; exit 1; }
page() { e2e_client curl -s -m 20 -o /dev/null -w '%{http_code}' "http://$leased/$1" | grep -q 200; }
e2e_wait_for --while "$E2E_DEVICE_PID" 120 page "" || e2e_fail "no home page at $leased"
e2e_check "the device answers ping on $leased" e2e_client ping -c 3 -i 0.2 -W 2 "$leased"
for name in 2 5 8 F M; do
    e2e_check "page $name" page "$name"
done
e2e_stop "$E2E_DEVICE_PID"
e2e_check "the recording run ends normally" test $? = 0

mkdir "$E2E_WORK/replay"
"$E2E_DEVSIM" --headless --quiet --dir "$E2E_WORK/replay" --replay "$E2E_WORK/run.rec" \
    --pcap-out "$E2E_WORK/replay.pcap" </dev/null >/dev/null 2>"$E2E_WORK/replay.log"
e2e_check "the replay matches" test $? = 0 || cat "$E2E_WORK/replay.log"
e2e_check "it says so" grep -q "^devsim: replay matched" "$E2E_WORK/replay.log"
sent() { python3 "$here/lib/recording.py" "$1" sent "$E2E_DEVICE_MAC"; }
sent "$E2E_WORK/run.pcap" >"$E2E_WORK/sent.run"
sent "$E2E_WORK/replay.pcap" >"$E2E_WORK/sent.replay"
e2e_check "the device sent frames" test -s "$E2E_WORK/sent.run"
e2e_check "the replay sent the same frames byte for byte" cmp "$E2E_WORK/sent.run" "$E2E_WORK/sent.replay"
e2e_finish
