#!/usr/bin/env python3
"""Hostile traffic for the device, sent as raw frames from the client's
interface. Every command is bounded in count; each prints one line with what
it sent.

  hostile.py malformed IFACE DEVICE_MAC DEVICE_IP   a batch of every category
  hostile.py arp-storm IFACE DEVICE_IP COUNT        ARP from COUNT addresses
  hostile.py syn-flood IFACE DEVICE_MAC DEVICE_IP PORT COUNT
  hostile.py reset-spray DEVICE_IP PORT COUNT       a live echo connection
      survives COUNT resets with random sequence numbers (prints ok/FAIL)
"""
import os
import random
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tcp_harness"))
from tcp_client import checksum  # noqa: E402  the Internet checksum

ETH_IP, ETH_ARP = 0x0800, 0x0806
rng = random.Random(14)


class Link:
    def __init__(self, iface):
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        self.s.bind((iface, 0))
        self.mac = self.s.getsockname()[4]
        self.sent = 0

    def send(self, frame):
        try:
            self.s.send(frame)
            self.sent += 1
        except OSError:
            pass  # longer than the link takes, or too short for it: not sent
        if self.sent % 200 == 0:
            time.sleep(0.01)  # a burst, not a flood: the floods are their own tests


def mac_bytes(text):
    return bytes.fromhex(text.replace(":", "").replace("-", ""))


def eth(dst, src, kind, payload):
    return dst + src + struct.pack("!H", kind) + payload


def ipv4(src, dst, proto, payload, options=b"", flags=0, offset=0, total=None, ttl=64,
         ident=None, good_sum=True):
    ihl = 5 + len(options) // 4
    length = total if total is not None else 4 * ihl + len(payload)
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, length & 0xFFFF,
                         ident if ident is not None else rng.randrange(65536),
                         (flags << 13) | offset, ttl, proto, 0, src, dst) + options
    s = checksum(header)
    if not good_sum:
        s ^= 0x1234
    return header[:10] + struct.pack("!H", s) + header[12:] + payload


def tcp(src, dst, sport, dport, seq, ack, flags, data=b"", options=b"", window=8192,
        good_sum=True, offset_words=None):
    words = offset_words if offset_words is not None else 5 + len(options) // 4
    header = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                         (words & 15) << 4, flags, window, 0, 0) + options
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(header) + len(data))
    s = checksum(pseudo + header + data)
    if not good_sum:
        s ^= 0x0F0F
    return header[:16] + struct.pack("!H", s) + header[18:] + data


def udp(src, dst, sport, dport, data, length=None, good_sum=True):
    n = length if length is not None else 8 + len(data)
    header = struct.pack("!HHHH", sport, dport, n & 0xFFFF, 0)
    s = checksum(src + dst + struct.pack("!BBH", 0, 17, 8 + len(data)) + header + data) or 0xFFFF
    if not good_sum:
        s ^= 0x00F0
    return header[:6] + struct.pack("!H", s) + data


def icmp_echo(data=b"hostile", good_sum=True, kind=8):
    header = struct.pack("!BBHHH", kind, 0, 0, 0x1414, 1)
    s = checksum(header + data)
    if not good_sum:
        s ^= 0x5555
    return header[:2] + struct.pack("!H", s) + header[4:] + data


def arp(op, sender_mac, sender_ip, target_mac, target_ip, hlen=6, plen=4):
    return struct.pack("!HHBBH", 1, ETH_IP, hlen, plen, op) + sender_mac + sender_ip + \
        target_mac + target_ip


