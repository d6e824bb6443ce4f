#!/usr/bin/env python3
"""Real TCP clients for the device's test services (echo, pattern source,
discard). Each command prints one line "ok: ..." or "FAIL: ..." and exits
0 or 1; transfers print their rate.

  tcp_client.py echo HOST PORT BYTES          send BYTES, check the echo, close
  tcp_client.py pattern HOST PORT BYTES       read the pattern to the device's close
  tcp_client.py sequential HOST PORT COUNT    COUNT short echo connections in turn
  tcp_client.py busy HOST PORT COUNT          COUNT connections held open; one more
                                              is refused; after one closes it connects
  tcp_client.py refused HOST PORT             the connection is refused (RST)
  tcp_client.py stray HOST PORT               a segment of no connection gets a RST
  tcp_client.py idle HOST PORT                the device closes an idle connection
  tcp_client.py zero-window HOST PORT BYTES SECONDS
                                              a reader that stalls SECONDS first
"""
import os
import random
import select
import socket
import struct
import sys
import time

TIMEOUT = 300  # seconds without progress before a client gives up
# On a lossy link the device may end a connection with a reset once all data
# is through: it sends its FIN twice at most before it gives up.
LOSSY = os.environ.get("TCP_CLIENT_LOSSY") == "1"


def pattern(offset, n):
    return bytes((offset + i) % 251 for i in range(n))


def done(ok, text):
    print(("ok: " if ok else "FAIL: ") + text, flush=True)
    sys.exit(0 if ok else 1)


