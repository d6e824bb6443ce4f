#!/usr/bin/env bash
# The device's web server with the default site on a veth pair between two
# network namespaces: every page to curl, a closed port refused at once with
# a reset, forms, authentication and uploads, four clients at once and a
# fifth after them, and the pages byte-exact through 10 % loss each way.
# Usage: http_netns.sh DEVSIM DEVSIM_FLASH SITE_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
SITE=$3
DEVSIM_FLASH=$2
WORK=$E2E_WORK
command -v curl >/dev/null || e2e_skip "curl is not installed (scripts/setup --tests installs it)"
source "$here/http/http_lib.sh"
source "$here/tcp_harness/tcp_lib.sh"   # tcp_loss_on
base=http://$E2E_DEVICE_IP
# The clients run in the client namespace.
curl() { e2e_client curl "$@"; }
python3() { e2e_client python3 "$@"; }

e2e_network_up
http_image "$E2E_WORK/FLASH_NE64.ini" --mac "${E2E_DEVICE_MAC//:/-}" --ip "$E2E_DEVICE_IP" \
  --mask "$E2E_MASK" --gw "$E2E_GATEWAY" || { e2e_fail "image"; exit 1; }
e2e_device_start

e2e_check "every page of the site, / and a missing name, markers replaced" http_site_ok "$base"

# A closed port: the SYN is answered with a reset, so curl is refused at once.
e2e_capture_start "$E2E_WORK/closed.pcap" tcp port 81
curl -s -m 10 "$base:81/" >/dev/null 2>&1
rc=$?
e2e_capture_stop
e2e_check "curl to a closed port is refused (curl exit $rc, 7 expected)" test "$rc" -eq 7
resets=$(tshark -n -r "$E2E_WORK/closed.pcap" -Y "ip.src == $E2E_DEVICE_IP && tcp.flags.reset == 1" \
  2>/dev/null | wc -l)
e2e_check "the device answers the SYN with a reset" test "$resets" -ge 1

http_settings_ok "$base"

# Four connections at a time; a fifth is refused meanwhile, served after them.
e2e_check "four clients at once get their pages, a fifth after them" \
  http_four_and_one_ok "$E2E_DEVICE_IP" 80

# 10 % of the TCP segments lost in each direction. A lost frame is built
# anew from the page when it is sent again, with the values of that moment:
# the ports page (pin 0 is the scheduler's heartbeat) and the statistics
# page (the counters grow with every frame) change length while they are
# sent, so only the pages whose values hold still can come byte-exact.
tcp_loss_on
export HTTP_SITE_LEAVE_OUT="8 F"
e2e_check "every page byte-exact through 10 % loss each way" http_site_ok "$base" -m 120
e2e_check "a second round through the loss" http_site_ok "$base" -m 120

device=${e2e_pids[0]}
kill -TERM "$device" && wait "$device"
http_uploads_stored "$E2E_WORK/FLASH_NE64.ini"
e2e_finish
