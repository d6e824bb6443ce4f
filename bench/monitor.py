#!/usr/bin/env python3
"""Monitor benchmark: the round trip of a status request (median of 1,000),
and step 1000 while paused against the same ticks in fast mode.

Usage: bench/monitor.py [BUILD_DIR]   (bench/run runs it as bench/monitor.sh)
Targets: round trip under 1 ms; step 1000 within 1.2 x of fast mode.
The work directory is on /dev/shm where there is one.

Both sides of the step figure cover the same ticks, 2 to 100,001: fast
mode's time for them, and the mean time of the 100 requests of step 1000
that run them, each from its request to its reply (so every request's
round trip counts). The first hundred ticks take longer than later ones
(the tasks start, the host prints the status line and looks for
port.sim): fast mode itself takes about 5 % longer for ticks 2 to 1,001
than for 1,000 later ones. A single step 1000 from the start against the
fast run's mean would charge that start-up to the step alone; it is
printed beside the figure, without a target.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from devsim import monitor as dm  # noqa: E402

DEVSIM = os.path.join(build, "devsim")
TICKS = 1000


def start(work, *extra):
    err = open(os.path.join(work, "stderr"), "w+")
    process = subprocess.Popen([DEVSIM, "--headless", "--net", "none", "--com1", "none",
                                "--dir", work] + list(extra),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    return process, err


def fast_run_seconds(work, ticks):
    begin = time.perf_counter()
    process, _ = start(work, "--speed", "fast", "--ticks", str(ticks))
    process.wait()
    return time.perf_counter() - begin


def paused(work):
    """A paused devsim and a monitor connected to it."""
    sock = os.path.join(work, "monitor.sock")
    process, err = start(work, "--speed", "paused", "--monitor", "unix:" + sock)
    while True:
        try:
            return process, dm.Monitor("unix:" + sock)
        except OSError:
            if process.poll() is not None:
                err.seek(0)
                sys.exit("devsim ended: " + err.read())
            time.sleep(0.005)


def step_seconds(work, ticks, requests=1):
    """The mean time of REQUESTS requests of step TICKS from the start, as
    a fast run ticks from the start. The first tick draws the whole board
    (fonts are loaded): it belongs to the start-up that the fast run's
    figure leaves out."""
    process, monitor = paused(work)
    monitor.call("step", ticks=1)
    took = 0.0
    for _ in range(requests):
        begin = time.perf_counter()
        monitor.call("step", ticks=ticks)
        took += time.perf_counter() - begin
    monitor.call("quit")
    process.wait()
    return took / requests


def main():
    # On tmpfs where there is one: the image is written at the end of every
    # run, and a disk's flush would swamp the figures.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="devsim-bench-monitor-", dir=shm)
    try:
        process, monitor = paused(work)
        monitor.call("step", ticks=100)  # the device is up
        trips = []
        for _ in range(1000):
            begin = time.perf_counter()
            monitor.call("status")
            trips.append(time.perf_counter() - begin)
        monitor.call("quit")
        process.wait()
        print("monitor round trip (status): median %.3f ms, 99th percentile %.3f ms"
              % (statistics.median(trips) * 1e3, sorted(trips)[989] * 1e3))

        # Fast mode's time for 1,000 ticks comes from a long run: its time
        # less that of a run of one tick (the program's start and end, tens
        # of milliseconds that vary more than 1,000 ticks take).
        long_run = 100 * TICKS
        base = statistics.median(fast_run_seconds(work, 1) for _ in range(7))
        fast = (statistics.median(fast_run_seconds(work, long_run + 1) for _ in range(7)) -
                base) / long_run * TICKS
        step = statistics.median(step_seconds(work, TICKS, long_run // TICKS) for _ in range(7))
        step_first = statistics.median(step_seconds(work, TICKS) for _ in range(21))
        step_long = statistics.median(step_seconds(work, long_run) for _ in range(7))
        print("--speed fast: %.2f ms per %d ticks (from --ticks %d)" % (fast * 1e3, TICKS, long_run))
        # For bench/run (bench/lib/report.sh describes the fields).
        trip = statistics.median(trips) * 1e3
        print("BENCH monitor round trip (status, median of 1,000)|<= 1 ms|%.3f ms|%.2f"
              % (trip, 1 / trip))
        print("BENCH step %d paused against --speed fast|<= 1.2 x|%.2f x|%.2f"
              % (TICKS, step / fast, 1.2 / (step / fast)))
        print("BENCH first step %d after the start against --speed fast|-|%.2f x|-"
              % (TICKS, step_first / fast))
        print("step %d (paused, request to reply, %d of them from the start): median %.2f ms;"
              " step / fast: %.2f" % (TICKS, long_run // TICKS, step * 1e3, step / fast))
        print("first step %d after the start (ticks 2 to %d): median %.2f ms; step / fast: %.2f"
              % (TICKS, TICKS + 1, step_first * 1e3, step_first / fast))
        print("step %d: median %.1f ms; step / fast: %.2f"
              % (long_run, step_long * 1e3, step_long / (fast * long_run / TICKS)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
