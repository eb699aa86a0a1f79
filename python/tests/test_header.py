"""The module's copies of orvane.h's constants and structures agree with the
header."""

from __future__ import annotations

import ctypes
import os
import re
from pathlib import Path

import pytest

from orvane import _library as L

HEADER = Path(os.environ.get("ORVANE_HEADER", Path(__file__).parents[2] / "device" / "orvane.h"))


def header_constants() -> dict:
    text = HEADER.read_text()
    values: dict = {}
    for name, expression in re.findall(r"^#define ([A-Z_0-9]+) (.+?)\s*(?:/\*.*)?$", text, re.M):
        expression = re.sub(r"(0x[0-9A-Fa-f]+|\d+)u\b", r"\1", expression)
        try:
            values[name] = eval(expression, {}, dict(values))  # the header's own arithmetic
        except (NameError, SyntaxError):
            pass
    return values


def test_constants_match_the_header() -> None:
    constants = header_constants()
    mirrored = {
        name: value
        for name, value in vars(L).items()
        if re.fullmatch(r"[A-Z][A-Z_0-9]+", name) and isinstance(value, int)
    }
    assert mirrored, "no constants found in the module"
    for name, value in mirrored.items():
        assert constants.get(name) == value, name


@pytest.mark.parametrize(
    "structure, size",
    [(L.OrvaneBoard, 2 * 4 + 32 + 128), (L.OrvaneBoardMatch, 2 * 4 + 32), (L.CoreInfo, 96)],
)
def test_structures_have_the_header_layout(structure, size: int) -> None:
    # Fields as the header declares them, in order, with no padding.
    assert ctypes.sizeof(structure) == size


def test_every_declared_function_is_in_the_header() -> None:
    text = HEADER.read_text()
    for name in L._SIGNATURES:
        assert re.search(rf"\b{name}\(", text), name
