#!/usr/bin/env bash
# Idle device: ticks per second with --speed fast, and the share of one core
# and the wake-ups per second (the threads' voluntary context switches) an
# idle device takes in real time in each network mode, the tickless loop
# (--speed realtime) and the ticking one (--speed ticking) side by side:
# --net none, --net user (the default) and --net pcap on an idle veth pair
# (that one needs root for its network namespace; without it the line says
# it was skipped).
# Usage: bench/idle_device.sh [BUILD_DIR]
#   (targets: >= 100,000 ticks/s; at most 0.02 % of a core in every mode
#   with the tickless loop; the ticking loop's figures are for comparison)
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

# One device per mode and loop, each in a directory of its own; all idle at
# once.
declare -A pid_of
loops=(realtime ticking)
start_device() {  # MODE NET [COMMAND PREFIX...]
    local mode=$1 net=$2 loop
    shift 2
    for loop in "${loops[@]}"; do
        mkdir -p "$work/$mode-$loop"
        e2e_spawn "$@" "$devsim" --headless --net "$net" --com1 none --speed "$loop" \
            --dir "$work/$mode-$loop" </dev/null >"$work/$mode-$loop.log" 2>&1
        pid_of[$mode-$loop]=$E2E_PID
    done
}
start_device none none
start_device user "user,restrict=on,hostfwd=tcp:$(e2e_free_ports 1)-80"
modes=(none user)
if [ "$(id -u)" -eq 0 ] && ns=devsim-idle-$$ && ip netns add "$ns" 2>/dev/null; then
    ip -n "$ns" link add bi0 type veth peer name bi1
    ip -n "$ns" link add bj0 type veth peer name bj1
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1  # idle pairs
    for link in bi0 bi1 bj0 bj1; do ip -n "$ns" link set "$link" up; done
    loops=(realtime)
    start_device pcap pcap:bi0 ip netns exec "$ns"
    loops=(ticking)
    start_device pcap pcap:bj0 ip netns exec "$ns"
    loops=(realtime ticking)
    modes+=(pcap)
else
    ns=
    echo "BENCH idle CPU, --net pcap|<= 0.02 % of a core|skipped (needs root)|-"
fi
# The capture is a socket of the process once the firmware has started its
# Ethernet controller.
has_socket() { find "/proc/$1/fd" -lname 'socket:*' -print -quit 2>/dev/null | grep -q .; }
if [ -n "$ns" ]; then
    for loop in "${loops[@]}"; do
        pid=${pid_of[pcap-$loop]}
        if ! e2e_wait_for --while "$pid" 120 has_socket "$pid"; then
            cat "$work/pcap-$loop.log"
            echo "BENCH idle CPU, --net pcap, $loop|<= 0.02 % of a core|failed (no capture open)|0"
            exit 1
        fi
    done
fi

# wakeups PID: the voluntary context switches of all its threads so far.
wakeups() {
    local total=0 file count
    for file in /proc/"$1"/task/*/status; do
        count=$(awk '/^voluntary_ctxt_switches:/ { print $2 }' "$file" 2>/dev/null)
        total=$((total + ${count:-0}))
    done
    echo "$total"
}

e2e_sleep 2  # past the start and the firmware's first network traffic
declare -A cpu_before wake_before
for mode in "${modes[@]}"; do
    for loop in "${loops[@]}"; do
        cpu_before[$mode-$loop]=$(bench_cpu_ns "${pid_of[$mode-$loop]}")
        wake_before[$mode-$loop]=$(wakeups "${pid_of[$mode-$loop]}")
    done
done
e2e_sleep "$seconds"
for mode in "${modes[@]}"; do
    for loop in "${loops[@]}"; do
        pid=${pid_of[$mode-$loop]}
        cpu=$(bench_cpu_ns "$pid")
        woke=$(wakeups "$pid")
        if ! kill -0 "$pid" 2>/dev/null; then
            cat "$work/$mode-$loop.log"
            echo "BENCH idle CPU, --net $mode, $loop|-|failed (devsim ended)|0"
            continue
        fi
        share=$(echo "($cpu - ${cpu_before[$mode-$loop]}) / ($seconds * 10^9) * 100" | bc -l)
        rate=$(echo "($woke - ${wake_before[$mode-$loop]}) / $seconds" | bc -l)
        if [ "$loop" = realtime ]; then
            bench_report "idle CPU, --net $mode, tickless" "<=" 0.02 "% of a core" "$(printf %.4f "$share")"
            bench_report "idle boards per core, --net $mode, tickless (from this board's CPU)" ">=" 5000 boards \
                "$(awk -v s="$share" 'BEGIN { printf "%.0f", (s > 0 ? 100 / s : 999999) }')"
        else
            bench_report "idle CPU, --net $mode, ticking" - - "% of a core" "$(printf %.4f "$share")"
        fi
        bench_report "idle wake-ups, --net $mode, $([ "$loop" = realtime ] && echo tickless || echo ticking)" \
            - - "per second" "$(printf %.1f "$rate")"
    done
done
# Memory of the idle headless device (without a network, the default, and
# on the interface): its proportional set size, and its anonymous pages.
for mode in "${modes[@]}"; do
    read -r pss anon < <(bench_private_kb "${pid_of[$mode-realtime]}")
    bench_report "private memory, --net $mode (Pss)" "<=" 3 MB "$(awk -v k="$pss" 'BEGIN { printf "%.2f", k / 1024 }')"
    bench_report "private memory, --net $mode (RssAnon)" "<=" 3 MB "$(awk -v k="$anon" 'BEGIN { printf "%.2f", k / 1024 }')"
done
