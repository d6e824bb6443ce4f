#!/usr/bin/env bash
# UDP to a port nobody holds on the device: answered with ICMP port
# unreachable that quotes the datagram; sent to the subnet broadcast: nothing.
# Usage: stack_udp.sh DEVSIM DEVSIM_FLASH
set -u
source "$(dirname "$0")/lib/netns.sh"
e2e_init "$1" "$2"
e2e_network_up
e2e_flash_image
e2e_device_start
capture=$E2E_WORK/client.pcap
e2e_capture_start "$capture" udp or icmp

send_udp() {  # destination, source port
    e2e_client python3 - "$1" "$2" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", int(sys.argv[2])))
s.sendto(b"nobody listens here", (sys.argv[1], 9))
EOF
}
port=40001
broadcast_port=40002
# The broadcast first: once the device has answered the datagram after it,
# it has had the broadcast too.
send_udp "$E2E_BROADCAST" $broadcast_port
send_udp "$E2E_DEVICE_IP" $port
unreachable_sent() {
    unreachable=$(tshark -n -r "$capture" \
        -Y "icmp.type == 3 && icmp.code == 3 && eth.src == $E2E_DEVICE_MAC" \
        -T fields -E occurrence=f -e ip.src -e ip.dst -e udp.srcport -e udp.dstport -e udp.length \
        2>/dev/null)
    [ -n "$unreachable" ]
}
e2e_wait_for --while "$E2E_DEVICE_PID" 60 unreachable_sent
e2e_capture_stop
unreachable_sent
e2e_check "port unreachable from the device quotes the datagram (got: ${unreachable:-nothing})" \
    [ "$unreachable" = "$(printf '%s\t%s\t%s\t%s\t%s' "$E2E_DEVICE_IP" "$E2E_CLIENT_IP" \
        $port 9 27)" ]
broadcasts=$(tshark -n -r "$capture" -Y "ip.dst == $E2E_BROADCAST && udp.dstport == 9" \
    2>/dev/null | wc -l)
e2e_check "the datagram to $E2E_BROADCAST went out (seen $broadcasts)" [ "$broadcasts" -eq 1 ]
after_broadcast=$(tshark -n -r "$capture" \
    -Y "eth.src == $E2E_DEVICE_MAC && udp.srcport == $broadcast_port" 2>/dev/null | wc -l)
e2e_check "the datagram to the subnet broadcast gets no answer" [ "$after_broadcast" -eq 0 ]
e2e_check "everything the device sent decodes cleanly" \
    e2e_capture_clean "$capture" "eth.src == $E2E_DEVICE_MAC"
e2e_finish
