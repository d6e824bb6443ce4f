#!/usr/bin/env bash
# Makes the seed corpora in fuzz/corpus/ anew: real traffic of the
# end-to-end clients (ping, arping, a UDP datagram, TCP transfers with the
# test services; curl, lftp, a Telnet terminal and an SMTP sink with the
# application's servers) recorded with --pcap-out in the namespace harness, an image
# built with devsim-flash, and small files of each kind; the replies of
# dnsmasq (DHCP and DNS) and the queries of nmblookup (NetBIOS) to the real
# firmware, and the lines a terminal types on the serial command line.
# Needs root.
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

# The application's servers and mail client with the default site: curl
# (pages, forms, web authentication, uploads; FTP in both modes), lftp, the
# Telnet terminal of the end-to-end tests and the SMTP sink.
password=$(sed -n 's/^DEVSIM_FACTORY_PASSWORD:STRING=//p' "$build/CMakeCache.txt")
E2E_DEVSIM=$build/devsim
e2e_flash_image
"$build/devsim-flash" "$E2E_WORK/FLASH_NE64.ini" site "$here/../assets/web" >/dev/null
e2e_device_start --com1 none --pcap-out "$E2E_WORK/services.pcap"
head -c 1500 /dev/urandom >"$E2E_WORK/file.bin"
ftp="ftp://ADMIN:$password@$ip"
e2e_client curl -s -m 30 "$ftp/" >/dev/null
e2e_client curl -s -m 30 -T "$E2E_WORK/file.bin" "$ftp/A.bin"
e2e_client curl -s -m 30 "$ftp/A.bin" -o /dev/null
e2e_client curl -s -m 30 -I "$ftp/A.bin" >/dev/null
e2e_client curl -s -m 30 -P - -T "$E2E_WORK/file.bin" "$ftp/B.txt"
e2e_client curl -s -m 30 -P - "$ftp/" >/dev/null
e2e_client curl -s -m 30 -Q "DELE B.txt" "$ftp/" >/dev/null
e2e_client curl -s -m 30 "ftp://ADMIN:wrong@$ip/" >/dev/null
e2e_client lftp -u "ADMIN,$password" -e "set net:max-retries 2; set net:timeout 20; ls; get A.bin -o /dev/null; rm A.bin; bye" "$ip" >/dev/null 2>&1
web() { e2e_client curl -s -o /dev/null -m 20 "$@"; }
# The mail sink's aiosmtpd is Debian's, beside the system's python.
ip netns exec "$E2E_CLIENT_NS" /usr/bin/python3 "$here/../tests/e2e/lib/smtp_sink.py" \
    "$E2E_CLIENT_IP" "$E2E_WORK/sink.log" --login "User name" "Kesh molt" 2>/dev/null &
e2e_pids+=("$!")
sleep 2
web "http://$ip/0?X2=board%40ne64.test&X3=$E2E_CLIENT_IP&M=lab%40example.test"
sleep 3
web "http://$ip/"
web "http://$ip/2?Ig=192.168.0.7&Ii=192.168.0.3"
web "http://$ip/5?FH=150&FL=5&B=H&UE=1&u=1"
web "http://$ip/2?er=1"
web "http://$ip/C?Wu=tester&Wp=s3cret&A=1"
web "http://$ip/C?SA=1&SF=1&ST=1&nT=23&A=2"
web "http://$ip/0"
web -u tester:wrong "http://$ip/0"
web -u tester:s3cret "http://$ip/8?P1=O&o1&O2=1&p=1"
web -u tester:s3cret "http://$ip/C?SF=1&ST=1&A=2"
head -c 900 /dev/urandom >"$E2E_WORK/upload.bin"
web "http://$ip/OL.bin" -F "file=@$E2E_WORK/upload.bin;type=application/octet-stream"
printf 'text' >"$E2E_WORK/upload.txt"
web "http://$ip/PL.txt" -F "file=@$E2E_WORK/upload.txt;type=text/plain"
web "http://$ip/F?R=1"
# The factory login and the menu's login again for the terminal, whose
# session saves a changed address: it comes last.
web "http://$ip/C?Wu=ADMIN&Wp=$password&A=1"
web "http://$ip/C?SF=1&ST=1&SS=1&A=2"
e2e_client python3 "$here/../tests/e2e/lib/telnet_client.py" "$ip" 23 login "$password" >/dev/null
kill -TERM "$E2E_DEVICE_PID"
wait "$E2E_DEVICE_PID"

