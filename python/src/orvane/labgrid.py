"""A labgrid driver for the Orvane: boards in a lab, attached here or to an
exporter host, driven by the ``orvane`` program.

Importing this module registers ``OrvaneDriver`` with labgrid's target
factory (an environment says ``imports: [orvane.labgrid]``). The driver
binds to labgrid's own ``USBFlashableDevice`` resource (a board attached
to this host, matched through udev) or ``NetworkUSBFlashableDevice`` (one
exported by a stock ``labgrid-exporter``), so nothing on the exporter
needs to know about Orvanes but the ``orvane`` program itself.

Each operation runs ``orvane --device PORT --json COMMAND ...`` for the
resource's USB port path, on the exporter through the resource's command
prefix (ssh) where the board is remote; files to write reach the exporter
as labgrid's managed files. Each operation is a labgrid step, returns the
program's JSON document, and raises ``OrvaneExecutionError`` (a labgrid
``ExecutionError``) with the program's message and exit status when it
fails.

    targets:
      main:
        resources:
          USBFlashableDevice:
            match: {ID_SERIAL_SHORT: OV-0001}
        drivers:
          OrvaneDriver: {}
    tools:
      orvane: /usr/bin/orvane
    imports:
      - orvane.labgrid

The driver keeps to what labgrid's releases share (bindings, the activity
check, steps, managed files, the resource's command prefix).
"""

from __future__ import annotations

import json
import logging
import os
import shlex
import subprocess
from typing import Any, Dict, List, Optional, Sequence

import attr
from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.resource.common import ManagedResource, NetworkResource, ResourceManager
from labgrid.step import step
from labgrid.util.managedfile import ManagedFile

__all__ = ["OrvaneDriver", "OrvaneExecutionError"]

# The program's exit statuses that the caller may want to tell apart.
STATUS_FAILED = 1
STATUS_BAD_INPUT = 2
STATUS_DIFFERENT = 3


@attr.s(eq=False)
class OrvaneExecutionError(ExecutionError):
    """The ``orvane`` program failed: ``msg`` is its message, ``status``
    its exit status (1 the board or a transfer failed, 2 bad input refused
    before anything reached the board, 3 a verify found a difference; 255
    from ssh when the exporter could not be reached), ``document`` its JSON
    document where it printed one."""

    status = attr.ib(default=None)
    document = attr.ib(default=None)

    def __str__(self) -> str:
        return self.msg


def _lines(text: str) -> List[str]:
    return text.splitlines()


def _as_declared(resource: ManagedResource) -> None:
    """A network resource that the environment declares itself, not one
    that a coordinator's place brought: it is there as declared. Its own
    manager would wait for a coordinator to say so (and fails without a
    session); labgrid's plain manager leaves it as it is. An exporter that
    cannot be reached still fails the first operation, with ssh's word."""
    resource.manager = ResourceManager.get()
    resource.avail = True