def cmd_malformed(iface, device_mac, device_ip):
    link = Link(iface)
    dmac, me = mac_bytes(device_mac), link.mac
    dev = socket.inet_aton(device_ip)
    cli = socket.inet_aton(socket.inet_ntoa(dev)[:-1] + "99")  # an address of the subnet
    counts = {}

    def out(category, frame):
        counts[category] = counts.get(category, 0) + 1
        link.send(frame)

    ping = icmp_echo()
    good_ip = ipv4(cli, dev, 1, ping)
    # Truncated headers: every cut of a ping, a UDP datagram, a TCP segment
    # and an ARP request.
    whole = [eth(dmac, me, ETH_IP, good_ip),
             eth(dmac, me, ETH_IP, ipv4(cli, dev, 17, udp(cli, dev, 5000, 7, b"x" * 20))),
             eth(dmac, me, ETH_IP, ipv4(cli, dev, 6, tcp(cli, dev, 4000, 7, 1, 0, 0x02))),
             eth(b"\xff" * 6, me, ETH_ARP, arp(1, me, cli, b"\0" * 6, dev))]
    for frame in whole:
        for cut in range(0, len(frame)):
            out("truncated", frame[:cut])
    # Bad lengths: IP total length too long, too short, zero, below the
    # header; UDP lengths past the datagram or below its header; ARP with
    # odd address lengths.
    for total in (0, 1, 19, 20, 27, len(good_ip) + 1, 1500, 0xFFFF):
        out("bad length", eth(dmac, me, ETH_IP, ipv4(cli, dev, 1, ping, total=total)))
    for length in (0, 7, 9, 200, 0xFFFF):
        out("bad length", eth(dmac, me, ETH_IP,
                              ipv4(cli, dev, 17, udp(cli, dev, 5000, 7, b"abc", length=length))))
    for hlen, plen in ((0, 4), (6, 0), (255, 255), (6, 16)):
        out("bad length", eth(b"\xff" * 6, me, ETH_ARP,
                              arp(1, me, cli, b"\0" * 6, dev, hlen, plen)))
    for ihl in range(0, 5):
        frame = bytearray(eth(dmac, me, ETH_IP, good_ip))
        frame[14] = 0x40 | ihl
        out("bad length", bytes(frame))
    # Bad checksums at each layer.
    out("bad checksum", eth(dmac, me, ETH_IP, ipv4(cli, dev, 1, ping, good_sum=False)))
    out("bad checksum", eth(dmac, me, ETH_IP, ipv4(cli, dev, 1, icmp_echo(good_sum=False))))
    out("bad checksum", eth(dmac, me, ETH_IP,
                            ipv4(cli, dev, 17, udp(cli, dev, 5000, 7, b"x", good_sum=False))))
    for flags in (0x02, 0x10, 0x04, 0x18):
        out("bad checksum", eth(dmac, me, ETH_IP, ipv4(cli, dev, 6, tcp(
            cli, dev, 4001, 7, rng.randrange(1 << 32), 0, flags, b"data", good_sum=False))))
    # IP options: well-formed and not, to a ping and to TCP.
    for options in (b"\x01\x01\x01\x00", b"\x07\x07\x04" + b"\0" * 5, b"\x44\x0c\x05\x00" + b"\0" * 8,
                    b"\x07\x00\x00\x00", b"\x07\xff\x00\x00", b"\x83\x03\x00\x00",
                    b"\xff" * 40, b"\x01" * 40):
        out("IP options", eth(dmac, me, ETH_IP, ipv4(cli, dev, 1, ping, options=options)))
        out("IP options", eth(dmac, me, ETH_IP, ipv4(cli, dev, 6, tcp(cli, dev, 4002, 7, 5, 0, 0x02),
                                                     options=options)))
    # Fragments: first, middle and last pieces, overlapping, tiny, and a
    # ping split in two.
    body = icmp_echo(b"F" * 64)
    for flags, offset in ((1, 0), (1, 1), (0, 1), (0, 8191), (1, 3), (2, 0), (3, 0)):
        out("fragments", eth(dmac, me, ETH_IP, ipv4(cli, dev, 1, body, flags=flags, offset=offset)))
    ident = 0x4242
    out("fragments", eth(dmac, me, ETH_IP, ipv4(cli, dev, 1, body[:32], flags=1, ident=ident,
                                                 total=20 + 32)))
    out("fragments", eth(dmac, me, ETH_IP, ipv4(cli, dev, 1, body[32:], offset=4, ident=ident)))
    for _ in range(20):
        out("fragments", eth(dmac, me, ETH_IP, ipv4(cli, dev, rng.choice((1, 6, 17)), b"\x00" * 8,
                                                     flags=1, offset=rng.randrange(8192))))
    # Every TCP flag combination, to a service and to a closed port, with
    # sequence numbers the device cannot expect.
    for flags in range(256):
        for port in (7, 23):
            out("TCP flags", eth(dmac, me, ETH_IP, ipv4(cli, dev, 6, tcp(
                cli, dev, 10000 + flags, port, rng.randrange(1 << 32), rng.randrange(1 << 32),
                flags, b"flags" if flags & 1 else b""))))
    # Odd TCP options: zero and one-byte lengths, lengths past the header,
    # short MSS, unknown kinds, a data offset past the segment or below 5.
    for options in (b"\x02\x00\x00\x00", b"\x02\x01\x00\x00", b"\x02\x03\x05\xb4",
                    b"\x02\x28\x05\xb4", b"\x02\x04\x00\x00", b"\x03\x03\x0e\x00",
                    b"\x08\x0a" + b"\0" * 10, b"\x04\x02\x00\x00", b"\x05\x0a" + b"\0" * 10,
                    b"\xfe\xff" + b"\0" * 38, b"\x00" * 40, b"\x01" * 40, b"\x02"):
        padded = options + b"\0" * (-len(options) % 4)
        out("TCP options", eth(dmac, me, ETH_IP, ipv4(cli, dev, 6, tcp(
            cli, dev, 4003, 7, 77, 0, 0x02, options=padded))))
    for words in (0, 4, 6, 15):
        out("TCP options", eth(dmac, me, ETH_IP, ipv4(cli, dev, 6, tcp(
            cli, dev, 4004, 7, 78, 0, 0x02, offset_words=words))))
    # Oversized frames: past the device's buffers and past a full Ethernet
    # frame (where the link takes them).
    for size in (1023, 1024, 1025, 1400, 1514, 1515, 2000, 4000):
        payload = icmp_echo(b"O" * max(0, size - 14 - 20 - 8))
        out("oversized", eth(dmac, me, ETH_IP, ipv4(cli, dev, 1, payload)))
    # Runts and frames of no protocol the device knows.
    for size in range(1, 14):
        out("runts", dmac[:size])
    out("other", eth(dmac, me, 0x86DD, b"\x60" + b"\0" * 39))
    out("other", eth(dmac, me, 0x0000, b""))
    print("sent " + ", ".join("%d %s" % (n, c) for c, n in counts.items()) +
          " (%d frames went out)" % link.sent)


