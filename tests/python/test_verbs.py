"""Every verb of Board against a real devsim."""
import os
import re
import socket
import urllib.request

import pytest

import devsim
from conftest import login

DEVICE_IP = bytes([192, 168, 0, 3])
PEER_MAC = bytes.fromhex("020000000009")


def test_time_runs_only_when_stepped_or_run(board):
    assert board.status()["speed"] == "paused"
    start = board.status()["ticks"]
    assert board.step(7)["total"] == start + 7
    assert board.status()["ticks"] == start + 7
    board.run("fast")
    board.run_until(lambda: board.status()["ticks"] > start + 100, timeout=60)
    board.pause()
    stopped = board.status()["ticks"]
    assert board.status()["ticks"] == stopped
    with pytest.raises(devsim.DevsimError, match="realtime or fast"):
        board.run("slow")


def test_keys_lcd_and_uart(board):
    board.step(20)
    assert board.lcd()[0].strip() == "Hi Zeltrov!"
    board.key("5")
    assert board.uart[1].expect("Key 5 released", ticks=20)
    assert board.uart[1].before == "Key 5 pressed\r\n"
    board.key("#", "press")
    assert board.keys() == ["#"]
    board.key("#", "release")
    assert board.keys() == []
    with pytest.raises(devsim.DevsimError, match="key"):
        board.key("E")


def test_uart_read_returns_each_output_once(board):
    board.uart[1].write("\r")
    board.step(5)
    assert "User name:" in board.uart[1].read()
    assert board.uart[1].read() == ""
    board.uart[1].write(b"x\r")
    board.step(5)
    assert board.uart[1].read() != ""
    assert "User name:" in board.uart[1].output


def test_pin_and_ports(board):
    def level():
        pins = [pin for port in board.ports() for pin in port["pins"]]
        return next(pin["level"] for pin in pins if pin["pin"] == "PA0")

    for wanted in (0, 1, 0):
        board.pin("PA0", wanted)
        board.step(1)
        assert level() == wanted


def test_screenshot_save_and_relative_paths(board, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = board.screenshot("panel.png")
    assert path == str(tmp_path / "panel.png")
    with open(path, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    saved = board.save()
    assert saved == os.path.join(board.dir, "FLASH_NE64.ini") and os.path.getsize(saved) > 0


def test_screenshot_scales(board, tmp_path):
    def size(path):
        with open(path, "rb") as f:
            header = f.read(24)
        return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")

    for scale, wanted in ((None, (824, 580)), (2, (1648, 1160)), (1.5, (1236, 870))):
        assert size(board.screenshot(tmp_path / ("panel-%s.png" % scale), scale)) == wanted
    for bad in (0, 9, "2", True):
        with pytest.raises(Exception, match="'scale' must be a number from 0.25 to 8"):
            board.screenshot(tmp_path / "bad.png", bad)


def test_frames_in_and_out(board):
    assert board.frames() == []
    arp = (b"\xff" * 6 + PEER_MAC + b"\x08\x06" + bytes.fromhex("0001080006040001") +
           PEER_MAC + bytes([192, 168, 0, 9]) + b"\x00" * 6 + DEVICE_IP)
    assert board.inject(arp) is True
    replies = board.run_until(lambda: [f for f in board.frames() if f[12:14] == b"\x08\x06"
                                       and f[20:22] == b"\x00\x02"], ticks=20)
    assert replies[0][:6] == PEER_MAC and replies[0][28:32] == DEVICE_IP


def test_web_page_while_paused(board):
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/", board.url(80))
    reply = board.http_get("/", ticks=3000)
    assert reply.status == 200 and b"192.168.0.3" in reply.body
    # Any client library works while the board is stepped for it.
    page = board.while_running(lambda: urllib.request.urlopen(board.url(80) + "2net.htm",
                                                              timeout=30).read(), ticks=3000)
    assert b"name=Ii" in page
    with pytest.raises(devsim.DevsimError, match="not forwarded"):
        board.url(8080)


def test_telnet_while_paused(board):
    def banner():
        with socket.create_connection(board.address(23), timeout=30) as s:
            data = b""
            while b"User name:" not in data:
                chunk = s.recv(1024)
                if not chunk:
                    break
                data += chunk
            return data

    assert b"User name:" in board.while_running(banner, ticks=3000)


def test_errors_of_the_called_function_reach_the_caller(board):
    def refused():
        raise ConnectionRefusedError("nothing there")

    with pytest.raises(ConnectionRefusedError):
        board.while_running(refused, ticks=10)


@pytest.mark.board(package=80)
def test_the_80_pin_package(board):
    assert board.status()["package"] == 80
    login(board)


@pytest.mark.fleet(2)
def test_fleet_boards_have_networks_of_their_own(fleet):
    assert len({board.url(80) for board in fleet}) == 2
    for board in fleet:
        assert b"192.168.0.3" in board.http_get("/", ticks=3000).body
