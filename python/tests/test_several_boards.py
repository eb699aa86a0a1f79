"""Several boards in one process, from several threads, against the
in-process boards: each board's calls run while the others' do, each holds
what its own calls wrote, and what stops one board's call stops only those
it should."""

from __future__ import annotations

import os
import signal
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, List

import pytest

import orvane
from conftest import SLOT_SIZE, Emulator, expected_image, random_bytes

# Long enough for any machine; only a call that never comes reaches it.
MEETING_TIMEOUT = 60


def meet_halfway(meeting: threading.Barrier, phase_wanted: str, met: List[str]) -> Callable[[str, int, int], None]:
    """A progress callback that waits, once its board is half way through
    phase_wanted, until the other board's call is half way too: both calls
    are under way at once, or the meeting breaks and the call stops."""

    def progress(phase: str, done: int, total: int) -> None:
        if not met and phase == phase_wanted and done >= total // 2:
            met.append(phase)
            meeting.wait()

    return progress


def on_threads(work: Dict[str, Callable[[], Any]]) -> Dict[str, Any]:
    """Runs each piece of work on a thread of its own: what each returned,
    or the exception it raised."""
    outcome: Dict[str, Any] = {}

    def run(name: str) -> None:
        try:
            outcome[name] = work[name]()
        except BaseException as raised:
            outcome[name] = raised

    threads = [threading.Thread(target=run, args=(name,)) for name in work]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return outcome


def test_two_boards_written_at_once_each_hold_their_own(emu: Emulator) -> None:
    emu.reset("--boards 2 --board 2 --serial TWO")
    cores = {"1-1": random_bytes(200000, 1), "TWO": random_bytes(150000, 2)}
    slots = {"1-1": 3, "TWO": 5}
    meeting = threading.Barrier(2, timeout=MEETING_TIMEOUT)
    met: Dict[str, List[str]] = {device: [] for device in cores}
    boards = {device: orvane.open(device) for device in cores}
    outcome = on_threads(
        {
            device: lambda device=device: boards[device].write(
                slots[device], cores[device], name=device.encode(),
                progress=meet_halfway(meeting, "write", met[device]),
            )
            for device in cores
        }
    )
    assert outcome == {"1-1": None, "TWO": None}
    assert met == {"1-1": ["write"], "TWO": ["write"]}
    for index, device in enumerate(cores):
        image = expected_image(cores[device], b"", device.encode())
        start = slots[device] * SLOT_SIZE
        flash = emu.flash(index)
        assert flash[start : start + len(image)] == image, device
        # Nothing of the other board's image, anywhere.
        assert flash[:start] + flash[start + len(image) :] == b"\xff" * (len(flash) - len(image)), device
        assert emu.counter("erases", index) == len(image) // 0x10000
    for board in boards.values():
        board.close()


def test_the_library_runs_without_the_interpreter_lock(emu: Emulator) -> None:
    """Two boards read at once, their progress reports in one list. Python
    hands the interpreter lock to another thread only at its switch
    interval, made longer here than the reads: the boards' reports
    interleave only if the library lets go of the lock for its calls."""
    emu.reset("--boards 2")
    interval = sys.getswitchinterval()
    boards = {"A": orvane.open("1:2"), "B": orvane.open("1:3")}
    reports: List[str] = []
    try:
        sys.setswitchinterval(1000)
        outcome = on_threads(
            {
                name: lambda name=name: boards[name].read_all(progress=lambda *report, name=name: reports.append(name))
                for name in boards
            }
        )
    finally:
        sys.setswitchinterval(interval)
    assert {name: len(data) for name, data in outcome.items()} == {"A": 16 * SLOT_SIZE, "B": 16 * SLOT_SIZE}
    last = {name: len(reports) - 1 - reports[::-1].index(name) for name in boards}
    assert reports.index("A") < last["B"] and reports.index("B") < last["A"]
    for board in boards.values():
        board.close()


class Refused(Exception):
    pass


