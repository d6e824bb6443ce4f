#!/usr/bin/env python3
"""HTTP/1.0 GETs against one URL: each request a connection of its own, read
until the server closes. Prints requests per second and the median, 90th
and 99th percentile latency, for a number of clients running at once, and
the same as one line "RESULT rps MEDIAN_MS P99_MS REQUESTS ERRORS" for a
script. After TIMEOUT_LIMIT requests that timed out the run stops rather
than wait out the time-out of every request that follows; other errors
(a refused connection) cost no time and are counted.

    http_client.py HOST PORT PATH CLIENTS SECONDS [EXPECTED_BODY_FILE [live]]

With "live" the body's values may differ from the expected one's: it must
end with the same 500 bytes and be within 64 bytes of its length.
"""
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e",
                                "http"))
from four_and_one import read_all  # noqa: E402


TIMEOUT_LIMIT = 3
TIMEOUT = 5  # seconds a request may take


def fetch(host, port, path):
    with socket.create_connection((host, port), timeout=TIMEOUT) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\n\r\n")
        return read_all(s)


def main():
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    clients, seconds = int(sys.argv[4]), float(sys.argv[5])
    expected = open(sys.argv[6], "rb").read() if len(sys.argv) > 6 else None
    live = len(sys.argv) > 7 and sys.argv[7] == "live"

    def good(body):
        if expected is None:
            return True
        if live:
            return body.endswith(expected[-500:]) and abs(len(body) - len(expected)) <= 64
        return body == expected
    latencies, errors, timeouts = [], [], []
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def client():
        while time.monotonic() < end and len(timeouts) < TIMEOUT_LIMIT:
            start = time.monotonic()
            try:
                reply = fetch(host, port, path)
            except OSError as error:
                with lock:
                    errors.append(str(error))
                    if isinstance(error, socket.timeout):
                        timeouts.append(error)
                continue
            took = time.monotonic() - start
            body = reply.partition(b"\r\n\r\n")[2]
            with lock:
                if not good(body):
                    errors.append("a body of %d bytes differs" % len(body))
                else:
                    latencies.append(took)

    started = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    if not latencies:
        print("no request completed: %s" % (errors[:1] or ["?"]))
        print("RESULT 0 0 0 0 %d" % len(errors))
        return 1
    latencies.sort()
    rate = len(latencies) / elapsed
    median = statistics.median(latencies) * 1000
    p90 = latencies[int(len(latencies) * 0.9)] * 1000
    p99 = latencies[int(len(latencies) * 0.99)] * 1000
    print("%d client(s): %6.1f requests/s, median %6.1f ms, 90 %% %6.1f ms, 99 %% %6.1f ms, "
          "%d requests, %d errors%s" % (clients, rate, median, p90, p99, len(latencies),
                                       len(errors), (": " + errors[0]) if errors else ""))
    print("RESULT %.1f %.3f %.3f %d %d" % (rate, median, p99, len(latencies), len(errors)))
    return 0 if not errors else 1


if __name__ == "__main__":
    sys.exit(main())
