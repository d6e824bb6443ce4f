#!/usr/bin/env python3
"""A Telnet terminal on a real socket for the end-to-end tests.

Answers the device's option offers as a terminal does (DO ECHO to its WILL
ECHO), collects what the device prints with the Telnet commands taken out,
and waits for expected texts.

  telnet_client.py HOST PORT SCENARIO [PASSWORD] [SERIAL_PTY]

Scenarios:
  login     the login is asked; the menus, displays, a changed address
            saved, quit; a second client is refused meanwhile; the serial
            line (SERIAL_PTY) answers "Command line blocked"
  nologin   the menu opens at once
  command   log in and run one command (the user-mode network test)
  checksum  (no login) SYNs to the web server with a wrong TCP checksum get
            no answer and are counted as "Rx checksum errors"; the same SYN
            with its checksum right is answered
  slow      (no login) six menus asked at once by a client with a small
            receive buffer that reads nothing for a while: every menu comes
            whole, in turn
Prints "ok: ..." per check; exits 1 at the first failure.
"""
import os
import random
import select
import socket
import struct
import sys
import time

# How long an answer may take at most: a bound for a hang, generous for a
# loaded machine (an answer that comes ends the wait at once).
PATIENCE = 60

IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251
ECHO = 1


class Terminal:
    def __init__(self, host, port, receive_buffer=None):
        if receive_buffer:
            # Set before the connection, so that the window announced is small.
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            self.sock.settimeout(PATIENCE)
            self.sock.connect((host, port))
        else:
            self.sock = socket.create_connection((host, port), timeout=PATIENCE)
        self.text = b""   # everything printed so far, commands taken out
        self.raw = b""    # the bytes as received
        self.closed = False

    def _take(self, data):
        self.raw += data
        i = 0
        while i < len(data):
            b = data[i]
            if b == IAC and i + 1 < len(data):
                verb = data[i + 1]
                if verb in (WILL, WONT, DO, DONT) and i + 2 < len(data):
                    option = data[i + 2]
                    if verb == WILL and option == ECHO:
                        self.sock.sendall(bytes([IAC, DO, ECHO]))
                    i += 3
                    continue
                if verb == IAC:
                    self.text += bytes([IAC])
                i += 2
                continue
            self.text += bytes([b])
            i += 1

    def _receive(self, left):
        """Takes what arrives within the time left; notes a close."""
        self.sock.settimeout(max(0.1, left))
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return
        except ConnectionResetError:
            data = b""
        if data:
            self._take(data)
        else:
            self.closed = True

    def wait(self, pattern, timeout=PATIENCE):
        """Waits for the pattern after the read mark; moves the mark past it.
        Answers the text up to the pattern's end."""
        want = pattern.encode("latin-1")
        end = time.time() + timeout
        while want not in self.text:
            left = end - time.time()
            if left <= 0 or self.closed:
                fail("no %r; got %r" % (pattern, self.text[-300:]))
            self._receive(left)
        at = self.text.index(want) + len(want)
        taken, self.text = self.text[:at], self.text[at:]
        return taken

    def line(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")

    def step(self, text, pattern):
        self.line(text)
        self.wait(pattern)

    def wait_closed(self, timeout=PATIENCE):
        end = time.time() + timeout
        while not self.closed and time.time() < end:
            self._receive(end - time.time())
        return self.closed


def fail(what):
    print("FAIL: " + what)
    sys.exit(1)


def ok(what):
    print("ok: " + what)


def login(t, password):
    t.wait("User name:")
    t.step("ADMIN", "Password:")
    t.line(password)
    t.wait("     Main menu")
    t.wait("\r\n#")


def refused(host, port):
    """A second client gets no session: reset, or closed without a menu."""
    try:
        s = socket.create_connection((host, port), timeout=PATIENCE)
    except OSError:
        return True
    s.settimeout(PATIENCE)
    try:
        data = s.recv(100)
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True
    return data == b""


def serial_blocked(pty):
    fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
    try:
        os.write(fd, b"\r")
        got, end = b"", time.time() + 10
        while b"Command line blocked\r\n" not in got and time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.5)
            if r:
                got += os.read(fd, 256)
        return b"Command line blocked\r\n" in got
    finally:
        os.close(fd)


def scenario_login(host, port, password, pty):
    t = Terminal(host, port)
    login(t, password)
    if b"\xff\xfb\x01" not in t.raw:
        fail("no WILL ECHO offered")
    if password.encode() in t.raw:
        fail("the password was echoed")
    ok("login with user name and password; the password is not echoed")
    if not refused(host, port):
        fail("a second client was let in")
    ok("a second client is refused")
    if pty:
        if not serial_blocked(pty):
            fail("no 'Command line blocked' on the serial line")
        ok("the serial line answers 'Command line blocked' meanwhile")
    t.step("help", "4              Go to administration menu\n\r")
    t.step("1", " LAN configuration\n\r===================\n\r")
    t.wait("arp -d              Delete ARP table\n\r")
    t.step("help", "show_config_o       Show original network configuration\n\r")
    t.step("show_config", "\r\nIP address = 192.168.0.3\r\n")
    t.wait("Subnet mask = 255.255.254.0\r\n")
    t.step("ping 192.168.0.10", "PING response from 192.168.0.10\r\n")
    t.step("arp -a", "\r\nARP Table contents:")
    t.wait("\r\nIP address: 192.168.0.10 MAC address: ")
    t.wait("\r\nEnd\r\n")
    ok("LAN menu: help, show_config, ping, arp -a")
    t.step("up", "     Main menu")
    t.step("2", "   Serial config.\n\r")
    t.step("help", "set_high_water        Set flow stall (%) [1..99]\n\r")
    t.step("up", "     Main menu")
    t.step("3", " Input/Output menu\n\r")
    t.step("help", "write_port     Set port output [1..4] [0/1]\n\r")
    t.step("up", "     Main menu")
    t.step("4", "   Admin. menu\n\r")
    t.step("help", "set_web_auth     <enable/disable> WEB server authentication\n\r")
    t.step("up", "     Main menu")
    t.step("5", "   Stats. menu\n\r")
    t.step("help", "r_ipstat         Reset Ethernet statistics\n\r")
    t.step("ipstat", "\r\nEthernet Statistics\r\n\r\nTotal Rx frames = ")
    ok("every submenu's help and ipstat")
    t.step("up", "     Main menu")
    t.step("1", " LAN configuration")
    t.step("set_ip_add 192.168.0.44", "\r\n#")
    t.step("save", "\n\rConfiguration saved\n\r")
    t.step("show_config", "IP address = 192.168.0.44\r\n")
    ok("set_ip_add and save")
    t.step("quit", "\n\rBye Bye\n\r")
    if not t.wait_closed():
        fail("the connection stays open after quit")
    ok("quit says Bye Bye and closes the connection")


