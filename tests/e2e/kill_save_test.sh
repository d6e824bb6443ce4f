#!/usr/bin/env bash
# Dozens of runs killed with SIGKILL at random moments, a quarter of them a
# few milliseconds after SIGTERM, that is while the exit save is under way,
# and a quarter up to a second after it. The
# image is always the old or the new one, never anything between, and no
# temporary file stays beside it (a start removes what a killed save left).
# The old image is short, so the new one differs: the save fills it up.
set -u
devsim=$1
runs=${2:-40}
source "$(dirname "$0")/lib/e2e.sh"
e2e_workdir
work=$E2E_WORK

dir=$work/dir
mkdir "$dir"
image=$dir/FLASH_NE64.ini
head -c 9000 /dev/urandom >"$work/old"
{ cat "$work/old"; head -c $((16384 - 9000)) /dev/zero | tr '\0' '\377'; } >"$work/new"

# A random pause of 0 to $1 milliseconds.
pause() { sleep "$(printf '0.%03d' $((RANDOM % $1)))"; }

olds=0 news=0 leftovers=0
for run in $(seq "$runs"); do
    cp "$work/old" "$image"
    "$devsim" --headless --net none --speed fast --ticks 1000000 --dir "$dir" \
        </dev/null >/dev/null 2>"$work/err" &
    pid=$!
    pause 300
    case $((run % 4)) in
    0) kill -TERM "$pid" 2>/dev/null; pause 15 ;;  # during the save
    2)  # most often after it: the stop signal comes once it is taken (the
        # banner says so), however slow the start
        e2e_wait_for --while "$pid" 60 grep -q '^  stop ' "$work/err"
        kill -TERM "$pid" 2>/dev/null; pause 999 ;;
    esac
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    if cmp -s "$image" "$work/old"; then
        olds=$((olds + 1))
    elif cmp -s "$image" "$work/new"; then
        news=$((news + 1))
    else
        e2e_fail "run $run: the image is neither the old nor the new one ($(stat -c %s "$image") bytes)"
    fi
    others=$(ls -A "$dir" | grep -vx -e FLASH_NE64.ini -e FLASH_NE64.ini.lock)
    if [ -n "$others" ]; then
        leftovers=$((leftovers + 1))
        # The next start removes what the killed save left.
        "$devsim" --headless --net none --speed fast --ticks 1 --dir "$dir" </dev/null >/dev/null 2>&1
        others=$(ls -A "$dir" | grep -vx -e FLASH_NE64.ini -e FLASH_NE64.ini.lock)
        [ -z "$others" ] || e2e_fail "run $run: left beside the image after the next start: $others"
    fi
done
echo "$runs runs: $olds left the old image, $news the new one; $leftovers left a temporary file (removed at the next start)"
[ "$news" -gt 0 ] || e2e_fail "no run got as far as its save: the kills came too early to test it"
[ "$olds" -gt 0 ] || e2e_fail "every run saved: the kills came too late to test an interrupted run"

[ "$e2e_failures" -eq 0 ] && e2e_ok "every image whole, nothing left beside it"
e2e_finish
