#!/usr/bin/env bash
# The timers against real clients: an idle connection is closed by the
# device, and a reader whose window is shut gets window probes and receives
# everything once it reads again.
# Usage: tcp_timers.sh DEVSIM_TCPTEST DEVSIM_FLASH
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
source "$here/tcp_harness/tcp_lib.sh"
ip=$E2E_DEVICE_IP

tcp_device_up

# The discard service's idle time-out is 5 s.
e2e_check "an idle connection is closed by the device" tcp_client idle "$ip" 9
e2e_check "the idle close is the time-out's" grep -q 'port 9 close' "$E2E_WORK/devsim.log"

probes_before=$(grep -c 'window probe' "$E2E_WORK/devsim.log")
e2e_check "a shut window opens again and the transfer completes" \
    tcp_client zero-window "$ip" 19 102400 20
probes=$(( $(grep -c 'window probe' "$E2E_WORK/devsim.log") - probes_before ))
e2e_check "the shut window was probed ($probes probes)" test "$probes" -ge 1
e2e_finish
