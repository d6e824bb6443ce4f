#!/usr/bin/env bash
# scripts/fleet with five devices, with the client's offloads as the kernel
# sets them: all answer ping and serve the default web site naming them to
# the client namespace, each has a monitor socket that answers, the JSON list
# of the devices matches them, none has loaded the window toolkit, and
# nothing reaches the host without --host. With --host the host reaches the
# devices (and a host that reaches their subnet already is refused). Nothing
# the script made (namespace, host interface, process, file) is left once it
# ends - by Ctrl-C after the start, by SIGTERM in the middle of it, and when
# a device fails to start. "The host" is a namespace of the test's own, in
# which every run of the script is started.
# Usage: fleet_test.sh FLEET_SCRIPT BUILD_DIR
set -u
fleet=$1
build=$(cd "$2" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "SKIP: network namespaces need root"; exit 77; }
ip netns add "devsim-fleet-probe-$$" 2>/dev/null ||
    { echo "SKIP: cannot create a network namespace here"; exit 77; }
ip netns del "devsim-fleet-probe-$$"
source "$(dirname "$0")/lib/netns.sh"
e2e_need nsenter python3 curl

set -m  # each run in a process group of its own, as a terminal starts it
e2e_workdir
work=$E2E_WORK
run=
fleet_kill() {
    [ -n "$run" ] && kill -KILL -- -"$run" 2>/dev/null
    return 0
}
e2e_at_exit+=(fleet_kill)
host=devsim-fleet-host-$$
ip netns add "$host"
host_remove() {
    ip netns del "$host" 2>/dev/null
    return 0
}
e2e_at_exit+=(host_remove)
# A command run there; "${on_host[@]}" CMD & gives CMD's own pid (nsenter execs it).
on_host=(nsenter --net="/run/netns/$host")
# The host's interfaces besides lo, one a line.
host_links() {
    ip -n "$host" -o link show | awk -F': ' '$2 != "lo" { sub(/@.*/, "", $2); print $2 }'
}

# start_fleet LOG ARGS...: starts the script on the test's host; its pid is in $run.
start_fleet() {
    local log=$1
    shift
    "${on_host[@]}" "$fleet" "$@" --build "$build" >"$log" 2>&1 &
    run=$!
}
# wait_for LOG TEXT: waits until the log holds the text (five minutes at most).
wait_for() {
    e2e_wait_for --while "$run" 300 grep -qs "$2" "$1"
}
# What the run left: its namespaces, interfaces on the host, its devices,
# its temporary directory.
leftovers() {  # LOG
    local id
    id=$(sed -n 's/^devices namespace devsim-fleet-\([0-9a-f]*\),.*/\1/p' "$1")
    [ -n "$id" ] || { echo "no namespace in the log"; return; }
    ip netns list | grep -- "-$id" | sed 's/^/namespace /'
    host_links | sed 's/^/link /'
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
            link) ip -n "$host" link del "$name" ;;
            file) rm -rf "$name" ;;
            esac
        done <<<"$left"
    fi
}

# The list's devices, one a line: "INDEX IP MAC DIR PID MONITOR" (nothing
# when it is not the JSON the script writes).
list_devices() {  # FILE
    python3 -c '
import json, sys
for d in json.load(open(sys.argv[1]))["devices"]:
    print(d["index"], d["ip"], d["mac"], d["dir"], d["pid"], d["monitor"])' "$1" 2>/dev/null
}

log=$work/first.log
start_fleet "$log" 5
if wait_for "$log" "^5 devices up"; then
    e2e_ok "5 devices up"
    client=$(sed -n 's/.*client namespace \([^ ]*\) (192.168.0.1)$/\1/p' "$log")
    [ -n "$client" ] || e2e_fail "no client namespace with 192.168.0.1 in the log"
    # Each device: the log's line, the list's entry, ping, the site's pages
    # with the board's own name and address, and its monitor.
    listed=$(list_devices "$(sed -n 's/^device list //p' "$log")")
    from_log=$(sed -n 's/^device \([0-9]*\): \([0-9.]*\) \([0-9A-F-]*\) interface d[0-9]* dir \(.*\) monitor \(.*\) pid \([0-9]*\)$/\1 \2 \3 \4 \6 \5/p' "$log")
    [ "$(echo "$listed" | wc -l)" -eq 5 ] && [ "$listed" = "$from_log" ] &&
        e2e_ok "the device list holds the five devices as the log names them" ||
        e2e_fail "device list: '$listed', log: '$from_log'"
    failed=$e2e_failures
    while read -r k ip mac dir pid monitor; do
        name=board-$(printf %03d "$k")
        ip netns exec "$client" ping -n -q -c 3 -i 0.2 -W 1 "$ip" >/dev/null ||
            e2e_fail "$ip does not answer ping"
        page=$(ip netns exec "$client" curl -s -m 10 "http://$ip/")
        grep -q "<title>$name: status</title>" <<<"$page" && grep -q "<td id=ip>$ip" <<<"$page" &&
            grep -q "<td id=mac>$mac" <<<"$page" || e2e_fail "$ip: the home page is not board $k's: $page"
        ip netns exec "$client" curl -s -m 10 -o /dev/null -f "http://$ip/R.css" ||
            e2e_fail "$ip does not serve the site's stylesheet"
        status=$("$build/devsim-monitor" "$monitor" status 2>&1)
        grep -q "\"ip\": *\"$ip\"" <<<"$status" || e2e_fail "$ip: the monitor $monitor says $status"
        kill -0 "$pid" 2>/dev/null || e2e_fail "device $k's pid $pid is not running"
        grep -q 'libgtk-3' "/proc/$pid/maps" && e2e_fail "device $k loaded the window toolkit"
    done <<<"$from_log"
    [ "$e2e_failures" -eq "$failed" ] && e2e_ok "every device answers ping, serves the site and its monitor"
    left=$(host_links)
    [ -z "$left" ] && e2e_ok "without --host nothing reaches the host" ||
        e2e_fail "without --host the host got: $left"