@target_factory.reg_driver
@attr.s(eq=False)
class OrvaneDriver(Driver):
    """Drives the Orvane of the bound resource with the ``orvane`` program
    (its path from the environment's ``tools: orvane:`` entry, else
    ``orvane`` on the PATH of the host the board is attached to)."""

    bindings = {
        "device": {"USBFlashableDevice", "NetworkUSBFlashableDevice"},
    }

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self._log = logging.getLogger(f"{self}:{self.target}")
        env = self.target.env
        tool = env.config.get_tool("orvane") if env else None
        self.tool = tool or "orvane"
        if isinstance(self.device, NetworkResource) and self.device.parent is None:
            _as_declared(self.device)

    def on_activate(self) -> None:
        pass

    def on_deactivate(self) -> None:
        pass

    # ---- operations

    @Driver.check_active
    @step(title="orvane info")
    def info(self) -> Dict[str, Any]:
        """The board, its firmware, the SD card, and what every slot holds."""
        return self._run(["info"])

    @Driver.check_active
    @step(title="orvane write", args=["slot", "core", "rom", "name", "verify"])
    def write(
        self,
        slot: int,
        core: str,
        rom: Optional[str] = None,
        name: Optional[str] = None,
        verify: bool = False,
    ) -> Dict[str, Any]:
        """Builds the slot image from a bitstream (and a ROM) and writes it
        into ``slot``; with ``verify`` reads it back. ``core`` and ``rom``
        are files on this host."""
        args = ["write", self._slot(slot), self._file(core)]
        if rom is not None:
            args += ["--rom", self._file(rom)]
        if name is not None:
            args += ["--name", name]
        if verify:
            args.append("--verify")
        return self._run(args)

    @Driver.check_active
    @step(title="orvane restore", args=["slot", "filename", "verify"])
    def restore(self, slot: Optional[int], filename: str, verify: bool = False) -> Dict[str, Any]:
        """Writes a backup back as it is: a slot's (1 MiB), or the whole
        flash's (16 MiB) when ``slot`` is None."""
        args = ["restore", *self._region(slot), self._file(filename)]
        if verify:
            args.append("--verify")
        return self._run(args)

    @Driver.check_active
    @step(title="orvane verify", args=["slot", "filename"])
    def verify(self, slot: Optional[int], filename: str) -> Dict[str, Any]:
        """Compares a slot (the whole flash when ``slot`` is None) with a
        backup; a difference raises OrvaneExecutionError with status 3."""
        return self._run(["verify", *self._region(slot), self._file(filename)])

    @Driver.check_active
    @step(title="orvane read", args=["slot", "filename"])
    def read(self, slot: Optional[int], filename: str) -> Dict[str, Any]:
        """Saves a slot (the whole flash when ``slot`` is None) into
        ``filename`` on this host."""
        target = os.path.abspath(filename)
        prefix = self.device.command_prefix
        if not prefix:
            return self._run(["read", *self._region(slot), target])
        # Read into a directory of the exporter's, then fetch the file.
        made = self._call(prefix + ["mktemp", "-d"], "mktemp -d")
        remote = made.stdout.decode().strip()
        try:
            document = self._run(["read", *self._region(slot), f"{remote}/read.bin"])
            fetched = self._call(prefix + ["cat", shlex.quote(f"{remote}/read.bin")], "cat")
            with open(target, "wb") as out:
                out.write(fetched.stdout)
        finally:
            subprocess.run(prefix + ["rm", "-rf", shlex.quote(remote)], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        document["file"] = target
        return document

    @Driver.check_active
    @step(title="orvane start", args=["slot"])
    def start(self, slot: int) -> Dict[str, Any]:
        """Starts the core in ``slot``."""
        return self._run(["start", self._slot(slot)])

    # ---- running the program

    @staticmethod
    def _slot(slot: int) -> str:
        if isinstance(slot, bool) or not isinstance(slot, int):
            raise ValueError(f"a slot is a number, not {slot!r}")
        return str(slot)

    def _region(self, slot: Optional[int]) -> List[str]:
        return ["--all"] if slot is None else [self._slot(slot)]

    def _file(self, path: str) -> str:
        """The file's path where the program runs: a managed file goes to
        the exporter unless it can see it already."""
        managed = ManagedFile(os.fspath(path), self.device)
        managed.sync_to_resource()
        return managed.get_remote_path()

    def _command(self, args: Sequence[str]) -> List[str]:
        port = self.device.path
        if not port:
            raise ExecutionError(f"{self.device} has no USB port path: is the board attached?")
        command = [self.tool, "--device", port, "--json", *args]
        prefix = self.device.command_prefix
        if prefix:
            # ssh hands the words to the exporter's shell as one line.
            command = [shlex.quote(word) for word in command]
        return prefix + command

    def _run(self, args: Sequence[str]) -> Dict[str, Any]:
        command = self._command(args)
        self._log.debug("running %s", " ".join(command))
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True)
        stdout = done.stdout.decode("utf-8", "replace")
        stderr = done.stderr.decode("utf-8", "replace")
        try:
            document = json.loads(stdout) if stdout.strip() else None
        except ValueError:
            document = None
        if done.returncode == 0 and isinstance(document, dict):
            return document
        what = f"orvane {args[0]}"
        if done.returncode == 0:
            message = "printed no JSON document"
        elif isinstance(document, dict) and document.get("error"):
            message = str(document["error"])
        else:
            # The program's own last word, or ssh's.
            said = [line for line in _lines(stderr) if line.strip()]
            mine = [line[len("orvane: "):] for line in said if line.startswith("orvane: ")]
            message = (mine or said or [f"ended with status {done.returncode}"])[-1]
            # "verify: 3 bytes differ ..." after "orvane verify: ".
            if message.startswith(f"{args[0]}: "):
                message = message[len(args[0]) + 2 :]
        raise OrvaneExecutionError(
            msg=f"{what}: {message} (status {done.returncode})",
            stdout=_lines(stdout),
            stderr=_lines(stderr),
            status=done.returncode,
            document=document if isinstance(document, dict) else None,
        )

    def _call(self, command: List[str], what: str) -> "subprocess.CompletedProcess[bytes]":
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode != 0:
            stderr = done.stderr.decode("utf-8", "replace")
            raise OrvaneExecutionError(
                msg=f"{what} on the exporter failed: {stderr.strip() or done.returncode} "
                f"(status {done.returncode})",
                stderr=_lines(stderr),
                status=done.returncode,
            )
        return done
