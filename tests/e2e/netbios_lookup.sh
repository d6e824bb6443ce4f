#!/usr/bin/env bash
# NetBIOS name service: nmblookup in the client namespace finds the device by
# its device name (broadcast and asked directly) and gets its address; other
# names and suffixes get no answer.
# Usage: netbios_lookup.sh DEVSIM DEVSIM_FLASH
set -u
source "$(dirname "$0")/lib/netns.sh"
e2e_init "$1" "$2"
command -v nmblookup >/dev/null || e2e_skip "nmblookup is not installed (scripts/setup --tests installs samba-common-bin)"
e2e_network_up
e2e_flash_image --name "ne64-lab"
e2e_device_start

# nmblookup reads no configuration and keeps its state in the work directory.
lookup() {
    e2e_client nmblookup --configfile=/dev/null --option="lock directory=$E2E_WORK" \
        --option="state directory=$E2E_WORK" --option="cache directory=$E2E_WORK" \
        --option="interfaces=$E2E_CLIENT_IF" "$@" 2>&1
}
found=$(lookup -B "$E2E_BROADCAST" 'NE64-LAB#00')
e2e_check "a broadcast lookup finds the device at $E2E_DEVICE_IP" \
    grep -q "^$E2E_DEVICE_IP NE64-LAB<00>" <<<"$found"
found=$(lookup --recursion -U "$E2E_DEVICE_IP" 'ne64-lab#00')
e2e_check "a lookup sent to the device finds it" grep -q "^$E2E_DEVICE_IP ne64-lab<00>" <<<"$found"
for other in 'NE64-LAB#20' 'NE64-LA#00' 'ZELTROV#00'; do
    found=$(lookup -B "$E2E_BROADCAST" "$other")
    e2e_check "no answer for $other" bash -c "! grep -q '^$E2E_DEVICE_IP' <<<\"\$1\"" _ "$found"
done
e2e_finish
