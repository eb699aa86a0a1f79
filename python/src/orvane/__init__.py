"""The Orvane FPGA board from Python: write cores into slots, start them,
move device memory, back up and restore the flash, in scripts and in
hardware-in-the-loop tests.

The module calls the board's device library (``liborvane.so.0``; on Windows
``orvane.dll``; the environment variable ORVANE_LIBRARY names another file)
through ctypes and keeps its promises: nothing reaches the board before the
input is checked, and a Ctrl-C during an erase and write finishes the slot
before KeyboardInterrupt is raised.

    import orvane

    with orvane.open() as board:
        board.write(3, "build/core.rbf")
        board.start(3)
        assert board.mem_read(0x1000, 4) == b"\\x01\\x00\\x00\\x00"

Failures are exceptions (Error and its subclasses), never status codes. The
library's own messages still go to standard error.
"""

from ._board import Board, devices, open
from ._errors import (
    BadInput,
    BoardBusy,
    Error,
    NoBoard,
    SeveralBoards,
    TransferFailed,
    Unplugged,
    VerifyError,
)
from ._records import DeviceInfo, Slot

__all__ = [
    "BadInput",
    "Board",
    "BoardBusy",
    "DeviceInfo",
    "Error",
    "NoBoard",
    "SeveralBoards",
    "Slot",
    "TransferFailed",
    "Unplugged",
    "VerifyError",
    "devices",
    "open",
]
