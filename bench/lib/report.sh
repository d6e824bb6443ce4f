# What the benchmarks share, sourced by them.
#
# A benchmark prints its figures as lines that bench/run gathers into one
# table, one line per figure:
#
#   BENCH figure|target|measured|ratio
#
# figure    what is measured ("idle CPU, --net user")
# target    the bound with its unit, "<= 0.1 % of a core" or ">= 500
#           devices per core"; "-" for a figure without a target
# measured  the value with its unit
# ratio     how far the target is met: 1 or more meets it (target/measured
#           for an upper bound, measured/target for a lower one); "-"
#           without a target or a measured value
#
# bench_report prints such a line and a readable one for a person running
# the benchmark alone:
#
#   bench_report "idle CPU, --net none" "<=" 0.1 "% of a core" 0.042
#   bench_report "fleet start-up" - - s 41.7      # no target

# bench_report FIGURE OP TARGET UNIT MEASURED
bench_report() {
    local figure=$1 op=$2 target=$3 unit=$4 measured=$5 ratio=-
    if [ "$op" != - ] && [ -n "$measured" ] && [ "$measured" != - ]; then
        ratio=$(awk -v op="$op" -v t="$target" -v m="$measured" 'BEGIN {
            if (op == "<=") r = (m > 0) ? t / m : 999; else r = (t > 0) ? m / t : 999
            if (r > 999) r = 999
            printf "%.2f", r }')
    fi
    local target_text="$op $target $unit"
    [ "$op" = - ] && target_text=-
    echo "BENCH $figure|$target_text|$measured $unit|$ratio"
}

# bench_cpu_ns PID...: CPU time the processes' threads have had, in
# nanoseconds (from /proc, at scheduler resolution).
bench_cpu_ns() {
    local pid total=0 run rest file
    for pid in "$@"; do
        for file in /proc/"$pid"/task/*/schedstat; do
            read -r run rest <"$file" 2>/dev/null || continue
            total=$((total + run))
        done
    done
    echo "$total"
}

# bench_private_kb PID: the process's proportional set size (its private
# pages plus its share of the pages it shares) and its anonymous resident
# memory, in kB: "PSS ANON".
bench_private_kb() {
    local pss anon
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup")
    anon=$(awk '/^RssAnon:/ { print $2 }' "/proc/$1/status")
    echo "$pss $anon"
}
