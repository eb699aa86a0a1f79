"""The pytest plugin's board and boards fixtures, in pytest runs of their
own against the in-process boards, which ORVANE_EMU sets up there."""

from __future__ import annotations

import pytest

pytest_plugins = ["pytester"]

HARDWARE_TESTS = """
import orvane

def test_the_board(board):
    assert board.location == (1, {address})

def test_the_board_again(board):
    # The fixture closed it after the first test.
    assert isinstance(board, orvane.Board) and not board.closed
"""


def run(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch, emu: str, address: int, *args: str):
    monkeypatch.setenv("ORVANE_EMU", emu)
    pytester.makepyfile(test_hardware=HARDWARE_TESTS.format(address=address))
    return pytester.runpytest_subprocess("-p", "orvane.pytest_plugin", "-p", "no:cacheprovider", "-rs", *args)


def test_the_fixture_opens_the_attached_board(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> None:
    run(pytester, monkeypatch, "", 2).assert_outcomes(passed=2)


def test_the_fixture_skips_without_a_board(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> None:
    result = run(pytester, monkeypatch, "--appear-after 60000", 2)
    result.assert_outcomes(skipped=2)
    result.stdout.fnmatch_lines(["*SKIPPED*no Orvane board to test with: no board is attached*"])


def test_orvane_device_chooses_one_of_several(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> None:
    run(pytester, monkeypatch, "--boards 3", 3, "--orvane-device", "1:3").assert_outcomes(passed=2)
    run(pytester, monkeypatch, "--boards 3", 4, "--orvane-device=1-3").assert_outcomes(passed=2)
    # Without it the fixture does not guess: the tests error out, naming them.
    result = run(pytester, monkeypatch, "--boards 3", 2)
    result.assert_outcomes(errors=2)
    result.stdout.fnmatch_lines(["*SeveralBoards: 3 boards are attached*"])


def test_a_named_board_that_is_missing_skips(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> None:
    result = run(pytester, monkeypatch, "", 2, "--orvane-device", "1:7")
    result.assert_outcomes(skipped=2)
    result.stdout.fnmatch_lines(["*no Orvane board to test with: no board at 1:7*"])


BOARDS_TESTS = """
def test_every_board(boards):
    assert [(board.info.port_path, board.location) for board in boards] == {expected!r}
    # Each its own: what one holds the others do not.
    for number, board in enumerate(boards):
        board.mem_write(0x40, bytes([number]))
    assert [board.mem_read(0x40, 1)[0] for board in boards] == list(range(len(boards)))
"""


@pytest.mark.parametrize(
    "emu, options, expected",
    [
        ("--boards 3", [], [("1-1", (1, 2)), ("1-2", (1, 3)), ("1-3", (1, 4))]),
        # Named: those, in the order given, by any of the device forms.
        (
            "--boards 3 --board 2 --serial TWO",
            ["--orvane-device", "1-3", "--orvane-device", "TWO"],
            [("1-3", (1, 4)), ("1-2", (1, 3))],
        ),
        ("", [], [("1-1", (1, 2))]),
    ],
)
def test_the_boards_fixture_opens_every_board(
    pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch, emu: str, options: list, expected: list
) -> None:
    monkeypatch.setenv("ORVANE_EMU", emu)
    pytester.makepyfile(test_boards=BOARDS_TESTS.format(expected=expected))
    result = pytester.runpytest_subprocess("-p", "orvane.pytest_plugin", "-p", "no:cacheprovider", "-rs", *options)
    result.assert_outcomes(passed=1)


@pytest.mark.parametrize(
    "emu, options, skip",
    [
        ("--appear-after 60000", [], "no Orvane board to test with: no board is attached"),
        ("--boards 2", ["--orvane-device", "1:2", "--orvane-device", "1:7"], "no Orvane board to test with: no board at 1:7"),
    ],
)
def test_the_boards_fixture_skips_without_its_boards(
    pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch, emu: str, options: list, skip: str
) -> None:
    monkeypatch.setenv("ORVANE_EMU", emu)
    pytester.makepyfile(test_boards=BOARDS_TESTS.format(expected=[]))
    result = pytester.runpytest_subprocess("-p", "orvane.pytest_plugin", "-p", "no:cacheprovider", "-rs", *options)
    result.assert_outcomes(skipped=1)
    result.stdout.fnmatch_lines([f"*SKIPPED*{skip}*"])
