"""Expectations in device time: found, not found, and the same tick count on
every run and under load."""
import os
import re
import subprocess
import sys

import pytest

import devsim
from conftest import login


def test_expect_returns_the_match_and_keeps_what_came_before(board):
    uart = board.uart[1]
    uart.write("\r")
    match = uart.expect(re.compile(r"User (\w+):"), ticks=100)
    assert match.group(1) == "name"
    assert uart.before == "\r\r\n"
    uart.write("ADMIN\r")
    uart.expect("Password:", ticks=100)
    assert uart.before.startswith("ADMIN")   # after the last match only


def test_expect_not_found_names_what_came_last(board):
    board.uart[1].write("\r")
    start = board.status()["ticks"]
    with pytest.raises(devsim.ExpectTimeout) as raised:
        board.uart[1].expect("Login:", ticks=50)
    message = str(raised.value)
    assert "UART1: 'Login:' not seen in 50 ticks" in message and "User name:" in message
    assert isinstance(raised.value, AssertionError)
    assert board.status()["ticks"] == start + 50


def test_running_board_waits_in_seconds(board):
    with pytest.raises(ValueError, match="ticks="):
        board.uart[1].expect("x", timeout=1)
    board.run("realtime")
    with pytest.raises(ValueError, match="timeout="):
        board.uart[1].expect("x", ticks=10)
    board.uart[1].write("\r")
    assert board.uart[1].expect("User name:", timeout=60)
    with pytest.raises(devsim.ExpectTimeout, match=r"not seen in 0.2 s"):
        board.uart[1].expect("Login:", timeout=0.2)


def ticks_of_login(build, runs):
    """The ticks at which the login's prompts and the main menu came, per run."""
    return {tuple(login(devsim_board)) for devsim_board in boards(build, runs)}


def boards(build, runs):
    for _ in range(runs):
        with devsim.Board(build=build, site=True) as board:
            yield board


def test_the_same_ticks_on_every_run_and_under_load(request):
    build = request.config.getoption("--devsim-build")
    quiet = ticks_of_login(build, 10)
    assert len(quiet) == 1, quiet
    # Every core busy; each spinner ends by itself in a minute at most.
    spin = "import time\nend = time.time() + 60\nwhile time.time() < end: pass\n"
    spinners = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(os.cpu_count())]
    try:
        busy = ticks_of_login(build, 3)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
    assert busy == quiet
    print("ticks at the login prompt, the password prompt, the main menu:", quiet)
