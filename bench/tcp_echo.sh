#!/usr/bin/env bash
# Transfer rates of the device's TCP against a real client, in real time:
# the echo (buffered send, 100 KB there and back) and the pattern source
# (100 KB from the device), without loss and with 10 % of the TCP segments
# dropped in each direction. Needs root (network namespaces).
# Usage: bench/tcp_echo.sh [BUILD_DIR]
set -u
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/tests/e2e/lib/netns.sh"
source "$here/bench/lib/report.sh"
e2e_init "$build/tests/e2e/devsim-tcptest" "$build/devsim-flash"
source "$here/tests/e2e/tcp_harness/tcp_lib.sh"
ip=$E2E_DEVICE_IP
tcp_device_up

measure() {  # label
    local line kind port
    for kind in echo:7 pattern:19; do
        port=${kind#*:}
        kind=${kind%:*}
        if line=$(tcp_client "$kind" "$ip" "$port" 102400); then
            bench_report "TCP $kind, 100 KB, $1" - - KB/s "$(echo "$line" | sed -n 's/.*, \([0-9.]*\) KB\/s.*/\1/p')"
        else
            echo "BENCH TCP $kind, 100 KB, $1|-|failed: ${line#FAIL: }|0"
        fi
    done
}

measure "no loss"
tcp_loss_on
measure "10 % loss"
