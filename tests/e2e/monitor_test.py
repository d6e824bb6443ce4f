#!/usr/bin/env python3
"""The monitor against the real program: a script drives and reads the board
over the unix socket in paused mode, a TCP monitor listens on loopback only,
and the devsim-monitor client answers with its exit status.

Usage: monitor_test.py DEVSIM DEVSIM_FLASH DEVSIM_MONITOR FACTORY_PASSWORD
"""
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
from devsim import monitor as dm  # noqa: E402

DEVSIM, DEVSIM_FLASH, CLIENT, PASSWORD = sys.argv[1:5]
DEVICE_MAC = "02-00-00-00-00-01"
# How long something awaited may take at most: a bound for a hang, generous
# for a loaded machine (what comes ends the wait at once).
PATIENCE = 120
failures = []


def until(condition, seconds=PATIENCE):
    """Calls condition until it answers something true or the time is up;
    answers its last answer."""
    deadline = time.monotonic() + seconds
    while True:
        answer = condition()
        if answer or time.monotonic() > deadline:
            return answer
        time.sleep(0.02)


def check(what, condition, detail=""):
    print("%s: %s%s" % ("ok" if condition else "FAIL", what, "" if condition else " " + str(detail)))
    if not condition:
        failures.append(what)


class Devsim:
    """devsim headless in a working directory of its own."""

    def __init__(self, work, monitor, *extra):
        self.work = work
        self.err = open(os.path.join(work, "stderr"), "w+")
        self.process = subprocess.Popen(
            [DEVSIM, "--headless", "--net", "none", "--com1", "none", "--dir", work,
             "--monitor", monitor] + list(extra),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err)
        self.address = self.wait_listening()

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def wait_listening(self):
        found = until(lambda: re.search(r"devsim: monitor on (\S+)", self.stderr()) or
                      self.process.poll() is not None)
        if found is True:
            raise RuntimeError("devsim ended: " + self.stderr())
        if not found:
            raise RuntimeError("devsim does not listen: " + self.stderr())
        return found.group(1)

    def wait(self):
        try:
            return self.process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def png_pixels(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour = header[:4]
    assert depth == 8 and colour in (2, 6), header
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - step] if x >= step else 0
            b = previous[x]
            c = previous[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, step)])
        previous = line
    return width, height, rows


def arp_request(sender_mac, sender_ip, target_ip):
    return ("ff" * 6 + sender_mac + "0806" + "0001080006040001" + sender_mac + sender_ip +
            "00" * 6 + target_ip)


