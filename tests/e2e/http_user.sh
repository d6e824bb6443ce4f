#!/usr/bin/env bash
# The device's web server with the default site over the user-mode network
# on 127.0.0.1 (no root needed): every page, forms, authentication, upload,
# parallel clients, the reset page and the parameter trial with --reboot.
# Usage: http_user.sh DEVSIM DEVSIM_FLASH SITE_DIR
set -u
DEVSIM=$1
DEVSIM_FLASH=$2
SITE=$3
WORK=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; return 1; fi; }
for tool in curl python3; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
done
source "$(dirname "$0")/http/http_lib.sh"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_device DIR [DEVSIM OPTION...]: devsim on DIR with the web server on
# $port; waits until the home page comes.
start_device() {
  local dir=$1
  shift
  port=$(free_port)
  closed_port=$(free_port)
  base=http://127.0.0.1:$port
  "$DEVSIM" --headless --dir "$dir" --com1 none \
    --net "user,restrict=on,hostfwd=tcp:$port-80,hostfwd=tcp:$closed_port-81" "$@" \
    </dev/null >"$dir/devsim.out" 2>"$dir/devsim.err" &
  pid=$!
  pids+=("$pid")
  wait_answer || { fail "the device does not answer on $base"; cat "$dir/devsim.err"; exit 1; }
}

wait_answer() {  # until the home page comes (60 s at most)
  for _ in $(seq 120); do
    curl -s -m 2 -o /dev/null -w '%{http_code}' "$base/" 2>/dev/null | grep -q 200 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}

stop_device() {  # ends the run normally; the image is saved
  kill -TERM "$pid"
  wait "$pid"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "devsim ended with $rc after SIGTERM"
}


dir=$WORK/device
mkdir "$dir"
http_image "$dir/FLASH_NE64.ini" --mac 02-00-00-00-00-01 || { fail "image"; exit 1; }
start_device "$dir" --reboot

# --- every page ---------------------------------------------------------
check "every page of the site, / and a missing name, markers replaced" http_site_ok "$base"
http_get "$base/0" "$WORK/home"
check "live values on the home page" \
  test "$(field "$WORK/home" mac)" = 02-00-00-00-00-01 -a "$(field "$WORK/home" version)" = V1.3.005 \
  -a "$(field "$WORK/home" ip)" = 192.168.0.3
# A closed device port: the user-mode network's connection is reset at once.
start=$(date +%s%N)
curl -s -m 10 "http://127.0.0.1:$closed_port/" >/dev/null 2>&1
rc=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
check "a closed port ends the connection at once (curl $rc after $elapsed ms)" \
  test "$rc" -ne 0 -a "$rc" -ne 28 -a "$elapsed" -lt 5000

http_settings_ok "$base"

# --- four parallel clients and a fifth ---------------------------------------
check "four clients at once get their pages, a fifth after them" http_four_and_one_ok 127.0.0.1 "$port"

# --- the reset page with --reboot -------------------------------------------
http_get "$base/M?Z=1" "$WORK/reset"
check "the reset page is served before the reset" grep -q '^HTTP/1.0 200' "$WORK/reset"
for _ in $(seq 100); do
  grep -q 'starting the device again' "$dir/devsim.err" && break
  sleep 0.1
done
check "the device resets and devsim starts it again" \
  grep -q '^devsim: RESET: flash image saved, starting the device again (--reboot)$' "$dir/devsim.err"
check "after the restart the device answers again" wait_answer
check "the same process goes on" kill -0 "$pid"
stop_device
http_uploads_stored "$dir/FLASH_NE64.ini"

# --- the parameter trial ------------------------------------------------------
# New network settings saved without validation: the device restarts with
# them on trial, and about 120 s of device time later with the former ones.
trial=$WORK/trial
mkdir "$trial"
http_image "$trial/FLASH_NE64.ini" --mac 02-00-00-00-00-01 --gw 192.168.0.1
start_device "$trial" --reboot --speed fast
http_get "$base/2?Ii=192.168.0.3&Is=255.255.254.0&Ig=192.168.0.2&em=1&es=1" "$WORK/trial.page"
for _ in $(seq 1200); do   # the banners of the start, the trial and the return
  [ "$(grep -c '^  device ' "$trial/devsim.err")" -ge 3 ] && break
  sleep 0.1
done
banners=$(grep '^  device ' "$trial/devsim.err")
check "the saved settings start on trial, the former ones come back" \
  test "$(echo "$banners" | grep -o 'gateway [0-9.]*' | tr '\n' ' ')" = \
  "gateway 192.168.0.1 gateway 192.168.0.2 gateway 192.168.0.1 " ||
  { head -c 300 "$WORK/trial.page"; echo; cat "$trial/devsim.err"; }
check "after the trial the device answers again" wait_answer
http_get "$base/0" "$WORK/home"
check "and shows the former gateway" test "$(field "$WORK/home" gateway)" = 192.168.0.1
stop_device
check "no temporary set is left" \
  test -z "$("$DEVSIM_FLASH" "$trial/FLASH_NE64.ini" show | grep temporary)"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
