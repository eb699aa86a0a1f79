"""The attached boards, and the boards open in the process, each through a
handle of the library's."""

from __future__ import annotations

import ctypes
import functools
import io
import math
import operator
import os
import threading
from ctypes import byref, c_int, c_int32, c_uint32, c_void_p
from typing import Any, Callable, List, Optional, Tuple, TypeVar, Union, cast

from . import _library as L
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
from ._running import Progress, in_worker, link_form, phase_name, run

# Bytes, or the path of a file that holds them.
Data = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]"]

# The library lists the bus and waits for a board on one context of its
# own, from one thread at a time.
_bus = threading.Lock()

F = TypeVar("F", bound=Callable[..., Any])


def _serialised(function: F) -> F:
    """One call into a board at a time (calls on different boards run at
    once), and none from inside a progress callback, where the library is
    in the middle of an operation."""

    @functools.wraps(function)
    def wrapper(self: "Board", *args: Any, **kwargs: Any) -> Any:
        if in_worker():
            raise Error(
                "the board cannot be used from a progress callback: an "
                "operation is under way"
            )
        with self._lock:
            return function(self, *args, **kwargs)

    return cast(F, wrapper)


def _device_info(board: L.OrvaneBoard) -> DeviceInfo:
    serial = board.serial.decode("ascii", "replace")
    return DeviceInfo(
        bus=board.bus,
        address=board.address,
        port_path=board.port_path.decode("ascii", "replace"),
        serial=serial or None,
    )


def _attached(library: ctypes.CDLL) -> List[DeviceInfo]:
    room = 4
    while True:
        boards = (L.OrvaneBoard * room)()
        with _bus:
            count = library.orvane_usb_list_sorted(boards, room)
        if count < 0:
            raise Error("cannot list the USB devices")
        if count <= room:
            return [_device_info(boards[i]) for i in range(count)]
        room = count + 4


def devices() -> List[DeviceInfo]:
    """The attached boards, in the order of bus and device number."""
    if in_worker():
        raise Error("the boards cannot be listed from a progress callback: an operation is under way")
    return _attached(L.load())


def _slot_number(slot: Any) -> int:
    try:
        number = operator.index(slot)
    except TypeError:
        raise BadInput(f"a slot is a number from 0 to {L.SLOT_COUNT - 1}, not {slot!r}") from None
    if not 0 <= number < L.SLOT_COUNT:
        raise BadInput(f"there is no slot {number}: slots are 0 to {L.SLOT_COUNT - 1}")
    return number


def _data(value: Data, what: str) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, (str, os.PathLike)):
        try:
            with io.open(value, "rb") as file:
                return file.read()
        except OSError as error:
            raise BadInput(f"cannot read the {what} {os.fspath(value)!r}: {error.strerror}") from None
    raise TypeError(f"the {what} must be bytes or a path, not {type(value).__name__}")


def _raise_pending(pending: Optional[BaseException], failure: Optional[Error] = None) -> None:
    """Raises the Ctrl-C or the callback's exception that stopped a call,
    with the failure that came with it, if any."""
    if pending is None:
        return
    if failure is not None:
        raise pending from failure
    raise pending


def open(device: Optional[str] = None, wait: Optional[float] = None, verbosity: int = 0) -> "Board":
    """Opens an attached board and returns it (also a context manager that
    closes it).

    ``device`` chooses one as ``orvane --device`` does: ``"BUS:DEVICE"`` (the
    numbers lsusb shows), a port path such as ``"1-4.2"``, or the board's
    serial number; without it, several attached boards raise SeveralBoards.
    ``wait`` waits up to that many seconds for the board to be plugged in
    (``math.inf``: until it is, or until Ctrl-C; for a serial number, until
    a board is). ``verbosity`` is the library's: 0 quiet, 1 verbose, 2 debug
    (its narration goes to standard output).

    Several boards may be open at once, each its own Board, and used from
    several threads; a board already open, in this process or another, is
    refused with BoardBusy.
    """
    if in_worker():
        raise Error("a board cannot be opened from a progress callback: an operation is under way")
    library = L.load()
    form = link_form()
    text = "" if device is None else str(device)
    name = text.encode("ascii", "replace")
    if "\0" in text or not text.isascii() or library.orvane_check_device(name) != 0:
        raise BadInput(_open_message(library, L.ORVANE_OPEN_BAD_DEVICE, name))
    waited = "" if wait is None else _wait_for(library, name, wait)
    handle = c_void_p()
    result = library.orvane_handle_open(name, int(verbosity), byref(handle))
    if result != 0:
        message = _open_message(library, result, name) + waited
        if result in (L.CHOOSE_NONE, L.CHOOSE_NO_MATCH):
            raise NoBoard(message)
        if result == L.CHOOSE_SEVERAL:
            raise SeveralBoards(message, _attached(library))
        if result == L.OPEN_BUSY:
            raise BoardBusy(message)
        if result == -1:
            raise NoBoard(message)
        raise Error(message)
    board = Board(handle)
    board._set_link_form(form)
    return board