def paused_session(work):
    subprocess.run([DEVSIM_FLASH, os.path.join(work, "FLASH_NE64.ini"), "params", "--mac",
                    DEVICE_MAC], check=True, stdout=subprocess.DEVNULL)
    sock = os.path.join(work, "monitor.sock")
    devsim = Devsim(work, "unix:" + sock, "--speed", "paused")
    check("the socket file is the user's alone", os.stat(sock).st_mode & 0o077 == 0)
    m = dm.Monitor(devsim.address)

    # Time runs only when stepped.
    s = m.call("status")
    check("paused at tick 0", s["speed"] == "paused" and s["ticks"] == 0, s)
    time.sleep(0.2)
    check("no tick runs by itself", m.call("status")["ticks"] == 0)
    # Before its first tick the firmware has set up no UART: bytes for one
    # would be lost, and the reply says so instead of counting them written.
    early = m.request("uart", uart=1, text="\r")
    check("bytes for a UART not set up yet are refused",
          early["ok"] is False and "UART1's receiver is off" in early["error"], early)
    step = m.call("step", ticks=40)
    check("step 40 replies when its ticks have run", step["ticks"] == 40 and step["total"] == 40,
          step)
    s = m.call("status")
    check("the kernel counted the same ticks", s["kernel_ticks"] == 40, s)
    check("status carries the image's MAC", s["mac"] == DEVICE_MAC, s)
    tasks = [t["name"] for t in s["tasks"]]
    check("status lists the tasks", "Key" in tasks and "Eth" in tasks, tasks)

    # A key tapped: the keypad holds it over its scans, then lets go; the
    # application task prints what the keypad reports on UART1.
    m.call("uart", uart=1, subscribe=True)
    m.call("key", action="tap", key="5")
    check("keys lists the tapped key", m.call("keys")["pressed"] == ["5"])
    m.call("step", ticks=20)
    check("the tap is over after its ticks", m.call("keys")["pressed"] == [])
    output = m.call("uart_read", uart=1)["text"]
    check("the keypad's messages arrive on UART1",
          "Key 5 pressed\r\n" in output and "Key 5 released\r\n" in output, repr(output))
    events = "".join(e["text"] for e in m.events if e["event"] == "uart")
    check("and as events of the subscription", "Key 5 pressed" in events, repr(events))
    check("uart_read empties the collection", m.call("uart_read", uart=1)["text"] == "")
    lcd = m.call("lcd")
    check("the LCD shows the greeting", "Hi Zeltrov!" in lcd["lines"][0] and lcd["display"], lcd)

    # The command line on UART1: log in, type help, read the menu.
    for text in ("\r", "ADMIN\r", PASSWORD + "\r", "help\r"):
        m.call("uart", uart=1, text=text)
        m.call("step", ticks=40)
    answer = m.call("uart_read", uart=1)["text"]
    check("a command typed on UART1 is answered",
          "help\r\n" in answer and answer.count("Main menu") == 2 and answer.endswith("#"),
          repr(answer[-200:]))
    unused = m.request("uart", uart=0, text="help\r")
    check("bytes for UART0, which the firmware never sets up, are refused",
          unused["ok"] is False and "UART0's receiver is off" in unused["error"], unused)

    # An input pin driven low and high, read back as the port panel shows it.
    for level in (0, 1, 0):
        m.call("pin", pin="PA0", level=level)
        m.call("step", ticks=1)
        ports = m.call("ports")["ports"]
        pa0 = [p for p in ports[0]["pins"] if p["pin"] == "PA0"][0]
        check("PA0 reads %d through ports" % level,
              pa0["level"] == level and pa0["direction"] == "in", pa0)
    check("the panel character of PA0 is 'v'", ports[0]["panel"][7] == "v", ports[0]["panel"])

    # An ARP request for the device: its reply comes as a frame event.
    m.call("frame", subscribe=True)
    mine = "020000000009"
    accepted = m.call("frame", hex=arp_request(mine, "c0a80009", "c0a80003"))["accepted"]
    check("the controller takes the ARP request", accepted)
    m.call("step", ticks=3)
    reply = m.wait_event("frame", lambda e: e["hex"][24:28] == "0806")["hex"]
    check("the device answers the ARP request",
          reply.startswith(mine + DEVICE_MAC.replace("-", "").lower()) and
          reply[40:44] == "0002" and reply[56:64] == "c0a80003", reply)

    # The screenshot's LCD cells are what lcd reports, dot by dot.
    shot = os.path.join(work, "shot.png")
    m.call("screenshot", path=shot)
    lcd = m.call("lcd", glyphs=True)
    width, height, pixels = png_pixels(shot)
    background, dot = (60, 220, 60), (0, 0, 0)
    wrong = []
    for line in range(2):
        for column in range(16):
            rows = lcd["glyphs"][line][column]
            left, top = 439 + 22 * column, 75 + 43 * line
            for y in range(32):
                for x in range(15):
                    lit = rows[y // 4] & (0x10 >> (x // 3))
                    if pixels[top + y][left + x] != (dot if lit else background):
                        wrong.append((line, column, x, y))
    check("the screenshot's LCD dots match the lcd text %r" % lcd["lines"], not wrong, wrong[:5])

    # Requests that are not right: an error reply, and the monitor goes on.
    before = m.call("status")["ticks"]
    m.send_raw(b"this is not json\n")
    check("a malformed line gets an error reply", m.reply()["ok"] is False)
    m.send_raw(b"{\"cmd\":\"status\",\"pad\":\"" + b"x" * 70000 + b"\"}\n")
    answer = m.reply()
    check("a line over 64 KiB gets an error reply", "longer than 65536" in answer.get("error", ""),
          answer)
    ticks = m.call("status")["ticks"]
    check("the connection goes on", ticks == before, ticks)

    # A second client is refused with a line of its own; the first one stays.
    other = socket.socket(socket.AF_UNIX)
    other.connect(sock)
    refusal = json.loads(other.makefile("rb").readline())
    check("a second client is refused", refusal["ok"] is False and "one at a time" in refusal["error"],
          refusal)
    other.close()
    check("the first client is still served", m.call("status")["ok"])

    # The client program: the reply printed, its status says how it went.
    run = subprocess.run([CLIENT, sock, "status"], capture_output=True, text=True)
    check("devsim-monitor status: exit 1 while the monitor has a client",
          run.returncode == 1 and "one at a time" in run.stdout, run)
    m.close()
    # Once the monitor has seen the close, the next client is served.
    deadline = time.monotonic() + PATIENCE
    while True:
        run = subprocess.run([CLIENT, sock, "step", "10"], capture_output=True, text=True)
        if "one at a time" not in run.stdout or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    check("devsim-monitor step 10",
          run.returncode == 0 and json.loads(run.stdout)["total"] == ticks + 10, run)
    run = subprocess.run([CLIENT, sock, "key", "tap", "E"], capture_output=True, text=True)
    check("devsim-monitor: an error reply exits 1", run.returncode == 1 and "not a key" in run.stdout,
          run)
    run = subprocess.run([CLIENT, sock, "step", "ticks=ten"], capture_output=True, text=True)
    check("devsim-monitor: a bad argument exits 2", run.returncode == 2, run)

    # A client may send its requests and end its side: it still gets every
    # reply, in order, the step's when its ticks have run.
    piped = socket.socket(socket.AF_UNIX)
    piped.connect(sock)
    piped.sendall(b'{"id":1,"cmd":"step","ticks":5}\n{"id":2,"cmd":"keys"}\n')
    piped.shutdown(socket.SHUT_WR)
    replies = [json.loads(line) for line in piped.makefile("rb")]
    piped.close()
    check("a client that ended its side gets all its replies",
          [(r["id"], r["ok"]) for r in replies] == [(1, True), (2, True)], replies)

    # save, then kill -9: the image holds the state saved.
    image = os.path.join(work, "FLASH_NE64.ini")
    os.unlink(image)
    m = dm.Monitor(devsim.address)
    saved = m.call("save")
    check("save names the image", saved["file"].endswith("FLASH_NE64.ini"), saved)
    devsim.process.send_signal(signal.SIGKILL)
    devsim.wait()
    check("after kill -9 the saved image is there, whole",
          os.path.getsize(image) == 16384, os.listdir(work))
    show = subprocess.run([DEVSIM_FLASH, image, "show"], capture_output=True, text=True)
    check("and holds the device's parameters", DEVICE_MAC in show.stdout, show.stdout)
    left = [f for f in os.listdir(work) if ".ini." in f and not f.endswith(".lock")]
    check("no temporary file is left", left == [], left)

    # A run killed leaves its socket file: the next one takes the path over.
    devsim = Devsim(work, "unix:" + sock, "--speed", "paused")
    m = dm.Monitor(devsim.address)
    check("a stale socket file is replaced", m.call("status")["ticks"] == 0)
    # In paused mode a reset leaves the board to be read; quit ends the run
    # with the reset's exit status.
    check("reset", m.call("reset")["state"] == "reset")
    check("status after the reset", m.call("status")["state"] == "reset")
    check("step after the reset is refused", not m.request("step")["ok"])
    quit_reply = m.call("quit")
    check("quit replies with the exit status", quit_reply["exit"] == 3, quit_reply)
    check("devsim ends with 3", devsim.wait() == 3)
    check("the socket file is removed at the end", not os.path.exists(sock))


def tcp_session(work):
    devsim = Devsim(work, "tcp:127.0.0.1:0", "--speed", "fast")
    port = int(devsim.address.rsplit(":", 1)[1])
    listening = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True,
                               text=True).stdout.split()
    check("the tcp monitor listens on 127.0.0.1 only (ss: %s)" % " ".join(listening),
          "127.0.0.1:%d" % port in listening and "0.0.0.0:%d" % port not in listening and
          "*:%d" % port not in listening)
    m = dm.Monitor(devsim.address)
    first = m.call("status")["ticks"]
    check("fast mode runs by itself", until(lambda: m.call("status")["ticks"] > first))
    paused = m.call("pause")["ticks"]
    time.sleep(0.1)
    check("pause stops the ticks", m.call("status")["ticks"] == paused)
    check("step while paused", m.call("step", ticks=5)["total"] == paused + 5)
    m.call("run", speed="fast")
    check("run goes on", until(lambda: m.call("status")["ticks"] > paused + 5))
    check("quit", m.call("quit")["exit"] == 0)
    check("devsim ends normally", devsim.wait() == 0)

    # Running, a reset ends the run as the device's own reset does.
    devsim = Devsim(work, "unix:" + os.path.join(work, "fast.sock"), "--speed", "fast")
    m = dm.Monitor(devsim.address)
    check("reset while running", m.call("reset")["state"] == "reset")
    check("ends the run with exit status 3", devsim.wait() == 3)

    for address in ("tcp:0.0.0.0:5555", "tcp:192.168.0.1:5555", "tcp:127.0.0.1:99999", "udp:x"):
        run = subprocess.run([DEVSIM, "--headless", "--monitor", address], capture_output=True,
                             text=True, timeout=PATIENCE)
        check("--monitor %s is refused with exit 2" % address,
              run.returncode == 2 and "--monitor" in run.stderr, run)
    run = subprocess.run([DEVSIM, "--headless", "--speed", "paused"], capture_output=True,
                         text=True, timeout=PATIENCE)
    check("--speed paused without --monitor is refused", run.returncode == 2, run)


def main():
    work = tempfile.mkdtemp(prefix="devsim-monitor-")
    try:
        paused_session(work)
        tcp_session(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
