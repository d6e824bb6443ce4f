"""Succeeds once the device's service answers as its user meets it.

  ready.py web HOST [PORT]    the web server answers a request for the home
                              page: a response, or a close without one when
                              the image holds no site (default port 80)
  ready.py echo HOST PORT     an echo service sends a line back

Each try connects with a short time-out (nothing is held while the device
is not there yet) and, once connected, waits for the whole answer: a try
given up early would leave the device a connection that holds one of its
few sockets. Exit status 1 when the service does not answer (refused,
reset, timed out).
"""
import socket
import sys

CONNECT_SECONDS = 2
ANSWER_SECONDS = 60


def exchange(host, port, request):
    """The bytes the server sends after the request, to its close."""
    with socket.create_connection((host, port), timeout=CONNECT_SECONDS) as s:
        s.settimeout(ANSWER_SECONDS)
        s.sendall(request)
        got = b""
        while True:
            data = s.recv(4096)
            if not data:
                return got
            got += data
            if request.startswith(b"ready") and request in got:
                return got


def main():
    mode, host = sys.argv[1], sys.argv[2]
    try:
        if mode == "web":
            port = int(sys.argv[3]) if len(sys.argv) > 3 else 80
            answer = exchange(host, port, b"GET / HTTP/1.0\r\n\r\n")
            return 0 if answer == b"" or answer.startswith(b"HTTP/") else 1
        if mode == "echo":
            line = b"ready\r\n"
            return 0 if line in exchange(host, int(sys.argv[3]), line) else 1
    except OSError:
        return 1
    print(f"ready.py: unknown mode {mode}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