def test_a_progress_callbacks_exception_stops_its_board_alone(emu: Emulator) -> None:
    backup = random_bytes(SLOT_SIZE, 3)
    emu.reset("--boards 2", flash=random_bytes(2 * SLOT_SIZE, 4))
    refusing, reading = orvane.open("1:2"), orvane.open("1:3")
    meeting = threading.Barrier(2, timeout=MEETING_TIMEOUT)
    refused = threading.Event()
    met: Dict[str, List[str]] = {"refusing": [], "reading": []}

    def refuse(phase: str, done: int, total: int) -> None:
        meet_halfway(meeting, "verify", met["refusing"])(phase, done, total)
        if met["refusing"]:
            raise Refused(phase)

    def read_on(phase: str, done: int, total: int) -> None:
        meet_halfway(meeting, "read", met["reading"])(phase, done, total)
        # Goes on once the other board's call has stopped.
        if met["reading"] and not refused.wait(MEETING_TIMEOUT):
            raise AssertionError("the other board's call never ended")

    def restore() -> None:
        try:
            refusing.restore(1, backup, progress=refuse)
        finally:
            refused.set()

    outcome = on_threads({"refusing": restore, "reading": lambda: reading.read_all(progress=read_on)})
    assert isinstance(outcome["refusing"], Refused)
    assert emu.counter("blocks_read", 0) < SLOT_SIZE // 32
    assert outcome["reading"] == emu.flash(1)
    assert met == {"refusing": ["verify"], "reading": ["read"]}
    refusing.close()
    reading.close()


def test_ctrl_c_lets_every_board_finish_its_slot(emu: Emulator, tmp_path: Path) -> None:
    old = [random_bytes(16 * SLOT_SIZE, 5), random_bytes(16 * SLOT_SIZE, 6)]
    new = [random_bytes(16 * SLOT_SIZE, 7), random_bytes(16 * SLOT_SIZE, 8)]
    for index in range(2):
        (tmp_path / f"{index}.bin").write_bytes(old[index])
    emu.reset(f"--boards 2 --board 1 --flash {tmp_path / '0.bin'} --board 2 --flash {tmp_path / '1.bin'}")
    meeting = threading.Barrier(2, timeout=MEETING_TIMEOUT)
    boards = [orvane.open("1:2"), orvane.open("1:3")]

    def halfway(typed: bool) -> Callable[[str, int, int], None]:
        """Meets the other board half way through the first slot's write;
        one of them types Ctrl-C there, and both go on only once the
        module has asked the library to stop."""
        met: List[str] = []

        def progress(phase: str, done: int, total: int) -> None:
            if met or phase != "write" or done < total // 2:
                return
            meet_halfway(meeting, "write", met)(phase, done, total)
            if typed:
                os.kill(os.getpid(), signal.SIGINT)
            deadline = time.monotonic() + MEETING_TIMEOUT
            while not emu.stop_requested():
                assert time.monotonic() < deadline, "the Ctrl-C was never handled"
                time.sleep(0.001)

        return progress

    # The Ctrl-C reaches the call on the main thread; the other board's
    # call, on a thread of its own, stops as well.
    other = threading.Thread(
        target=lambda: outcome.update(on_threads({"thread": lambda: boards[1].restore_all(new[1], progress=halfway(False))}))
    )
    outcome: Dict[str, Any] = {}
    other.start()
    with pytest.raises(KeyboardInterrupt):
        boards[0].restore_all(new[0], progress=halfway(True))
    other.join()
    assert isinstance(outcome["thread"], KeyboardInterrupt)
    for index in range(2):
        flash = emu.flash(index)
        # The slot under way was finished, and no other begun.
        assert flash[:SLOT_SIZE] == new[index][:SLOT_SIZE], index
        assert flash[SLOT_SIZE:] == old[index][SLOT_SIZE:], index
        assert not emu.reply_pending(index)
    # The stop is withdrawn once no call runs: both boards work on.
    assert not emu.stop_requested()
    assert [board.read(0) for board in boards] == [new[0][:SLOT_SIZE], new[1][:SLOT_SIZE]]
    for board in boards:
        board.close()
