"""What the labgrid tests share: the files of the lab session
(labgrid_session.py), the pytest that runs it with labgrid's plugin, and
the check of the flash it leaves behind."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Dict, List

from conftest import SLOT_SIZE, expected_image, random_bytes

# Skip reasons that start so are counted as skipped by CTest.
MISSING = "a requirement is missing:"

SESSION = Path(__file__).with_name("labgrid_session.py")
EMU = os.environ.get("ORVANE_EMU_PATH", "")
TOOL = os.environ.get("ORVANE_TOOL_PATH", "")
# The board's USB ID as the build sets it: "0x1209:0x4f56".
USB_ID = tuple(int(part, 16) for part in os.environ.get("ORVANE_USB_ID", "0:0").split(":"))

# A flash byte that a board of test_labgrid programs with bit 0 flipped:
# in slot 7, inside the core.
CORRUPT = 0x700010

CORE = random_bytes(3000, 31)
ROM = random_bytes(700, 32)
NAME = b"lab core"


def slot_image() -> bytes:
    image = expected_image(CORE, ROM, NAME)
    return image + b"\xff" * (SLOT_SIZE - len(image))


def make_files(files: Path) -> None:
    files.mkdir(parents=True, exist_ok=True)
    (files / "core.rbf").write_bytes(CORE)
    (files / "rom.bin").write_bytes(ROM)
    (files / "slot.bin").write_bytes(slot_image())


def missing() -> List[str]:
    """What the lab tests need that is not here."""
    needs = []
    try:
        import labgrid  # noqa: F401
    except ImportError:
        needs.append("labgrid (python3-labgrid)")
    if not (EMU and TOOL and "ORVANE_USB_ID" in os.environ):
        needs.append("ORVANE_EMU_PATH, ORVANE_TOOL_PATH and ORVANE_USB_ID (ctest sets them)")
    return needs


def environment(path: Path, resources: str) -> Path:
    """A labgrid environment: one target, the driver, the program."""
    path.write_text(
        "targets:\n"
        "  main:\n"
        "    resources:\n"
        f"{resources}"
        "    drivers:\n"
        "      OrvaneDriver: {}\n"
        "tools:\n"
        f"  orvane: {TOOL}\n"
        "imports:\n"
        "  - orvane.labgrid\n"
    )
    return path


def run_session(
    launcher: List[str], env_file: Path, files: Path, cwd: Path, extra_env: Dict[str, str], *tests: str
) -> subprocess.CompletedProcess:
    """The lab session in a pytest of its own, as a lab runs it: the tests
    named, or all. Named by node id, never by keyword, which would match
    the folders of the checkout's path too."""
    chosen = [f"{SESSION}::{test}" for test in tests] or [str(SESSION)]
    env = dict(os.environ, LAB_FILES=str(files), LAB_CORRUPT=hex(CORRUPT), **extra_env)
    # labgrid's plugin comes in as installed, as in a user's pytest.
    env.pop("PYTEST_DISABLE_PLUGIN_AUTOLOAD", None)
    env.pop("ORVANE_EMU", None)
    return subprocess.run(
        [*launcher, sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rs", "-v",
         "--lg-env", str(env_file), *chosen],
        cwd=cwd, env=env, capture_output=True, text=True, timeout=600, start_new_session=True,
    )


def check_flash(flash: bytes, corrupt: bool = False) -> None:
    """What the session wrote, where it wrote it, and nothing else; with
    ``corrupt``, slot 7 as well, programmed wrong at CORRUPT."""
    image = slot_image()
    wrong = bytearray(image)
    wrong[CORRUPT % SLOT_SIZE] ^= 1
    written = {3: image, 5: image, **({7: bytes(wrong)} if corrupt else {})}
    for slot in range(16):
        content = flash[slot * SLOT_SIZE : (slot + 1) * SLOT_SIZE]
        assert content == written.get(slot, b"\xff" * SLOT_SIZE), f"slot {slot}"
