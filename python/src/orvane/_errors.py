"""The exceptions of the module: every failure the library reports as a code
becomes one of these."""

from __future__ import annotations

from typing import List

from ._records import DeviceInfo


class Error(Exception):
    """The base of every error the module raises."""


class NoBoard(Error):
    """No board is attached, the one asked for is not, or it cannot be
    opened (on Linux, often the missing udev rule)."""


class BoardBusy(Error):
    """Another program has the board open; nothing was sent to it."""


class SeveralBoards(Error):
    """Several boards are attached and none was chosen: ``boards`` lists
    them; pass one's ``"BUS:DEVICE"`` or port path as ``device``."""

    def __init__(self, message: str, boards: List[DeviceInfo]) -> None:
        super().__init__(message)
        self.boards = boards


class BadInput(Error, ValueError):
    """Refused before anything reached the board: a slot out of range, a
    core too small or an image too large, a backup of the wrong size, a name
    that does not fit, an SD card inserted before a write."""


class TransferFailed(Error):
    """A request to the board failed. ``step`` names what was under way:
    ``"erase"``, ``"write"``, ``"read"`` or ``"verify"`` inside a flash
    operation, otherwise the operation (``"version query"``, ``"record
    read"``, ``"start"``, ``"jtag"``, ``"bootloader"``, ``"memory read"``,
    ``"memory write"``)."""

    def __init__(self, step: str, message: str) -> None:
        super().__init__(message)
        self.step = step


class Unplugged(TransferFailed):
    """The board was unplugged, or lost its USB connection, during a
    transfer."""


class VerifyError(Error):
    """The flash differs from what was expected: ``count`` bytes, the first
    of them at flash address ``address``."""

    def __init__(self, address: int, count: int) -> None:
        plural = "" if count == 1 else "s"
        super().__init__(
            f"{count} byte{plural} differ; the first at flash address "
            f"0x{address:06x}"
        )
        self.address = address
        self.count = count
