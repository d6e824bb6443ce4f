"""pytest plugin: the board and fleet fixtures, and what the board said in
the report of a failing test.

    @pytest.mark.board(speed="paused", site=True)
    def test_login(board):
        board.uart[1].write("\\r")
        board.uart[1].expect("User name:", ticks=200)
"""
import pytest

from .board import Board, Fleet

_BOARDS = pytest.StashKey()


def pytest_addoption(parser):
    group = parser.getgroup("devsim")
    group.addoption("--devsim", metavar="PATH", help="the devsim program the board fixture runs")
    group.addoption("--devsim-build", metavar="DIR",
                    help="a build directory that holds devsim, devsim80 and devsim-flash")


def pytest_configure(config):
    config.addinivalue_line("markers", "board(**options): the options of the board fixture's "
                            "devsim.Board (site, speed, net, package, dir, image, args ...)")
    config.addinivalue_line("markers", "fleet(count): the number of boards of the fleet fixture")


def _options(request, tmp_path, name):
    options = {"site": True, "pcap_out": str(tmp_path / (name + ".pcap"))}
    marker = request.node.get_closest_marker("board")
    if marker:
        options.update(marker.kwargs)
    program = request.config.getoption("--devsim")
    build = request.config.getoption("--devsim-build")
    options.setdefault("program", program)
    options.setdefault("build", build)
    return options


def _watch(request, name, board, tmp_path):
    request.node.stash.setdefault(_BOARDS, []).append((name, board, tmp_path))


def _check_exit(request, board, name):
    """A run that ended otherwise than the marker's exit_status (default 0)
    fails the test's teardown with the reason."""
    marker = request.node.get_closest_marker("board")
    expected = (marker.kwargs.get("exit_status", 0) if marker else 0)
    if board.exit_status != expected:
        pytest.fail("%s: devsim ended with exit status %s (%s), not %s\n%s" % (
            name, board.exit_status, board.exit_meaning(), expected, board.stderr.strip()),
            pytrace=False)


@pytest.fixture
def board(request, tmp_path):
    """One devsim headless, paused by default, with the default web site and
    forwards on free ports; its working directory and capture in tmp_path."""
    options = _options(request, tmp_path, "board")
    options.pop("exit_status", None)
    options.setdefault("dir", str(tmp_path / "board"))
    device = Board(**options)
    _watch(request, "board", device, tmp_path)
    with device:
        yield device
    _check_exit(request, device, "board")


@pytest.fixture
def fleet(request, tmp_path):
    """Several boards (@pytest.mark.fleet(count), default 2), each on a
    user-mode network of its own, with the board marker's options."""
    marker = request.node.get_closest_marker("fleet")
    count = marker.args[0] if marker and marker.args else 2
    options = _options(request, tmp_path, "board")
    options.pop("exit_status", None)
    options.pop("pcap_out")
    options.pop("dir", None)  # each board has a directory of its own
    boards = Fleet(count, **options)
    for index, device in enumerate(boards):
        _watch(request, "board %d" % index, device, tmp_path)
    with boards:
        yield boards
    for index, device in enumerate(boards):
        _check_exit(request, device, "board %d" % index)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    for name, device, tmp_path in item.stash.get(_BOARDS, []):
        if device.process is None:
            continue
        shot = tmp_path / ("%s-failure.png" % name.replace(" ", "-"))
        report.sections.append(("devsim %s" % name, device.report(str(shot))))
        item.user_properties.append(("devsim %s screenshot" % name, str(shot)))
        if device.pcap_out:
            item.user_properties.append(("devsim %s capture" % name, device.pcap_out))
