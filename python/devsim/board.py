"""One devsim in a test: started headless on a private monitor socket, driven
and read with Python types, and waited on in the device's own time."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from collections import namedtuple

from .monitor import Monitor, MonitorError

# How long the host may take for what costs the device no time (a start, a
# reply, a save): a bound for a hang, generous for a loaded machine.
PATIENCE = 60
# The firmware starts its tasks and sets up its UARTs in its first two
# ticks; bytes written to a UART before that are lost.
BOOT_TICKS = 2
# The device ports the user-mode network forwards to free host ports.
FORWARDS = (80, 23, 21)
FACTORY_MAC = "02-00-00-00-00-01"
SCHEMES = {80: "http", 21: "ftp", 23: "telnet"}
EXIT_MEANINGS = {0: "a normal end", 1: "the flash image could not be saved",
                 2: "bad usage or a set-up error", 3: "the device reset itself",
                 4: "the device's watchdog expired"}

HttpReply = namedtuple("HttpReply", "status headers body")


class DevsimError(Exception):
    """devsim could not be started, did not answer or did not end."""


class ExpectTimeout(DevsimError, AssertionError):
    """What was expected did not come in time; the message names what came last."""


def _package_root():
    return os.path.dirname(os.path.abspath(__file__))


def find_programs(program=None, build=None):
    """The directory that holds devsim, devsim80 and devsim-flash: the one of
    PROGRAM, then BUILD, then $DEVSIM (a program), $DEVSIM_BUILD (a build
    directory), the bin/ of the prefix this package is installed in, PATH."""
    candidates = []
    if program:
        candidates.append(os.path.dirname(os.path.abspath(program)))
    if build:
        candidates.append(build)
    if os.environ.get("DEVSIM"):
        candidates.append(os.path.dirname(os.path.abspath(os.environ["DEVSIM"])))
    if os.environ.get("DEVSIM_BUILD"):
        candidates.append(os.environ["DEVSIM_BUILD"])
    # PREFIX/lib/python3*/dist-packages/devsim -> PREFIX/bin
    candidates.append(os.path.join(_package_root(), "..", "..", "..", "..", "bin"))
    on_path = shutil.which("devsim")
    if on_path:
        candidates.append(os.path.dirname(on_path))
    for directory in candidates:
        if os.access(os.path.join(directory, "devsim"), os.X_OK):
            return os.path.abspath(directory)
    raise DevsimError("devsim not found: give --devsim-build DIR (pytest), DEVSIM_BUILD=DIR "
                      "or program=PATH, or install devsim")


def _source_site():
    """The web site of the checkout this package is in, if it is in one."""
    site = os.path.join(_package_root(), "..", "..", "assets", "web")
    return os.path.abspath(site) if os.path.isdir(site) else None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _pattern(pattern):
    return pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))


def _shown(pattern):
    return repr(pattern.pattern if isinstance(pattern, re.Pattern) else pattern)


class Uart:
    """One UART of the board as a test reads and writes it. Everything the UART
    sent is kept in output; expect searches what came after the last match."""

    def __init__(self, board, number):
        self.board = board
        self.number = number
        self.output = ""      # all the UART sent
        self.position = 0     # where the next expect and read start
        self.before = ""      # the text before the last match
        self.ticks = 0        # the ticks the last expect ran

    def collect(self):
        text = self.board.call("uart_read", uart=self.number)["text"]
        self.output += text
        return text

    def write(self, text):
        """Bytes into the UART as if they came down its line (str of code points
        up to U+00FF, or bytes)."""
        if isinstance(text, (bytes, bytearray)):
            return self.board.call("uart", uart=self.number, hex=text.hex())["written"]
        return self.board.call("uart", uart=self.number, text=text)["written"]

    def read(self):
        """What the UART sent since the last read or match."""
        self.collect()
        text = self.output[self.position:]
        self.position = len(self.output)
        return text

    def expect(self, pattern, ticks=None, timeout=None):
        """Waits until the UART's output matches PATTERN (a compiled regex, or
        text matched as it is) and returns the match; the text before it goes
        to before. Paused, the device is stepped for at most TICKS ticks;
        running, the wait lasts at most TIMEOUT seconds."""
        regex = _pattern(pattern)

        def seen():
            self.collect()
            return regex.search(self.output, self.position)

        found = self.board.wait_for(seen, ticks=ticks, timeout=timeout,
                                    what=lambda: "UART%d: %s" % (self.number, _shown(pattern)),
                                    last=lambda: self.output[self.position:][-300:])
        self.ticks = self.board.waited_ticks
        self.before = self.output[self.position:found.start()]
        self.position = found.end()
        return found


class Device:
    """A board behind a monitor connection: its verbs with Python types, and
    waits in the device's own time. Board starts a devsim for one; a Device
    on its own drives one that runs already (devsim-monitor does)."""

    def __init__(self, monitor, speed):
        self.monitor = monitor
        self.speed = speed
        self.waited_ticks = 0
        self.slice_ticks = 1
        self.uart = {n: Uart(self, n) for n in (0, 1)}
        self.frames_subscribed = False

    def ended(self):
        """A note on why the monitor is gone, for an error message."""
        return ""

    # -- requests -------------------------------------------------------

    def call(self, cmd, **fields):
        """One monitor request; raises DevsimError on an error reply."""
        if self.monitor is None:
            raise DevsimError("%s: devsim is not running" % cmd)
        try:
            answer = self.monitor.call(cmd, **fields)
        except MonitorError as error:
            raise DevsimError("%s%s" % (error, self.ended()))
        return {k: v for k, v in answer.items() if k not in ("id", "ok")}

    def status(self):
        return self.call("status")

    def step(self, ticks=1):
        """Runs TICKS ticks while paused; returns the reply (ticks, total, state)."""
        return self.call("step", ticks=ticks)

    def run(self, speed="realtime"):
        self.call("run", speed=speed)
        self.speed = speed

    def pause(self):
        self.call("pause")
        self.speed = "paused"

    def key(self, name, action="tap"):
        """Taps, presses or releases a key of the keypad (0-9, *, #, A-D)."""
        return self.call("key", action=action, key=str(name))

    def keys(self):
        return self.call("keys")["pressed"]

    def pin(self, name, level):
        return self.call("pin", pin=name, level=int(level))

    def ports(self):
        return self.call("ports")["ports"]

    def lcd(self):
        """The two display lines as text."""
        return self.call("lcd")["lines"]

    def screenshot(self, path, scale=None):
        """The board panel as PNG; scale: image pixels per board pixel (1)."""
        if scale is None:
            return self.call("screenshot", path=os.path.abspath(path))["path"]
        return self.call("screenshot", path=os.path.abspath(path), scale=scale)["path"]

    def save(self):
        return self.call("save")["file"]

    def reset(self):
        """The board's reset: its run ends with exit status 3 (paused, the board
        stays to be read until the end of the test)."""
        return self.call("reset")["state"]

    def inject(self, frame):
        """An Ethernet frame to the controller as from the network; True when its
        address filter took it."""
        return self.call("frame", hex=bytes(frame).hex())["accepted"]

    def frames(self):
        """The frames the device sent since the last call, as bytes; the first
        call subscribes (and returns what came since, nothing)."""
        if not self.frames_subscribed:
            self.call("frame", subscribe=True)
            self.frames_subscribed = True
        return [bytes.fromhex(e["hex"]) for e in self.monitor.take_events("frame")]

    def while_running(self, function, *args, ticks=None, timeout=None, **kwargs):
        """Calls FUNCTION(*ARGS, **KWARGS) in a thread of its own while the board
        runs, and returns what it returns (or raises what it raised). Paused,
        the board is stepped until the function is done, for at most TICKS
        ticks; so an ordinary client library can talk to a paused board."""
        result = {}

        def work():
            try:
                result["value"] = function(*args, **kwargs)
            except BaseException as error:  # handed to the caller
                result["error"] = error

        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        self.wait_for(lambda: not worker.is_alive(), ticks=ticks, timeout=timeout,
                      what=lambda: "%s to return" % getattr(function, "__name__", "the call"),
                      last=lambda: "still waiting", idle=0.002)
        worker.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    # -- waiting --------------------------------------------------------

    def run_until(self, condition, ticks=None, timeout=None):
        """Calls CONDITION until it answers something true, which it returns:
        paused, stepping the device for at most TICKS ticks in between;
        running, for at most TIMEOUT seconds."""
        return self.wait_for(condition, ticks=ticks, timeout=timeout,
                             what=lambda: getattr(condition, "__name__", "the condition"),
                             last=lambda: "its last answer was false")

    def wait_for(self, condition, ticks, timeout, what, last, idle=0.0):
        """The waiting behind expect, run_until and while_running. Paused, the
        ticks run in slices of slice_ticks, so a wait ends after the same
        number of ticks on every run; the number is kept in waited_ticks."""
        self.waited_ticks = 0
        answer = condition()
        if self.speed == "paused":
            if timeout is not None:
                raise ValueError("a paused board waits in ticks: give ticks=, or run() it first")
            limit = 1000 if ticks is None else ticks
            while not answer:
                if self.waited_ticks >= limit:
                    raise ExpectTimeout("%s not seen in %d ticks; last: %r"
                                        % (what(), limit, last()))
                run = min(self.slice_ticks, limit - self.waited_ticks)
                self.waited_ticks += self.call("step", ticks=run)["ticks"]
                if idle:
                    time.sleep(idle)  # lets the host's network pass what the device sent
                answer = condition()
            return answer
        if ticks is not None:
            raise ValueError("ticks= counts the ticks of a paused board; a running one "
                             "waits with timeout= (seconds)")
        limit = 30.0 if timeout is None else timeout
        deadline = time.monotonic() + limit
        while not answer:
            if time.monotonic() > deadline:
                raise ExpectTimeout("%s not seen in %g s; last: %r" % (what(), limit, last()))
            time.sleep(0.01)
            answer = condition()
        return answer


class Board(Device):
    """devsim headless as a context manager.

    program: the devsim to run (default: see find_programs); package: 112 or 80;
    dir: the working directory (default: a fresh temporary one, removed at the
    end); image: a flash image to copy in; site: True (the default web site) or
    a directory to pack into a new image; mac: the MAC address a new image
    gets (None: erased flash); speed: paused, fast or realtime; net: none,
    user (forwards of FORWARDS to free host ports, restricted) or pcap:IF;
    com: {1: "pty"} and so on (default: no COM port bound, the UARTs are
    reached through the monitor); pcap_out: a capture file; reboot: start
    again after a device reset; args: more devsim arguments; slice_ticks: the
    ticks a wait steps at a time; patience: the seconds a start, a reply or
    the end may take before devsim counts as hung; boot_ticks: the ticks a
    paused board runs at start, so that its UARTs are set up (0: none)."""

    def __init__(self, program=None, dir=None, image=None, site=None, mac=FACTORY_MAC,
                 package=112, speed="paused", net="user", forwards=FORWARDS, com=None,
                 pcap_out=None, reboot=False, args=(), slice_ticks=1, build=None,
                 patience=PATIENCE, boot_ticks=BOOT_TICKS):
        if package not in (112, 80):
            raise ValueError("package is 112 or 80")
        if speed not in ("paused", "fast", "realtime"):
            raise ValueError("speed is paused, fast or realtime")
        self.programs = find_programs(program, build)
        self.program = program or os.path.join(self.programs,
                                               "devsim" if package == 112 else "devsim80")
        Device.__init__(self, None, speed)
        self.start_speed = speed
        self.package = package
        self.net = net
        self.com = dict(com or {})
        self.pcap_out = os.path.abspath(pcap_out) if pcap_out else None
        self.reboot = reboot
        self.args = list(args)
        self.slice_ticks = slice_ticks
        self.patience = patience
        self.boot_ticks = boot_ticks
        self.private = tempfile.mkdtemp(prefix="devsim-")
        self.socket_path = os.path.join(self.private, "monitor.sock")
        self.own_dir = not dir
        self.dir = os.path.abspath(dir) if dir else tempfile.mkdtemp(prefix="devsim-work-")
        os.makedirs(self.dir, exist_ok=True)
        # Device port -> host port. Host port 0 lets devsim take a free one,
        # read back from its status once it answers (a port picked here could
        # be taken by another program before devsim binds it); a board that
        # starts itself again (reboot) keeps ports picked here, which its
        # restarts bind again.
        self.forwarded = {}
        if net == "user":
            self.forwarded = {port: _free_port() if reboot else 0 for port in forwards}
        self.process = None
        self.exit_status = None
        self.stderr = ""
        try:
            self._prepare_image(image, site, mac)
            self.start()
        except BaseException:
            self._discard()
            if self.own_dir:
                shutil.rmtree(self.dir, ignore_errors=True)
            raise

    # -- start and end --------------------------------------------------

    def _prepare_image(self, image, site, mac):
        target = os.path.join(self.dir, "FLASH_NE64.ini")
        if image:
            shutil.copyfile(image, target)
        if os.path.exists(target) or not (site or mac):
            return
        flash = os.path.join(self.programs, "devsim-flash")
        steps = []
        if mac:
            steps.append(["params", "--mac", mac])
        if site:
            directory = site if isinstance(site, (str, os.PathLike)) else _source_site()
            steps.append(["site"] + ([os.fspath(directory)] if directory else []))
        for step in steps:
            done = subprocess.run([flash, target] + step, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
            if done.returncode:
                raise DevsimError("devsim-flash %s: %s" % (" ".join(step), done.stderr.strip()))

    def command_line(self):
        line = [self.program, "--headless", "--dir", self.dir, "--speed", self.start_speed,
                "--monitor", "unix:" + self.socket_path]
        if self.net == "user":
            forwards = "".join(",hostfwd=tcp:127.0.0.1:%d-:%d" % (host, device)
                               for device, host in self.forwarded.items())
            line += ["--net", "user" + forwards + ",restrict=on"]
        else:
            line += ["--net", self.net]
        for n in (1, 2, 3):
            line += ["--com%d" % n, self.com[n]] if n in self.com else []
        if 1 not in self.com:
            line += ["--com1", "none"]
        if self.pcap_out:
            line += ["--pcap-out", self.pcap_out]
        if self.reboot:
            line.append("--reboot")
        return line + self.args

    def start(self):
        """Starts devsim and waits until its monitor answers."""
        self.stderr_file = open(os.path.join(self.private, "stderr"), "w+")
        self.started = time.monotonic()
        self.process = subprocess.Popen(self.command_line(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr_file,
                                        start_new_session=True)
        self.exit_status = None
        self.connect()
        if self.start_speed == "paused" and self.boot_ticks:
            self.step(self.boot_ticks)
        self.start_seconds = time.monotonic() - self.started

    def connect(self):
        deadline = time.monotonic() + self.patience
        while True:
            if self.process.poll() is not None:
                raise DevsimError("devsim ended at start with exit status %d: %s"
                                  % (self.process.returncode, self.read_stderr().strip()))
            try:
                self.monitor = Monitor(self.socket_path, timeout=self.patience)
                status = self.monitor.call("status")
                for f in status.get("forwards", []):
                    if f["proto"] == "tcp" and self.forwarded.get(f["guest_port"]) == 0:
                        self.forwarded[f["guest_port"]] = f["host_port"]
                return
            except (OSError, MonitorError):
                if self.monitor:
                    self.monitor.close()
                    self.monitor = None
                if time.monotonic() > deadline:
                    raise DevsimError("devsim's monitor does not answer: " + self.read_stderr())
                time.sleep(0.01)

    def ended(self):
        status = self.process.poll() if self.process else self.exit_status
        if status is None:
            return ""
        return "; devsim ended with exit status %d (%s): %s" % (
            status, EXIT_MEANINGS.get(status, "?"), self.read_stderr().strip())

    def read_stderr(self):
        """What devsim wrote on stderr so far."""
        if self.process is None or self.stderr_file.closed:
            return self.stderr
        self.stderr_file.seek(0)
        return self.stderr_file.read()

    def close(self):
        """Quits (the image is saved) and waits for devsim; a devsim that does
        not end is killed and reported. Returns the exit status. A temporary
        working directory goes too."""
        try:
            return self._end()
        finally:
            if self.own_dir:
                shutil.rmtree(self.dir, ignore_errors=True)
                self.own_dir = False

    def restart(self):
        """Ends the run (the image is saved) and starts devsim again on the
        same working directory, as after a power cycle; returns the exit
        status of the run that ended."""
        status = self._end()
        self.private = tempfile.mkdtemp(prefix="devsim-")
        self.socket_path = os.path.join(self.private, "monitor.sock")
        self.uart = {n: Uart(self, n) for n in (0, 1)}
        self.frames_subscribed = False
        self.speed = self.start_speed
        self.start()
        return status

    def _end(self):
        if self.process is None:
            return self.exit_status
        hung = False
        try:
            if self.process.poll() is None and self.monitor:
                try:
                    self.monitor.request("quit")
                except (OSError, MonitorError, ValueError):
                    pass
            try:
                self.exit_status = self.process.wait(timeout=self.patience)
            except subprocess.TimeoutExpired:
                hung = True
        finally:
            self.stop_seconds = time.monotonic() - self.started
            self._discard()
        if hung:
            raise DevsimError("devsim did not end within %d s of quit and was killed: %s"
                              % (self.patience, self.stderr.strip()))
        return self.exit_status

    def _discard(self):
        """Frees what the run held: the connection, a process that is still
        there (killed), the private directory with the socket."""
        if self.monitor:
            self.monitor.close()
            self.monitor = None
        if self.process is not None:
            if self.process.poll() is None:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
            self.exit_status = self.process.returncode
            self.stderr = self.read_stderr()
            self.stderr_file.close()
            self.process = None
        shutil.rmtree(self.private, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
            return
        try:
            self.close()
        except DevsimError:
            pass  # the test's own error is the one to see

    @property
    def pid(self):
        return self.process.pid if self.process else None

    def exit_meaning(self):
        return EXIT_MEANINGS.get(self.exit_status, "killed by a signal" if
                                 (self.exit_status or 0) < 0 else "unknown")

    # -- the network ----------------------------------------------------

    def address(self, port=80):
        """(host, port) on which a device port is forwarded."""
        if port not in self.forwarded:
            raise DevsimError("device port %d is not forwarded (forwarded: %s)"
                              % (port, ", ".join(map(str, self.forwarded)) or "none"))
        return ("127.0.0.1", self.forwarded[port])

    def url(self, port=80):
        host, host_port = self.address(port)
        return "%s://%s:%d/" % (SCHEMES.get(port, "tcp"), host, host_port)

    def http_get(self, path="/", ticks=None, timeout=None, port=80, headers=None):
        """GET PATH from the device's web server through its forward; steps a
        paused board while it waits. An HTTP error status is returned too."""
        url = self.url(port).rstrip("/") + "/" + path.lstrip("/")
        request = urllib.request.Request(url, headers=headers or {})

        def fetch():
            try:
                with urllib.request.urlopen(request, timeout=self.patience) as reply:
                    return HttpReply(reply.status, dict(reply.headers), reply.read())
            except urllib.error.HTTPError as error:
                return HttpReply(error.code, dict(error.headers), error.read())

        return self.while_running(fetch, ticks=ticks, timeout=timeout)

    # -- what a failure report shows -------------------------------------

    def report(self, screenshot=None):
        """The board's state as text for a failure report: each UART's output,
        the LCD, the last status, a screenshot and the capture file."""
        lines = []
        for number, uart in self.uart.items():
            try:
                uart.collect()
            except DevsimError:
                pass
            if uart.output:
                lines.append("UART%d output (last 2000 characters):" % number)
                lines.append(uart.output[-2000:])
        for name, read in (("LCD", self.lcd), ("status", self.status)):
            try:
                lines.append("%s: %s" % (name, read()))
            except DevsimError as error:
                lines.append("%s: %s" % (name, error))
        if screenshot:
            try:
                lines.append("screenshot: %s" % self.screenshot(screenshot))
            except DevsimError as error:
                lines.append("screenshot: %s" % error)
        if self.pcap_out:
            lines.append("capture: %s" % self.pcap_out)
        lines.append("devsim's stderr:\n" + self.read_stderr())
        return "\n".join(lines)


class Fleet:
    """Several boards, each on a user-mode network of its own, started together."""

    def __init__(self, count, **options):
        self.boards = []
        errors = []

        def start(index):
            try:
                self.boards.append((index, Board(**options)))
            except BaseException as error:
                errors.append(error)

        threads = [threading.Thread(target=start, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.boards = [board for _, board in sorted(self.boards, key=lambda pair: pair[0])]
        if errors:
            self.close()
            raise errors[0]

    def __getitem__(self, index):
        return self.boards[index]

    def __len__(self):
        return len(self.boards)

    def __iter__(self):
        return iter(self.boards)

    def close(self):
        problems = []
        for board in self.boards:
            try:
                board.close()
            except DevsimError as error:
                problems.append(error)
        if problems:
            raise problems[0]

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        try:
            self.close()
        except DevsimError:
            if kind is None:
                raise
