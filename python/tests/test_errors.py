"""Each of the module's exceptions from the fault that causes it."""

from __future__ import annotations

import pytest

import orvane
from conftest import SLOT_SIZE, Emulator, random_bytes

CMD_READ_BLOCK = 0x01
CMD_WRITE_BLOCK = 0x02
CMD_GET_VERSION = 0xF0


def test_no_board(emu: Emulator) -> None:
    emu.reset("--appear-after 60000")
    assert orvane.devices() == []
    with pytest.raises(orvane.NoBoard, match="no board is attached"):
        orvane.open()
    with pytest.raises(orvane.NoBoard, match=r"no board at 1:2; attached: none \(waited 2 s\)"):
        orvane.open("1:2", wait=2)
    # The board comes within the wait (on the in-process board's clock).
    with orvane.open(wait=120) as board:
        assert board.location == (1, 2)


def test_board_in_use(emu: Emulator) -> None:
    emu.reset("--link-fault claim")
    with pytest.raises(orvane.BoardBusy, match="in use by another program, or already open in this one; nothing was sent"):
        orvane.open()
    assert emu.counter("transfers") == 0
    # The refusal leaves nothing open behind it.
    emu.reset()
    orvane.open().close()


def test_several_boards(emu: Emulator) -> None:
    emu.reset("--boards 3 --board 2 --serial TWO")
    with pytest.raises(orvane.SeveralBoards) as raised:
        orvane.open()
    assert [(b.bus, b.address, b.port_path, b.serial) for b in raised.value.boards] == [
        (1, 2, "1-1", None),
        (1, 3, "1-2", "TWO"),
        (1, 4, "1-3", None),
    ]
    assert "3 boards are attached" in str(raised.value)
    with pytest.raises(orvane.NoBoard, match="no board at 1:9; attached: bus 001 device 002"):
        orvane.open("1:9")
    for device in ("1:3", "1-2"):
        with orvane.open(device) as board:
            assert board.info.serial == "TWO"


@pytest.mark.parametrize(
    "device, refusal, message",
    [
        # What is neither BUS:DEVICE nor a port path is a serial number.
        ("1:128", orvane.NoBoard, "no board with serial number 1:128; attached: bus 001 device 002 port 1-1"),
        ("x-1", orvane.NoBoard, "no board with serial number x-1"),
        ("1:5\0", orvane.BadInput, "bad device '1:5'"),
        ("tab\there", orvane.BadInput, "bad device 'tab\\?here'"),
        ("naïve", orvane.BadInput, "bad device 'na\\?ve'"),
        ("s" * 128, orvane.BadInput, "at most 127 characters"),
    ],
)
def test_a_device_that_names_no_board_is_refused(emu: Emulator, device: str, refusal: type, message: str) -> None:
    with pytest.raises(refusal, match=message):
        orvane.open(device)
    assert emu.counter("transfers") == 0


def test_refused_erase(emu: Emulator) -> None:
    # Slot 3's third sector: two are erased, then the board refuses.
    emu.reset("--erase-fail 50")
    with orvane.open() as board:
        with pytest.raises(orvane.TransferFailed, match="writing slot 3 failed") as raised:
            board.write(3, random_bytes(200000, 1))
    assert raised.value.step == "erase"
    assert not isinstance(raised.value, orvane.Unplugged)
    assert emu.counter("erases") == 3 and emu.counter("blocks_written") == 0


