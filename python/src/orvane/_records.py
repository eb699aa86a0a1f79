"""What the module hands back about boards and slots: plain values, read
from what the library reports."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional


@dataclass(frozen=True)
class DeviceInfo:
    """An attached board as the bus shows it."""

    bus: int
    address: int
    """The device number on its bus."""
    port_path: str
    """``"BUS-PORT[.PORT]..."``: stays the same while the board stays in the
    same port; empty where the platform cannot tell."""
    serial: Optional[str]
    """None when the board has none or it cannot be read."""

    def __str__(self) -> str:
        text = f"bus {self.bus:03d} device {self.address:03d} port {self.port_path or '?'}"
        return text + (f" serial {self.serial}" if self.serial else "")


@dataclass(frozen=True)
class Slot:
    """What a slot of the flash holds, as its record tells."""

    slot: int
    state: str
    """``"valid"``, ``"empty"`` (erased) or ``"invalid"`` (no valid record)."""
    name: bytes
    """The core's name as the record holds it (empty unless valid)."""
    display_name: str
    """The name for showing: backslash escapes for what is not printable."""
    core_length: Optional[int]
    rom_length: Optional[int]
    image_length: Optional[int]
    """Bytes from the start of the slot to the end of the ROM."""