def _open_message(library: ctypes.CDLL, result: int, device: bytes) -> str:
    """The library's line for a refusal of orvane_handle_open."""
    size = library.orvane_open_message(result, device, None, 0)
    if size < 0:
        return f"the board could not be opened ({result})"
    text = ctypes.create_string_buffer(size + 1)
    library.orvane_open_message(result, device, text, size + 1)
    return text.value.decode("ascii", "replace")


def _wait_for(library: ctypes.CDLL, device: bytes, wait: float) -> str:
    """Waits for the board device names; what to add to a refusal that
    follows, saying how long it waited."""
    try:
        seconds = float(wait)
    except (TypeError, ValueError):
        raise BadInput(f"wait is a number of seconds, not {wait!r}") from None
    if math.isnan(seconds) or seconds < 0:
        raise BadInput(f"wait is a number of seconds, not {wait!r}")
    match = L.OrvaneBoardMatch()
    # A serial number is no place on the bus: then any board will do, and
    # the open that follows says whether it is the one.
    if library.orvane_parse_device(device, byref(match)) != 0:
        library.orvane_parse_device(b"", byref(match))
    # The library waits in whole milliseconds held in an int.
    timeout_ms = -1 if seconds * 1000 >= 2**31 else int(seconds * 1000)
    with _bus:
        result, pending = run(None, None, library.orvane_usb_wait, byref(match), timeout_ms, None, None)
    _raise_pending(pending)
    if result not in (0, L.WAIT_EXPIRED):
        raise Error("cannot watch the USB bus for a board")
    return f" (waited {seconds:g} s)" if result == L.WAIT_EXPIRED else ""


