"""devsim-monitor expect and --version, against a devsim of its own (the
monitor takes one client at a time)."""
import os
import re
import subprocess
import time

import pytest


@pytest.fixture
def paused(request, tmp_path):
    build = request.config.getoption("--devsim-build")
    sock = str(tmp_path / "board.sock")
    board = subprocess.Popen([os.path.join(build, "devsim"), "--headless", "--net", "none",
                              "--com1", "none", "--speed", "paused", "--dir", str(tmp_path),
                              "--monitor", "unix:" + sock], stderr=subprocess.DEVNULL)

    def monitor(*args):
        return subprocess.run([os.path.join(build, "devsim-monitor"), sock] + list(args),
                              capture_output=True, text=True, timeout=120)

    while monitor("status").returncode:
        assert board.poll() is None
        time.sleep(0.05)
    monitor("step", "2")
    yield monitor
    monitor("quit")
    board.wait(timeout=60)


@pytest.mark.parametrize("args, status, out, err", [
    (["User name:", "--ticks", "50"], 0, "User name:", ""),
    (["Login:", "--ticks", "50"], 1, "User name:", "'Login:' not seen in 50 ticks"),
    (["User", "--timeout", "5"], 2, "", "the device is paused: give --ticks"),
    (["(", "--ticks", "5"], 2, "", "expect:"),
])
def test_expect(paused, args, status, out, err):
    paused("uart", "1", "\r")
    done = paused("expect", "1", *args)
    assert (done.returncode, out in done.stdout, err in done.stderr) == (status, True, True), done
    if status == 1:
        assert paused("status").stdout.count('"ticks":52,') == 1


@pytest.mark.parametrize("args, err", [
    (["step", "abc"], "ticks is a whole number, not 'abc'"),
    (["uart", "one", "x"], "uart is a whole number, not 'one'"),
    (["pin", "PS3", "high"], "level is a whole number, not 'high'"),
    (["lcd", "glyphs=yes"], "glyphs is true or false"),
    (["expect", "x", "User"], "expect: uart is a whole number, not 'x'"),
])
def test_a_bad_argument_is_named(paused, args, err):
    done = paused(*args)
    assert (done.returncode, done.stderr) == (2, "devsim-monitor: %s\n" % err), done


def test_a_missing_socket_is_named(request, tmp_path):
    build = request.config.getoption("--devsim-build")
    missing = str(tmp_path / "none.sock")
    for args in (["status"], ["expect", "1", "x"]):
        done = subprocess.run([os.path.join(build, "devsim-monitor"), missing] + args,
                              capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (
            2, "devsim-monitor: %s: No such file or directory\n" % missing), done


def test_expect_on_a_running_device(paused):
    paused("run", "fast")
    paused("uart", "1", "\r")
    assert paused("expect", "1", "User name:", "--timeout", "30").returncode == 0
    assert "--timeout" in paused("expect", "1", "x", "--ticks", "5").stderr


def test_version_is_the_programs(request):
    build = request.config.getoption("--devsim-build")
    mine = subprocess.run([os.path.join(build, "devsim-monitor"), "--version"],
                          capture_output=True, text=True).stdout
    theirs = subprocess.run([os.path.join(build, "devsim"), "--version"],
                            capture_output=True, text=True).stdout
    version = re.match(r"devsim (\S+) \(.*revision (\S+)\)", theirs).groups()
    assert mine == "devsim-monitor %s (revision %s)\n" % version
