"""devsim-monitor: one request to a running devsim's monitor, the reply
printed, or a wait for a UART's output (HELP below says how to call it)."""
import argparse
import json
import os
import re
import sys

from . import __version__
from .board import Device, DevsimError, ExpectTimeout
from .monitor import Monitor, MonitorError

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


def whole_number(name, text):
    try:
        return int(text, 0)
    except ValueError:
        raise ValueError("%s is a whole number, not '%s'" % (name, text)) from None


def field_value(name, text):
    if name in WHOLE:
        return whole_number(name, text)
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
    # The monitor takes a relative path as its working directory's; ours is meant.
    if command == "screenshot" and "path" in fields:
        fields["path"] = os.path.abspath(fields["path"])
    return fields


HELP = """\
Usage: devsim-monitor SOCKET COMMAND [ARG]... [NAME=VALUE]... [--follow] [--ticks N] [--timeout SECONDS]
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
  expect UART PATTERN [--ticks N | --timeout SECONDS]
                            wait until the UART's output matches the regular
                            expression PATTERN and print the output read: a paused
                            device is stepped for at most N ticks (default 1000), a
                            running one waited for at most SECONDS (default 30)
  --follow                  after the reply, print event lines until the monitor
                            closes or Ctrl-C
  --timeout SECONDS         how long to wait for the reply (default: as long as it takes)
  -h, --help                print this text
  -V, --version             print the version

Exit status: 0 an ok reply or the pattern seen, 1 an error reply or the pattern
not seen in time, 2 the request could not be made.
"""


def reason(error):
    """The system's words for a socket that cannot be reached, without
    Python's "[Errno N]"."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error)


def expect(options):
    """The expect command: 0 when the pattern came, 1 when not in time."""
    if len(options.args) != 2:
        raise ValueError("expect takes UART PATTERN")
    uart, pattern = whole_number("uart", options.args[0]), re.compile(options.args[1])
    with Monitor(options.socket, None if options.ticks else options.timeout) as monitor:
        device = Device(monitor, monitor.call("status")["speed"])
        if options.ticks is not None and device.speed != "paused":
            raise ValueError("--ticks counts the ticks of a paused device; this one runs "
                             "(%s): give --timeout" % device.speed)
        if options.timeout is not None and device.speed == "paused":
            raise ValueError("the device is paused: give --ticks, the ticks to step")
        line = device.uart[uart]
        try:
            line.expect(pattern, ticks=options.ticks, timeout=options.timeout)
            return 0
        except ExpectTimeout as error:
            print("devsim-monitor: %s" % error, file=sys.stderr)
            return 1
        finally:
            sys.stdout.write(line.output)
            sys.stdout.flush()


def main(argv, version=__version__, revision="unknown"):
    if argv[:1] in (["-h"], ["--help"]):
        sys.stdout.write(HELP)
        return 0
    if argv[:1] in (["-V"], ["--version"]):
        print("devsim-monitor %s (revision %s)" % (version, revision))
        return 0
    parser = argparse.ArgumentParser(prog="devsim-monitor", add_help=False,
                                     usage=HELP.splitlines()[0].removeprefix("Usage: "))
    parser.add_argument("socket")
    parser.add_argument("command")
    parser.add_argument("args", nargs="*", default=[])  # with a default argparse does not call it required
    parser.add_argument("--follow", action="store_true")
    parser.add_argument("--timeout", type=float, default=None)
    parser.add_argument("--ticks", type=int, default=None)
    options = parser.parse_args(argv)
    if options.command == "expect":
        try:
            return expect(options)
        except (re.error, ValueError) as error:
            print("devsim-monitor: expect: %s" % error, file=sys.stderr)
            return 2
        except (OSError, MonitorError, DevsimError) as error:
            print("devsim-monitor: %s: %s" % (options.socket, reason(error)), file=sys.stderr)
            return 2
    if options.ticks is not None:
        print("devsim-monitor: --ticks is for expect; step takes TICKS", file=sys.stderr)
        return 2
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
        print("devsim-monitor: %s: %s" % (options.socket, reason(error)), file=sys.stderr)
        return 2
    return 0 if answer.get("ok") else 1