@pytest.mark.parametrize(
    "fault, call, step",
    [
        (f"{CMD_WRITE_BLOCK}#100/reply:timeout", lambda b: b.write(0, random_bytes(50000, 2)), "write"),
        (f"{CMD_READ_BLOCK}#100/reply:timeout", lambda b: b.write(0, random_bytes(50000, 2)), "verify"),
        (f"{CMD_READ_BLOCK}#100/reply:timeout", lambda b: b.read(1), "read"),
        (f"{CMD_READ_BLOCK}#7/reply:timeout", lambda b: b.slots(), "record read"),
        (f"{CMD_GET_VERSION}#1/reply:timeout", lambda b: b.firmware, "version query"),
        ("0x90#2/reply:timeout", lambda b: b.mem_read(0, 100), "memory read"),
        ("0x06#1/reply:timeout", lambda b: b.start(1), "start"),
    ],
)
def test_lost_reply(emu: Emulator, fault: str, call, step: str) -> None:
    emu.reset(f"--fault {fault}")
    with orvane.open() as board:
        with pytest.raises(orvane.TransferFailed) as raised:
            call(board)
    assert raised.value.step == step
    assert not isinstance(raised.value, orvane.Unplugged)


def test_unplugged_mid_write(emu: Emulator) -> None:
    emu.reset("--unplug-after 500")
    with orvane.open() as board:
        with pytest.raises(orvane.Unplugged, match="unplugged") as raised:
            board.write(2, random_bytes(100000, 3))
        assert isinstance(raised.value, orvane.TransferFailed)
        assert raised.value.step == "write"
    assert orvane.devices() == []


def test_verify_error_names_the_first_difference(emu: Emulator) -> None:
    emu.reset(f"--corrupt {2 * SLOT_SIZE + 777}")
    with orvane.open() as board:
        with pytest.raises(orvane.VerifyError) as raised:
            board.write(2, random_bytes(5000, 4))
    assert (raised.value.address, raised.value.count) == (2 * SLOT_SIZE + 777, 1)
    assert "the first at flash address 0x200309" in str(raised.value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda b: b.write(16, random_bytes(100, 1)), "there is no slot 16"),
        (lambda b: b.write(-1, random_bytes(100, 1)), "there is no slot -1"),
        (lambda b: b.read("3"), "a slot is a number"),
        (lambda b: b.write(0, random_bytes(41, 1)), "holds 41 bytes; at least 42"),
        (lambda b: b.write(0, random_bytes(SLOT_SIZE - 99, 1), rom=b"x"), "larger than a slot"),
        (lambda b: b.write(0, random_bytes(100, 1), name=b"n" * 64), "64 bytes long; at most 63"),
        (lambda b: b.write(0, random_bytes(100, 1), name=b"a\0b"), "no zero byte"),
        (lambda b: b.restore(0, random_bytes(SLOT_SIZE - 1, 1)), "a backup of slot 0 holds exactly 1048576"),
        (lambda b: b.restore_all(random_bytes(SLOT_SIZE, 1)), "a backup of the flash holds exactly 16777216"),
        (lambda b: b.verify(3, b""), "holds 0 bytes"),
        (lambda b: b.verify_all(random_bytes(SLOT_SIZE, 1)), "holds 1048576 bytes"),
        (lambda b: b.mem_read(0xFFFFFFF0, 17), "past the end of the 32-bit address space"),
        (lambda b: b.mem_write(0xFFFFFFFF, b"ab"), "past the end"),
        (lambda b: b.mem_read(1 << 32, 1), "outside the board's 32-bit address space"),
        (lambda b: b.write(0, "/nonexistent/core.rbf"), "cannot read the bitstream"),
    ],
)
def test_wrong_input_is_refused_with_nothing_sent(emu: Emulator, board: orvane.Board, call, message: str) -> None:
    with pytest.raises(orvane.BadInput, match=message) as raised:
        call(board)
    assert isinstance(raised.value, ValueError)
    assert emu.counter("requests") == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.write(0, random_bytes(100, 1)),
        lambda b: b.restore(0, random_bytes(SLOT_SIZE, 1)),
        lambda b: b.restore_all(random_bytes(16 * SLOT_SIZE, 1)),
    ],
)
def test_a_write_with_an_sd_card_inserted_is_refused(emu: Emulator, call) -> None:
    emu.reset("--sd 0")
    with orvane.open() as board:
        with pytest.raises(orvane.BadInput, match="SD card is inserted"):
            call(board)
    # The version query, and nothing written.
    assert emu.counter("requests") == 1
