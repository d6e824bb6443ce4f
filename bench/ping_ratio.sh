#!/usr/bin/env bash
# Ping round trip to the simulated device against the round trip to the
# device namespace's own kernel on the same veth pair: 200 pings each, in one
# run, and the ratio of the medians. Needs root (network namespaces).
# Usage: bench/ping_ratio.sh [BUILD_DIR]   (target: the device at most 1.5 x the kernel)
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
source "$here/../tests/e2e/lib/netns.sh"
source "$here/lib/report.sh"
e2e_init "$build/devsim" "$build/devsim-flash"
e2e_network_up
# The kernel's own address on the device's end of the pair.
kernel_ip=192.168.0.4
ip -n "$E2E_DEVICE_NS" addr add "$kernel_ip/$E2E_PREFIX" dev "$E2E_DEVICE_IF"
e2e_flash_image
e2e_device_start

count=200
rounds=4  # the two targets take turns, so that a change of load hits both alike
times() {  # address, pings: one round trip in milliseconds per line
    e2e_client ping -n -c "$2" -i 0.01 -W 1 "$1" | sed -n 's/.*time=\([0-9.]*\) ms/\1/p'
}
median() {  # file: the median of its numbers, or a failure when replies are missing
    sort -g "$1" | awk -v want="$count" '{ v[NR] = $1 } END {
        if (NR < want) { print "lost " want - NR " replies" > "/dev/stderr"; exit 1 }
        print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The first ping of each resolves the address before anything is timed.
e2e_client ping -n -q -c 1 -W 1 "$E2E_DEVICE_IP" >/dev/null
e2e_client ping -n -q -c 1 -W 1 "$kernel_ip" >/dev/null
for _ in $(seq "$rounds"); do
    times "$E2E_DEVICE_IP" $((count / rounds)) >>"$E2E_WORK/device.times"
    times "$kernel_ip" $((count / rounds)) >>"$E2E_WORK/kernel.times"
done
device=$(median "$E2E_WORK/device.times") || { e2e_fail "pings to the device"; e2e_finish; }
kernel=$(median "$E2E_WORK/kernel.times") || { e2e_fail "pings to the kernel"; e2e_finish; }
ratio=$(echo "$device / $kernel" | bc -l)
# Medians of $count pings each, in $rounds alternating rounds.
bench_report "ping median, device (devsim over pcap)" - - ms "$device"
bench_report "ping median, kernel on the same veth" - - ms "$kernel"
bench_report "ping round trip, device / kernel" "<=" 1.5 "x" "$(printf %.2f "$ratio")"

# The same device with a wake-up for every tick, for comparison: between
# pings the tickless loop sleeps.
e2e_stop "$E2E_DEVICE_PID" >/dev/null
e2e_device_start --speed ticking
e2e_client ping -n -q -c 1 -W 1 "$E2E_DEVICE_IP" >/dev/null
times "$E2E_DEVICE_IP" "$count" >"$E2E_WORK/ticking.times"
ticking=$(median "$E2E_WORK/ticking.times") || { e2e_fail "pings to the ticking device"; e2e_finish; }
bench_report "ping median, device, --speed ticking" - - ms "$ticking"
e2e_finish
