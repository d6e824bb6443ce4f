#!/usr/bin/env bash
# FTP throughput of the device in real time, in the namespace harness: STOR
# and RETR (passive and active) of the largest file that fits in the flash
# file system (15,357 bytes from granule 0), timed by curl, against the same
# file fetched by curl from a kernel-side HTTP server on the same veth (the
# device namespace's end of the veth gets an address of its own for it).
# Needs root (network namespaces).
# Usage: bench/ftp.sh [BUILD_DIR] [ROUNDS]
set -u
build=$(cd "${1:-build}" && pwd)
rounds=${2:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/tests/e2e/lib/netns.sh"
e2e_init "$build/devsim" "$build/devsim-flash"
source "$here/tests/e2e/tcp_harness/tcp_lib.sh"
password=$(sed -n 's/^DEVSIM_FACTORY_PASSWORD:STRING=//p' "$build/CMakeCache.txt")
tcp_device_up

w=$E2E_WORK
largest=15357
head -c "$largest" /dev/urandom >"$w/largest"
url="ftp://ADMIN:$password@$E2E_DEVICE_IP/0.bin"

kernel_ip=192.168.0.4
ip -n "$E2E_DEVICE_NS" addr add "$kernel_ip/$E2E_PREFIX" dev "$E2E_DEVICE_IF"
mkdir "$w/www"
cp "$w/largest" "$w/www/0.bin"
e2e_spawn ip netns exec "$E2E_DEVICE_NS" python3 -m http.server --bind "$kernel_ip" \
    --directory "$w/www" 8000 >"$w/http.log" 2>&1
e2e_wait_for --while "$E2E_PID" 120 e2e_client curl -s -m 60 -o /dev/null "http://$kernel_ip:8000/0.bin"

# One transfer: "SESSION_SECONDS DATA_SECONDS" from curl; the data phase
# runs from the end of the dialogue before the transfer to the end.
timed() {  # CURL-ARGUMENTS...
    e2e_client curl -s --max-time 120 -o /dev/null \
        -w '%{time_total} %{time_pretransfer}\n' "$@" |
        awk '{ print $1, $1 - $2 }'
}

report() {  # LABEL CURL-ARGUMENTS...
    local label=$1
    shift
    local session data sessions=0 datas=0 i
    for i in $(seq "$rounds"); do
        read -r session data < <(timed "$@") || { echo "FAILED: $label"; return 1; }
        sessions=$(awk -v a="$sessions" -v b="$session" 'BEGIN { print a + b }')
        datas=$(awk -v a="$datas" -v b="$data" 'BEGIN { print a + b }')
    done
    awk -v l="$label" -v s="$sessions" -v d="$datas" -v n="$rounds" -v b="$largest" \
        'BEGIN { printf "%-24s session %6.1f ms  data %6.1f ms  %8.1f KB/s\n", l, 1000 * s / n, 1000 * d / n, b / (d / n) / 1024 }'
}

echo "$largest bytes, mean of $rounds runs"
report "FTP STOR, passive" -T "$w/largest" "$url"
report "FTP RETR, passive" "$url"
report "FTP STOR, active" -P - -T "$w/largest" "$url"
report "FTP RETR, active" -P - "$url"
report "HTTP GET, kernel server" "http://$kernel_ip:8000/0.bin"
e2e_client curl -s -o "$w/back" "$url"
cmp -s "$w/largest" "$w/back" || echo "FAILED: the file came back changed"
