#!/usr/bin/env bash
# ICMP echo with the real ping: every request answered, also one sent to the
# device's MAC for another address; everything the device sent decodes cleanly.
# Usage: stack_ping.sh DEVSIM DEVSIM_FLASH
set -u
source "$(dirname "$0")/lib/netns.sh"
e2e_init "$1" "$2"
e2e_network_up
e2e_flash_image
e2e_device_start
capture=$E2E_WORK/client.pcap
e2e_capture_start "$capture"

replies=$(e2e_client ping -n -c 20 -i 0.05 -W 30 "$E2E_DEVICE_IP" |
    sed -n 's/^\([0-9]*\) packets transmitted, \([0-9]*\) received.*/\2/p')
e2e_check "20 pings, 20 replies (got ${replies:-none})" [ "${replies:-0}" -eq 20 ]

# Another address, but the frames go to the device's MAC.
other=192.168.0.77
e2e_client ip neigh replace "$other" lladdr "$E2E_DEVICE_MAC" dev "$E2E_CLIENT_IF" nud permanent
e2e_client ping -n -c 3 -i 0.1 -W 30 "$other" >/dev/null
e2e_capture_stop

answered=$(tshark -n -r "$capture" -Y "icmp.type == 0 && eth.src == $E2E_DEVICE_MAC" \
    -T fields -e ip.src -e ip.dst 2>/dev/null)
from_device=$(echo "$answered" | awk -v d="$E2E_DEVICE_IP" -v c="$E2E_CLIENT_IP" \
    '$1 == d && $2 == c' | wc -l)
e2e_check "echo replies to 23 requests come from $E2E_DEVICE_IP (got $from_device)" \
    [ "$from_device" -eq 23 ]
requests_to_other=$(tshark -n -r "$capture" -Y "icmp.type == 8 && ip.dst == $other" 2>/dev/null |
    wc -l)
e2e_check "the three requests to $other were sent (got $requests_to_other)" \
    [ "$requests_to_other" -eq 3 ]
e2e_check "everything the device sent decodes cleanly" \
    e2e_capture_clean "$capture" "eth.src == $E2E_DEVICE_MAC"
e2e_finish
