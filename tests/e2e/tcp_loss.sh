#!/usr/bin/env bash
# TCP through a lossy link: nftables in the client namespace drops one in ten
# TCP segments at random in each direction. The echo (buffered send) and the
# pattern source (regenerated data, two frames in flight) still deliver every
# byte.
# Usage: tcp_loss.sh DEVSIM_TCPTEST DEVSIM_FLASH
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
source "$here/tcp_harness/tcp_lib.sh"
ip=$E2E_DEVICE_IP

tcp_device_up
tcp_loss_on

e2e_check "echo: 100 KB there and back with 10 % loss" tcp_client echo "$ip" 7 102400
e2e_check "pattern source: 100 KB with 10 % loss" tcp_client pattern "$ip" 19 102400
e2e_check "connections one after another with 10 % loss" tcp_client sequential "$ip" 7 10
dropped=$(e2e_client nft list table inet loss | grep -c drop)
e2e_check "the loss rules are in place ($dropped)" test "$dropped" -eq 2
e2e_finish
