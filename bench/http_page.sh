#!/usr/bin/env bash
# The device's web server against a kernel-side one: a 10 KB page with 20
# markers served by the device, then the same bytes served by busybox httpd
# from the device's namespace on the same veth; one client and
# four at once, requests per second and median latency. Needs root
# (network namespaces). Target: the device's one-client median at most 3x
# the kernel's.
# Usage: bench/http_page.sh [BUILD_DIR] [SECONDS]
set -u
build=$(cd "${1:-build}" && pwd)
seconds=${2:-15}
here=$(cd "$(dirname "$0")/.." && pwd)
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
for clients in 1 4; do
  printf 'device  '; client "$E2E_DEVICE_IP" 80 /0 "$clients" "$seconds" "$E2E_WORK/served.html" live | tee "$E2E_WORK/device.$clients"
  printf 'kernel  '; client "$kernel_ip" 8000 /page.html "$clients" "$seconds" "$E2E_WORK/served.html" |
    tee "$E2E_WORK/kernel.$clients"
done
median() { sed -n 's/.*median *\([0-9.]*\) ms.*/\1/p' "$1"; }
d=$(median "$E2E_WORK/device.1")
k=$(median "$E2E_WORK/kernel.1")
ratio=$(echo "scale=2; $d / $k" | bc)
echo "one client: device median $d ms = ${ratio}x the kernel's $k ms (target at most 3x)"
e2e_finish