else
    cat "$log"
    e2e_fail "the fleet did not come up"
fi
kill -INT -- -"$run"  # Ctrl-C
ended "$log" "after Ctrl-C" 130

# With --host the host has the gateway's address on the bridge and reaches
# every device; the client namespace moves to 192.168.0.2.
log=$work/host.log
start_fleet "$log" 2 --host
if wait_for "$log" "^2 devices up"; then
    link=$(sed -n 's/^host interface \([^ ]*\) (192.168.0.1)$/\1/p' "$log")
    [ -n "$link" ] && [ "$(host_links)" = "$link" ] &&
        ip -n "$host" -4 -o addr show dev "$link" | grep -q "inet 192.168.0.1/23" &&
        e2e_ok "--host: the host's interface $link has 192.168.0.1/23" ||
        e2e_fail "--host: host interfaces '$(host_links)', log: $(cat "$log")"
    python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["host_interface"] == sys.argv[2]' \
        "$(sed -n 's/^device list //p' "$log")" "$link" 2>/dev/null ||
        e2e_fail "--host: the device list does not name $link"
    client=$(sed -n 's/.*client namespace \([^ ]*\) (192.168.0.2)$/\1/p' "$log")
    failed=$e2e_failures
    for k in 1 2; do
        ip=192.168.0.$((k + 2))
        "${on_host[@]}" curl -s -m 10 "http://$ip/" | grep -q "<title>board-00$k: status</title>" ||
            e2e_fail "--host: the host does not reach board $k's home page"
        ip netns exec "$client" curl -s -m 10 "http://$ip/" | grep -q "<title>board-00$k: status" ||
            e2e_fail "--host: the client namespace does not reach board $k"
    done
    [ "$e2e_failures" -eq "$failed" ] && e2e_ok "--host: the host and the client namespace reach both devices"
else
    cat "$log"
    e2e_fail "the fleet with --host did not come up"
fi
kill -TERM "$run"
ended "$log" "--host, after SIGTERM" 143

# Stopped while the devices start; the devices' directories in --dir stay,
# each with its image.
log=$work/second.log
start_fleet "$log" 5 --dir "$work/kept" --host
wait_for "$log" "^device 3:" || e2e_fail "the second fleet did not start"
kill -TERM "$run"
ended "$log" "with --host, after SIGTERM during the start" 143
images=$(ls "$work"/kept/*/FLASH_NE64.ini 2>/dev/null | wc -l)
[ "$images" -eq 5 ] && e2e_ok "--dir keeps the devices' images" || e2e_fail "$images images in --dir"
[ ! -e "$work/kept/fleet.json" ] || e2e_fail "--dir keeps the list of a fleet that ended"

# A device that ends at once: the script says which, with its log, and ends.
fake=$work/fake-build
mkdir "$fake" && ln -s "$build/devsim-flash" "$fake/devsim-flash"
printf '#!/bin/sh\necho "devsim: no such board" >&2\nexit 1\n' >"$fake/devsim" && chmod +x "$fake/devsim"
log=$work/third.log
"${on_host[@]}" "$fleet" 2 --build "$fake" --host >"$log" 2>&1 &
run=$!
ended "$log" "with --host, after a device failed to start" 1
grep -q "^scripts/fleet: device [12] ended:" "$log" && grep -q "no such board" "$log" &&
    e2e_ok "the failed start names the device and shows its log" || e2e_fail "failed start: $(cat "$log")"

# A host that reaches the fleet's subnet already keeps it: --host is refused
# before anything is made.
ip -n "$host" link add lan type veth peer name lan-peer
ip -n "$host" addr add 192.168.0.50/24 dev lan
ip -n "$host" link set lan up
"${on_host[@]}" "$fleet" 1 --host --build "$build" >"$work/taken.log" 2>&1
status=$?
[ $status -eq 2 ] && grep -q "^scripts/fleet: --host: the host already reaches 192.168.0.0/23" "$work/taken.log" &&
    ! grep -q "namespace" "$work/taken.log" && [ "$(host_links | sort | tr '\n' ' ')" = "lan lan-peer " ] &&
    e2e_ok "--host is refused where the host reaches 192.168.0.0/23" ||
    e2e_fail "--host beside 192.168.0.50/24: exit $status, $(cat "$work/taken.log"), links $(host_links)"
ip -n "$host" link del lan

# A count out of range is refused before anything is made.
"$fleet" 509 --build "$build" >"$work/bad.log" 2>&1
[ $? -eq 2 ] && grep -q "N from 1 to 508" "$work/bad.log" && e2e_ok "509 devices are refused" ||
    e2e_fail "509 devices: $(cat "$work/bad.log")"

# A --dir too deep for the monitor sockets' paths is refused before it or any
# namespace is made.
deep=$work/$(printf 'd%.0s' $(seq 100))
"$fleet" 1 --dir "$deep" --build "$build" >"$work/deep.log" 2>&1
[ $? -eq 2 ] && grep -q "longer than a unix socket's 107 bytes" "$work/deep.log" &&
    ! grep -q namespace "$work/deep.log" && [ ! -e "$deep" ] &&
    e2e_ok "a --dir too deep for the monitor sockets is refused" ||
    e2e_fail "deep --dir: $(cat "$work/deep.log")"

e2e_finish
