#!/usr/bin/env python3
"""The serial line over sockets against the real program: a script logs in on
--com1 tcp: and unix:, a second client is refused, what the device sends
while no client is there is dropped, and a client attached to tcp:, unix:
or pty: stays attached across a --reboot restart.

Usage: com_sockets_test.py DEVSIM FACTORY_PASSWORD
"""
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import time
import tty

DEVSIM, PASSWORD = sys.argv[1:3]
# A bound for a hang, generous for a loaded machine.
PATIENCE = 60
failures = []


def check(what, condition, detail=""):
    print("%s: %s%s" % ("ok" if condition else "FAIL", what, "" if condition else " " + str(detail)))
    if not condition:
        failures.append(what)


def until(condition, seconds=PATIENCE):
    deadline = time.monotonic() + seconds
    while True:
        answer = condition()
        if answer or time.monotonic() > deadline:
            return answer
        time.sleep(0.05)


class Line:
    """A client of the serial line: a socket, or the pty's link opened raw."""

    def __init__(self, address):
        if address.startswith("pty:"):
            self.fd = os.open(address[4:], os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.fd, termios.TCSANOW)
            self.sock = None
        else:
            if address.startswith("unix:"):
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(address[5:])
            else:
                host, port = address[4:].rsplit(":", 1)
                self.sock = socket.create_connection((host, int(port)))
            self.fd = self.sock.fileno()
        os.set_blocking(self.fd, False)
        self.seen = b""

    def send(self, text):
        os.write(self.fd, text.encode())

    def read_now(self):
        try:
            while True:
                chunk = os.read(self.fd, 4096)
                if not chunk:
                    return False
                self.seen += chunk
        except BlockingIOError:
            return True
        except OSError:
            return False

    def expect(self, text, seconds=PATIENCE):
        """Waits for text after what an earlier expect took; drops up to it."""
        wanted = text.encode()

        def found():
            self.read_now()
            return wanted in self.seen

        if not until(found, seconds):
            return False
        self.seen = self.seen[self.seen.index(wanted) + len(wanted):]
        return True

    def close(self):
        if self.sock:
            self.sock.close()
        else:
            os.close(self.fd)


class Devsim:
    """devsim headless with COM1 on the given endpoint and a monitor."""

    def __init__(self, work, com1, *extra):
        self.work = work
        self.monitor = os.path.join(work, "monitor.sock")
        self.err = open(os.path.join(work, "stderr"), "w+")
        self.process = subprocess.Popen(
            [DEVSIM, "--headless", "--net", "none", "--dir", work, "--com1", com1,
             "--monitor", "unix:" + self.monitor] + list(extra),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def said(self, pattern, count=1):
        return until(lambda: len(re.findall(pattern, self.stderr())) >= count or
                     self.process.poll() is not None) and \
            len(re.findall(pattern, self.stderr())) >= count

    def ask(self, request):
        """One monitor request, its reply; None while the monitor is not there."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(PATIENCE)
                s.connect(self.monitor)
                s.sendall((json.dumps(request) + "\n").encode())
                return json.loads(s.makefile().readline())
        except OSError:
            return None

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def login(line):
    line.send("\r")
    return (line.expect("User name:") and (line.send("ADMIN\r") or True) and
            line.expect("Password:") and (line.send(PASSWORD + "\r") or True) and
            line.expect("     Main menu"))


def listening_address(device):
    found = until(lambda: re.search(r"devsim: COM1 listens on (\S+)", device.stderr()) or
                  device.process.poll() is not None)
    return found.group(1) if found and found is not True else None


def key_text_seen(line, key):
    return line.expect("Key %s pressed\r\n" % key, 10)


def socket_line(form, work):
    com1 = "tcp:127.0.0.1:0" if form == "tcp" else "unix:" + os.path.join(work, "com1.sock")
    device = Devsim(work, com1)
    address = listening_address(device)
    check("%s: devsim says where COM1 listens" % form, address, device.stderr())
    if not address:
        device.stop()
        return
    if form == "unix":
        mode = stat.S_IMODE(os.stat(address[5:]).st_mode)
        check("unix: the socket file is the user's alone (0600)", mode == 0o600, oct(mode))

    first = Line(address)
    check("%s: a client logs in with the factory login" % form, login(first), first.seen)
    first.send("help\r")
    check("%s: and the command help comes" % form,
          first.expect("4              Go to administration menu"), first.seen)

    second = Line(address)
    refused = second.expect("devsim: COM1 has a client already; try again when it has left\r\n")
    check("%s: a second client is refused with a line" % form, refused, second.seen)
    check("%s: and closed" % form, until(lambda: not second.read_now(), 10))
    second.close()

    # The device's key messages go to the serial line: one sent while no
    # client is there is lost, the one after the next client came arrives.
    first.send("quit\r")
    first.close()
    time.sleep(0.5)  # the bridge sees the client go
    reply = device.ask({"cmd": "key", "action": "tap", "key": "1"}) or {}
    check("%s: a key is tapped while nobody listens" % form, reply.get("ok"), reply)
    time.sleep(1.5)  # its messages are sent meanwhile
    third = Line(address)
    time.sleep(0.5)
    device.ask({"cmd": "key", "action": "tap", "key": "2"})
    check("%s: a client that comes later gets the next bytes" % form, key_text_seen(third, "2"),
          third.seen)
    check("%s: and nothing of what was sent before it came" % form,
          b"Key 1" not in third.seen, third.seen)
    third.close()
    check("%s: the run ends normally" % form, device.stop() == 0, device.stderr())
    if form == "unix":
        check("unix: the socket file is removed at the end", not os.path.exists(address[5:]))


def across_reboot(form, work):
    com1 = {"tcp": "tcp:127.0.0.1:0", "unix": "unix:" + os.path.join(work, "com1.sock"),
            "pty": "pty:" + os.path.join(work, "com1")}[form]
    device = Devsim(work, com1, "--reboot")
    if form == "pty":
        address = "pty:" + os.path.join(work, "com1") if until(
            lambda: os.path.exists(os.path.join(work, "com1"))) else None
    else:
        address = listening_address(device)
    if not address:
        check("%s: the line is there" % form, False, device.stderr())
        device.stop()
        return
    line = Line(address)
    check("%s: a client logs in before the reset" % form, login(line), line.seen)
    until(lambda: device.ask({"cmd": "status"}))
    device.ask({"cmd": "reset"})
    check("%s: the device resets and starts again" % form,
          device.said("starting the device again", 1) and device.said(r"  device ", 2),
          device.stderr())
    check("%s: the same line is offered again" % form,
          device.said("kept across the restart", 1), device.stderr())
    check("%s: the client is still attached after the restart" % form, line.read_now())
    # The restarted firmware's command line answers on the same connection.
    line.send("\r")
    check("%s: and reaches the restarted device's login" % form, line.expect("User name:"),
          line.seen)
    line.close()
    check("%s: the run ends normally" % form, device.stop() == 0, device.stderr())


def main():
    with tempfile.TemporaryDirectory(prefix="devsim-com-") as top:
        for form in ("tcp", "unix"):
            work = os.path.join(top, form)
            os.mkdir(work)
            socket_line(form, work)
        for form in ("tcp", "unix", "pty"):
            work = os.path.join(top, "reboot-" + form)
            os.mkdir(work)
            across_reboot(form, work)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


main()
