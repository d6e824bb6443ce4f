#!/usr/bin/env bash
# The network under ThreadSanitizer: the test services of a ThreadSanitizer
# build answer ping and carry TCP transfers both ways while the bridge's
# receive thread and the host loop share the device; the run ends normally
# with no report.
# Usage: tsan_net.sh DEVSIM_TCPTEST DEVSIM_FLASH (both of the ThreadSanitizer build)
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
source "$here/tcp_harness/tcp_lib.sh"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 suppressions=$here/../tsan.supp}"
ip=$E2E_DEVICE_IP

tcp_device_up
e2e_check "ping" e2e_client ping -c 20 -i 0.05 -W 2 "$ip"
e2e_check "echo: 30 KB there and back" tcp_client echo "$ip" 7 30000
tcp_client echo "$ip" 7 20000 >"$E2E_WORK/a" 2>&1 &
a=$!
e2e_client ping -f -c 500 -w 20 "$ip" >/dev/null 2>&1
e2e_check "pattern source: 100 KB while an echo and a ping flood run" tcp_client pattern "$ip" 19 102400
wait "$a"
e2e_check "echo beside them: $(cat "$E2E_WORK/a")" grep -q '^ok' "$E2E_WORK/a"

pid=${e2e_pids[0]}
kill -TERM "$pid"
wait "$pid"
status=$?
e2e_pids=("${e2e_pids[@]:1}")
e2e_check "the run ends normally on SIGTERM (exit $status)" [ "$status" -eq 0 ]
if grep -q "ThreadSanitizer" "$E2E_WORK/devsim.log"; then
    sed -n '/WARNING: ThreadSanitizer/,/^SUMMARY/p' "$E2E_WORK/devsim.log" | head -60
    e2e_fail "ThreadSanitizer reported"
else
    e2e_ok "no ThreadSanitizer report"
fi
e2e_finish
