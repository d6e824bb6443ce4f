#!/usr/bin/env bash
# The command line over Telnet from a real socket client in the namespace
# harness: the login the factory flag asks for, every menu, ping and the ARP
# table, a saved address, quit; a second client refused and the serial line
# blocked meanwhile; no login when the flag is clear; a peer whose TCP
# segments carry a wrong checksum, which the device drops and counts; and
# menus typed ahead by a client that reads late.
# Usage: telnet_netns.sh DEVSIM DEVSIM_FLASH FACTORY_PASSWORD
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
e2e_init "$1" "$2"
password=$3
client="$here/lib/telnet_client.py"

device_stop() {
    local pid=${e2e_pids[-1]}
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    unset 'e2e_pids[-1]'
}

e2e_network_up

# The menu login flag (64) clear: the menu opens at once.
e2e_flash_image
python3 "$here/lib/flash_services.py" "$E2E_WORK/FLASH_NE64.ini" clear 64
e2e_device_start --com1 none
e2e_check "no login with the flag clear" \
    e2e_client python3 "$client" "$E2E_DEVICE_IP" 23 nologin
e2e_check "segments with a wrong checksum dropped and counted" \
    e2e_client python3 "$client" "$E2E_DEVICE_IP" 23 checksum
e2e_check "menus typed ahead by a client that reads late come whole" \
    e2e_client python3 "$client" "$E2E_DEVICE_IP" 23 slow
device_stop

# The factory record: the login is asked.
e2e_flash_image
e2e_device_start --com1 "pty:$E2E_WORK/com1"
stty -F "$E2E_WORK/com1" raw -echo 19200
e2e_check "a Telnet session with the login" \
    e2e_client python3 "$client" "$E2E_DEVICE_IP" 23 login "$password" "$E2E_WORK/com1"
e2e_finish
