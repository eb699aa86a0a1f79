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


# C's sizes and alignments of the types the structures use.
C_TYPES = {"int": 4, "uint8_t": 1, "uint32_t": 4, "char": 1}


def header_layout(name: str) -> tuple:
    """The fields of `typedef struct NAME {...}` in the header, each with the
    offset C gives it, and the structure's size."""
    text = HEADER.read_text()
    body = re.search(rf"typedef struct {name} \{{(.*?)\}} {name};", text, re.S)
    assert body, name
    declarations = re.sub(r"/\*.*?\*/", "", body.group(1), flags=re.S)
    constants = header_constants()
    fields, offset, widest = [], 0, 1
    for kind, field, count in re.findall(r"(\w+)\s+(\w+)(?:\[(\w+)\])?\s*;", declarations):
        width = C_TYPES[kind]
        widest = max(widest, width)
        offset = (offset + width - 1) // width * width
        fields.append((field, offset))
        offset += width * (constants[count] if count in constants else int(count or 1))
    return fields, (offset + widest - 1) // widest * widest


@pytest.mark.parametrize("structure", [L.OrvaneBoard, L.OrvaneBoardMatch, L.CoreInfo])
def test_structures_have_the_header_layout(structure) -> None:
    fields, size = header_layout(structure.__name__)
    assert [(name, getattr(structure, name).offset) for name, _ in structure._fields_] == fields
    assert ctypes.sizeof(structure) == size


def test_every_declared_function_is_in_the_header() -> None:
    text = HEADER.read_text()
    for name in L._SIGNATURES:
        assert re.search(rf"\b{name}\(", text), name
