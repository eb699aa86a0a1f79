"""The pytest plugin: a ``board`` fixture for hardware-in-the-loop tests.

Enable it with ``pytest -p orvane.pytest_plugin`` (or ``pytest_plugins =
["orvane.pytest_plugin"]`` in a conftest.py). A test that takes ``board``
gets the attached board, open, and closed after the test; with no board
attached the test is skipped, saying so. ``--orvane-device BUS:DEVICE`` (or
a port path) chooses one of several boards.

Across several boards with pytest-xdist (``pytest -n N``): each worker
process takes a board of its own, the first worker the first board, in
the order of bus and port (or of bus and device number where the port is
unknown), so a board keeps its worker from run to run while the boards
stay in their ports. ``--orvane-device`` given several times names the
boards the workers take, in that order. A worker left without a board
skips its tests, saying how many boards there are. One board per process
stays the rule: the library's link is process-wide.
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
def _orvane_device(request: pytest.FixtureRequest) -> Optional[str]:
    """The board this process opens, chosen once so that a worker keeps its
    board for the whole run."""
    named = request.config.getoption("--orvane-device") or []
    worker = _worker(request.config)
    if worker is None:
        if len(named) > 1:
            raise pytest.UsageError(
                f"--orvane-device is given {len(named)} times: one board per "
                "process; several are for pytest-xdist workers (-n)"
            )
        return named[0] if named else None
    worker_id, number, workers = worker
    if named:
        boards = named
        counted = f"{_plural(len(named), 'board')} named with --orvane-device"
    else:
        try:
            attached = orvane.devices()
        except orvane.Error as failure:
            pytest.skip(f"no Orvane board to test with: {failure}")
        boards = [_name(board) for board in sorted(attached, key=_order)]
        counted = f"{_plural(len(boards), 'board')} attached"
    if number >= len(boards):
        pytest.skip(
            f"no Orvane board for worker {worker_id}: {counted} for "
            f"{_plural(workers, 'worker')}"
        )
    return boards[number]


@pytest.fixture
def board(request: pytest.FixtureRequest, _orvane_device: Optional[str]) -> Iterator[orvane.Board]:
    """The attached board, open for the test; the test is skipped when none
    is attached (or not the one --orvane-device names)."""
    try:
        opened = orvane.open(_orvane_device)
    except orvane.NoBoard as missing:
        pytest.skip(f"no Orvane board to test with: {missing}")
    with opened:
        yield opened
