"""Ctrl-C and exceptions in progress callbacks: an erase and write runs to
the end of its slot, a read stops at the next block, and what stopped the
call is raised from it, with the library left ready for the next call."""

from __future__ import annotations

import os
import signal
import time
from typing import Callable, List

import pytest

import orvane
from conftest import SLOT_SIZE, Emulator, expected_image, random_bytes


def interrupt_when(emu: Emulator, condition: Callable[[str, int, int], bool]) -> Callable[[str, int, int], None]:
    """A progress callback that types Ctrl-C (SIGINT to the process, as a
    terminal sends it) when condition first holds, and goes on only once the
    module has asked the library to stop, so that what follows does not
    depend on how fast the signal is handled."""
    sent: List[bool] = []

    def progress(phase: str, done: int, total: int) -> None:
        if sent or not condition(phase, done, total):
            return
        sent.append(True)
        os.kill(os.getpid(), signal.SIGINT)
        deadline = time.monotonic() + 30
        while not emu.stop_requested():
            assert time.monotonic() < deadline, "the Ctrl-C was never handled"
            time.sleep(0.001)

    return progress


def test_ctrl_c_during_a_write_finishes_the_slot(
    emu: Emulator, board: orvane.Board, capfd: pytest.CaptureFixture[str]
) -> None:
    core = random_bytes(300000, 1)
    with pytest.raises(KeyboardInterrupt):
        board.write(6, core, name=b"whole", progress=interrupt_when(emu, lambda phase, *_: phase == "erase"))
    expected = expected_image(core, b"", b"whole")
    assert emu.flash()[6 * SLOT_SIZE : 6 * SLOT_SIZE + len(expected)] == expected
    # Stopped before the verify began, with no reply left unread.
    assert emu.counter("blocks_read") == 0
    assert not emu.reply_pending()
    assert "finishing the write of slot 6 first" in capfd.readouterr().err
    # Python's own handling of Ctrl-C is back, and the board works on.
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert board.extract(6) == (b"whole", core, b"")


def test_ctrl_c_during_restore_all_stops_after_the_slot(emu: Emulator) -> None:
    old = random_bytes(16 * SLOT_SIZE, 2)
    new = random_bytes(16 * SLOT_SIZE, 3)
    emu.reset(flash=old)
    erases: List[int] = []

    def third_slot(phase: str, done: int, total: int) -> bool:
        if phase == "erase" and done == 0:
            erases.append(1)
        return len(erases) == 3 and phase == "write" and done > total // 2

    with orvane.open() as board:
        with pytest.raises(KeyboardInterrupt):
            board.restore_all(new, progress=interrupt_when(emu, third_slot))
    flash = emu.flash()
    assert flash[: 3 * SLOT_SIZE] == new[: 3 * SLOT_SIZE]
    assert flash[3 * SLOT_SIZE :] == old[3 * SLOT_SIZE :]
    assert emu.counter("erases") == 3 * 16


def test_ctrl_c_during_a_read_stops_at_the_next_block(emu: Emulator, board: orvane.Board) -> None:
    with pytest.raises(KeyboardInterrupt):
        board.read_all(progress=interrupt_when(emu, lambda phase, done, total: done >= total // 4))
    read = emu.counter("blocks_read")
    assert SLOT_SIZE // 32 < read < 16 * SLOT_SIZE // 32 // 2
    assert not emu.reply_pending()
    # The next call starts afresh.
    assert board.read(0) == b"\xff" * SLOT_SIZE


def test_ctrl_c_during_a_memory_write_closes_its_sequence(emu: Emulator, board: orvane.Board) -> None:
    data = random_bytes(64 * 1024, 4)
    with pytest.raises(KeyboardInterrupt):
        board.mem_write(0x1000, data, progress=interrupt_when(emu, lambda phase, done, total: done >= 4096))
    assert emu.requests(0x9F) == 1
    assert not emu.reply_pending()
    board.mem_write(0x1000, b"next")
    assert emu.memory(0x1000, 4) == b"next"


class Refused(Exception):
    pass


def refuse_at(phase_wanted: str, fraction: float) -> Callable[[str, int, int], None]:
    def progress(phase: str, done: int, total: int) -> None:
        if phase == phase_wanted and done >= total * fraction:
            raise Refused(f"{phase} {done}")

    return progress


def test_an_exception_in_progress_during_a_write_ends_the_slot_first(emu: Emulator, board: orvane.Board) -> None:
    core = random_bytes(150000, 5)
    with pytest.raises(Refused, match="erase"):
        board.write(0, core, progress=refuse_at("erase", 0.5))
    expected = expected_image(core, b"", b"")
    assert emu.flash()[: len(expected)] == expected
    assert emu.counter("blocks_read") == 0


def test_an_exception_in_progress_during_a_verify_stops_it(emu: Emulator, board: orvane.Board) -> None:
    backup = random_bytes(SLOT_SIZE, 6)
    with pytest.raises(Refused, match="verify"):
        board.restore(1, backup, progress=refuse_at("verify", 0.25))
    assert emu.flash()[SLOT_SIZE : 2 * SLOT_SIZE] == backup
    assert emu.counter("blocks_read") < SLOT_SIZE // 32 // 2
    assert not emu.reply_pending()


def test_the_failure_behind_a_stop_is_kept(emu: Emulator) -> None:
    # The callback refuses, then the write loses a reply before its end.
    emu.reset("--fault 2#200/reply:timeout")
    with orvane.open() as board:
        with pytest.raises(Refused) as raised:
            board.write(0, random_bytes(100000, 7), progress=refuse_at("erase", 0.5))
    assert isinstance(raised.value.__cause__, orvane.TransferFailed)
    assert raised.value.__cause__.step == "write"


def test_the_board_is_not_for_progress_callbacks(board: orvane.Board) -> None:
    def progress(phase: str, done: int, total: int) -> None:
        board.mem_read(0, 4)

    with pytest.raises(orvane.Error, match="from a progress callback"):
        board.read(0, progress=progress)
