"""A board's start and end: resets, restarts, a hung devsim, a devsim that
cannot start, and what a failing or interrupted test leaves behind."""
import os
import signal
import subprocess
import time

import pytest

import devsim


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.mark.board(exit_status=3)
def test_a_reset_is_reported_in_the_exit_status(board):
    board.uart[1].write("\r")
    board.step(5)
    assert board.reset() == "reset"
    # Paused, the board stays to be read.
    assert board.status()["state"] == "reset"
    assert "User name:" in board.uart[1].read()
    with pytest.raises(devsim.DevsimError, match="the device has ended"):
        board.step(1)


def test_restart_keeps_the_working_directory(request):
    with devsim.Board(build=request.config.getoption("--devsim-build")) as board:
        board.step(10)
        first = board.dir
        assert board.restart() == 0
        assert board.dir == first and os.path.exists(os.path.join(first, "FLASH_NE64.ini"))
        assert board.status()["ticks"] == 2
        private = board.private
    assert not os.path.exists(first) and not os.path.exists(private)
    assert board.exit_status == 0


def test_a_hung_devsim_is_killed_and_reported(request):
    board = devsim.Board(build=request.config.getoption("--devsim-build"), patience=2)
    pid, private = board.pid, board.private
    os.kill(pid, signal.SIGSTOP)
    with pytest.raises(devsim.DevsimError, match="did not end within 2 s of quit and was killed"):
        board.close()
    assert gone(pid) and not os.path.exists(private)


def test_a_devsim_that_cannot_start_says_why(request, tmp_path):
    before = set(os.listdir(tmp_path))
    with pytest.raises(devsim.DevsimError, match=r"exit status 2: .*--pcap-out"):
        devsim.Board(build=request.config.getoption("--devsim-build"), dir=str(tmp_path),
                     pcap_out="/nonexistent/capture.pcap")
    assert set(os.listdir(tmp_path)) - before <= {"FLASH_NE64.ini", "FLASH_NE64.ini.lock"}


FAILING = '''
import os
def test_fails(board):
    open(os.path.join(os.environ["TMPDIR"], "..", "pid"), "w").write(str(board.pid))
    board.uart[1].write("\\r")
    board.uart[1].expect("User name:", ticks=100)
    board.key("7")
    board.step(10)
    assert False, "the test's own failure"
'''


def test_a_failing_test_reports_the_board_and_leaves_nothing(run_pytest):
    done = run_pytest(FAILING, "-rA")
    assert done.returncode == 1, done.stdout
    assert "the test's own failure" in done.stdout
    section = done.stdout.split("devsim board", 1)[1]
    for wanted in ("UART1 output", "User name:", "Key 7 pressed", "LCD: ['Hi Zeltrov!",
                   "status: {'ticks': 13,", "screenshot: ", "capture: ", "devsim: monitor on unix:"):
        assert wanted in section, wanted
    shot = section.split("screenshot: ", 1)[1].split("\n", 1)[0]
    with open(shot, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    capture = section.split("capture: ", 1)[1].split("\n", 1)[0]
    assert os.path.getsize(capture) > 0
    assert gone(int((run_pytest.dir / "pid").read_text()))
    assert run_pytest.left() == []


INTERRUPTED = '''
import os, time
def test_waits(board):
    board.step(5)
    open(os.path.join(os.environ["TMPDIR"], "..", "pid"), "w").write(str(board.pid))
    time.sleep(300)
'''


def test_ctrl_c_leaves_no_devsim_socket_or_directory(run_pytest):
    child = subprocess.Popen(run_pytest.command(INTERRUPTED), env=run_pytest.environment(),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    pid_file = run_pytest.dir / "pid"
    deadline = time.monotonic() + 120
    while not pid_file.exists() or not pid_file.read_text():
        assert child.poll() is None and time.monotonic() < deadline, child.stdout.read()
        time.sleep(0.05)
    child.send_signal(signal.SIGINT)
    output = child.communicate(timeout=120)[0]
    assert child.returncode == 2 and "KeyboardInterrupt" in output, output
    assert gone(int(pid_file.read_text()))
    assert run_pytest.left() == []
