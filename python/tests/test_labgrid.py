"""The labgrid driver with the board on this machine, under orvane-emu:
labgrid finds it through udev, as its USBFlashableDevice finds a real
one, which needs the emulated board's udev entry to hold what a real
board's does."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any, Dict

import pytest

from lab import CORRUPT, EMU, MISSING, USB_ID, check_flash, environment, make_files, missing, run_session

pytestmark = pytest.mark.skipif(bool(missing()), reason=f"{MISSING} {', '.join(missing())}")

# What udev shows of the usb devices: each listed, then the one plugged in
# after the start, as its event carries it.
UDEV_SCRIPT = """
import json, sys, pyudev
context = pyudev.Context()
monitor = pyudev.Monitor.from_netlink(context)
monitor.filter_by("usb")
monitor.start()
def attribute(device, name):
    value = device.attributes.get(name)
    return None if value is None else value.decode().strip()
def seen(device):
    return {"node": device.device_node, "properties": dict(device.properties),
            "attributes": {name: attribute(device, name)
                           for name in ("idVendor", "idProduct", "busnum", "devnum")}}
listed = [seen(device) for device in context.list_devices(subsystem="usb")]
event = monitor.poll(timeout=30)
print(json.dumps({"listed": listed, "event": [event.action, dict(event.properties)]}))
"""


def board_entry(port: int, serial: str, interfaces: str) -> Dict[str, Any]:
    """What a real board's udev entry holds, for the board in port 1-K."""
    vid, pid = (f"{value:04x}" for value in USB_ID)
    devnum = port + 1
    properties = {
        "SUBSYSTEM": "usb",
        "DEVTYPE": "usb_device",
        "DEVNAME": f"/dev/bus/usb/001/{devnum:03d}",
        "BUSNUM": "001",
        "DEVNUM": f"{devnum:03d}",
        "ID_VENDOR_ID": vid,
        "ID_MODEL_ID": pid,
        "ID_PATH": f"pci-0000:00:14.0-usb-0:{port}",
        "ID_USB_INTERFACES": interfaces,
    }
    if serial:
        properties["ID_SERIAL_SHORT"] = serial
    attributes = {"idVendor": vid, "idProduct": pid, "busnum": "1", "devnum": str(devnum)}
    return {"properties": properties, "attributes": attributes}


def test_the_udev_entry_is_a_real_board_s(tmp_path: Path) -> None:
    result = subprocess.run(
        [EMU, "--boards", "3", "--board", "2", "--serial", "LAB-2", "--interface-class", "hid",
         "--board", "3", "--serial", "LAB-3", "--appear-after", "5000",
         "--", sys.executable, "-c", textwrap.dedent(UDEV_SCRIPT)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    wanted = {
        1: board_entry(1, "", ":ff0000:"),
        2: board_entry(2, "LAB-2", ":030000:"),
        3: board_entry(3, "LAB-3", ":ff0000:"),
    }
    listed = {int(entry["properties"]["ID_PATH"].rsplit(":", 1)[1]): entry for entry in report["listed"]}
    # Board 3 is not plugged in yet when the list is made.
    assert sorted(listed) == [1, 2]
    for port, entry in listed.items():
        assert entry["properties"].items() >= wanted[port]["properties"].items(), port
        assert entry["attributes"] == wanted[port]["attributes"], port
        if port == 1:
            assert "ID_SERIAL_SHORT" not in entry["properties"]
    action, properties = report["event"]
    assert action == "add"
    assert properties.items() >= wanted[3]["properties"].items()


LOCAL = """\
      USBFlashableDevice:
        match:
          ID_VENDOR_ID: "{vid:04x}"
          ID_MODEL_ID: "{pid:04x}"
"""


def test_a_session_on_this_machine(tmp_path: Path) -> None:
    """Through labgrid's pytest plugin, the board matched by its USB ID."""
    files = tmp_path / "files"
    make_files(files)
    env_file = environment(tmp_path / "local.yaml", LOCAL.format(vid=USB_ID[0], pid=USB_ID[1]))
    launcher = [EMU, "--dump", str(tmp_path / "flash.bin"), "--corrupt", hex(CORRUPT), "--"]
    result = run_session(launcher, env_file, files, tmp_path, {}, "test_operations", "test_a_difference")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 passed" in result.stdout, result.stdout
    check_flash((tmp_path / "flash.bin").read_bytes(), corrupt=True)
