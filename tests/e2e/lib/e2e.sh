# What the end-to-end shell tests share, sourced by them, by
# tests/e2e/lib/netns.sh and by the benchmarks. Sourcing it installs the
# traps: on every way out the processes a test started are stopped and its
# scratch directory is removed.
#
#   e2e_ok TEXT, e2e_fail TEXT      one line each; failures are counted
#   e2e_check DESCRIPTION COMMAND...  ok when the command succeeds
#   e2e_check_exit DESCRIPTION STATUS COMMAND...
#                                   ok when the command ends with STATUS; its
#                                   output in $E2E_WORK/out and $E2E_WORK/err
#   e2e_finish                      exit status from the checks
#   e2e_skip REASON                 exit 77: this cannot run here, said loudly
#   e2e_need TOOL...                skips unless every tool is installed
#   e2e_workdir                     $E2E_WORK, a scratch directory
#   e2e_spawn COMMAND...            in the background, stopped on the way out;
#                                   its pid in $E2E_PID
#   e2e_stop PID                    SIGTERM and its exit status
#   e2e_wait_for [--while PID] SECONDS COMMAND...
#                                   until the command succeeds (see below)
#   e2e_free_ports N                N free TCP ports on 127.0.0.1, one a line
#   e2e_greets PORT TEXT            the server on 127.0.0.1:PORT greets with TEXT
#                                   (lib/greets.py)
#   e2e_sleep SECONDS               a pause that a signal ends at once
#   e2e_stop_if_asked               ends the script if INT or TERM came
#
# A signal only takes note (the handlers do nothing else); the script ends at
# its next check or wait (e2e_ok, e2e_fail, e2e_check, e2e_wait_for and
# e2e_sleep look). Bash can still garble a command substitution or a process
# substitution it is reading as a signal comes: the tests only get signals
# when they overrun, and a program that must stop cleanly on a user's Ctrl-C
# is not written in shell.

e2e_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
e2e_failures=0
e2e_pids=()
e2e_at_exit=()   # functions run on the way out, after the processes stop
e2e_stopping=

e2e_stop_if_asked() {
    [ -z "$e2e_stopping" ] || exit "$e2e_stopping"
}

e2e_skip() {
    echo "SKIP: $*"
    exit 77
}

e2e_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || e2e_skip "$tool is not installed (scripts/setup --tests installs it)"
    done
}

e2e_ok() {
    e2e_stop_if_asked
    echo "ok: $*"
}

e2e_fail() {
    e2e_stop_if_asked
    echo "FAIL: $*"
    e2e_failures=$((e2e_failures + 1))
}

# e2e_check DESCRIPTION COMMAND... : ok when the command succeeds; the
# status is the command's, so that a caller can show more on a failure.
e2e_check() {
    local what=$1
    shift
    if "$@"; then
        e2e_ok "$what"
    else
        e2e_fail "$what"
        return 1
    fi
}

e2e_check_exit() {
    local what=$1 want=$2 got
    shift 2
    "$@" >"$E2E_WORK/out" 2>"$E2E_WORK/err"
    got=$?
    if [ "$got" -eq "$want" ]; then
        e2e_ok "$what"
    else
        e2e_fail "$what: exit $got, expected $want"
        cat "$E2E_WORK/err"
        return 1
    fi
}

e2e_finish() {
    if [ "$e2e_failures" -ne 0 ]; then
        echo "$e2e_failures check(s) failed"
        exit 1
    fi
    exit 0
}

e2e_workdir() {
    E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/devsim-e2e${E2E_ID:+-$E2E_ID}.XXXXXX")
}

e2e_spawn() {
    "$@" &
    E2E_PID=$!
    e2e_pids+=("$E2E_PID")
}

# e2e_stop PID: SIGTERM, then its exit status; it is no longer stopped on
# the way out.
e2e_stop() {
    local pid=$1 rc p kept=()
    kill -TERM "$pid" 2>/dev/null
    wait "$pid"
    rc=$?
    for p in "${e2e_pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
    e2e_pids=("${kept[@]}")
    return "$rc"
}

# e2e_wait_for [--while PID] SECONDS COMMAND...: runs the command every
# tenth of a second until it succeeds. It gives up (status 1) when PID has
# ended or after SECONDS. The bound is there to end a hang, not to time
# anything: make it generous, a loaded machine is slow.
e2e_wait_for() {
    local watch=
    if [ "$1" = --while ]; then
        watch=$2
        shift 2
    fi
    local deadline=$((SECONDS + $1))
    shift
    while :; do
        "$@" && return 0
        e2e_stop_if_asked
        if [ -n "$watch" ] && ! kill -0 "$watch" 2>/dev/null; then
            "$@"   # what it did just before it ended
            return
        fi
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

e2e_sleep() {
    sleep "$1" &
    local pause=$!
    wait "$pause"
    kill "$pause" 2>/dev/null
    e2e_stop_if_asked
}

e2e_free_ports() {
    python3 - "$1" <<'PYTHON'
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held:
    s.bind(("127.0.0.1", 0))
print("\n".join(str(s.getsockname()[1]) for s in held))
PYTHON
}

# e2e_greets PORT TEXT: see greets.py.
e2e_greets() {
    python3 "$e2e_lib/greets.py" 127.0.0.1 "$1" "$2" 2>/dev/null
}

e2e_cleanup() {
    trap '' INT TERM   # the clean-up is bounded: a second signal waits for it
    local pid hook
    for pid in "${e2e_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${e2e_pids[@]}"; do
        for _ in $(seq 200); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    e2e_pids=()
    for hook in "${e2e_at_exit[@]}"; do "$hook"; done
    [ -n "${E2E_WORK:-}" ] && rm -rf "$E2E_WORK"
    return 0
}

trap e2e_cleanup EXIT
trap 'e2e_stopping=130' INT
trap 'e2e_stopping=143' TERM
