#!/usr/bin/python3
"""python-bench: host time of the Python module's Board.write (with its
verify) of the typical slot-0 image against the in-process board, beside the
same traffic made through the library alone (plain ctypes calls, no module),
both as a share of the modeled link time of flash-bench: 1 ms an interrupt
transfer, --erase-ms a sector erase.

Host time is the CPU time of the whole process (the module's worker thread,
the library, the board model), as flash-bench counts it. bench/run runs it
with ORVANE_LIBRARY naming the build's liborvane-inproc.so and PYTHONPATH
the module's sources.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import random
import sys
import time
from ctypes import byref, c_char_p, c_int, c_int32, c_longlong, c_uint32

import orvane
from orvane import _library as L

SLOT = 0


def typical() -> tuple:
    """A 700,000-byte bitstream without erased bytes and a 16 KiB ROM, as
    bench/images.h makes them (other bytes, the same shape)."""
    no_erased = bytes(range(255)) + b"\x00"
    bitstream = random.Random(1).randbytes(700000).translate(no_erased)
    rom = random.Random(2).randbytes(16384)
    return bitstream, rom


class Board:
    """The in-process board's hooks."""

    def __init__(self, library: ctypes.CDLL) -> None:
        self.lib = library
        library.orvane_emu_reset.argtypes = [c_char_p]
        library.orvane_emu_keep_reports.argtypes = [c_int]
        library.orvane_emu_counter.argtypes = [c_int, c_char_p]
        library.orvane_emu_counter.restype = c_longlong

    def reset(self) -> None:
        assert self.lib.orvane_emu_reset(b"") == 0
        self.lib.orvane_emu_keep_reports(0)

    def counter(self, name: str) -> int:
        return self.lib.orvane_emu_counter(0, name.encode())


def with_library_alone(library: ctypes.CDLL, bitstream: bytes, rom: bytes) -> None:
    """What Board.write does, as bare library calls."""
    image = ctypes.create_string_buffer(L.SLOT_SIZE)
    length = library.orvane_build_slot_image(image, bitstream, len(bitstream), rom, len(rom), b"typical core")
    firmware, card = c_int32(), c_int32()
    assert library.orvane_getversion(byref(firmware), byref(card)) == 0 and card.value != 0
    assert library.orvane_writeflash(image, length, SLOT * L.SLOT_SIZE) == 0
    first, count = c_uint32(), c_uint32()
    assert library.orvane_verifyflash(image, length, SLOT * L.SLOT_SIZE, byref(first), byref(count)) == 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--erase-ms", type=int, default=100, help="modeled erase time per sector (default 100)")
    parser.add_argument("--repeat", type=int, default=3, help="runs each; the least host time is shown (default 3)")
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat takes 1 or more")

    library = L.load()
    board = Board(library)
    bitstream, rom = typical()

    def bare() -> None:
        assert library.orvane_usb_open(0, 1, 2) == 0
        try:
            with_library_alone(library, bitstream, rom)
        finally:
            library.orvane_usb_close()

    def module() -> None:
        with orvane.open() as opened:
            opened.write(SLOT, bitstream, rom=rom, name=b"typical core")

    rows = []
    for name, write in (("library alone (ctypes)", bare), ("orvane Board.write", module)):
        best = None
        for _ in range(args.repeat):
            board.reset()
            start = time.process_time()
            write()
            host_ms = (time.process_time() - start) * 1000
            figures = (host_ms, board.counter("transfers"), board.counter("erases"))
            if best is None or figures[0] < best[0]:
                best = figures
        rows.append((name, *best))

    print(f"python module: write --verify of the typical slot-0 image, link model 1 ms per transfer, "
          f"{args.erase_ms} ms per sector erase")
    print(f"{'':24} {'transfers':>10} {'link ms':>10} {'host ms':>9} {'host %':>8}")
    links = []
    for name, host_ms, transfers, erases in rows:
        link_ms = transfers + erases * args.erase_ms
        links.append(link_ms)
        print(f"{name:24} {transfers:10d} {link_ms:10d} {host_ms:9.1f} {100 * host_ms / link_ms:8.4f}")
    if rows[0][2] != rows[1][2]:
        print("python-bench: the module's traffic differs from the library's", file=sys.stderr)
        return 1
    added = rows[1][1] - rows[0][1]
    share = 100 * added / links[1]
    print(f"{'added by the module':24} {'':10} {'':10} {added:9.1f} {share:8.4f}")
    met = share < 1.0 and 100 * rows[1][1] / links[1] < 1.0
    print(f"target: the module adds under 1% of the link time: {'met' if met else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    if not os.environ.get("ORVANE_LIBRARY", "").endswith("liborvane-inproc.so"):
        sys.exit("python-bench: ORVANE_LIBRARY must name the build's emulator/liborvane-inproc.so")
    sys.exit(main())
