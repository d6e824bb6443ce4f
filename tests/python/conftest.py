"""Helpers of the package's own tests: the factory login, and pytest run on a
test file of its own in a scratch temporary directory."""
import os
import subprocess
import sys

import pytest

PASSWORD = os.environ.get("DEVSIM_PASSWORD", "pLomvin")
PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")


def login(board):
    """Opens the command line on UART1 with the factory login, each line typed
    once the prompt for it came; the tick at which each answer came."""
    uart = board.uart[1]
    ticks = []
    for line, answer in (("", "User name:"), ("ADMIN", "Password:"), (PASSWORD, "Main menu")):
        uart.write(line + "\r")
        uart.expect(answer, ticks=500)
        ticks.append(board.status()["ticks"])
    return ticks


class Run:
    """pytest on SOURCE as a test file, in a process of its own whose TMPDIR is
    empty at the start, so what a run leaves there can be seen."""

    def __init__(self, request, tmp_path):
        self.tmp = tmp_path / "tmp"
        self.tmp.mkdir()
        self.dir = tmp_path
        self.build = request.config.getoption("--devsim-build")

    def command(self, source, *args):
        test = self.dir / "test_subject.py"
        test.write_text(source)
        return [sys.executable, "-m", "pytest", "-p", "devsim.pytest_plugin", "-p",
                "no:cacheprovider", "--basetemp", str(self.dir / "basetemp"),
                "--devsim-build", self.build, str(test)] + list(args)

    def environment(self):
        return dict(os.environ, TMPDIR=str(self.tmp), PYTHONPATH=PACKAGE)

    def __call__(self, source, *args):
        return subprocess.run(self.command(source, *args), env=self.environment(),
                              capture_output=True, text=True, timeout=300)

    def left(self):
        return sorted(os.listdir(self.tmp))


@pytest.fixture
def run_pytest(request, tmp_path):
    return Run(request, tmp_path)