def scenario_nologin(host, port):
    t = Terminal(host, port)
    t.wait("     Main menu")
    if b"User name:" in t.raw:
        fail("a login was asked")
    t.wait("\r\n#")
    t.step("5", "   Stats. menu\n\r")
    t.step("quit", "\n\rBye Bye\n\r")
    if not t.wait_closed():
        fail("the connection stays open after quit")
    ok("without the login flag the menu opens at once")


def scenario_command(host, port, password):
    t = Terminal(host, port)
    login(t, password)
    t.step("5", "   Stats. menu\n\r")
    t.step("up_time", " Days ")
    t.step("quit", "\n\rBye Bye\n\r")
    ok("login and a command")


def scenario_slow(host, port):
    t = Terminal(host, port, receive_buffer=1024)
    t.wait("     Main menu")
    t.wait("\r\n#")
    t.sock.sendall(b"help\r\n" * 6)
    time.sleep(5)  # nothing is read: the window fills and shuts
    for n in range(1, 7):
        shown = t.wait("\r\n#")
        if shown.count(b"     Main menu") != 1 or shown.count(b"Leave command mode") != 1 or \
                shown.index(b"     Main menu") > shown.index(b"Leave command mode"):
            fail("menu %d of 6 is not whole before its prompt: %r" % (n, shown))
    t.step("quit", "\n\rBye Bye\n\r")
    ok("six menus asked at once by a client that reads late come whole, in turn")


def checksum_errors(t):
    t.step("ipstat", "Rx checksum errors = ")
    t.wait("\r\n")
    count = int(t.raw.rsplit(b"Rx checksum errors = ", 1)[1].split(b"\r\n", 1)[0])
    t.wait("Other events = ")
    return count


def syn_answered(host, checksum_right):
    """Sends a SYN to port 80 from a raw socket, its checksum as asked;
    True when the device answers it within three seconds."""
    source = socket.inet_aton(socket.gethostbyname(host))
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.connect((host, 80))
    me = socket.inet_aton(probe.getsockname()[0])
    probe.close()
    port = random.randint(20000, 60000)
    seq = random.getrandbits(32)
    header = struct.pack("!HHIIBBHHH", port, 80, seq, 0, 0x50, 0x02, 4096, 0, 0)
    pseudo = me + source + struct.pack("!BBH", 0, 6, len(header))
    total = sum(struct.unpack("!%dH" % ((len(pseudo) + len(header)) // 2), pseudo + header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    checksum = ~total & 0xFFFF
    if not checksum_right:
        checksum ^= 0x0F0F
    header = header[:16] + struct.pack("!H", checksum) + header[18:]
    # The kernel adds the IP header and leaves the TCP header as it is.
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    raw.sendto(header, (host, 0))
    end = time.time() + 3
    while time.time() < end:
        r, _, _ = select.select([raw], [], [], max(0, end - time.time()))
        if not r:
            break
        packet, (sender, _) = raw.recvfrom(2048)
        tcp = packet[(packet[0] & 0x0F) * 4:]
        if sender == host and struct.unpack("!HH", tcp[:4]) == (80, port):
            return True
    return False


def scenario_checksum(host, port):
    t = Terminal(host, port)
    t.wait("     Main menu")
    t.wait("\r\n#")
    t.step("5", "   Stats. menu\n\r")
    before = checksum_errors(t)
    for _ in range(3):
        if syn_answered(host, False):
            fail("a SYN with a wrong checksum was answered")
    after = checksum_errors(t)
    if after != before + 3:
        fail("Rx checksum errors went from %d to %d for 3 bad SYNs" % (before, after))
    if not syn_answered(host, True):
        fail("the same SYN with its checksum right gets no answer")
    t.step("quit", "\n\rBye Bye\n\r")
    ok("SYNs with a wrong checksum are dropped and counted; a right one is answered")


def main():
    host, port, scenario = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    password = sys.argv[4] if len(sys.argv) > 4 else ""
    pty = sys.argv[5] if len(sys.argv) > 5 else ""
    if scenario == "login":
        scenario_login(host, port, password, pty)
    elif scenario == "nologin":
        scenario_nologin(host, port)
    elif scenario == "command":
        scenario_command(host, port, password)
    elif scenario == "checksum":
        scenario_checksum(host, port)
    elif scenario == "slow":
        scenario_slow(host, port)
    else:
        fail("unknown scenario " + scenario)


if __name__ == "__main__":
    main()
