#!/usr/bin/env bash
# A real browser against the device: Debian's chromium, headless, driven by
# playwright-core (from npm, installed here with npm ci into the build
# directory; it downloads no browser) over the user-mode network on
# 127.0.0.1. The screenshot of the home page is left in the build directory.
# Usage: browser_test.sh DEVSIM DEVSIM_FLASH SITE_DIR OUT_DIR
set -u
DEVSIM=$1
DEVSIM_FLASH=$2
SITE=$3
out=$4
here=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid"; rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
for tool in node npm curl python3; do
  command -v $tool >/dev/null || fail "$tool is not installed (scripts/setup --tests installs it)"
done
source "$here/../e2e/http/http_lib.sh"

# playwright-core as the lock file has it.
mkdir -p "$out"
if ! cmp -s "$here/package-lock.json" "$out/package-lock.json" ||
   [ ! -d "$out/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$out/"
  (cd "$out" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
     npm ci --prefer-offline --no-audit --no-fund --loglevel=error) || fail "npm ci of playwright-core failed"
fi
cp "$here/device_pages.mjs" "$out/"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
http_image "$WORK/FLASH_NE64.ini" --mac 02-00-00-00-00-01 || fail "image"
"$DEVSIM" --headless --quiet --dir "$WORK" --com1 none \
  --net "user,restrict=on,hostfwd=tcp:$port-80" </dev/null >"$WORK/devsim.log" 2>&1 &
pid=$!
for _ in $(seq 120); do
  curl -s -m 2 -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.5
done
head -c 700 /dev/urandom >"$WORK/upload.bin"
node "$out/device_pages.mjs" "http://127.0.0.1:$port" "$out/browser-home.png" "$WORK/upload.bin"
rc=$?
if [ "$rc" -eq 0 ]; then
  kill -TERM "$pid" && wait "$pid"
  pid=
  "$DEVSIM_FLASH" "$WORK/FLASH_NE64.ini" get O "$WORK/upload.back" &&
    cmp -s "$WORK/upload.bin" "$WORK/upload.back" && echo "ok: the uploaded file is stored byte-exact" ||
    { echo "FAIL: the uploaded file is not stored as sent"; rc=1; }
fi
[ "$rc" -eq 0 ] && echo "screenshot: $out/browser-home.png"
[ "$rc" -eq 1 ] && cat "$WORK/devsim.log"
exit $rc
