"""Each call of the module against the in-process board."""

from __future__ import annotations

from pathlib import Path

import pytest

import orvane
from conftest import SLOT_SIZE, Emulator, expected_image, random_bytes

CMD_START_CORE = 0x06


def test_write_leaves_the_image_the_format_describes(emu: Emulator, board: orvane.Board, tmp_path: Path) -> None:
    core = random_bytes(70000, 1)
    rom = random_bytes(5000, 2)
    (tmp_path / "my_core.v2.rbf").write_bytes(core)
    (tmp_path / "menu.bin").write_bytes(rom)
    board.write(5, tmp_path / "my_core.v2.rbf", rom=str(tmp_path / "menu.bin"))

    expected = expected_image(core, rom, b"my core")
    flash = emu.flash()
    assert flash[5 * SLOT_SIZE : 5 * SLOT_SIZE + len(expected)] == expected
    # The rest of the slot is not the image's: left as it was (erased).
    assert flash[5 * SLOT_SIZE + len(expected) : 6 * SLOT_SIZE] == b"\xff" * (SLOT_SIZE - len(expected))
    # The verify read the image back: the whole of it, once.
    assert emu.counter("blocks_read") == len(expected) // 32
    assert board.read(5)[: len(expected)] == expected


@pytest.mark.parametrize(
    "name, recorded",
    [(b"raw \x01 bytes", b"raw \x01 bytes"), ("naïve", "naïve".encode()), (None, b"")],
)
def test_write_of_bytes_names_the_core_as_given(
    emu: Emulator, board: orvane.Board, name: object, recorded: bytes
) -> None:
    core = random_bytes(1000, 3)
    board.write(0, core, name=name, verify=False)  # type: ignore[arg-type]
    assert emu.flash()[: 0x10000] == expected_image(core, b"", recorded)
    assert emu.counter("blocks_read") == 0


def test_slots_tell_valid_empty_and_invalid(emu: Emulator, tmp_path: Path) -> None:
    garbage = random_bytes(SLOT_SIZE, 4)
    emu.reset(flash=b"\xff" * SLOT_SIZE + garbage)
    with orvane.open() as board:
        board.write(2, random_bytes(3000, 5), rom=b"r" * 100, name=b'a"\\\x7f', verify=False)
        slots = board.slots()
    assert [s.slot for s in slots] == list(range(16))
    assert [s.state for s in slots[:4]] == ["empty", "invalid", "valid", "empty"]
    valid = slots[2]
    assert valid.name == b'a"\\\x7f'
    assert valid.display_name == 'a\\"\\\\\\x7f'
    assert (valid.core_length, valid.rom_length) == (3000, 100)
    assert valid.image_length == 3 + 3000 + 96 + 100
    assert slots[1] == orvane.Slot(1, "invalid", b"", "", None, None, None)


def test_restore_and_verify_round_trip(emu: Emulator, board: orvane.Board, tmp_path: Path) -> None:
    backup = random_bytes(SLOT_SIZE, 6)
    path = tmp_path / "slot.bin"
    path.write_bytes(backup)
    board.restore(7, path)
    assert emu.flash()[7 * SLOT_SIZE : 8 * SLOT_SIZE] == backup
    board.verify(7, backup)
    assert board.read(7) == backup

    changed = bytearray(backup)
    changed[1000] ^= 0x40
    changed[2000] ^= 0x01
    with pytest.raises(orvane.VerifyError) as raised:
        board.verify(7, changed)
    assert (raised.value.address, raised.value.count) == (7 * SLOT_SIZE + 1000, 2)


def test_restore_all_and_verify_all_round_trip(emu: Emulator, board: orvane.Board) -> None:
    flash = random_bytes(16 * SLOT_SIZE, 7)
    board.restore_all(flash)
    assert emu.flash() == flash
    board.verify_all(flash)
    assert board.read_all() == flash
    # Sixteen slots, each erased and written whole before the next.
    assert emu.counter("erases") == 256


def test_extract_gives_back_what_was_written(board: orvane.Board, tmp_path: Path) -> None:
    core = random_bytes(12345, 8)
    rom = random_bytes(777, 9)
    board.write(9, core, rom=rom, name=b"extract me", verify=False)
    assert board.extract(9) == (b"extract me", core, rom)
    board.write(10, core, verify=False)
    assert board.extract(10) == (b"", core, b"")


def test_extract_refuses_what_holds_no_core(emu: Emulator) -> None:
    emu.reset(flash=b"\xff" * SLOT_SIZE + random_bytes(SLOT_SIZE, 10))
    with orvane.open() as board:
        with pytest.raises(orvane.Error, match="slot 0 is empty"):
            board.extract(0)
        with pytest.raises(orvane.Error, match="slot 1 holds no valid record"):
            board.extract(1)


def test_record_pointing_outside_the_slot_is_refused(emu: Emulator) -> None:
    image = bytearray(expected_image(random_bytes(100, 11), b"", b"x"))
    # The ROM length in the record (offset 3 + 100 + 16), as long as a
    # record may say, reaching past the end of the slot.
    image[119:123] = (0xFFFFF).to_bytes(4, "big")
    emu.reset(flash=bytes(image))
    with orvane.open() as board:
        with pytest.raises(orvane.Error, match="points outside the slot"):
            board.extract(0)
    assert emu.counter("blocks_read") == 5


