#!/usr/bin/env bash
# All eight sockets on one port: eight connections are served at once, the
# ninth is refused, and it is accepted as soon as one of the eight closes.
# Usage: tcp_table.sh DEVSIM_TCPTEST DEVSIM_FLASH
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
source "$here/tcp_harness/tcp_lib.sh"

export DEVSIM_TCP_HARNESS=7:8:60
tcp_device_up

e2e_check "eight connections, the ninth refused, then accepted" \
    tcp_client busy "$E2E_DEVICE_IP" 7 8
e2e_finish
