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
e2e_init "$build/tests/e2e/devsim-tcptest" "$build/devsim-flash"
source "$here/tests/e2e/tcp_harness/tcp_lib.sh"
ip=$E2E_DEVICE_IP
tcp_device_up

measure() {  # label
    local line
    line=$(tcp_client echo "$ip" 7 102400) || echo "FAILED: $line"
    printf '%-14s echo    %s\n' "$1" "${line#ok: echo }"
    line=$(tcp_client pattern "$ip" 19 102400) || echo "FAILED: $line"
    printf '%-14s pattern %s\n' "$1" "${line#ok: pattern }"
}

measure "no loss"
tcp_loss_on
measure "10 % loss"
