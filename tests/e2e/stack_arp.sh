#!/usr/bin/env bash
# ARP with the real arping: the device's MAC is learned from its replies, and
# the device answers only for its own address.
# Usage: stack_arp.sh DEVSIM DEVSIM_FLASH
set -u
source "$(dirname "$0")/lib/netns.sh"
e2e_init "$1" "$2"
e2e_network_up
e2e_flash_image
e2e_device_start
capture=$E2E_WORK/client.pcap
e2e_capture_start "$capture" arp

out=$(e2e_client arping -b -c 3 -w 60 -I "$E2E_CLIENT_IF" "$E2E_DEVICE_IP")
learned=$(echo "$out" | grep -ci "reply from $E2E_DEVICE_IP \[$E2E_DEVICE_MAC\]")
e2e_check "arping gets 3 replies with $E2E_DEVICE_MAC (got $learned)" [ "$learned" -eq 3 ]

# Other addresses of the subnet and the gateway: no answer.
for other in 192.168.0.77 192.168.1.20 "$E2E_GATEWAY"; do
    e2e_client arping -c 2 -w 2 -I "$E2E_CLIENT_IF" "$other" >/dev/null 2>&1
    status=$?  # 1: no reply
    e2e_check "no reply for $other (arping exit $status)" [ "$status" -eq 1 ]
done
e2e_capture_stop

replies=$(tshark -n -r "$capture" -Y "arp.opcode == 2" -T fields -e arp.src.proto_ipv4 \
    2>/dev/null | sort -u)
e2e_check "the device replied for its own address only (replies for: ${replies//$'\n'/ })" \
    [ "$replies" = "$E2E_DEVICE_IP" ]
e2e_check "everything the device sent decodes cleanly" \
    e2e_capture_clean "$capture" "eth.src == $E2E_DEVICE_MAC"
e2e_finish
