"""devsim in Python: start a simulated board, drive it through its monitor and
wait for what it says in the device's own time.

    with devsim.Board(site=True) as board:
        board.uart[1].write("\\r")
        board.uart[1].expect("User name:", ticks=200)
"""
from .board import Board, Device, DevsimError, ExpectTimeout, Fleet, HttpReply, find_programs
from .monitor import Monitor, MonitorError

__version__ = "0.1.0"
__all__ = ["Board", "Device", "DevsimError", "ExpectTimeout", "Fleet", "HttpReply",
           "Monitor", "MonitorError", "find_programs"]
