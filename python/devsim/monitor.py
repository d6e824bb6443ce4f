"""The monitor's client: one connection to a running devsim's control socket,
JSON lines in both directions."""
import json
import socket


class MonitorError(Exception):
    """An error reply, or a monitor that closed the connection or fell silent."""


def connect(address, timeout=None):
    """A connected socket to unix:PATH, tcp:HOST:PORT or the path of a socket file."""
    if address.startswith("tcp:"):
        host, _, port = address[4:].rpartition(":")
        return socket.create_connection((host, int(port)), timeout=timeout)
    path = address[5:] if address.startswith("unix:") else address
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(path)
    except OSError:
        sock.close()
        raise
    return sock


class Monitor:
    """One connection: requests answered in order, events kept as they come."""

    def __init__(self, address, timeout=60):
        self.sock = connect(address, timeout)
        self.file = self.sock.makefile("rwb")
        self.events = []
        self.next_id = 1
        self.last_line = ""

    def close(self):
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def read_line(self):
        try:
            line = self.file.readline()
        except socket.timeout:
            raise MonitorError("no answer from the monitor within %g s" % self.sock.gettimeout())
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

    def take_events(self, kind):
        """The kept events of this kind, in order, removed from the kept ones."""
        taken = [e for e in self.events if e["event"] == kind]
        self.events = [e for e in self.events if e["event"] != kind]
        return taken

    def wait_event(self, kind, match=lambda e: True):
        """The first event of this kind (kept or arriving) that matches."""
        while True:
            for i, event in enumerate(self.events):
                if event["event"] == kind and match(event):
                    return self.events.pop(i)
            message = self.read_line()
            if "event" in message:
                self.events.append(message)
