#!/usr/bin/env bash
# Idle device: ticks per second with --speed fast, and the share of one core
# that an idle device takes in real time over 10 seconds.
# Usage: bench/idle_device.sh [BUILD_DIR]   (targets: >= 100,000 ticks/s, < 1 % of a core)
set -euo pipefail
build=${1:-build}
devsim=$build/devsim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ticks=1000000
start=$(date +%s.%N)
"$devsim" --headless --net none --com1 none --speed fast --ticks "$ticks" --dir "$work"
end=$(date +%s.%N)
rate=$(echo "$ticks / ($end - $start)" | bc -l)
printf 'idle ticks per second (fast): %.0f\n' "$rate"

# CPU time of the process over 10 s of real time, from /proc/PID/stat
# (utime + stime in clock ticks).
"$devsim" --headless --net none --com1 none --dir "$work" &
pid=$!
sleep 1
hz=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(cpu)
sleep 10
after=$(cpu)
kill -TERM "$pid"
wait "$pid" || true
share=$(echo "($after - $before) / $hz / 10 * 100" | bc -l)
printf 'idle CPU share in real time: %.2f %% of one core\n' "$share"
