#!/usr/bin/env python3
"""Four connections held open at once, a fifth refused meanwhile and served
after them. Four clients connect and wait; a fifth connection gets no answer
(a reset, or over the user-mode network an empty close); then the four send
their requests at once and each reads its page, and the fifth, trying again
until a socket listens again, gets its page too. The five responses go to
PREFIX.1 to PREFIX.5.

    four_and_one.py HOST PORT PATH PREFIX
Exit 0 when the fifth was refused while the four were held, 1 otherwise.
"""
import socket
import sys
import threading
import time

# How long an answer may take at most: a bound for a hang, generous for a
# loaded machine.
PATIENCE = 60


def read_all(s):
    """The reply to one request: everything until the server closes."""
    chunks = []
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def main():
    host, port, path, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    request = b"GET " + path.encode() + b" HTTP/1.0\r\n\r\n"

    def fifth_is_refused():
        try:
            with socket.create_connection((host, port), timeout=PATIENCE) as s:
                s.sendall(request)
                return read_all(s) == b""
        except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError):
            return True

    def serve(number, s):
        with s:
            s.sendall(request)
            open("%s.%d" % (prefix, number), "wb").write(read_all(s))

    held = [socket.create_connection((host, port), timeout=PATIENCE) for _ in range(4)]
    refused = fifth_is_refused()
    print("the fifth connection, while four are held: %s" % ("refused" if refused else "ANSWERED"))
    threads = [threading.Thread(target=serve, args=(i + 1, s)) for i, s in enumerate(held)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # A socket of the four listens again once its close is through: until
    # then the fifth is refused as before, and tries again.
    deadline = time.monotonic() + 2 * PATIENCE
    page = b""
    while not page and time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=PATIENCE) as s:
                s.sendall(request)
                page = read_all(s)
        except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError):
            pass
        if not page:
            time.sleep(0.1)
    open("%s.5" % prefix, "wb").write(page)
    return 0 if refused else 1


if __name__ == "__main__":
    sys.exit(main())