def connect(host, port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect((host, port))
    s.settimeout(None)
    return s


def rate(n, seconds):
    return "%d bytes in %.3f s, %.1f KB/s" % (n, seconds, n / 1024 / max(seconds, 1e-6))


def echo_transfer(host, port, data):
    """Sends data while reading the echo; closes the sending side at the end.
    Answers the echo, the seconds from the connect to its last byte, and
    whether the device then closed its side."""
    start = time.monotonic()
    s = connect(host, port)
    s.setblocking(False)
    sent, received = 0, bytearray()
    last_progress = time.monotonic()
    while len(received) < len(data):
        want_write = [s] if sent < len(data) else []
        readable, writable, _ = select.select([s], want_write, [], 1)
        if readable:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
            last_progress = time.monotonic()
        if writable:
            sent += s.send(data[sent:sent + 4096])
            if sent == len(data):
                s.shutdown(socket.SHUT_WR)
        if time.monotonic() - last_progress > TIMEOUT:
            break
    seconds = time.monotonic() - start
    s.setblocking(True)
    s.settimeout(TIMEOUT)
    # The device closes its side once it has taken the FIN.
    try:
        rest = s.recv(1) if len(received) == len(data) else b"?"
    except ConnectionResetError:
        rest = b"" if LOSSY else b"?"
    s.close()
    return bytes(received), seconds, rest == b""


def cmd_echo(host, port, n):
    data = random.Random(n).randbytes(n)
    received, seconds, closed = echo_transfer(host, port, data)
    if received != data:
        done(False, "echo: %d of %d bytes came back, first difference at %d" %
             (len(received), n, next((i for i, (a, b) in enumerate(zip(received, data))
                                      if a != b), min(len(received), n))))
    done(closed, "echo " + rate(n, seconds) + ("" if closed else ", but the device did not close"))


def cmd_pattern(host, port, n):
    start = time.monotonic()
    s = connect(host, port)
    s.settimeout(TIMEOUT)
    received = bytearray()
    seconds = None
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            if LOSSY and len(received) >= n:
                break
            raise
        if not chunk:
            break
        received += chunk
        if len(received) >= n and seconds is None:
            seconds = time.monotonic() - start
    s.close()
    expected = pattern(0, n)
    if received != expected:
        done(False, "pattern: %d of %d bytes, %s" %
             (len(received), n, "content differs" if received != expected[:len(received)]
              else "short"))
    done(True, "pattern " + rate(n, seconds))


def cmd_sequential(host, port, count):
    for i in range(count):
        data = ("connection %d\n" % i).encode() * 20
        received, _, closed = echo_transfer(host, port, data)
        if received != data or not closed:
            done(False, "connection %d of %d: echo %s" %
                 (i + 1, count, "differs" if received != data else "not closed"))
    done(True, "%d connections one after another" % count)


def expect_refused(host, port):
    try:
        s = connect(host, port)
    except ConnectionRefusedError:
        return True
    except OSError as error:
        print("connect: %s" % error)
        return False
    s.close()
    return False


def echo_once(s, text):
    s.sendall(text)
    received = b""
    s.settimeout(30)
    while len(received) < len(text):
        chunk = s.recv(4096)
        if not chunk:
            break
        received += chunk
    return received == text


def cmd_busy(host, port, count):
    held = []
    for i in range(count):
        s = connect(host, port)
        if not echo_once(s, b"held %d\n" % i):
            done(False, "held connection %d does not echo" % i)
        held.append(s)
    if not expect_refused(host, port):
        done(False, "connection %d is not refused while %d are open" % (count + 1, count))
    held.pop(0).close()
    # Refused until the device's LAST_ACK ends and the socket listens again.
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            s = connect(host, port)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                done(False, "no connection accepted after one of %d closed" % count)
            time.sleep(0.1)
    ok = echo_once(s, b"after\n")
    s.close()
    for h in held:
        h.close()
    done(ok, "%d connections open, the next refused, accepted once one closed" % count)


def cmd_refused(host, port):
    done(expect_refused(host, port), "port %d refuses the connection" % port)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def cmd_stray(host, port):
    """An ACK segment from a port that has no connection, sent raw; the
    answer must be a RST whose sequence number is the segment's ACK."""
    own = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    own.connect((host, 9))
    source_ip = own.getsockname()[0]
    own.close()
    source_port = random.randint(20000, 30000)
    seq, ack = 123456, 987654321
    header = struct.pack("!HHIIBBHHH", source_port, port, seq, ack, 0x50, 0x10, 1000, 0, 0)
    pseudo = socket.inet_aton(source_ip) + socket.inet_aton(host) + struct.pack("!BBH", 0, 6, 20)
    header = header[:16] + struct.pack("!H", checksum(pseudo + header)) + header[18:]
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    raw.sendto(header, (host, 0))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        raw.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            packet, (address, _) = raw.recvfrom(2048)
        except socket.timeout:
            break
        ihl = (packet[0] & 0x0F) * 4
        sport, dport, rseq, rack, _, flags = struct.unpack("!HHIIBB", packet[ihl:ihl + 14])
        if address != host or sport != port or dport != source_port:
            continue
        done(flags & 0x04 and rseq == ack,
             "segment of no connection answered with flags 0x%02x, seq %d (its ACK was %d)" %
             (flags, rseq, ack))
    done(False, "no answer to a segment of no connection")


def cmd_idle(host, port):
    s = connect(host, port)
    s.settimeout(TIMEOUT)
    start = time.monotonic()
    try:
        data = s.recv(1)
    except ConnectionResetError:
        done(False, "the idle connection was reset, not closed")
    s.close()
    done(data == b"", "the device closed the idle connection after %.0f s" %
         (time.monotonic() - start))


def cmd_zero_window(host, port, n, seconds):
    s = connect(host, port, rcvbuf=2048)
    time.sleep(seconds)  # the receive buffer fills and the window shuts
    s.settimeout(TIMEOUT)
    received = bytearray()
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        received += chunk
    s.close()
    done(received == pattern(0, n),
         "transfer resumed after a %d s zero window: %d of %d bytes%s" %
         (seconds, len(received), n, "" if received == pattern(0, n) else ", content differs"))


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        sys.exit(2)
    command, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    numbers = [int(a) for a in sys.argv[4:]]
    commands = {
        "echo": cmd_echo, "pattern": cmd_pattern, "sequential": cmd_sequential,
        "busy": cmd_busy, "refused": cmd_refused, "stray": cmd_stray, "idle": cmd_idle,
        "zero-window": cmd_zero_window,
    }
    if command not in commands:
        print(__doc__)
        sys.exit(2)
    commands[command](host, port, *numbers)


if __name__ == "__main__":
    main()
