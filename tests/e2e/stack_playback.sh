#!/usr/bin/env bash
# Capture playback: a capture file of an ARP request and echo requests played
# into the device makes it send the replies (recorded with --pcap-out).
set -u
devsim=$1
devsim_flash=$2
source "$(dirname "$0")/lib/e2e.sh"
e2e_need tshark python3
e2e_workdir
work=$E2E_WORK

"$devsim_flash" "$work/FLASH_NE64.ini" params --mac 02-00-00-00-00-03 --ip 192.168.0.3 \
  --mask 255.255.254.0 --gw 192.168.0.1 >/dev/null || { e2e_fail "image"; exit 1; }

# The client 192.168.0.10 (02:00:00:00:00:0a) asks for the device's address,
# then sends three echo requests 0.1 s apart.
python3 - "$work/ethernet.eth" <<'PY'
import struct, sys

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF

device_mac = bytes.fromhex("020000000003")
client_mac = bytes.fromhex("02000000000a")
device_ip = bytes([192, 168, 0, 3])
client_ip = bytes([192, 168, 0, 10])

arp = (b"\xff" * 6 + client_mac + b"\x08\x06" +
       struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + client_mac + client_ip + b"\0" * 6 + device_ip)
arp += b"\0" * (60 - len(arp))

def echo(seq):
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x1234, seq) + b"devsim playback!"
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), seq, 0, 64, 1, 0,
                     client_ip, device_ip)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return device_mac + client_mac + b"\x08\x00" + ip + icmp

with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    frames = [arp] + [echo(n) for n in (1, 2, 3)]
    for i, frame in enumerate(frames):
        f.write(struct.pack("<IIII", 1000, i * 100000, len(frame), len(frame)))
        f.write(frame)
PY

"$devsim" --headless --net none --com1 none --speed fast --ticks 300 --play \
  --pcap-out "$work/out.pcap" --dir "$work" >"$work/log" 2>&1 ||
  { e2e_fail "devsim ended with $?"; cat "$work/log"; exit 1; }

count() {  # display filter
  tshark -n -r "$work/out.pcap" -Y "$1" 2>/dev/null | wc -l
}
arp_replies=$(count 'arp.opcode == 2 && arp.src.proto_ipv4 == 192.168.0.3 && arp.dst.proto_ipv4 == 192.168.0.10')
echo_replies=$(count 'icmp.type == 0 && ip.src == 192.168.0.3 && ip.dst == 192.168.0.10')
bad=$(count '_ws.malformed || _ws.expert.severity == error')
if [ "$arp_replies" -ge 1 ]; then e2e_ok "the ARP request is answered"; else e2e_fail "no ARP reply"; fi
if [ "$echo_replies" -eq 3 ]; then e2e_ok "three echo replies"; else e2e_fail "$echo_replies echo replies, expected 3"; fi
if [ "$bad" -eq 0 ]; then e2e_ok "tshark finds nothing wrong"; else e2e_fail "tshark findings: $bad"; fi
[ "$e2e_failures" -eq 0 ] || tshark -n -r "$work/out.pcap" 2>/dev/null | head -20
e2e_finish
