#!/usr/bin/env bash
# The cost of --record on a busy device: --speed fast over the user-mode
# network with four clients fetching the home page at full rate, ticks per
# second without and with --record (target: at most 5 % slower) and the
# recording's size per minute; then the same load in real time: the size
# per minute, and how fast its recording replays against the run's time.
# Usage: bench/record.sh [BUILD_DIR] [SECONDS]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/report.sh"
source "$here/../tests/e2e/lib/e2e.sh"
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-${BENCH_RECORD_SECONDS:-10}}
e2e_workdir
work=$E2E_WORK
"$build/devsim-flash" "$work/start.ini" params --mac 02-00-00-00-00-31 >/dev/null &&
    "$build/devsim-flash" "$work/start.ini" site "$here/../assets/web" >/dev/null ||
    { echo "bench/record: cannot make the image"; exit 1; }
ticks_now() {
    "$build/devsim-monitor" "unix:$1/mon" status |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["ticks"])'
}

# busy NAME SPEED [OPTION...]: ticks per second while the clients fetch.
busy() {
    local name=$1 dir=$work/$1 speed=$2 port
    shift 2
    mkdir -p "$dir" && cp "$work/start.ini" "$dir/FLASH_NE64.ini"
    port=$(e2e_free_ports 1)
    local began=$(date +%s.%N)
    e2e_spawn "$build/devsim" --headless --quiet --dir "$dir" --com1 none --speed "$speed" \
        --net "user,restrict=on,hostfwd=tcp:$port-80" --monitor "unix:$dir/mon" "$@" \
        </dev/null >"$dir/log" 2>&1
    local pid=$E2E_PID
    e2e_wait_for --while "$pid" 60 curl -s -m 10 -o /dev/null "http://127.0.0.1:$port/" ||
        { echo "bench/record: $name: no home page"; cat "$dir/log"; exit 1; }
    local first start end last
    first=$(ticks_now "$dir")
    start=$(date +%s.%N)
    python3 "$here/http_client.py" 127.0.0.1 "$port" / 4 "$seconds" >"$dir/clients"
    end=$(date +%s.%N)
    last=$(ticks_now "$dir")
    e2e_stop "$pid"
    awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { print b - a }' >"$work/lasted"
    echo "$name, $speed: $(cat "$dir/clients")" >&2
    echo "$(( last - first )) $end $start" | awk '{ printf "%.0f", $1 / ($2 - $3) }'
}

# Alternating runs, the median of each: at full rate the device's time goes
# to ticks or to frames as the threads meet, so one run says little.
plain=() recorded=()
for run in 1 2 3; do
    plain+=("$(busy plain$run fast)")
    recorded+=("$(busy recorded$run fast --record "$work/fast.rec")")
done
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
p=$(median "${plain[@]}") r=$(median "${recorded[@]}")
echo "ticks per second: ${plain[*]} without --record, ${recorded[*]} with it" >&2
slower=$(awk -v p="$p" -v r="$r" 'BEGIN { d = (p - r) * 100 / p; printf "%.1f", (d < 0 ? 0 : d) }')
bench_report "ticks/s slower with --record, fast, HTTP at full rate" "<=" 5 "%" "$slower"
# The same with nothing but ticks: what the hooks cost every tick. The
# best of five alternating runs each, as other processes share the machine.
idle() {
    local start end
    mkdir -p "$work/idle"
    start=$(date +%s.%N)
    "$build/devsim" --headless --quiet --dir "$work/idle" --net none --com1 none --speed fast \
        --ticks 1000000 "$@"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f\n", 1000000 / (b - a) }'
}
best() { sort -n | tail -1; }
for run in 1 2 3 4 5; do
    idle >>"$work/idle.plain"
    idle --record "$work/idle.rec" >>"$work/idle.recorded"
done
p=$(best <"$work/idle.plain") r=$(best <"$work/idle.recorded")
echo "idle ticks per second, best of five: $p without --record, $r with it" >&2
slower=$(awk -v p="$p" -v r="$r" 'BEGIN { d = (p - r) * 100 / p; printf "%.1f", (d < 0 ? 0 : d) }')
bench_report "ticks/s slower with --record, fast, idle" "<=" 5 "%" "$slower"
# size FILE: MiB per minute of the run that wrote it (the last one).
size() { awk -v b="$(stat -c %s "$1")" -v s="$(cat "$work/lasted")" 'BEGIN { printf "%.2f", b / s * 60 / 1048576 }'; }
bench_report "recording size, fast, HTTP at full rate" - - "MiB per minute" "$(size "$work/fast.rec")"

busy realtime realtime --record "$work/realtime.rec" >/dev/null
bench_report "recording size, realtime, HTTP at full rate" - - "MiB per minute" \
    "$(size "$work/realtime.rec")"
mkdir -p "$work/replay"
start=$(date +%s.%N)
"$build/devsim" --headless --quiet --dir "$work/replay" --replay "$work/realtime.rec" \
    2>"$work/replay.log"
code=$?
end=$(date +%s.%N)
cat "$work/replay.log" >&2
[ "$code" = 0 ] || { echo "bench/record: the replay did not match (exit $code)"; exit 1; }
speed=$(awk -v s="$(cat "$work/lasted")" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", s / (b - a) }')
bench_report "replay at fast against the realtime run it recorded" - - "times its speed" "$speed"
