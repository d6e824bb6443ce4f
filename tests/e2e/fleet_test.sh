#!/usr/bin/env bash
# scripts/fleet with five devices: all answer ping and serve the home page
# that names them to the client namespace, none has loaded the window
# toolkit, and nothing the script made (namespace, process, file) is left
# once it ends - by Ctrl-C after the start, by SIGTERM in the middle of it,
# and when a device fails to start.
# Usage: fleet_test.sh FLEET_SCRIPT BUILD_DIR
set -u
fleet=$1
build=$(cd "$2" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "SKIP: network namespaces need root"; exit 77; }
ip netns add "devsim-fleet-probe-$$" 2>/dev/null ||
    { echo "SKIP: cannot create a network namespace here"; exit 77; }
ip netns del "devsim-fleet-probe-$$"
source "$(dirname "$0")/lib/netns.sh"

# 1: the client's transmit checksum offload stays as scripts/fleet leaves it,
# as a user meets it. 0: the test switches it off in the client namespace,
# for a network bridge that does not yet complete the checksums a local
# client leaves to the hardware (no page arrives then).
client_offload_as_left=0
set -m  # each run in a process group of its own, as a terminal starts it
e2e_workdir
work=$E2E_WORK
run=
fleet_kill() {
    [ -n "$run" ] && kill -KILL -- -"$run" 2>/dev/null
    return 0
}
e2e_at_exit+=(fleet_kill)

# start_fleet LOG ARGS...: starts the script; its pid is in $run.
start_fleet() {
    local log=$1
    shift
    "$fleet" "$@" --build "$build" >"$log" 2>&1 &
    run=$!
}
# The client namespace's checksums in software once the fleet has made it
# (its page wait retries until they are).
checksum_workaround() {  # LOG
    [ "$client_offload_as_left" -eq 1 ] && return
    wait_for "$1" "^device 1:" || return
    E2E_CLIENT_NS=$(sed -n 's/.*client namespace \([^ ]*\) .*/\1/p' "$1") \
        e2e_checksums_in_software fleet
}
# wait_for LOG TEXT: waits until the log holds the text (five minutes at most).
wait_for() {
    e2e_wait_for --while "$run" 300 grep -qs "$2" "$1"
}
# What the run left: its namespaces, its devices, its temporary directory.
leftovers() {  # LOG
    local id
    id=$(sed -n 's/^devices namespace devsim-fleet-\([0-9a-f]*\),.*/\1/p' "$1")
    [ -n "$id" ] || { echo "no namespace in the log"; return; }
    ip netns list | grep -- "-$id" | sed 's/^/namespace /'
    local pid
    for pid in $(sed -n 's/^device [0-9]*: .* pid \([0-9]*\)$/\1/p' "$1"); do
        kill -0 "$pid" 2>/dev/null && echo "process $pid"
    done
    ls -d "${TMPDIR:-/tmp}"/devsim-fleet-"$id".* 2>/dev/null | sed 's/^/file /'
}
# ended LOG WHAT STATUS: waits for the script, then checks its exit status
# (the signal's, not a crash) and what it left.
ended() {
    e2e_wait_for 300 eval '! kill -0 "$run" 2>/dev/null'
    if kill -0 "$run" 2>/dev/null; then
        e2e_fail "$2: the script goes on"
        kill -KILL -- -"$run"
    fi
    wait "$run" 2>/dev/null
    local status=$?
    [ "$status" -eq "$3" ] || e2e_fail "$2: exit status $status, not $3"
    run=
    local left
    left=$(leftovers "$1")
    if [ -z "$left" ]; then
        e2e_ok "$2: nothing left"
    else
        e2e_fail "$2: left behind: $left"
        # Not left for the tests that come after.
        local kind name
        while read -r kind name; do
            case $kind in
            process) kill -KILL "$name" ;;
            namespace) ip netns pids "$name" | xargs -r kill -KILL; ip netns del "$name" ;;
            file) rm -rf "$name" ;;
            esac
        done <<<"$left"
    fi
}

log=$work/first.log
start_fleet "$log" 5
checksum_workaround "$log"
if wait_for "$log" "^5 devices up"; then
    e2e_ok "5 devices up"
    client=$(sed -n 's/.*client namespace \([^ ]*\) .*/\1/p' "$log")
    devices=$(sed -n 's/^device \([0-9]*\): \([0-9.]*\) .*/\1 \2/p' "$log")
    while read -r k ip; do
        ip netns exec "$client" ping -n -q -c 3 -i 0.2 -W 1 "$ip" >/dev/null ||
            e2e_fail "$ip does not answer ping"
        ip netns exec "$client" curl -s -m 10 "http://$ip/" | grep -q "<h1>devsim board $k</h1>" ||
            e2e_fail "$ip does not serve the home page of board $k"
    done <<<"$devices"
    e2e_ok "every device answers ping and serves its home page"
    loaded=
    for pid in $(sed -n 's/^device [0-9]*: .* pid \([0-9]*\)$/\1/p' "$log"); do
        grep -q 'libgtk-3' "/proc/$pid/maps" && loaded="$loaded $pid"
    done
    [ -z "$loaded" ] && e2e_ok "no device loaded the window toolkit" ||
        e2e_fail "devices with the window toolkit:$loaded"
else
    cat "$log"
    e2e_fail "the fleet did not come up"
fi
kill -INT -- -"$run"  # Ctrl-C
ended "$log" "after Ctrl-C" 130

# Stopped while the devices start; the devices' directories in --dir stay,
# each with its image.
log=$work/second.log
start_fleet "$log" 5 --dir "$work/kept"
wait_for "$log" "^device 3:" || e2e_fail "the second fleet did not start"
kill -TERM "$run"
ended "$log" "after SIGTERM during the start" 143
images=$(ls "$work"/kept/*/FLASH_NE64.ini 2>/dev/null | wc -l)
[ "$images" -eq 5 ] && e2e_ok "--dir keeps the devices' images" || e2e_fail "$images images in --dir"

# A device that ends at once: the script says which, with its log, and ends.
fake=$work/fake-build
mkdir "$fake" && ln -s "$build/devsim-flash" "$fake/devsim-flash"
printf '#!/bin/sh\necho "devsim: no such board" >&2\nexit 1\n' >"$fake/devsim" && chmod +x "$fake/devsim"
log=$work/third.log
"$fleet" 2 --build "$fake" >"$log" 2>&1 &
run=$!
ended "$log" "after a device failed to start" 1
grep -q "^scripts/fleet: device [12] ended:" "$log" && grep -q "no such board" "$log" &&
    e2e_ok "the failed start names the device and shows its log" || e2e_fail "failed start: $(cat "$log")"

# A count out of range is refused before anything is made.
"$fleet" 509 --build "$build" >"$work/bad.log" 2>&1
[ $? -eq 2 ] && grep -q "N from 1 to 508" "$work/bad.log" && e2e_ok "509 devices are refused" ||
    e2e_fail "509 devices: $(cat "$work/bad.log")"

e2e_finish
