"""Tests of the board a user can copy. Each gets a fresh board: headless,
paused (it runs only while a test waits on it, so waits count device ticks),
with the default web site and its web, Telnet and FTP ports forwarded to free
ports of 127.0.0.1."""
import os
import re
import urllib.request

import pytest

PASSWORD = os.environ.get("DEVSIM_PASSWORD", "pLomvin")  # the build's factory password


def log_in(uart):
    uart.write("\r")
    uart.expect("User name:", ticks=100)
    uart.write("ADMIN\r")
    uart.expect("Password:", ticks=100)
    uart.write(PASSWORD + "\r")
    uart.expect("Main menu", ticks=100)
    uart.expect("#", ticks=100)  # the menu is out: the next command follows it


def test_login_and_main_menu(board):
    log_in(board.uart[1])
    assert "Configure LAN interface" in board.uart[1].before


def test_new_ip_address_survives_a_restart(board):
    uart = board.uart[1]
    log_in(uart)
    for line, answer in (("1", "#"), ("set_ip_add 192.168.0.77", "#"),
                         ("save", "Configuration saved")):
        uart.write(line + "\r")
        uart.expect(answer, ticks=200)
    board.restart()  # the flash image is saved; the board starts again from it
    assert board.status()["ip"] == "192.168.0.77"
    page = board.http_get("/", ticks=3000).body.decode("latin-1")
    assert re.search(r"id=ip>192\.168\.0\.77", page)


@pytest.mark.parametrize("key", ["1", "5", "*", "#", "D"])
def test_keys_are_reported_on_the_serial_line(board, key):
    board.key(key)
    board.uart[1].expect("Key %s released" % key, ticks=20)
    assert board.uart[1].before.endswith("Key %s pressed\r\n" % key)


def test_greeting_on_the_lcd(board):
    board.run_until(lambda: "Zeltrov" in board.lcd()[0], ticks=50)
    assert board.lcd()[0].strip() == "Hi Zeltrov!"


def test_page_with_urllib_while_paused(board):
    # A paused board runs only while stepped: while_running steps it until
    # the client is done.
    url = board.url(80) + "2net.htm"
    page = board.while_running(lambda: urllib.request.urlopen(url, timeout=30).read(),
                               ticks=3000)
    assert b'name=Ii value="192.168.0.3"' in page
