"""The pytest plugin: a ``board`` fixture for hardware-in-the-loop tests.

Enable it with ``pytest -p orvane.pytest_plugin`` (or ``pytest_plugins =
["orvane.pytest_plugin"]`` in a conftest.py). A test that takes ``board``
gets the attached board, open, and closed after the test; with no board
attached the test is skipped, saying so. ``--orvane-device BUS:DEVICE`` (or
a port path) chooses one of several boards.
"""

from __future__ import annotations

from typing import Iterator

import pytest

import orvane


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("orvane", "Orvane board")
    group.addoption(
        "--orvane-device",
        metavar="DEVICE",
        default=None,
        help="the board the board fixture opens: BUS:DEVICE (as lsusb shows "
        "them) or a port path such as 1-4.2; needed when several are attached",
    )


@pytest.fixture
def board(request: pytest.FixtureRequest) -> Iterator[orvane.Board]:
    """The attached board, open for the test; the test is skipped when none
    is attached (or not the one --orvane-device names)."""
    device = request.config.getoption("--orvane-device")
    try:
        opened = orvane.open(device)
    except orvane.NoBoard as missing:
        pytest.skip(f"no Orvane board to test with: {missing}")
    with opened:
        yield opened
