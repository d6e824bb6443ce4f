"""Succeeds once a TCP server greets: greets.py HOST PORT TEXT [hold].

Connects, reads until the greeting holds TEXT, then closes its end and waits
for the server's close, so that a server of one connection is free again
afterwards. With "hold" it prints "held" once greeted and keeps the
connection until its standard input ends. Exit status 1 when the connection
is refused, reset or closed before the greeting.
"""
import socket
import sys


def main():
    host, port, text = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
    hold = sys.argv[4:] == ["hold"]
    try:
        with socket.create_connection((host, port), timeout=60) as s:
            got = b""
            while text not in got:
                data = s.recv(100)
                if not data:
                    return 1
                got += data
            if hold:
                print("held", flush=True)
                sys.stdin.read()
            s.shutdown(socket.SHUT_WR)
            while s.recv(100):
                pass
    except OSError:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
