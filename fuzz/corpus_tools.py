#!/usr/bin/env python3
"""Seeds of the fuzz corpora, in each target's input format.

  corpus_tools.py traffic CAPTURE ROOT   frames, tcp_stream and capture_file
                                         seeds from a capture of real traffic
  corpus_tools.py services CAPTURE ROOT  http, ftp, telnet and smtp seeds from
                                         a capture of the application's servers
  corpus_tools.py flash IMAGE ROOT       flash_image and flash_tool seeds
  corpus_tools.py files ROOT             port_script, nic_file, bmp and report
                                         seeds
  corpus_tools.py udp CAPTURE ROOT       dhcp, dns and netbios seeds from a
                                         capture of the real firmware's traffic
  corpus_tools.py serial ROOT            serial_cli seeds: terminal sessions

Each seed is written to ROOT/<target>/<name>."""
import hashlib
import os
import struct
import sys

DEVICE_MAC = bytes.fromhex("020000000003")
SERVICE_PORTS = {7: 0, 19: 1, 9: 2}  # the TCP target's first byte


def write_seed(root, target, data):
    if not data:
        return
    directory = os.path.join(root, target)
    os.makedirs(directory, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def read_pcap(path, times=None):
    """The file header, its byte order and the frames; their times (in
    seconds) go to the list times when one is given."""
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    order = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    fraction = 1e-9 if magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e-6
    at, frames = 24, []
    while at + 16 <= len(data):
        seconds, part, caplen, _ = struct.unpack(order + "IIII", data[at:at + 16])
        frames.append(data[at + 16:at + 16 + caplen])
        if times is not None:
            times.append(seconds + part * fraction)
        at += 16 + caplen
    return data[:24], order, frames


def to_device(frame):
    return len(frame) >= 14 and frame[6:12] != DEVICE_MAC


def frames_record(frame):
    # A raw frame record, then two ticks.
    return bytes([1]) + struct.pack(">H", len(frame)) + frame + bytes([4])


def kind_of(frame):
    if frame[12:14] == b"\x08\x06":
        return "arp"
    if frame[12:14] == b"\x08\x00" and len(frame) >= 34:
        return {1: "icmp", 6: "tcp", 17: "udp"}.get(frame[23], "ip")
    return "other"


def tcp_fields(frame):
    ip = frame[14:]
    header = (ip[0] & 15) * 4
    total = struct.unpack(">H", ip[2:4])[0]
    tcp = ip[header:total]
    offset = (tcp[12] >> 4) * 4
    source, dest = struct.unpack(">HH", tcp[:4])
    return source, dest, tcp[13], struct.unpack(">H", tcp[14:16])[0], tcp[20:offset], tcp[offset:]


def command_traffic(capture, root):
    header, order, frames = read_pcap(capture)
    incoming = [f for f in frames if to_device(f)]
    by_kind = {}
    for f in incoming:
        by_kind.setdefault(kind_of(f), []).append(f)
    for kind, group in by_kind.items():
        for start in range(0, min(len(group), 120), 30):
            write_seed(root, "frames", b"".join(frames_record(f) for f in group[start:start + 30]))
    # One TCP seed per connection: the segments after the handshake, each
    # with the sequence and acknowledgement numbers the device expects.
    connections = {}
    for f in by_kind.get("tcp", []):
        source, dest, flags, window, options, data = tcp_fields(f)
        if dest in SERVICE_PORTS:
            connections.setdefault((source, dest), []).append((flags, window, options, data))
    for (source, dest), segments in connections.items():
        seed = bytes([SERVICE_PORTS[dest]])
        for flags, window, options, data in segments[2:40]:
            seed += bytes([flags, 2 | 2 << 2]) + struct.pack(">HHH", 0, 0, window)
            seed += bytes([len(options)]) + options + struct.pack(">H", len(data)) + data
        write_seed(root, "tcp_stream", seed)
    # The capture itself, cut short, in each byte order.
    for chunk in (frames[:20], frames[20:40]):
        for o in ("<", ">"):
            fh = struct.unpack(order + "IHHiIII", header)
            out = struct.pack(o + "IHHiIII", *fh)
            for i, f in enumerate(chunk):
                out += struct.pack(o + "IIII", 1000 + i // 20, (i * 50000) % 1000000, len(f), len(f)) + f
            write_seed(root, "capture_file", out)


# The records of the service targets (fuzz/service_peer.h).
DATA, SECOND_DATA, FIN, SECOND_FIN, TICKS, NEW_MAIN, SECOND_OPEN = range(7)
SECOND_AWAITED = SECOND_OPEN | 8
TICKS_PER_SECOND = 29


def data_record(kind, data):
    return bytes([kind]) + struct.pack(">H", len(data)) + data


def ticks_record(seconds):
    """The ticks of a pause between two records (none for a short one)."""
    ticks = min(32, round(seconds * TICKS_PER_SECOND))
    return bytes([TICKS | (ticks - 1) << 3]) if ticks > 0 else b""


class Stream:
    """One TCP connection of a capture: who opened it, when, and the new
    payload of each of its segments either way (retransmissions left out)."""

    def __init__(self, opened_by_client, start):
        self.opened_by_client = opened_by_client
        self.start = start
        self.events = []  # (time, from_client, data, fin)
        self.next = {}    # direction -> next sequence number expected
        self.closed = set()  # directions whose FIN was seen

    def add(self, time, from_client, seq, flags, data):
        if flags & 0x02:  # SYN
            self.next[from_client] = seq + 1
            return
        expected = self.next.get(from_client, seq)
        skip = (expected - seq) & 0xFFFFFFFF
        if skip < 0x80000000:
            data = data[skip:] if skip < len(data) else b""
        fin = bool(flags & 0x01) and from_client not in self.closed
        if fin:
            self.closed.add(from_client)
        if data or fin:
            self.next[from_client] = (expected + len(data) + fin) & 0xFFFFFFFF
            self.events.append((time, from_client, data, fin))


def capture_streams(capture, client_ip):
    times = []
    _, _, frames = read_pcap(capture, times)
    streams = {}  # (client port, device port) -> Stream
    for time, f in zip(times, frames):
        if kind_of(f) != "tcp":
            continue
        from_client = f[26:30] == client_ip
        source, dest, flags, _, _, data = tcp_fields(f)
        key = (source, dest) if from_client else (dest, source)
        seq = struct.unpack(">I", f[14 + (f[14] & 15) * 4 + 4:][:4])[0]
        if flags & 0x02 and not flags & 0x10:
            streams[key] = Stream(from_client, time)
        if key in streams:
            streams[key].add(time, from_client, seq, flags, data)
    return sorted(streams.items(), key=lambda item: item[1].start)


def stream_records(events, kind_of_event):
    """Records of the events kind_of_event keeps (it answers the record
    kind and a prefix record, or None), with the pauses between them."""
    out, last = b"", None
    for time, stream, from_client, data, fin in events:
        kind = kind_of_event(stream, from_client, data, fin)
        if kind is None:
            continue
        record, prefix = kind
        if last is not None:
            out += ticks_record(time - last)
        last = time
        out += prefix + (data_record(record, data) if data else b"")
        if fin:
            out += bytes([FIN if record == DATA else SECOND_FIN])
    return out


def command_services(capture, root):
    """http, ftp, telnet and smtp seeds from a capture of the application's
    servers and mail client with their end-to-end clients."""
    client_ip = bytes([192, 168, 0, 10])
    streams = capture_streams(capture, client_ip)

    def events_of(selected):
        merged = [(t, s, c, d, fin) for s in selected for (t, c, d, fin) in s.events]
        return sorted(merged, key=lambda e: e[0])

    def from_client(record):
        return lambda stream, client, data, fin: (record, b"") if client else None

    # Web: each connection alone, and runs of four as a browser makes them
    # one after the other (a form that switches authentication on, then the
    # requests that carry credentials).
    web = [s for (_, port), s in streams if port == 80 and s.opened_by_client]
    for s in web:
        write_seed(root, "http", stream_records(events_of([s]), from_client(DATA)))
    for start in range(0, len(web), 4):
        seed = b""
        for i, s in enumerate(web[start:start + 4]):
            seed += (bytes([NEW_MAIN]) if i else b"") + stream_records(events_of([s]),
                                                                      from_client(DATA))
        write_seed(root, "http", seed)
    # FTP: a control connection with the data connections of its time.
    for (_, port), control in streams:
        if port != 21:
            continue
        end = control.events[-1][0] if control.events else control.start
        data = [s for (p, q), s in streams if q not in (21, 23, 25, 80) and p != 25 and
                control.start <= s.start <= end]

        def ftp_kind(stream, client, data, fin, control=control):
            if not client:
                return None
            if stream is control:
                awaited = bytes([SECOND_AWAITED]) if data[:4].upper() in (b"PORT", b"EPRT") else b""
                return DATA, awaited
            opening = b""
            if stream.opened_by_client and not getattr(stream, "opened", False):
                stream.opened = True
                opening = bytes([SECOND_OPEN])
            return SECOND_DATA, opening
        write_seed(root, "ftp", stream_records(events_of([control] + data), ftp_kind))
    for (_, port), s in streams:
        if port == 23 and s.opened_by_client:
            write_seed(root, "telnet", stream_records(events_of([s]), from_client(DATA)))
    # The mail: what the server (the client side of the capture) answers.
    for (port, _), s in streams:
        if port == 25 and not s.opened_by_client:
            write_seed(root, "smtp", stream_records(events_of([s]), from_client(DATA)))


def command_flash(image_path, root):
    with open(image_path, "rb") as f:
        image = f.read()
    # lookup 0, walk, write 3, erase 1, parameters, lookup 3
    operations = [(0, 0, 0), (1, 0, 0), (2, 3, 40), (3, 1, 0), (4, 1, 1), (0, 3, 0)]
    write_seed(root, "flash_image", bytes([len(operations)]) + bytes(sum(operations, ())) + image)
    write_seed(root, "flash_image", bytes([2, 1, 0, 0, 0, 5, 0]) + image[:6000])
    # ls, show, get 1, rm 0, put 2 (a page), params --ip; then the image.
    def text(s):
        return bytes([len(s)]) + s.encode()
    page = b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>seed</p>"
    tool = [
        bytes([0, 0]),
        bytes([1, 0]),
        bytes([2]) + text("1") + bytes([0]),
        bytes([3]) + text("0") + bytes([0]),
        bytes([4]) + text("2") + struct.pack(">H", len(page)) + page + bytes([1, 5]) + text("HTM"),
        bytes([5, 2, 1]) + text("10.0.0.9") + bytes([0]) + text("02-00-00-00-00-05"),
    ]
    for command in tool:
        write_seed(root, "flash_tool", command + image)
    write_seed(root, "flash_tool", bytes([0x80, 0]))  # no image at all


def bmp(width, height, bits, palette=b""):
    row = ((width * bits + 31) // 32) * 4
    pixels = bytes((x * 37 + y * 11) & 0xFF for y in range(height) for x in range(row))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(pixels), 2835, 2835,
                       len(palette) // 4, 0)
    offset = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + palette + pixels


def command_files(root):
    for script in [b":0    UART-1 73 68 6F 77 0D     / \"show\" and CR into UART 1\n"
                   b"+500  ETH-0 FF FF FF FF FF FF 02 00 00 00 00 09 08 06 00 01\n",
                   b":0 UART-1 41 42\n+68 uart-1 43\n:100 ET-0 FF FF FF FF FF FF 02 00\n",
                   b":0 PORT-1 01 02\n+34 BREAK-0 01\n+34 CTS-0 00\n+1 SPI-0 AA\n+1 CAN-0 01 USB-0 02\n"]:
        write_seed(root, "port_script", script)
    for nic in [b"0", b"3", b"\x00", b"9\n"]:
        write_seed(root, "nic_file", nic)
    gray = b"".join(bytes([i, i, i, 0]) for i in range(0, 256, 16))
    for picture in [bmp(5, 3, 24), bmp(4, 4, 32), bmp(7, 2, 8, gray), bmp(9, 3, 4, gray),
                    bmp(13, 2, 1, gray[:8])]:
        write_seed(root, "bmp", picture)
    settings = bytes([3, 6]) + struct.pack(">IH", 115200, 0x0003)
    data = bytes([4, 8]) + struct.pack(">II", 5, 1)
    ports = bytes([7, 132]) + bytes(range(132))
    status = bytes([14, 21]) + b"192.168.0.3 DHCP: off"
    rts = bytes([15, 2, 0, 1])
    breaks = bytes([10, 0, 11, 0])
    for report in [settings + data, ports + status, rts + breaks + settings, status + bytes([99, 1, 0])]:
        write_seed(root, "report", report)


def udp_datagrams(frames):
    """(source port, destination port, payload) of the IPv4 UDP frames."""
    for f in frames:
        if kind_of(f) != "udp":
            continue
        ip = f[14:]
        header = (ip[0] & 15) * 4
        udp = ip[header:struct.unpack(">H", ip[2:4])[0]]
        source, dest, length = struct.unpack(">HHH", udp[:6])
        yield source, dest, udp[8:length], f


def dns_question_end(m):
    at = 12
    while m[at]:
        at += 1 + m[at]
    return at + 5


# The dhcp target's states (its first byte) in which a server's reply of
# each type arrives: an offer while selecting, an acknowledgement while
# requesting, rebooting, renewing and rebinding.
DHCP_STATES = {2: [0], 5: [1, 2, 4, 5], 6: [1, 2, 4, 5]}


def command_udp(capture, root):
    _, _, frames = read_pcap(capture)
    dhcp, dns, queries = [], [], []
    for source, dest, payload, f in udp_datagrams(frames):
        if source == 67 and dest == 68 and len(payload) > 240:
            dhcp.append(payload)
        elif source == 53 and to_device(f):
            dns.append(payload)
        elif dest == 137 and to_device(f):
            queries.append((source, payload))
    # A reply record: control 0, the options' length and the options.
    for m in dhcp:
        options = m[240:]
        record = bytes([1, 0]) + struct.pack(">H", len(options)) + options
        message_type = options[2] if options[:2] == b"\x35\x01" else 0
        for state in DHCP_STATES.get(message_type, [0]):
            # The reply, the ARP probe left unanswered, the renewal's wait.
            write_seed(root, "dhcp", bytes([state]) + record + bytes([3, 0]))
    # The name of the query, then the reply's flags, counts and records.
    for m in dns:
        end = dns_question_end(m)
        labels, at = [], 12
        while m[at]:
            labels.append(m[at + 1:at + 1 + m[at]])
            at += 1 + m[at]
        name = b".".join(labels)
        counts = bytes([m[7], m[9], m[11]])
        records = m[end:]
        seed = bytes([len(name) << 1 | 1]) + name
        reply = bytes([1, 0, m[2], m[3]]) + counts + struct.pack(">H", len(records)) + records
        write_seed(root, "dns", seed + reply)
        if m[7]:
            # The same records as the authority section: the address found
            # there is asked next, and answers from there.
            authority = bytes([1, 0, m[2], m[3], 0, m[7] + m[9], m[11]])
            authority += struct.pack(">H", len(records)) + records
            write_seed(root, "dns", seed + authority + reply)
    # Queries with their encoded name as sent, for the device name ne64-lab.
    seed = bytes([0])
    for source, q in queries:
        rest = q[45:]
        seed += bytes([0x01, q[2], q[3]]) + q[0:2] + q[13:45] + bytes([len(rest)]) + rest
        seed += struct.pack(">H", source)
        write_seed(root, "netbios", seed)


def cli_line(text):
    data = text.encode()
    return bytes([3 | len(data) << 2]) + data


def command_serial(root):
    login = [cli_line(""), cli_line("fuzz"), cli_line("s3cret"), bytes([1 | 20 << 2])]
    sessions = [
        ["help", "1", "show_config", "up", "2", "up", "3", "get_ddr 1", "get_ddr 9", "up", "4",
         "show_config", "up", "5", "ipstat", "memory", "nonsense", "up"],
        ["1", "set_ip_add 192.168.0.44", "set_ip_mask 255.255.255.0", "set_eth_speed 100",
         "show_config", "show_config_o", "arp -a", "ping 192.168.0.1", "save", "quit"],
        ["2", "set_baud 115200", "set_par EVEN", "set_stop 1.5", "set_bits 7", "set_flow XON",
         "set_high_water 80", "set_low_water 20", "show_config", "up"],
        ["3", "set_ddr 2 o", "write_port 2 1", "read_port 2", "save", "up", "4",
         "set_telnet disable", "set_web_auth enable", "reject", "restore", "up"],
        ["MAC 02-00-00-00-00-42", "4", "reset"],
    ]
    for lines in sessions:
        write_seed(root, "serial_cli", b"".join(login + [cli_line(l) for l in lines]))
    # The line editor: backspaces, a line longer than it holds, control
    # characters and a piece with several lines; a wrong login and its delay.
    edits = bytes([0 | 11 << 2]) + b"hel\bxp\b\blp\r" + cli_line("x" * 60)
    edits += bytes([0 | 7 << 2]) + b"\x03\x1b[A\x00\n\r" + bytes([0 | 9 << 2]) + b"1\rup\rhelp\r"
    write_seed(root, "serial_cli", b"".join(login) + edits)
    wrong = [cli_line(""), cli_line("fuzz"), cli_line("wrong"), bytes([2]), cli_line("fuzz"),
             cli_line("s3cret"), bytes([1 | 20 << 2])]
    write_seed(root, "serial_cli", b"".join(wrong))


if __name__ == "__main__":
    commands = {"traffic": command_traffic, "services": command_services,
                "flash": command_flash, "files": command_files,
                "udp": command_udp, "serial": command_serial}
    if len(sys.argv) < 3 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
