#!/usr/bin/env bash
# The device's web server against a kernel-side one: a 10 KB page with 20
# markers served by the device, then the same bytes served by busybox httpd
# from the device's namespace on the same veth; one, four and eight clients
# at once, each fetching on fresh connections: requests per second, the
# median and the 99th percentile, and the errors. Needs root (network
# namespaces). Targets: the device's one-client median at most 3x busybox's;
# at four clients at least busybox's requests per second; no errors.
# Usage: bench/http_page.sh [BUILD_DIR] [SECONDS]
set -u
build=$(cd "${1:-build}" && pwd)
seconds=${2:-15}
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/lib/report.sh"
source "$here/tests/e2e/lib/netns.sh"
e2e_init "$build/devsim" "$build/devsim-flash"
kernel_ip=192.168.0.4
command -v busybox >/dev/null || e2e_skip "busybox is not installed (scripts/setup --tests installs it)"

e2e_network_up
e2e_flash_image
# The page: its header, then 10 KB of text with 20 markers spread through it.
mkdir "$E2E_WORK/site"
python3 - "$E2E_WORK/site/0bench.htm" <<'PY'
import sys
markers = ["vIi", "vIs", "vIg", "vM-", "vN-", "vV-", "vU0", "vmf", "vmh", "vms",
           "vsa", "vsb", "vsc", "vsd", "vse", "vsf", "vsm", "vsn", "vso", "vsq"]
line = "<p>The quick brown fox jumps over the lazy dog, again and again and again.</p>\n"
out = "<!DOCTYPE html><html lang=en><meta charset=utf-8><title>bench</title>\n"
for marker in markers:
    out += "<p>{{%s}}</p>\n" % marker + line * 6
out += "x" * (10240 - len(out.encode()))
open(sys.argv[1], "w").write(out)
PY
"$E2E_DEVSIM_FLASH" "$E2E_WORK/FLASH_NE64.ini" site "$E2E_WORK/site" >/dev/null
e2e_device_start --quiet --com1 none

client() { e2e_client python3 "$here/bench/http_client.py" "$@"; }
# What the device serves, as the kernel's server will serve it.
e2e_client curl -s -m 30 -o "$E2E_WORK/served.html" "http://$E2E_DEVICE_IP/0"
mkdir "$E2E_WORK/kernel" && cp "$E2E_WORK/served.html" "$E2E_WORK/kernel/page.html"
ip -n "$E2E_DEVICE_NS" addr add "$kernel_ip/$E2E_PREFIX" dev "$E2E_DEVICE_IF"
e2e_spawn ip netns exec "$E2E_DEVICE_NS" busybox httpd -f -p "$kernel_ip:8000" -h "$E2E_WORK/kernel"
e2e_wait_for --while "$E2E_PID" 120 \
  e2e_client curl -s -m 60 -o /dev/null "http://$kernel_ip:8000/page.html"

echo "page: $(stat -c %s "$E2E_WORK/served.html") bytes served, 20 markers replaced"
# measure NAME CLIENTS URL-ARGUMENTS...: the client's RESULT line in NAME.CLIENTS
measure() {
    local name=$1 clients=$2 host=$3 port=$4 path=$5 out
    shift 5
    out=$(client "$host" "$port" "$path" "$clients" "$seconds" "$E2E_WORK/served.html" "$@")
    printf '%-8s%s\n' "$name" "$(grep -v '^RESULT' <<<"$out")"
    grep '^RESULT' <<<"$out" | cut -d' ' -f2- >"$E2E_WORK/$name.$clients"
}
field() { awk -v n="$3" '{ print $n }' "$E2E_WORK/$1.$2"; }  # NAME CLIENTS FIELD
for clients in 1 4 8; do
    measure device "$clients" "$E2E_DEVICE_IP" 80 /0 live
    measure busybox "$clients" "$kernel_ip" 8000 /page.html
    for name in device busybox; do
        bench_report "HTTP $clients client(s), $name" - - "requests/s" "$(field $name "$clients" 1)"
        bench_report "HTTP $clients client(s), $name, 99th percentile" - - ms "$(field $name "$clients" 3)"
    done
    bench_report "HTTP $clients client(s), device errors" "<=" 0 errors "$(field device "$clients" 5)"
done
bench_report "HTTP one client, device median / busybox's" "<=" 3 x \
    "$(awk -v d="$(field device 1 2)" -v k="$(field busybox 1 2)" 'BEGIN { printf "%.2f", (k > 0 ? d / k : 999) }')"
bench_report "HTTP 4 clients, device / busybox requests/s" ">=" 1 x \
    "$(awk -v d="$(field device 4 1)" -v k="$(field busybox 4 1)" 'BEGIN { printf "%.2f", (k > 0 ? d / k : 0) }')"
e2e_finish
