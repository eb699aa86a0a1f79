"""The pytest plugin across several boards with pytest-xdist: each worker
its own board. Inner pytest runs of their own, against the in-process
boards (a worker's own, in its process) and, under orvane-emu, against
boards that every worker shares through the real libusb."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Dict, List

import pytest

import orvane
from orvane import pytest_plugin

pytest_plugins = ["pytester"]

MISSING = "a requirement is missing:"
try:
    import xdist  # noqa: F401
except ImportError:
    pytestmark = pytest.mark.skip(reason=f"{MISSING} pytest-xdist (python3-pytest-xdist)")

EMU = os.environ.get("ORVANE_EMU_PATH", "")
LIBRARY = os.environ.get("ORVANE_SHARED_LIBRARY", "")

# Each test says which board its worker holds, in a file of the worker's.
HARDWARE_TESTS = """
import json, os, pathlib, pytest

@pytest.mark.parametrize("n", range(12))
def test_the_board(board, n):
    worker = os.environ["PYTEST_XDIST_WORKER"]
    board.mem_write(0x100, worker.encode())
    line = [board.info.port_path, list(board.location), board.mem_read(0x100, len(worker)).decode()]
    with open(pathlib.Path({out!r}) / worker, "a") as record:
        record.write(json.dumps(line) + "\\n")
"""


def held(out: Path) -> Dict[str, List[list]]:
    return {
        path.name: [json.loads(line) for line in path.read_text().splitlines()]
        for path in sorted(out.iterdir())
    }


def write_tests(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> Path:
    # The inner runs load their plugins as a user's pytest does.
    monkeypatch.delenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", raising=False)
    out = pytester.path / "held"
    out.mkdir()
    pytester.makepyfile(test_hardware=HARDWARE_TESTS.format(out=str(out)))
    return out


@pytest.mark.parametrize(
    "options, taken, skip",
    [
        # Named boards in the order given, not in the bus's order.
        (["--orvane-device", "1-3", "--orvane-device=1:2"], {"gw0": "1-3", "gw1": "1-1"}, None),
        (
            ["--orvane-device", "1:3"],
            {"gw0": "1-2"},
            "no Orvane board for worker gw1: 1 board named with --orvane-device for 2 workers",
        ),
    ],
)
def test_named_boards_go_to_the_workers(
    pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch, options: List[str], taken: Dict[str, str], skip
) -> None:
    monkeypatch.setenv("ORVANE_EMU", "--boards 3")
    out = write_tests(pytester, monkeypatch)
    result = pytester.runpytest_subprocess(
        "-p", "orvane.pytest_plugin", "-p", "no:cacheprovider", "-n", "2", "-rs", *options
    )
    assert {worker: {line[0] for line in lines} for worker, lines in held(out).items()} == {
        worker: {port} for worker, port in taken.items()
    }
    if skip:
        result.stdout.fnmatch_lines([f"*SKIPPED*{skip}*"])
    else:
        result.assert_outcomes(passed=12)


def test_without_workers_the_board_fixture_takes_one_board(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ORVANE_EMU", "--boards 2")
    write_tests(pytester, monkeypatch)
    result = pytester.runpytest_subprocess(
        "-p", "orvane.pytest_plugin", "-p", "no:cacheprovider", "test_hardware.py::test_the_board[0]",
        "--orvane-device", "1:2", "--orvane-device", "1:3",
    )
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*--orvane-device is given 2 times: the board fixture opens one board; the boards*"])


def test_in_a_worker_the_boards_fixture_holds_its_board(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ORVANE_EMU", "--boards 3")
    out = write_tests(pytester, monkeypatch)
    (pytester.path / "test_hardware.py").write_text(
        HARDWARE_TESTS.replace("(board, n)", "(boards, n)")
        .replace("    worker =", "    [board] = boards\n    worker =", 1)
        .format(out=str(out))
    )
    result = pytester.runpytest_subprocess("-p", "orvane.pytest_plugin", "-p", "no:cacheprovider", "-n", "2")
    result.assert_outcomes(passed=12)
    records = held(out)
    assert {worker: {line[0] for line in lines} for worker, lines in records.items()} == {"gw0": {"1-1"}, "gw1": {"1-2"}}
    assert all(line[2] == worker for worker, lines in records.items() for line in lines)


def test_no_board_at_all_says_so(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ORVANE_EMU", "--appear-after 60000")
    write_tests(pytester, monkeypatch)
    result = pytester.runpytest_subprocess("-p", "orvane.pytest_plugin", "-p", "no:cacheprovider", "-n", "2", "-rs")
    result.assert_outcomes(skipped=12)
    result.stdout.fnmatch_lines(["*no Orvane board for worker gw[01]: 0 boards attached for 2 workers*"])


def board(port: str, bus: int, address: int) -> orvane.DeviceInfo:
    return orvane.DeviceInfo(bus=bus, address=address, port_path=port, serial=None)


def test_the_order_is_the_ports_as_numbers() -> None:
    # Device numbers change when a board is plugged in again; ports do not.
    attached = [board("2-1", 2, 3), board("1-4.10", 1, 4), board("1-4.9", 1, 9), board("1-3", 1, 12)]
    assert [b.port_path for b in sorted(attached, key=pytest_plugin._order)] == ["1-3", "1-4.9", "1-4.10", "2-1"]
    # Where the platform cannot tell the port: bus, then device number.
    unknown = [board("", 2, 1), board("", 1, 7), board("", 1, 5)]
    assert [pytest_plugin._name(b) for b in sorted(unknown, key=pytest_plugin._order)] == ["1:5", "1:7", "2:1"]


@pytest.mark.skipif(not (EMU and LIBRARY), reason=f"{MISSING} ORVANE_EMU_PATH and ORVANE_SHARED_LIBRARY")
def test_workers_share_the_emulated_boards_through_the_real_libusb(tmp_path: Path) -> None:
    """Two boards under orvane-emu, three workers in processes of their
    own: a second worker on a board would be refused it as busy."""
    (tmp_path / "held").mkdir()
    (tmp_path / "test_hardware.py").write_text(HARDWARE_TESTS.format(out=str(tmp_path / "held")))
    env = dict(os.environ, ORVANE_LIBRARY=LIBRARY)
    env.pop("ORVANE_EMU", None)
    env.pop("PYTEST_DISABLE_PLUGIN_AUTOLOAD", None)
    preload = os.environ.get("ORVANE_TEST_PRELOAD")
    if preload:
        env["LD_PRELOAD"] = preload
    result = subprocess.run(
        [EMU, "--boards", "2", "--board", "2", "--serial", "LAB-2", "--",
         sys.executable, "-m", "pytest", "-p", "orvane.pytest_plugin", "-p", "no:cacheprovider",
         "-n", "3", "-rs", "test_hardware.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300, start_new_session=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    records = held(tmp_path / "held")
    assert sorted(records) == ["gw0", "gw1"]
    for worker, port in [("gw0", "1-1"), ("gw1", "1-2")]:
        assert {line[0] for line in records[worker]} == {port}
        assert {line[2] for line in records[worker]} == {worker}
    assert "no Orvane board for worker gw2: 2 boards attached for 3 workers" in result.stdout