def cmd_arp_storm(iface, device_ip, count):
    link = Link(iface)
    dev = socket.inet_aton(device_ip)
    prefix = device_ip.rsplit(".", 2)[0]
    for i in range(int(count)):
        mac = bytes([0x02, 0x14]) + struct.pack("!I", i)
        ip = socket.inet_aton("%s.%d.%d" % (prefix, rng.randrange(2), rng.randrange(1, 255)))
        op = 1 if i % 2 == 0 else 2
        target = dev if op == 1 else ip
        link.send(eth(b"\xff" * 6 if op == 1 else b"\xff" * 6, mac, ETH_ARP,
                      arp(op, mac, ip, b"\0" * 6, target)))
    print("sent %d ARP frames from as many addresses" % link.sent)


def cmd_syn_flood(iface, device_mac, device_ip, port, count):
    link = Link(iface)
    dmac, dev = mac_bytes(device_mac), socket.inet_aton(device_ip)
    prefix = device_ip.rsplit(".", 2)[0]
    for i in range(int(count)):
        src = socket.inet_aton("%s.1.%d" % (prefix, rng.randrange(1, 255)))
        link.send(eth(dmac, link.mac, ETH_IP, ipv4(src, dev, 6, tcp(
            src, dev, rng.randrange(1024, 65536), int(port), rng.randrange(1 << 32), 0, 0x02))))
    print("sent %d SYN segments" % link.sent)


def cmd_reset_spray(device_ip, port, count):
    s = socket.create_connection((device_ip, int(port)), timeout=30)
    local_ip, local_port = s.getsockname()
    s.sendall(b"before")
    got = b""
    while len(got) < 6:
        got += s.recv(64)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    src, dst = socket.inet_aton(local_ip), socket.inet_aton(device_ip)
    for i in range(int(count)):
        segment = tcp(src, dst, local_port, int(port), rng.randrange(1 << 32), 0, 0x04, window=0)
        raw.sendto(ipv4(src, dst, 6, segment), (device_ip, 0))
        if i % 200 == 199:
            time.sleep(0.01)
    s.sendall(b"after")
    got = b""
    try:
        while len(got) < 5:
            chunk = s.recv(64)
            if not chunk:
                break
            got += chunk
    except OSError as e:
        got = repr(e).encode()
    s.close()
    ok = got == b"after"
    print(("ok: " if ok else "FAIL: ") + "a live connection after %s forged resets: echo %r" %
          (count, got))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    commands = {"malformed": cmd_malformed, "arp-storm": cmd_arp_storm,
                "syn-flood": cmd_syn_flood, "reset-spray": cmd_reset_spray}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
