#!/usr/bin/env bash
# A fleet of 500 devices on one machine (scripts/fleet, its client namespace
# with the kernel's offloads): the time until all of them answer ping and
# serve their home page (the default site's) to the client namespace,
# then 60 s idle - the CPU
# share of the whole fleet (from /proc) as idle devices per core and the
# private memory per device (Pss) - ping sweeps over every device with their
# median and worst round trips, and a fetch of every device's home page
# (two seconds each at most, all of them within BENCH_FLEET_PAGE_SECONDS,
# default 120: pages that cannot be reached do not hold the benchmark up).
# Needs root (network namespaces).
# Usage: bench/fleet.sh [BUILD_DIR]
#   (targets: all 500 answer; >= 500 idle devices per core; < 3 MB per device)
# BENCH_FLEET_SIZE and BENCH_FLEET_IDLE_SECONDS change the 500 and the 60 s.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/report.sh"
source "$here/../tests/e2e/lib/e2e.sh"
build=$(cd "${1:-$here/../build}" && pwd)
size=${BENCH_FLEET_SIZE:-500}
idle=${BENCH_FLEET_IDLE_SECONDS:-60}
page_bound=${BENCH_FLEET_PAGE_SECONDS:-120}
[ "$(id -u)" -eq 0 ] || { echo "SKIP: network namespaces need root"; exit 77; }

set -m  # the fleet in a process group of its own
e2e_workdir
log=$E2E_WORK/fleet.log
"$here/../scripts/fleet" "$size" --build "$build" >"$log" 2>&1 &
fleet=$!
# The fleet takes down its devices itself, however long that takes.
fleet_stop() {
    kill -TERM "$fleet" 2>/dev/null
    wait "$fleet" 2>/dev/null
}
e2e_at_exit+=(fleet_stop)

e2e_wait_for --while "$fleet" $((600 + size)) grep -q "devices up" "$log"
if ! grep -q "^$size devices up" "$log"; then
    tail -n 20 "$log"
    echo "BENCH devices up (ping and home page)|>= $size devices|failed: the fleet did not come up|-"
    exit 1
fi
up_seconds=$(sed -n "s/^$size devices up (\([0-9.]*\) s)$/\1/p" "$log")
bench_report "fleet start until all answer ping and serve their page" - - s "$up_seconds"
pids=$(sed -n 's/^device [0-9]*: .* pid \([0-9]*\)$/\1/p' "$log")
addresses=$(sed -n 's/^device [0-9]*: \([0-9.]*\) .*/\1/p' "$log")
client=$(sed -n 's/.*client namespace \([^ ]*\) .*/\1/p' "$log")

# Idle: the fleet's CPU time over the interval, as a share of one core.
e2e_sleep 5  # past the start-up pings' ARP traffic
before=$(bench_cpu_ns $pids)
e2e_sleep "$idle"
after=$(bench_cpu_ns $pids)
share=$(echo "($after - $before) / ($idle * 10^9)" | bc -l)
bench_report "fleet idle CPU, $size devices" - - "% of a core" "$(printf %.1f "$(echo "$share * 100" | bc -l)")"
per_core=$(echo "$size / $share" | bc -l 2>/dev/null || echo 0)
bench_report "idle devices per core" ">=" 500 devices "$(printf %.0f "$per_core")"
total_pss=0 total_anon=0
for pid in $pids; do
    read -r pss anon < <(bench_private_kb "$pid")
    total_pss=$((total_pss + pss))
    total_anon=$((total_anon + anon))
done
bench_report "memory per device in the fleet (Pss)" "<=" 3 MB \
    "$(awk -v k="$total_pss" -v n="$size" 'BEGIN { printf "%.2f", k / n / 1024 }')"
bench_report "memory per device in the fleet (RssAnon)" "<=" 3 MB \
    "$(awk -v k="$total_anon" -v n="$size" 'BEGIN { printf "%.2f", k / n / 1024 }')"

# Numbers, one a line: "MEDIAN WORST", or "- -" without any.
median_and_worst() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "- -"; exit }
        print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR] }'
}

# The sweep: one ping to each device in turn from the client namespace,
# twice. After the idle minute the client has forgotten most addresses, so
# the first sweep resolves them again, and every ARP request is a broadcast
# that all the devices receive; the second finds them resolved.
sweep() {  # LABEL
    local times answered median worst
    times=$(ip netns exec "$client" bash -c '
        for ip in '"$(echo $addresses)"'; do
            ping -n -c 1 -W 2 "$ip" | sed -n "s/.*time=\([0-9.]*\) ms/\1/p"
        done')
    answered=$(echo "$times" | grep -c .)
    bench_report "devices answering the ping sweep$1" ">=" "$size" devices "$answered"
    read -r median worst < <(echo "$times" | median_and_worst)
    bench_report "ping sweep$1, median round trip" - - ms "$median"
    bench_report "ping sweep$1, worst round trip" - - ms "$worst"
}
sweep ""
e2e_stop_if_asked
sweep " again (addresses resolved)"
e2e_stop_if_asked

# Every device's home page, one after the other; those the bound leaves out
# count as not served.
fetches=$(ip netns exec "$client" bash -c '
    end=$((SECONDS + '"$page_bound"'))
    for ip in '"$(echo $addresses)"'; do
        [ "$SECONDS" -lt "$end" ] || break
        curl -s -m 2 -o /dev/null -w "%{http_code} %{time_total}\n" "http://$ip/"
    done')
bench_report "devices serving their home page" ">=" "$size" devices "$(echo "$fetches" | grep -c '^200 ')"
read -r median worst < <(echo "$fetches" | awk '$1 == 200 { print $2 * 1000 }' | median_and_worst)
bench_report "home page fetch, median" - - ms "$median"
bench_report "home page fetch, worst" - - ms "$worst"
