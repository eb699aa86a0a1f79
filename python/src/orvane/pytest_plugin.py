"""The pytest plugin: ``board`` and ``boards`` fixtures for
hardware-in-the-loop tests.

Enable it with ``pytest -p orvane.pytest_plugin`` (or ``pytest_plugins =
["orvane.pytest_plugin"]`` in a conftest.py). A test that takes ``board``
gets the attached board, open, and closed after the test; with no board
attached the test is skipped, saying so. ``--orvane-device BUS:DEVICE`` (or
a port path, or a serial number) chooses one of several boards. A test that
takes ``boards`` gets every attached board, open, in the order of bus and
port (or the boards ``--orvane-device`` names, given once for each, in
that order): a list of Board, for tests that drive one board and check
another. A test takes one of the two fixtures, not both.

Across several boards with pytest-xdist (``pytest -n N``): each worker
process takes a board of its own, the first worker the first board, in
the order of bus and port (or of bus and device number where the port is
unknown), so a board keeps its worker from run to run while the boards
stay in their ports. ``--orvane-device`` given several times names the
boards the workers take, in that order. A worker left without a board
skips its tests, saying how many boards there are. In a worker, ``boards``
holds the worker's one board.
"""

from __future__ import annotations

import re
from typing import Iterator, List, Optional, Tuple

import pytest

import orvane


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("orvane", "Orvane board")
    group.addoption(
        "--orvane-device",
        metavar="DEVICE",
        action="append",
        default=None,
        help="the board the board fixture opens: BUS:DEVICE (as lsusb shows "
        "them) or a port path such as 1-4.2; needed when several are "
        "attached. With pytest-xdist, give it once for each worker: worker N "
        "takes the N-th",
    )


def _order(board: orvane.DeviceInfo) -> Tuple[int, List[int], int]:
    # "1-4.10" after "1-4.9": the ports as numbers, not as text.
    ports = [int(port) for port in re.split(r"[-.]", board.port_path)[1:] if port.isdigit()]
    return board.bus, ports, board.address


def _name(board: orvane.DeviceInfo) -> str:
    """How the worker opens its board again: by port where it is known, so
    that the board is the one in that port."""
    return board.port_path or f"{board.bus}:{board.address}"


def _worker(config: pytest.Config) -> Optional[Tuple[str, int, int]]:
    """(id, number, count) of this pytest-xdist worker; None outside one."""
    workerinput = getattr(config, "workerinput", None)
    if workerinput is None:
        return None
    worker_id = str(workerinput["workerid"])
    number = re.fullmatch(r"gw(\d+)", worker_id)
    if number is None:
        raise pytest.UsageError(f"cannot tell which board worker {worker_id!r} takes")
    return worker_id, int(number.group(1)), int(workerinput["workercount"])


def _plural(count: int, what: str) -> str:
    return f"{count} {what}" if count == 1 else f"{count} {what}s"


@pytest.fixture(scope="session")
def _orvane_devices(request: pytest.FixtureRequest) -> Optional[List[str]]:
    """The boards this process opens, chosen once so that a worker keeps its
    board for the whole run: those named, or None for the attached ones;
    in a pytest-xdist worker, the worker's one."""
    named = request.config.getoption("--orvane-device") or []
    worker = _worker(request.config)
    if worker is None:
        return named or None
    worker_id, number, workers = worker
    if named:
        boards = named
        counted = f"{_plural(len(named), 'board')} named with --orvane-device"
    else:
        boards = [_name(board) for board in _attached()]
        counted = f"{_plural(len(boards), 'board')} attached"
    if number >= len(boards):
        pytest.skip(
            f"no Orvane board for worker {worker_id}: {counted} for "
            f"{_plural(workers, 'worker')}"
        )
    return [boards[number]]


def _attached() -> List[orvane.DeviceInfo]:
    try:
        return sorted(orvane.devices(), key=_order)
    except orvane.Error as failure:
        pytest.skip(f"no Orvane board to test with: {failure}")


def _open(device: Optional[str]) -> orvane.Board:
    try:
        return orvane.open(device)
    except orvane.NoBoard as missing:
        pytest.skip(f"no Orvane board to test with: {missing}")


@pytest.fixture
def board(_orvane_devices: Optional[List[str]]) -> Iterator[orvane.Board]:
    """The attached board, open for the test; the test is skipped when none
    is attached (or not the one --orvane-device names)."""
    if _orvane_devices is not None and len(_orvane_devices) > 1:
        raise pytest.UsageError(
            f"--orvane-device is given {len(_orvane_devices)} times: the board "
            "fixture opens one board; the boards fixture opens them all, and "
            "pytest-xdist workers (-n) take one each"
        )
    with _open(_orvane_devices[0] if _orvane_devices else None) as opened:
        yield opened


@pytest.fixture
def boards(_orvane_devices: Optional[List[str]]) -> Iterator[List[orvane.Board]]:
    """Every attached board (or those --orvane-device names), open for the
    test; the test is skipped when none is attached, or one named is not."""
    devices = _orvane_devices
    if devices is None:
        devices = [_name(board) for board in _attached()]
        if not devices:
            pytest.skip("no Orvane board to test with: no board is attached")
    opened: List[orvane.Board] = []
    try:
        for device in devices:
            opened.append(_open(device))
        yield opened
    finally:
        for each in opened:
            each.close()