def test_memory_round_trip(emu: Emulator, board: orvane.Board) -> None:
    data = random_bytes(1000, 12)
    board.mem_write(0x20000010, data)
    assert emu.memory(0x20000010, 1000) == data
    assert board.mem_read(0x20000010, 1000) == data
    assert board.mem_read(0x20000010, 3) == data[:3]
    assert board.mem_read(0, 0) == b""


def test_start_jtag_and_bootloader(emu: Emulator, board: orvane.Board, capfd: pytest.CaptureFixture[str]) -> None:
    board.start(4)
    assert emu.requests(CMD_START_CORE) == 1
    assert "Started Core in Slot 4" in capfd.readouterr().out
    board.jtag(11)
    assert emu.jtag_slot() == 11
    board.bootloader()
    assert emu.jtag_slot() == -1


def test_the_board_itself(emu: Emulator) -> None:
    emu.reset("--firmware 0x42 --sd 1,0 --serial ABC123")
    assert orvane.devices() == [orvane.DeviceInfo(1, 2, "1-1", "ABC123")]
    with orvane.open() as board:
        assert board.firmware == 0x42
        assert board.sd_card is True  # the second query: a card
        assert board.location == (1, 2)
        assert board.info.serial == "ABC123"
    assert board.closed
    with pytest.raises(orvane.Error, match="closed"):
        board.slots()


def test_orvane_link_chooses_each_boards_form_and_changes_no_result(
    emu: Emulator, monkeypatch: pytest.MonkeyPatch, capfd: pytest.CaptureFixture[str]
) -> None:
    flash = random_bytes(2 * SLOT_SIZE, 21)
    seen = {}
    for text, form in (("", 0), ("plain", 0), ("posted", 1)):
        monkeypatch.setenv("ORVANE_LINK", text)
        emu.reset(flash=flash)
        with orvane.open() as board:
            assert board.link_form == form, text
            seen[text] = (board.read(1), board.slots(), emu.counter("transfers"), capfd.readouterr())
    assert seen["posted"] == seen["plain"] == seen[""]
    assert seen["posted"][0] == flash[SLOT_SIZE:]
    # Each board keeps the form it was opened with.
    emu.reset("--boards 2")
    monkeypatch.setenv("ORVANE_LINK", "posted")
    with orvane.open("1:2") as posted:
        monkeypatch.setenv("ORVANE_LINK", "plain")
        with orvane.open("1:3") as plain:
            assert (posted.link_form, plain.link_form) == (1, 0)
            assert posted.read(0) == plain.read(0) == b"\xff" * SLOT_SIZE
    # Refused before the board is opened.
    monkeypatch.setenv("ORVANE_LINK", "ahead")
    emu.reset()
    with pytest.raises(orvane.BadInput, match="ORVANE_LINK"):
        orvane.open()
    assert emu.counter("transfers") == 0
    monkeypatch.delenv("ORVANE_LINK")
    orvane.open().close()


def test_verbosity_is_the_librarys(emu: Emulator, capfd: pytest.CaptureFixture[str]) -> None:
    for verbosity, narrated in ((0, False), (1, True)):
        orvane.open(verbosity=verbosity).close()
        assert ("Found Orvane on USB bus" in capfd.readouterr().out) == narrated


def test_several_boards_open_at_once_and_the_same_one_twice_is_busy(emu: Emulator) -> None:
    emu.reset("--boards 2 --board 2 --serial TWO")
    with orvane.open(device="1:2") as first, orvane.open(device="TWO") as second:
        assert (first.location, second.location) == ((1, 2), (1, 3))
        assert (first.info.port_path, second.info.serial) == ("1-1", "TWO")
        for device in ("1:3", "1-2", "TWO"):
            with pytest.raises(orvane.BoardBusy, match="already open in this one; nothing was sent"):
                orvane.open(device)
        first.mem_write(0x10, b"one")
        second.mem_write(0x10, b"two")
        assert (first.mem_read(0x10, 3), second.mem_read(0x10, 3)) == (b"one", b"two")
    assert (emu.memory(0x10, 3, board=0), emu.memory(0x10, 3, board=1)) == (b"one", b"two")
    # Closed, a board may be opened again.
    with orvane.open(device="1-2") as again:
        assert again.location == (1, 3)


def test_progress_reports_each_phase(board: orvane.Board) -> None:
    reports: list = []
    board.write(1, random_bytes(200000, 13), progress=lambda *report: reports.append(report))
    image = 0x40000  # 3 + 200000 + 96 bytes, in whole sectors
    phases = [phase for phase, _, _ in reports]
    assert phases == sorted(phases, key=["erase", "write", "verify"].index)
    for phase in ("erase", "write", "verify"):
        seen = [(done, total) for name, done, total in reports if name == phase]
        assert seen[0] == (0, image)
        assert seen[-1] == (image, image)
        assert all(a[0] < b[0] for a, b in zip(seen, seen[1:]))

    reports.clear()
    board.read(1, progress=lambda *report: reports.append(report))
    assert reports[0] == ("read", 0, SLOT_SIZE) and reports[-1] == ("read", SLOT_SIZE, SLOT_SIZE)
