#!/usr/bin/env bash
# Idle device: ticks per second with --speed fast, and the share of one core
# an idle device takes in real time in each network mode, side by side:
# --net none, --net user (the default) and --net pcap on an idle veth pair
# (that one needs root for its network namespace; without it the line says
# it was skipped).
# Usage: bench/idle_device.sh [BUILD_DIR]
#   (targets: >= 100,000 ticks/s; at most 0.1 % of a core in every mode)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/report.sh"
source "$here/../tests/e2e/lib/e2e.sh"
build=${1:-$here/../build}
devsim=$build/devsim
seconds=${BENCH_IDLE_SECONDS:-20}
e2e_workdir
work=$E2E_WORK
ns=
namespace_remove() {
    [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
    return 0
}
e2e_at_exit+=(namespace_remove)

ticks=1000000
start=$(date +%s.%N)
"$devsim" --headless --net none --com1 none --speed fast --ticks "$ticks" --dir "$work"
end=$(date +%s.%N)
rate=$(echo "$ticks / ($end - $start)" | bc -l)
bench_report "idle ticks per second, --speed fast" ">=" 100000 "ticks/s" "$(printf %.0f "$rate")"

# One device per mode, each in a directory of its own; all idle at once.
declare -A pid_of
start_device() {  # MODE NET [COMMAND PREFIX...]
    local mode=$1 net=$2
    shift 2
    mkdir -p "$work/$mode"
    e2e_spawn "$@" "$devsim" --headless --net "$net" --com1 none --dir "$work/$mode" \
        </dev/null >"$work/$mode.log" 2>&1
    pid_of[$mode]=$E2E_PID
}
start_device none none
start_device user "user,restrict=on,hostfwd=tcp:$(e2e_free_ports 1)-80"
modes=(none user)
if [ "$(id -u)" -eq 0 ] && ns=devsim-idle-$$ && ip netns add "$ns" 2>/dev/null; then
    ip -n "$ns" link add bi0 type veth peer name bi1
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1  # an idle pair
    ip -n "$ns" link set bi0 up
    ip -n "$ns" link set bi1 up
    start_device pcap pcap:bi0 ip netns exec "$ns"
    modes+=(pcap)
else
    ns=
    echo "BENCH idle CPU, --net pcap|<= 0.1 % of a core|skipped (needs root)|-"
fi
if [ -n "$ns" ] &&
    ! e2e_wait_for --while "${pid_of[pcap]}" 120 grep -q socket "/proc/${pid_of[pcap]}/maps"; then
    cat "$work/pcap.log"
    echo "BENCH idle CPU, --net pcap|<= 0.1 % of a core|failed (no capture open)|-"
    exit 1
fi
e2e_sleep 2  # past the start and the firmware's first network traffic
declare -A before
for mode in "${modes[@]}"; do before[$mode]=$(bench_cpu_ns "${pid_of[$mode]}"); done
e2e_sleep "$seconds"
for mode in "${modes[@]}"; do
    after=$(bench_cpu_ns "${pid_of[$mode]}")
    if ! kill -0 "${pid_of[$mode]}" 2>/dev/null; then
        cat "$work/$mode.log"
        echo "BENCH idle CPU, --net $mode|<= 0.1 % of a core|failed (devsim ended)|-"
        continue
    fi
    share=$(echo "(${after} - ${before[$mode]}) / ($seconds * 10^9) * 100" | bc -l)
    bench_report "idle CPU, --net $mode" "<=" 0.1 "% of a core" "$(printf %.3f "$share")"
done
# Memory of the idle headless device (without a network, the default, and
# on the interface): its proportional set size, and its anonymous pages.
for mode in "${modes[@]}"; do
    read -r pss anon < <(bench_private_kb "${pid_of[$mode]}")
    bench_report "private memory, --net $mode (Pss)" "<=" 3 MB "$(awk -v k="$pss" 'BEGIN { printf "%.2f", k / 1024 }')"
    bench_report "private memory, --net $mode (RssAnon)" "<=" 3 MB "$(awk -v k="$anon" 'BEGIN { printf "%.2f", k / 1024 }')"
done