class Board:
    """An open board, on a handle of its own. Every method talks to it
    through the device library; failures raise the module's exceptions.
    Calls on one board from several threads take turns; calls on different
    boards run at once. Never from inside a progress callback."""

    def __init__(self, handle: c_void_p) -> None:
        self._library = L.load()
        self._handle = handle
        self._lock = threading.RLock()
        self._closed = False
        bus, address = self._location()
        # The board as the bus shows it: the one at the handle's place.
        found = [info for info in _attached(self._library) if (info.bus, info.address) == (bus, address)]
        self._info = found[0] if found else DeviceInfo(bus, address, "", None)

    # ---- the board itself

    @property
    def firmware(self) -> int:
        """The firmware version (asked of the board at each access)."""
        return self._version()[0]

    @property
    def sd_card(self) -> bool:
        """True while an SD card is inserted (asked at each access)."""
        return self._version()[1]

    @property
    def location(self) -> Tuple[int, int]:
        """(bus, address): where the board is attached."""
        return self._location()

    @property
    def info(self) -> DeviceInfo:
        """The board as the bus showed it when it was opened."""
        return self._info

    @_serialised
    def _location(self) -> Tuple[int, int]:
        self._check_open()
        bus = c_int()
        address = c_int()
        if self._library.orvane_handle_usb_location(self._handle, byref(bus), byref(address)) != 0:
            raise Error("cannot tell where the board is attached")
        return bus.value, address.value

    @_serialised
    def _version(self) -> Tuple[int, bool]:
        self._check_open()
        firmware = c_int32()
        card = c_int32()
        if self._library.orvane_handle_getversion(self._handle, byref(firmware), byref(card)) != 0:
            self._failed("version query", "the board did not answer the version query")
        # The board reports 0 while a card is inserted.
        return firmware.value, card.value == 0

    # ---- what the slots hold

    @_serialised
    def slots(self) -> List[Slot]:
        """The 16 slots, each as its record tells (five block reads a slot)."""
        self._check_open()
        slots = []
        for number in range(L.SLOT_COUNT):
            info = L.CoreInfo()
            result = self._library.orvane_handle_readslotinfo(self._handle, number, byref(info))
            if result < 0:
                self._failed("record read", f"reading the record of slot {number} failed")
            slots.append(self._slot(number, result, info))
        return slots

    def _slot(self, number: int, result: int, info: L.CoreInfo) -> Slot:
        if result != L.SLOT_VALID:
            state = "empty" if result == L.SLOT_EMPTY else "invalid"
            return Slot(number, state, b"", "", None, None, None)
        name = info.name
        return Slot(
            slot=number,
            state="valid",
            name=name,
            display_name=self._display_name(name),
            core_length=info.core_length,
            rom_length=info.rom_length,
            image_length=info.rom_offset + info.rom_length,
        )

    def _display_name(self, name: bytes) -> str:
        text = ctypes.create_string_buffer(L.ESCAPED_NAME_SIZE)
        self._library.orvane_escape_name(ctypes.create_string_buffer(name, L.CORE_NAME_SIZE + 1), text)
        return text.value.decode("ascii")

    # ---- reading and comparing

    @_serialised
    def read(self, slot: int, progress: Optional[Progress] = None) -> bytes:
        """The raw content of a slot: 1 MiB."""
        number = _slot_number(slot)
        self._check_open()
        buffer = ctypes.create_string_buffer(L.SLOT_SIZE)
        result, pending = run(self._handle, progress, self._library.orvane_handle_readflash_slot, self._handle, buffer, number)
        self._finish(result, pending, "read", f"reading slot {number} failed")
        return buffer.raw

    @_serialised
    def read_all(self, progress: Optional[Progress] = None) -> bytes:
        """The raw content of the whole flash: 16 MiB."""
        self._check_open()
        buffer = ctypes.create_string_buffer(L.FLASH_SIZE)
        result, pending = run(self._handle, progress, self._library.orvane_handle_readflash_all, self._handle, buffer)
        self._finish(result, pending, "read", "reading the flash failed")
        return buffer.raw

    @_serialised
    def verify(self, slot: int, data: Data, progress: Optional[Progress] = None) -> None:
        """Compares a slot with a backup of it (1 MiB, bytes or a file);
        a difference raises VerifyError."""
        number = _slot_number(slot)
        backup = self._backup(number, data, f"slot {number}")
        self._check_open()
        self._compare(backup, number * L.SLOT_SIZE, f"slot {number}", progress)

    @_serialised
    def verify_all(self, data: Data, progress: Optional[Progress] = None) -> None:
        """Compares the whole flash with a backup of it (16 MiB)."""
        backup = self._backup(L.ALL_SLOTS, data, "the flash")
        self._check_open()
        self._compare(backup, 0, "the flash", progress)

    # ---- writing

    @_serialised
    def write(
        self,
        slot: int,
        core: Data,
        rom: Optional[Data] = None,
        name: Optional[Union[bytes, str]] = None,
        verify: bool = True,
        progress: Optional[Progress] = None,
    ) -> None:
        """Builds a slot image from a bitstream (and a ROM) as ``orvane
        write`` does and writes it into ``slot``, then reads it back unless
        ``verify`` is false.

        ``core`` and ``rom`` are bytes or paths. Without ``name`` the core is
        named after its file as the tool names it (bytes: no name).
        ``progress(phase, done, total)`` hears the library's reports; if it
        raises, the write still ends the slot, the verify is left out and
        the exception is raised here. So does Ctrl-C.
        """
        number = _slot_number(slot)
        library = self._library
        bitstream = _data(core, "bitstream")
        rom_bytes = b"" if rom is None else _data(rom, "ROM")
        record_name = self._record_name(core, name)
        checked = library.orvane_check_image(len(bitstream) & 0xFFFFFFFF, len(rom_bytes) & 0xFFFFFFFF)
        if len(bitstream) > L.FLASH_SIZE or len(rom_bytes) > L.FLASH_SIZE:
            checked = L.IMAGE_TOO_LARGE
        if checked == L.IMAGE_CORE_TOO_SMALL:
            raise BadInput(
                f"the bitstream holds {len(bitstream)} bytes; at least "
                f"{L.MIN_CORE_SIZE} are needed"
            )
        if checked != L.IMAGE_OK:
            raise BadInput(
                f"a bitstream of {len(bitstream)} bytes and a ROM of "
                f"{len(rom_bytes)} bytes make an image larger than a slot "
                f"({L.SLOT_SIZE} bytes)"
            )
        image = ctypes.create_string_buffer(L.SLOT_SIZE)
        length = library.orvane_build_slot_image(
            image, bitstream, len(bitstream), rom_bytes or None, len(rom_bytes), record_name
        )
        self._check_open()
        self._refuse_sd_card()
        what = f"slot {number}"
        address = number * L.SLOT_SIZE
        result, pending = run(
            self._handle,
            progress,
            library.orvane_handle_writeflash,
            self._handle,
            image,
            length,
            address,
            notice=f"orvane: finishing the write of {what} first: stopping in "
            "the middle would leave it unusable",
        )
        self._finish(result, pending, "write", f"writing {what} failed: it must be written again")
        if verify:
            self._compare(image.raw[:length], address, what, progress)

    def _record_name(self, core: Data, name: Optional[Union[bytes, str]]) -> bytes:
        if name is None:
            if isinstance(core, (str, os.PathLike)):
                derived = ctypes.create_string_buffer(L.CORE_NAME_SIZE)
                self._library.orvane_core_name(os.fsencode(core), derived)
                return derived.value
            return b""
        raw = name.encode("utf-8") if isinstance(name, str) else bytes(name)
        if self._library.orvane_check_name(raw, min(len(raw), L.CORE_NAME_SIZE)) != 0:
            raise BadInput(
                f"the name is {len(raw)} bytes long; at most "
                f"{L.CORE_NAME_SIZE - 1} fit, and no zero byte"
            )
        return raw

    @_serialised
    def restore(self, slot: int, data: Data, verify: bool = True, progress: Optional[Progress] = None) -> None:
        """Writes a backup of a slot (1 MiB, bytes or a file) back as it is,
        then reads it back unless ``verify`` is false."""
        number = _slot_number(slot)
        backup = self._backup(number, data, f"slot {number}")
        self._check_open()
        self._refuse_sd_card()
        self._write_slots(backup, number, 1, f"slot {number}", progress)
        if verify:
            self._compare(backup, number * L.SLOT_SIZE, f"slot {number}", progress)

    @_serialised
    def restore_all(self, data: Data, verify: bool = True, progress: Optional[Progress] = None) -> None:
        """Writes a backup of the whole flash (16 MiB) back, slot by slot: a
        Ctrl-C or a progress callback's exception stops it after the slot
        being written, and is raised."""
        backup = self._backup(L.ALL_SLOTS, data, "the flash")
        self._check_open()
        self._refuse_sd_card()
        self._write_slots(backup, 0, L.SLOT_COUNT, "the slot being written", progress)
        if verify:
            self._compare(backup, 0, "the flash", progress)

    def _write_slots(self, data: bytes, first: int, count: int, what: str, progress: Optional[Progress]) -> None:
        written = c_uint32()
        result, pending = run(
            self._handle,
            progress,
            self._library.orvane_handle_writeflash_slots,
            self._handle,
            data,
            first,
            count,
            byref(written),
            notice=f"orvane: finishing the write of {what} first: stopping in "
            "the middle would leave it unusable",
        )
        slot = first + written.value
        self._finish(result, pending, "write", f"writing slot {slot} failed: it must be written again")

    # ---- reading a core back

    @_serialised
    def extract(self, slot: int, progress: Optional[Progress] = None) -> Tuple[bytes, bytes, bytes]:
        """(name, bitstream, ROM) of the core in a slot, as ``orvane
        extract`` reads them back (the ROM is empty when the core has none)."""
        number = _slot_number(slot)
        self._check_open()
        library = self._library
        info = L.CoreInfo()
        what = f"slot {number}"
        result = library.orvane_handle_extract_info(self._handle, number, byref(info))
        if result == L.SLOT_EMPTY:
            raise Error(f"{what} is empty")
        if result == L.SLOT_INVALID:
            raise Error(f"{what} holds no valid record")
        if result == L.SLOT_OUTSIDE:
            raise Error(f"the record of {what} points outside the slot")
        if result != L.SLOT_VALID:
            self._failed("record read", f"reading the record of {what} failed")
        image = ctypes.create_string_buffer(L.SLOT_SIZE)
        core = ctypes.create_string_buffer(L.SLOT_SIZE)
        result, pending = run(
            self._handle, progress, library.orvane_handle_extract, self._handle, number, byref(info), image, core
        )
        self._finish(result, pending, "read", f"reading the image of {what} failed")
        rom_start = info.rom_offset
        return (
            info.name,
            core.raw[: info.core_length],
            image.raw[rom_start : rom_start + info.rom_length],
        )

    # ---- single commands

    @_serialised
    def start(self, slot: int) -> None:
        """Starts the core in a slot."""
        number = _slot_number(slot)
        self._check_open()
        if self._library.orvane_handle_startcore(self._handle, number) != 0:
            self._failed("start", f"the board did not confirm the start of slot {number}")

    @_serialised
    def jtag(self, slot: int) -> None:
        """Selects a slot for JTAG."""
        number = _slot_number(slot)
        self._check_open()
        if self._library.orvane_handle_setjtagslot(self._handle, number) != 0:
            self._failed("jtag", f"the board did not select slot {number} for JTAG")

    @_serialised
    def bootloader(self) -> None:
        """Sends the board into its bootloader."""
        self._check_open()
        if self._library.orvane_handle_start_bootloader(self._handle) != 0:
            self._failed("bootloader", "the request to enter the bootloader did not go out")

    # ---- device memory

    @_serialised
    def mem_read(self, address: int, length: int, progress: Optional[Progress] = None) -> bytes:
        """``length`` bytes of device memory from ``address``."""
        start = self._memory_span(address, length)
        self._check_open()
        buffer = ctypes.create_string_buffer(max(length, 1))
        result, pending = run(
            self._handle, progress, self._library.orvane_handle_read_memory, self._handle, buffer, length, start
        )
        self._finish(result, pending, "memory read", "reading device memory failed")
        return buffer.raw[:length]

    @_serialised
    def mem_write(self, address: int, data: Data, progress: Optional[Progress] = None) -> None:
        """Writes bytes (or a file's) into device memory at ``address``."""
        payload = _data(data, "data")
        start = self._memory_span(address, len(payload))
        self._check_open()
        result, pending = run(
            self._handle,
            progress,
            self._library.orvane_handle_write_memory,
            self._handle,
            payload,
            len(payload),
            start,
        )
        self._finish(result, pending, "memory write", "writing device memory failed")

    def _memory_span(self, address: Any, length: Any) -> int:
        try:
            start = operator.index(address)
            count = operator.index(length)
        except TypeError:
            raise BadInput("an address and a length are whole numbers") from None
        if not 0 <= start < 2**32:
            raise BadInput(f"address 0x{start:x} is outside the board's 32-bit address space")
        if count < 0 or self._library.orvane_check_memory(start, min(count, 2**64 - 1)) != 0:
            raise BadInput(
                f"{count} bytes from 0x{start:08x} would run past the end of "
                "the 32-bit address space"
            )
        return start

    # ---- closing

    @_serialised
    def close(self) -> None:
        """Closes the board; a closed board refuses every call, and the
        board may be opened again."""
        if self._closed:
            return
        self._closed = True
        self._library.orvane_handle_close(self._handle)
        self._handle = c_void_p()

    @_serialised
    def _set_link_form(self, form: int) -> None:
        self._library.orvane_handle_set_link_form(self._handle, form)

    @property
    def link_form(self) -> int:
        """How the library carries a request and its reply to this board,
        as ORVANE_LINK chose it when it was opened: 0 plain, 1 posted."""
        return int(self._library.orvane_handle_link_form(self._handle))

    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._closed

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<orvane.Board {self._info} ({state})>"

    # ---- shared steps

    def _check_open(self) -> None:
        if self._closed:
            raise Error("the board is closed")

    def _backup(self, slot: int, data: Data, what: str) -> bytes:
        backup = _data(data, "backup")
        if self._library.orvane_check_backup(slot, len(backup)) != L.BACKUP_OK:
            size = L.FLASH_SIZE if slot == L.ALL_SLOTS else L.SLOT_SIZE
            raise BadInput(f"the backup holds {len(backup)} bytes; a backup of {what} holds exactly {size}")
        return backup

    def _refuse_sd_card(self) -> None:
        if self._version()[1]:
            raise BadInput(
                "an SD card is inserted in the board: remove it and try again "
                "(nothing was written)"
            )

    def _compare(self, expected: bytes, address: int, what: str, progress: Optional[Progress]) -> None:
        first = c_uint32()
        count = c_uint32()
        result, pending = run(
            self._handle,
            progress,
            self._library.orvane_handle_verifyflash,
            self._handle,
            expected,
            len(expected),
            address,
            byref(first),
            byref(count),
        )
        if result == 1:
            _raise_pending(pending)
            raise VerifyError(first.value, count.value)
        self._finish(result, pending, "verify", f"reading back {what} failed")

    def _finish(self, result: int, pending: Optional[BaseException], step: str, message: str) -> None:
        """After a long call: the stop's reason, or the failure, if any."""
        if result == 0 or result == L.OP_STOPPED:
            _raise_pending(pending)
            if result == L.OP_STOPPED:
                # Only the module asks for stops, and only with a reason.
                raise Error("the operation was stopped")
            return
        phase = phase_name(self._library.orvane_handle_progress_get_phase(self._handle, None, None))
        try:
            self._failed(phase if step in ("write", "read", "verify") and phase else step, message)
        except TransferFailed as failure:
            _raise_pending(pending, failure)
            raise

    def _failed(self, step: str, message: str) -> None:
        if self._library.orvane_handle_usb_lost(self._handle):
            raise Unplugged(step, f"{message}; the board was unplugged or lost its USB connection")
        raise TransferFailed(step, message)
