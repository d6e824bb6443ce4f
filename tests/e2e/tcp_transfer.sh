#!/usr/bin/env bash
# TCP against real clients on the device's test services: 100 KB each way,
# closes from either side, transfers side by side, sockets reused by many
# connections in turn, a closed port and a segment of no connection.
# Usage: tcp_transfer.sh DEVSIM_TCPTEST DEVSIM_FLASH
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
source "$here/tcp_harness/tcp_lib.sh"
ip=$E2E_DEVICE_IP

tcp_device_up

e2e_check "echo: 100 KB there and back, the client closes" tcp_client echo "$ip" 7 102400
e2e_check "pattern source: 100 KB, the device closes" tcp_client pattern "$ip" 19 102400

# Three transfers at once, on three sockets.
tcp_client echo "$ip" 7 51200 >"$E2E_WORK/a" 2>&1 &
a=$!
tcp_client echo "$ip" 7 40000 >"$E2E_WORK/b" 2>&1 &
b=$!
tcp_client pattern "$ip" 19 102400 >"$E2E_WORK/c" 2>&1 &
c=$!
for job in a b c; do
    pid=${!job}
    wait "$pid"
    e2e_check "side by side ($job): $(cat "$E2E_WORK/$job")" grep -q '^ok' "$E2E_WORK/$job"
done

e2e_check "60 echo connections one after another reuse the sockets" tcp_client sequential "$ip" 7 60
e2e_check "a port nobody listens on refuses at once" tcp_client refused "$ip" 23
e2e_check "a segment of no connection gets a reset" tcp_client stray "$ip" 7
e2e_check "the device still serves afterwards" tcp_client echo "$ip" 7 1000
e2e_finish
