"""The Orvane labgrid driver in a lab session: run by test_labgrid*.py in
a pytest of its own with labgrid's plugin (``--lg-env``), against boards
under orvane-emu. The files come from LAB_FILES, made by the outer test,
which also checks what reached the board's flash."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterator, List, Optional, Tuple

import pytest
from labgrid.driver.exception import ExecutionError
from labgrid.step import steps

from orvane.labgrid import OrvaneDriver, OrvaneExecutionError

FILES = Path(os.environ["LAB_FILES"])


@pytest.fixture
def orvane(target) -> OrvaneDriver:
    return target.get_driver("OrvaneDriver")


@pytest.fixture
def finished() -> Iterator[List[Tuple[str, Optional[str]]]]:
    """The labgrid steps that ended: title, and the exception's kind."""
    seen: List[Tuple[str, Optional[str]]] = []

    def record(event) -> None:
        if event.data.get("state") == "stop":
            failure = event.data.get("exception")
            seen.append((event.step.title, type(failure).__name__ if failure else None))

    steps.subscribe(record)
    yield seen
    steps.unsubscribe(record)


def test_operations(orvane: OrvaneDriver, finished) -> None:
    info = orvane.info()
    # The board of the resource, by its USB port path.
    assert (info["bus"], info["address"]) == (orvane.device.busnum, orvane.device.devnum)
    assert [slot["state"] for slot in info["slots"]] == ["empty"] * 16

    written = orvane.write(3, FILES / "core.rbf", rom=str(FILES / "rom.bin"), name="lab core", verify=True)
    assert (written["name"], written["equal"]) == ("lab core", True)
    assert written["rom_length"] == (FILES / "rom.bin").stat().st_size
    restored = orvane.restore(5, FILES / "slot.bin")
    assert (restored["command"], restored["slot"]) == ("restore", 5)
    assert orvane.info()["slots"][5]["name"] == "lab core"
    orvane.start(3)

    # Refused by the program before anything reaches the board: its
    # message, which names the file where the program found it, and its
    # status.
    with pytest.raises(ExecutionError) as refused:
        orvane.verify(5, FILES / "core.rbf")
    failure = refused.value
    assert isinstance(failure, OrvaneExecutionError) and failure.status == 2
    size = (FILES / "core.rbf").stat().st_size
    assert failure.msg.startswith("orvane verify: ") and f"core.rbf' holds {size} bytes" in failure.msg
    assert failure.msg.endswith("(status 2)") and failure.document["status"] == 2
    with pytest.raises(OrvaneExecutionError, match=r"orvane write: bad slot '16'.*\(status 2\)"):
        orvane.write(16, FILES / "core.rbf")

    assert finished == [
        ("orvane info", None),
        ("orvane write", None),
        ("orvane restore", None),
        ("orvane info", None),
        ("orvane start", None),
        ("orvane verify", "OrvaneExecutionError"),
        ("orvane write", "OrvaneExecutionError"),
    ]


def test_a_difference(orvane: OrvaneDriver) -> None:
    """Against a board whose flash programs one byte of slot 7 wrong."""
    with pytest.raises(OrvaneExecutionError) as different:
        orvane.write(7, FILES / "core.rbf", rom=str(FILES / "rom.bin"), name="lab core", verify=True)
    failure = different.value
    corrupt = int(os.environ["LAB_CORRUPT"], 0)
    assert failure.status == 3 and failure.document["first_difference"] == corrupt
    assert failure.msg == f"orvane write: verify: 1 byte differ; the first at flash address 0x{corrupt:06x} (status 3)"


def test_read(orvane: OrvaneDriver, tmp_path: Path, finished) -> None:
    saved = orvane.read(5, tmp_path / "slot5.bin")
    assert saved["file"] == str(tmp_path / "slot5.bin")
    assert (tmp_path / "slot5.bin").read_bytes() == (FILES / "slot.bin").read_bytes()
    assert finished == [("orvane read", None)]
