#!/usr/bin/env python3
"""devsim-monitor: one request to a running devsim's monitor, the reply printed
(HELP below says how to call it).

As a module: Monitor(address) with request(cmd, **fields) and events.
"""
import argparse
import json
import os
import socket
import sys

# The fields positional arguments fill, per command.
POSITIONAL = {
    "key": ["action", "key"],
    "pin": ["pin", "level"],
    "uart": ["uart", "text"],
    "uart_read": ["uart"],
    "frame": ["hex"],
    "step": ["ticks"],
    "screenshot": ["path"],
    "run": ["speed"],
}
WHOLE = {"ticks", "uart", "level", "bit"}
FLAGS = {"subscribe", "glyphs"}


class MonitorError(Exception):
    pass


def connect(address, timeout=None):
    if address.startswith("tcp:"):
        host, _, port = address[4:].rpartition(":")
        sock = socket.create_connection((host, int(port)), timeout=timeout)
    else:
        path = address[5:] if address.startswith("unix:") else address
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(path)
    return sock


class Monitor:
    """One connection: requests answered in order, events kept as they come."""

    def __init__(self, address, timeout=60):
        self.sock = connect(address, timeout)
        self.file = self.sock.makefile("rwb")
        self.events = []
        self.next_id = 1

    def close(self):
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def read_line(self):
        line = self.file.readline()
        if not line:
            raise MonitorError("the monitor closed the connection")
        self.last_line = line.decode().rstrip("\n")
        return json.loads(line)

    def send_raw(self, data):
        self.file.write(data)
        self.file.flush()

    def reply(self, request_id=None):
        """The next reply, keeping the events that come before it."""
        while True:
            message = self.read_line()
            if "event" in message:
                self.events.append(message)
                continue
            # Lines that were no request at all, and the refusal of a
            # second client, are answered with the id null.
            if request_id is None or message.get("id") in (request_id, None):
                return message

    def request(self, cmd, **fields):
        request_id = self.next_id
        self.next_id += 1
        message = {"id": request_id, "cmd": cmd}
        message.update(fields)
        self.send_raw((json.dumps(message) + "\n").encode())
        return self.reply(request_id)

    def call(self, cmd, **fields):
        """request, raising MonitorError on an error reply."""
        answer = self.request(cmd, **fields)
        if not answer.get("ok"):
            raise MonitorError("%s: %s" % (cmd, answer.get("error")))
        return answer

    def wait_event(self, kind, match=lambda e: True):
        """The first event of this kind (kept or arriving) that matches."""
        while True:
            for i, event in enumerate(self.events):
                if event["event"] == kind and match(event):
                    return self.events.pop(i)
            message = self.read_line()
            if "event" in message:
                self.events.append(message)


def field_value(name, text):
    if name in WHOLE:
        return int(text, 0)
    if name in FLAGS:
        if text not in ("true", "false"):
            raise ValueError("%s is true or false" % name)
        return text == "true"
    return text


def build_request(command, args):
    fields = {}
    positional = list(POSITIONAL.get(command, []))
    for arg in args:
        name, equals, value = arg.partition("=")
        if equals and name.isidentifier():
            fields[name] = field_value(name, value)
        elif positional:
            name = positional.pop(0)
            fields[name] = field_value(name, arg)
        else:
            raise ValueError("%s takes no further argument '%s'" % (command, arg))
    # The monitor resolves paths against its own directory; ours is meant.
    if command == "screenshot" and "path" in fields:
        fields["path"] = os.path.abspath(fields["path"])
    return fields


HELP = """\
Usage: devsim-monitor SOCKET COMMAND [ARG]... [NAME=VALUE]... [--follow] [--timeout SECONDS]
Sends one request to a running devsim's monitor and prints the reply line.
SOCKET is unix:PATH, tcp:127.0.0.1:PORT or the path of a socket file, as given
to devsim --monitor. Positional arguments fill the command's usual fields;
NAME=VALUE gives any field (whole numbers for ticks, uart, level and bit; true
or false for subscribe and glyphs). Event lines that came before the reply are
printed first.

  status                    ticks run, speed, state, addresses, heap and tasks
  lcd                       the two display lines and the cursor (glyphs=true: the dots)
  key ACTION KEY            press, release or tap a key: 0-9, *, #, A-D
  keys                      the keys held down
  pin PIN LEVEL             drive an input pin (PS3, PAD5 ...) low (0) or high (1)
  ports                     every port's panel, value, directions and pin owners
  uart UART TEXT            bytes into UART 0 or 1 as if they came down its line
                            (subscribe=true: its output as events)
  uart_read UART            what the UART sent since the last read
  frame HEX                 an Ethernet frame to the controller as from the network
                            (subscribe=true: the device's frames as events)
  screenshot FILE           the board panel as PNG
  save                      write the flash image now
  reset                     the board's reset: the run ends with exit status 3
  quit                      a normal end, once the flash image is saved
  step TICKS                while paused: run that many ticks
  run SPEED                 realtime or fast
  pause                     ticks only when stepped
  --follow                  after the reply, print event lines until the monitor
                            closes or Ctrl-C
  --timeout SECONDS         how long to wait for the reply (default: as long as it takes)
  -h, --help                print this text

Exit status: 0 an ok reply, 1 an error reply, 2 the request could not be made.
"""


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        sys.stdout.write(HELP)
        return 0
    parser = argparse.ArgumentParser(prog="devsim-monitor", add_help=False,
                                     usage=HELP.splitlines()[0].removeprefix("Usage: "))
    parser.add_argument("socket")
    parser.add_argument("command")
    parser.add_argument("args", nargs="*")
    parser.add_argument("--follow", action="store_true")
    parser.add_argument("--timeout", type=float, default=None)
    options = parser.parse_args(argv)
    try:
        fields = build_request(options.command, options.args)
    except ValueError as error:
        print("devsim-monitor: %s" % error, file=sys.stderr)
        return 2
    try:
        with Monitor(options.socket, options.timeout) as monitor:
            answer = monitor.request(options.command, **fields)
            for event in monitor.events:
                print(json.dumps(event, separators=(",", ":"), ensure_ascii=False))
            print(monitor.last_line, flush=True)
            if options.follow:
                monitor.sock.settimeout(None)
                try:
                    while True:
                        monitor.read_line()
                        print(monitor.last_line, flush=True)
                except (MonitorError, KeyboardInterrupt):
                    pass
    except (OSError, MonitorError, ValueError) as error:
        print("devsim-monitor: %s: %s" % (options.socket, error), file=sys.stderr)
        return 2
    return 0 if answer.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
