"""What the module's tests share: the in-process board behind the library
(ORVANE_LIBRARY names the library built with it, liborvane-inproc.so),
fresh for every test, and an account of the slot image format of its own."""

from __future__ import annotations

import ctypes
import os
import random
from ctypes import c_char_p, c_int, c_longlong, c_uint32, c_void_p
from pathlib import Path
from typing import Any, Iterator, List

import pytest

import orvane
from orvane import _board

SLOT_SIZE = 1 << 20
FLASH_SIZE = 16 << 20
SECTOR_SIZE = 1 << 16


class Emulator:
    """The boards of the in-process stand-in, through the hooks that the
    test library exports beside the device library."""

    def __init__(self, path: str, scratch: Path) -> None:
        self._lib = ctypes.CDLL(path)
        self._scratch = scratch
        hooks = {
            "orvane_emu_reset": (c_int, [c_char_p]),
            "orvane_emu_flash": (c_int, [c_int, c_void_p]),
            "orvane_emu_memory": (c_int, [c_int, c_uint32, c_uint32, c_void_p]),
            "orvane_emu_counter": (c_longlong, [c_int, c_char_p]),
            "orvane_emu_requests": (c_longlong, [c_int, c_int]),
            "orvane_emu_reply_pending": (c_int, [c_int]),
            "orvane_emu_jtag_slot": (c_int, [c_int]),
            "orvane_stop_requested": (c_int, []),
        }
        for name, (result, arguments) in hooks.items():
            function = getattr(self._lib, name)
            function.restype = result
            function.argtypes = arguments

    def reset(self, options: str = "", flash: bytes = b"") -> None:
        """Fresh boards with these board options (as ORVANE_EMU takes
        them), the first one's flash starting with `flash`."""
        if flash:
            path = self._scratch / "flash.bin"
            path.write_bytes(flash)
            options = f"--flash {path} {options}"
        assert self._lib.orvane_emu_reset(options.encode()) == 0, options

    def flash(self, board: int = 0) -> bytes:
        buffer = ctypes.create_string_buffer(FLASH_SIZE)
        assert self._lib.orvane_emu_flash(board, buffer) == 0
        return buffer.raw

    def memory(self, address: int, size: int, board: int = 0) -> bytes:
        buffer = ctypes.create_string_buffer(size)
        assert self._lib.orvane_emu_memory(board, address, size, buffer) == 0
        return buffer.raw

    def counter(self, name: str, board: int = 0) -> int:
        value = self._lib.orvane_emu_counter(board, name.encode())
        assert value >= 0, name
        return value

    def requests(self, opcode: int, board: int = 0) -> int:
        return self._lib.orvane_emu_requests(board, opcode)

    def reply_pending(self, board: int = 0) -> bool:
        return self._lib.orvane_emu_reply_pending(board) == 1

    def jtag_slot(self, board: int = 0) -> int:
        return self._lib.orvane_emu_jtag_slot(board)

    def stop_requested(self) -> bool:
        return self._lib.orvane_stop_requested() == 1


def pytest_configure(config: pytest.Config) -> None:
    if not os.environ.get("ORVANE_LIBRARY", "").endswith("liborvane-inproc.so"):
        raise pytest.UsageError(
            "the module's tests run against the in-process board: set "
            "ORVANE_LIBRARY to the build's emulator/liborvane-inproc.so (ctest does)"
        )


# The exit status of a run in which every test skipped (pytest gives 0, as
# for a pass); CTest maps it to a skip (SKIP_RETURN_CODE in CMakeLists.txt).
ALL_SKIPPED = 77
_outcomes = {"passed": 0, "failed": 0, "skipped": 0}


def pytest_runtest_logreport(report: pytest.TestReport) -> None:
    if report.skipped:
        _outcomes["skipped"] += 1
    elif report.failed:
        _outcomes["failed"] += 1
    elif report.when == "call":
        _outcomes["passed"] += 1


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    if exitstatus == 0 and _outcomes["skipped"] and not (_outcomes["passed"] or _outcomes["failed"]):
        session.exitstatus = ALL_SKIPPED


@pytest.fixture
def emu(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Emulator]:
    emulator = Emulator(os.environ["ORVANE_LIBRARY"], tmp_path)
    emulator.reset()
    opened: List[orvane.Board] = []
    board_init = _board.Board.__init__

    def keep(board: orvane.Board, *args: Any) -> None:
        board_init(board, *args)
        opened.append(board)

    monkeypatch.setattr(_board.Board, "__init__", keep)
    yield emulator
    # A test that failed with boards open leaves the next one a fresh start.
    for board in opened:
        board.close()


@pytest.fixture
def board(emu: Emulator) -> Iterator[orvane.Board]:
    with orvane.open() as opened:
        yield opened


def random_bytes(size: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(size)


def _bit_reversed(byte: int) -> int:
    return int(f"{byte:08b}"[::-1], 2)


def expected_image(core: bytes, rom: bytes, name: bytes) -> bytes:
    """A slot image laid out from the format alone: the ROM offset as a
    24-bit prefix, the bit-reversed core, the 96-byte record, the ROM, and
    erased bytes up to the end of the last sector."""
    record_offset = 3 + len(core)
    rom_offset = record_offset + 96

    def be32(value: int) -> bytes:
        return value.to_bytes(4, "big")

    record = (
        b"orvk"
        + be32(1)
        + be32(len(core))
        + be32(3)
        + be32(len(rom))
        + be32(rom_offset)
        + name.ljust(64, b"\0")
        + be32(96)
        + be32(record_offset)
    )
    table = bytes(_bit_reversed(b) for b in range(256))
    image = rom_offset.to_bytes(3, "big") + core.translate(table) + record + rom
    length = -(-len(image) // SECTOR_SIZE) * SECTOR_SIZE
    return image + b"\xff" * (length - len(image))
