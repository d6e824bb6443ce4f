#!/usr/bin/env bash
# Makes the seed corpora in fuzz/corpus/ anew: real traffic of the
# end-to-end clients (ping, arping, a UDP datagram, TCP transfers with the
# test services) recorded with --pcap-out in the namespace harness, an image
# built with devsim-flash, and small files of each kind. Needs root.
# Usage: fuzz/make_corpus.sh BUILD_DIR
set -u
build=$(cd "${1:?usage: fuzz/make_corpus.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib/netns.sh"
e2e_init "$build/tests/e2e/devsim-tcptest" "$build/devsim-flash"
source "$here/../tests/e2e/tcp_harness/tcp_lib.sh"
ip=$E2E_DEVICE_IP
corpus=$here/corpus

e2e_network_up
ip -n "$E2E_CLIENT_NS" link set "$E2E_CLIENT_IF" gso_max_segs 1
e2e_flash_image
e2e_device_start --pcap-out "$E2E_WORK/traffic.pcap"
e2e_client ping -c 3 -i 0.2 "$ip" >/dev/null
e2e_client ping -c 2 -s 900 -p a5 "$ip" >/dev/null
e2e_client arping -c 2 -I "$E2E_CLIENT_IF" "$ip" >/dev/null
e2e_client bash -c "echo datagram >/dev/udp/$ip/5000"
tcp_client echo "$ip" 7 3000 >/dev/null
tcp_client pattern "$ip" 19 4000 >/dev/null
tcp_client refused "$ip" 23 >/dev/null
tcp_client stray "$ip" 7 >/dev/null
# The device ends (and its recording is whole) before the seeds are made.
kill -TERM "${e2e_pids[0]}"
wait "${e2e_pids[0]}"

rm -rf "$corpus"
python3 "$here/corpus_tools.py" traffic "$E2E_WORK/traffic.pcap" "$corpus"
image=$E2E_WORK/seed.ini
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>seed</html>' >"$E2E_WORK/page.htm"
head -c 1200 /dev/urandom >"$E2E_WORK/picture.gif"
"$build/devsim-flash" "$image" put 0 "$E2E_WORK/page.htm" &&
    "$build/devsim-flash" "$image" put 1 "$E2E_WORK/picture.gif" &&
    "$build/devsim-flash" "$image" params --ip 192.168.0.3 --mac 02-00-00-00-00-03 >/dev/null
python3 "$here/corpus_tools.py" flash "$image" "$corpus"
python3 "$here/corpus_tools.py" files "$corpus"
du -sh "$corpus"/*