# The seeds this script makes are made anew; the monitor's are written by hand.
rm -rf "$corpus"/{frames,tcp_stream,capture_file,http,ftp,telnet,smtp}
rm -rf "$corpus"/{flash_image,flash_tool,port_script,nic_file,bmp,report}
python3 "$here/corpus_tools.py" traffic "$E2E_WORK/traffic.pcap" "$corpus"
python3 "$here/corpus_tools.py" services "$E2E_WORK/services.pcap" "$corpus"
image=$E2E_WORK/seed.ini
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>seed</html>' >"$E2E_WORK/page.htm"
head -c 1200 /dev/urandom >"$E2E_WORK/picture.gif"
"$build/devsim-flash" "$image" put 0 "$E2E_WORK/page.htm" &&
    "$build/devsim-flash" "$image" put 1 "$E2E_WORK/picture.gif" &&
    "$build/devsim-flash" "$image" params --ip 192.168.0.3 --mac 02-00-00-00-00-03 >/dev/null
python3 "$here/corpus_tools.py" flash "$image" "$corpus"
python3 "$here/corpus_tools.py" files "$corpus"

# The real firmware with DHCP on: dnsmasq leases it an address (renewed
# after T1) and answers the test mail's queries for the SMTP server's name;
# nmblookup asks for the device name by broadcast and directly.
udp_traffic() {
    E2E_DEVSIM=$build/devsim
    e2e_flash_image --dhcp on --name ne64-lab --dns "$E2E_CLIENT_IP"
    printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>sent</html>' >"$E2E_WORK/page"
    "$build/devsim-flash" "$E2E_WORK/FLASH_NE64.ini" put 0 "$E2E_WORK/page" --type HTM >/dev/null
    ip netns exec "$E2E_CLIENT_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root \
        --no-resolv --no-hosts --interface="$E2E_CLIENT_IF" --bind-interfaces \
        --dhcp-range=192.168.0.100,192.168.0.120,"$E2E_MASK",2m \
        --dhcp-option=option:router,"$E2E_CLIENT_IP" --dhcp-option=option:dns-server,"$E2E_CLIENT_IP" \
        --dhcp-option=option:T1,10 --dhcp-option=option:T2,40 \
        --host-record=relay.ne64.test,"$E2E_CLIENT_IP" --cname=mail.ne64.test,relay.ne64.test \
        --local=/ne64.test/ --dhcp-leasefile="$E2E_WORK/leases" \
        --pid-file="$E2E_WORK/dnsmasq.pid" --log-facility="$E2E_WORK/dnsmasq.log" &
    e2e_pids+=("$!")
    e2e_device_launch --pcap-out "$E2E_WORK/udp.pcap"
    local leased=""
    for _ in $(seq 60); do
        leased=$(awk '{ print $3 }' "$E2E_WORK/leases" 2>/dev/null)
        [ -n "$leased" ] && break
        sleep 0.5
    done
    [ -n "$leased" ] || { echo "make_corpus: no DHCP lease" >&2; return 1; }
    e2e_device_answers "$leased"
    sleep 12  # the renewal after T1
    local option
    for option in "-B $E2E_BROADCAST NE64-LAB#00" "--recursion -U $leased ne64-lab#00"; do
        # shellcheck disable=SC2086 # the options are words
        e2e_client nmblookup --configfile=/dev/null --option="lock directory=$E2E_WORK" \
            --option="state directory=$E2E_WORK" --option="cache directory=$E2E_WORK" \
            --option="interfaces=$E2E_CLIENT_IF" $option >/dev/null 2>&1
    done
    # A name with an alias and one that does not exist.
    local name
    for name in mail.ne64.test nothere.ne64.test; do
        e2e_client curl -s -o /dev/null --max-time 10 \
            "http://$leased/0?X2=board%40ne64.test&X3=$name&M=lab%40example.test"
        sleep 2
    done
    kill -TERM "$E2E_DEVICE_PID"
    wait "$E2E_DEVICE_PID"
    python3 "$here/corpus_tools.py" udp "$E2E_WORK/udp.pcap" "$corpus"
}
udp_traffic
python3 "$here/corpus_tools.py" serial "$corpus"
du -sh "$corpus"/*
