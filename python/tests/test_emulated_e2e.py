"""The module in a Python of its own against the board through the real
libusb, under orvane-emu: the installed library's path, not the in-process
one. Each round trip goes through umockdev, so these stay few."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import List

import pytest

from conftest import SLOT_SIZE, expected_image, random_bytes

EMU = os.environ.get("ORVANE_EMU_PATH", "")
LIBRARY = os.environ.get("ORVANE_SHARED_LIBRARY", "")

pytestmark = pytest.mark.skipif(
    not (EMU and LIBRARY), reason="ORVANE_EMU_PATH and ORVANE_SHARED_LIBRARY name the launcher and the library"
)


def run(tmp_path: Path, emu: List[str], script: str, *command: str) -> subprocess.CompletedProcess:
    (tmp_path / "script.py").write_text(textwrap.dedent(script))
    env = dict(os.environ, ORVANE_LIBRARY=LIBRARY, TMPDIR=str(tmp_path))
    env.pop("ORVANE_EMU", None)
    # A sanitizer build's library needs its runtime first in the process.
    preload = os.environ.get("ORVANE_TEST_PRELOAD")
    if preload:
        env["LD_PRELOAD"] = preload
    args = command or (sys.executable, "script.py")
    # A process group of their own, launcher and script, as a terminal's
    # foreground job.
    return subprocess.run(
        [EMU, *emu, "--", *args],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        start_new_session=True,
    )


def test_a_session_through_the_real_libusb(tmp_path: Path) -> None:
    core = random_bytes(3000, 1)
    rom = random_bytes(500, 2)
    (tmp_path / "core.rbf").write_bytes(core)
    (tmp_path / "rom.bin").write_bytes(rom)
    result = run(
        tmp_path,
        ["--firmware", "0x31", "--serial", "E2E", "--dump", str(tmp_path / "flash.bin")],
        """
        import json, orvane
        found = orvane.devices()
        with orvane.open() as board:
            board.write(3, "core.rbf", rom="rom.bin", name=b"end to end")
            name, core, rom = board.extract(3)
            board.mem_write(0x4000, b"0123456789")
            print(json.dumps({
                "devices": [[d.bus, d.address, d.serial] for d in found],
                "firmware": board.firmware,
                "sd_card": board.sd_card,
                "states": [s.state for s in board.slots()],
                "extracted": [name.decode(), core == open("core.rbf", "rb").read(),
                              rom == open("rom.bin", "rb").read()],
                "memory": board.mem_read(0x4002, 5).decode(),
            }))
            board.start(3)
        """,
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.splitlines()[0])
    assert report["devices"] == [[1, 2, "E2E"]]
    assert report["firmware"] == 0x31 and report["sd_card"] is False
    assert report["states"] == ["empty"] * 3 + ["valid"] + ["empty"] * 12
    assert report["extracted"] == ["end to end", True, True]
    assert report["memory"] == "23456"
    assert "Started Core in Slot 3" in result.stdout
    flash = (tmp_path / "flash.bin").read_bytes()
    image = expected_image(core, rom, b"end to end")
    assert flash[3 * SLOT_SIZE : 3 * SLOT_SIZE + len(image)] == image


def test_unplugged_mid_write(tmp_path: Path) -> None:
    result = run(
        tmp_path,
        ["--unplug-after", "200"],
        """
        import orvane
        with orvane.open() as board:
            try:
                board.write(1, bytes(range(256)) * 400)
            except orvane.Unplugged as lost:
                print(type(lost).__name__, lost.step)
        """,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "Unplugged write"


def test_a_script_that_carries_on_after_a_late_reply(tmp_path: Path) -> None:
    """A memory read whose reply comes late, and a write whose erase answers
    after its time-out (2,201 ms): each fails, the script catches it and
    goes on, and what it reads next is exact. The in-process board and
    orvane-emu's, through the real libusb, agree."""
    memory = random_bytes(4096, 5)
    (tmp_path / "memory.bin").write_bytes(memory)
    board = ["--memory", str(tmp_path / "memory.bin"), "--frames", "--erase-time", "3000", "--fault", "0x90#2/reply:late"]
    script = """
        import json, orvane
        seen = []
        with orvane.open() as board:
            for attempt in (lambda: board.mem_read(0x100, 100), lambda: board.write(4, bytes(1000))):
                try:
                    attempt()
                    seen.append("done")
                except orvane.Error as failure:
                    seen.append(type(failure).__name__)
                seen += [board.mem_read(0x100, 100).hex(), board.firmware]
        print(json.dumps(seen))
        """
    through_libusb = run(tmp_path, board, script)
    assert through_libusb.returncode == 0, through_libusb.stderr
    in_process = subprocess.run(
        [sys.executable, "script.py"],
        cwd=tmp_path,
        env=dict(os.environ, ORVANE_EMU=" ".join(board)),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert in_process.returncode == 0, in_process.stderr
    exact = [memory[0x100:0x164].hex(), 0x25]
    assert json.loads(through_libusb.stdout.splitlines()[0]) == ["TransferFailed", *exact] * 2
    assert in_process.stdout == through_libusb.stdout


def test_a_board_in_use_by_another_program(tmp_path: Path) -> None:
    (tmp_path / "hold.py").write_text(
        textwrap.dedent(
            """
            import orvane, pathlib, time
            with orvane.open() as board:
                pathlib.Path("held").touch()
                deadline = time.monotonic() + 60
                while not pathlib.Path("done").exists() and time.monotonic() < deadline:
                    time.sleep(0.01)
                print("first", board.firmware)
            """
        )
    )
    python = sys.executable
    result = run(
        tmp_path,
        [],
        """
        import orvane
        try:
            orvane.open()
        except orvane.BoardBusy as busy:
            print("second", type(busy).__name__)
        """,
        "/bin/sh",
        "-c",
        f"'{python}' hold.py & while [ ! -e held ]; do sleep 0.01; done; "
        f"'{python}' script.py; touch done; wait $!",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["second BoardBusy", "first 37"]


def test_ctrl_c_typed_during_a_write_finishes_the_slot(tmp_path: Path) -> None:
    # Ctrl-C as a terminal sends it: to the whole foreground process group,
    # the launcher (and so the board) included.
    core = random_bytes(20000, 3)
    (tmp_path / "core.rbf").write_bytes(core)
    result = run(
        tmp_path,
        ["--dump", str(tmp_path / "flash.bin")],
        """
        import os, signal, sys, time, orvane
        from orvane import _library
        library = _library.load()
        sent = []
        def progress(phase, done, total):
            if phase == "write" and done > total // 8 and not sent:
                sent.append(1)
                os.killpg(os.getpgrp(), signal.SIGINT)
                deadline = time.monotonic() + 30
                while not library.orvane_stop_requested():
                    if time.monotonic() > deadline:
                        print("the Ctrl-C never reached the library", file=sys.stderr)
                        os._exit(3)
                    time.sleep(0.001)
        with orvane.open() as board:
            try:
                board.write(2, "core.rbf", progress=progress)
            except KeyboardInterrupt:
                print("interrupted after the slot")
        """,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "interrupted after the slot"
    assert "finishing the write of slot 2 first" in result.stderr
    image = expected_image(core, b"", b"core")
    flash = (tmp_path / "flash.bin").read_bytes()
    assert flash[2 * SLOT_SIZE : 2 * SLOT_SIZE + len(image)] == image


def test_two_boards_from_two_threads_through_the_real_libusb(tmp_path: Path) -> None:
    """Two boards in one Python, each written from a thread of its own with
    its own image; the writes meet half way, so both run at once. The same
    board opened twice is refused as busy."""
    cores = [random_bytes(60000, 11), random_bytes(40000, 12)]
    for index, core in enumerate(cores):
        (tmp_path / f"core{index}.rbf").write_bytes(core)
    result = run(
        tmp_path,
        ["--boards", "2", "--board", "1", "--dump", str(tmp_path / "one.bin"),
         "--board", "2", "--serial", "B-2", "--dump", str(tmp_path / "two.bin")],
        """
        import json, threading, orvane
        boards = [orvane.open("1-1"), orvane.open("B-2")]
        refused = []
        for device in ("1:2", "1-2", "B-2"):
            try:
                orvane.open(device)
            except orvane.BoardBusy as busy:
                refused.append(device)
        meeting = threading.Barrier(2, timeout=120)
        met, failures = [], []

        def write(index):
            def halfway(phase, done, total):
                if phase == "write" and done >= total // 2 and index not in met:
                    met.append(index)
                    meeting.wait()
            try:
                boards[index].write(index + 3, f"core{index}.rbf", progress=halfway)
            except Exception as failure:
                failures.append(repr(failure))

        threads = [threading.Thread(target=write, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(json.dumps({"refused": refused, "met": sorted(met), "failures": failures}))
        for board in boards:
            board.close()
        """,
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == {"refused": ["1:2", "1-2", "B-2"], "met": [0, 1], "failures": []}
    for index, name in enumerate(["one.bin", "two.bin"]):
        flash = (tmp_path / name).read_bytes()
        image = expected_image(cores[index], b"", f"core{index}".encode())
        start = (index + 3) * SLOT_SIZE
        assert flash[start : start + len(image)] == image, name
        assert flash[:start] + flash[start + len(image) :] == b"\xff" * (len(flash) - len(image)), name
