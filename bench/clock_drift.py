#!/usr/bin/env python3
"""Clock drift: how far the board's ticks in real time fall behind (or run
ahead of) the host's monotonic clock over a run, and whether the clock
re-anchored after a stall.

Usage: bench/clock_drift.py [BUILD_DIR]   (bench/run runs it as bench/clock_drift.sh)
Target: drift at most one tick (34 ms) over the run (BENCH_DRIFT_SECONDS,
default 120; the drift of absolute deadlines does not grow with the run's
length, a relative sleep's did: ~0.35 %, 2 s in 10 minutes). Then the
process is stopped for two seconds: the missed ticks beyond the catch-up
bound are given up and `status` counts one re-anchor.
"""
import os
import signal
import sys
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import devsim  # noqa: E402

TICK = 0.034
seconds = float(os.environ.get("BENCH_DRIFT_SECONDS", "120"))


def sample(board):
    """(host time, ticks) at the middle of a status request's round trip."""
    before = time.monotonic()
    status = board.status()
    after = time.monotonic()
    return (before + after) / 2, status["ticks"], status


def bench(figure, op, target, unit, measured):
    if op == "-":
        print("BENCH %s|-|%s %s|-" % (figure, measured, unit))
        return
    ratio = (target / measured if measured > 0 else 999) if op == "<=" else measured / target
    print("BENCH %s|%s %s %s|%s %s|%.2f" % (figure, op, target, unit, measured, unit,
                                            min(ratio, 999)))


with devsim.Board(build=build, speed="realtime", net="none") as board:
    time.sleep(1)  # past the start
    t0, ticks0, _ = sample(board)
    time.sleep(seconds)
    t1, ticks1, _ = sample(board)
    drift = abs((ticks1 - ticks0) - (t1 - t0) / TICK)
    bench("clock drift over %d s" % seconds, "<=", 1, "ticks", round(drift, 2))

    os.kill(board.pid, signal.SIGSTOP)
    time.sleep(2)
    os.kill(board.pid, signal.SIGCONT)
    time.sleep(2)
    _, _, status = sample(board)
    bench("re-anchors after a 2 s stop", "-", "-", "re-anchors", status["clock_reanchors"])
