#!/usr/bin/env bash
# DHCP against dnsmasq in the client namespace: a device with DHCP enabled
# leases an address from the pool, answers ping on it, renews after the short
# T1; with the server gone it rebinds, gives the address up and says so on
# its status line.
# Usage: dhcp_lease.sh DEVSIM DEVSIM_FLASH
set -u
source "$(dirname "$0")/lib/netns.sh"
e2e_init "$1" "$2"
command -v dnsmasq >/dev/null || e2e_skip "dnsmasq is not installed (scripts/setup --tests installs it)"
e2e_network_up
e2e_flash_image --dhcp on

# A two-minute lease (dnsmasq's shortest) renewed after 20 s.
ip netns exec "$E2E_CLIENT_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root \
    --port=0 --interface="$E2E_CLIENT_IF" --bind-interfaces \
    --dhcp-range=192.168.0.100,192.168.0.120,"$E2E_MASK",2m \
    --dhcp-option=option:router,"$E2E_CLIENT_IP" \
    --dhcp-option=option:T1,20 --dhcp-option=option:T2,40 \
    --dhcp-leasefile="$E2E_WORK/leases" --pid-file="$E2E_WORK/dnsmasq.pid" \
    --log-dhcp --log-facility="$E2E_WORK/dnsmasq.log" &
dnsmasq_pid=$!
e2e_pids+=("$dnsmasq_pid")
capture=$E2E_WORK/client.pcap
e2e_capture_start "$capture" udp port 67 or udp port 68

e2e_device_launch
lease_of_device() {
    leased=$(awk -v mac="$E2E_DEVICE_MAC" '$2 == mac { print $3 }' "$E2E_WORK/leases" 2>/dev/null)
    [ -n "$leased" ]
}
e2e_wait_for --while "$E2E_DEVICE_PID" 120 lease_of_device
if [ -z "$leased" ]; then
    cat "$E2E_WORK/dnsmasq.log" "$E2E_WORK/devsim.log"
    e2e_fail "no lease for the device"
    exit 1
fi
case $leased in
192.168.0.1[0-1][0-9] | 192.168.0.120) e2e_ok "the device leased $leased from the pool" ;;
*) e2e_fail "leased $leased, not from the pool" ;;
esac
e2e_check "the device answers ping on $leased" e2e_device_answers "$leased"
bound() { grep -q "IP $leased : ${E2E_DEVICE_MAC//:/-} (Resolved)" "$E2E_WORK/devsim.log"; }
e2e_wait_for --while "$E2E_DEVICE_PID" 60 bound  # after the ARP probe
e2e_check "the status line shows the leased address" bound

acks() { grep -c "DHCPACK.* $leased ${E2E_DEVICE_MAC}" "$E2E_WORK/dnsmasq.log"; }
e2e_wait_for --while "$E2E_DEVICE_PID" 180 eval '[ "$(acks)" -ge 2 ]'
e2e_check "the lease is renewed after T1 ($(acks) acknowledgements)" [ "$(acks)" -ge 2 ]

# Without the server: renewing, rebinding (broadcast, with the address in
# use), then the address is given up and discovery starts again.
e2e_stop "$dnsmasq_pid"
e2e_wait_for --while "$E2E_DEVICE_PID" 300 grep -q "IP 0.0.0.0 : .* (Resolving)" "$E2E_WORK/devsim.log"
e2e_check "the status line showed the rebinding" grep -q "IP $leased : .* (Rebinding)" \
    "$E2E_WORK/devsim.log"
e2e_check "the lease lost, the status line shows no address" \
    grep -q "IP 0.0.0.0 : .* (Resolving)" "$E2E_WORK/devsim.log"
# Discovery starts again 11 s after the address is given up.
fields=(-T fields -E separator=' ' -e ip.dst -e dhcp.ip.client -e dhcp.option.dhcp)
sent_by_device() {
    tshark -n -r "$capture" -Y "eth.src == $E2E_DEVICE_MAC && dhcp" "${fields[@]}" 2>/dev/null
}
discovers() { sent_by_device | grep -c ' 1$'; }
before=$(discovers)
e2e_wait_for --while "$E2E_DEVICE_PID" 120 eval '[ "$(discovers)" -gt "$before" ]'
e2e_capture_stop
sent=$(sent_by_device)
e2e_check "renewals go to the server" grep -q "^$E2E_CLIENT_IP $leased 3$" <<<"$sent"
e2e_check "rebinding requests are broadcast" grep -q "^255.255.255.255 $leased 3$" <<<"$sent"
e2e_check "discovery starts again" [ "$(tail -n 1 <<<"$sent")" = "255.255.255.255 0.0.0.0 1" ]
e2e_check "everything the device sent decodes cleanly" \
    e2e_capture_clean "$capture" "eth.src == $E2E_DEVICE_MAC"
e2e_finish
