#!/usr/bin/env bash
# Hostile input from the network, bounded in count and time: a batch of
# malformed frames of every category, then ping and ARP still answered;
# short floods (ping, ARP from many addresses, SYN), after which ping is
# answered at once and the TCP echo again within its time-outs; a live
# connection that a spray of forged resets does not end.
# Usage: hostile_net.sh DEVSIM_TCPTEST DEVSIM_FLASH
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
source "$here/tcp_harness/tcp_lib.sh"
hostile=$here/hostile/hostile.py
ip=$E2E_DEVICE_IP

tcp_device_up
# Frames up to 4,000 bytes reach the device's end, which drops them itself.
ip -n "$E2E_CLIENT_NS" link set "$E2E_CLIENT_IF" mtu 4000
ip -n "$E2E_DEVICE_NS" link set "$E2E_DEVICE_IF" mtu 4000

answers() {  # the device answers ping and ARP at once
    e2e_client ping -c 3 -i 0.2 -W 1 "$ip" >/dev/null &&
        e2e_client arping -c 2 -w 3 -I "$E2E_CLIENT_IF" "$ip" >/dev/null
}
ping_at_once() { e2e_client ping -c 1 -W 2 "$ip" >/dev/null; }
alive() { kill -0 "${e2e_pids[0]}" 2>/dev/null; }
# The echo serves again within its time-outs: half-open connections that
# hostile SYNs left end when their SYN+ACK retries are spent (32 s).
serves_again() {  # what came before
    local start=$SECONDS served=false
    while [ $((SECONDS - start)) -lt 90 ]; do
        if tcp_client echo "$ip" 7 1000 >/dev/null 2>&1; then
            served=true
            break
        fi
        sleep 2
    done
    e2e_check "after $1 the TCP echo serves again within its time-outs ($((SECONDS - start)) s)" $served
}

sent=$(e2e_client python3 "$hostile" malformed "$E2E_CLIENT_IF" "$E2E_DEVICE_MAC" "$ip")
echo "$sent"
e2e_check "after the malformed batch the device answers ping and ARP" answers
serves_again "the malformed batch"

e2e_client ping -f -c 3000 -w 20 "$ip" >/dev/null 2>&1
e2e_check "after a ping flood ping is answered at once" ping_at_once

e2e_client python3 "$hostile" arp-storm "$E2E_CLIENT_IF" "$ip" 3000
e2e_check "after an ARP storm from 3000 addresses ping is answered at once" ping_at_once

e2e_client python3 "$hostile" syn-flood "$E2E_CLIENT_IF" "$E2E_DEVICE_MAC" "$ip" 7 3000
e2e_check "after a SYN flood ping is answered at once" ping_at_once
serves_again "a SYN flood"

e2e_check "forged resets with random sequence numbers leave a live connection" \
    e2e_client python3 "$hostile" reset-spray "$ip" 7 2000
e2e_check "the device is still running" alive
e2e_finish
