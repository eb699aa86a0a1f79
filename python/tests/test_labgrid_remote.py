"""The labgrid driver with the board on an exporter host: an sshd on
127.0.0.1 that this test starts, with keys of its own, under orvane-emu,
so that what its sessions run finds the emulated boards; the environment
declares the exporter's NetworkUSBFlashableDevice itself, as no
coordinator runs here. Where the machine allows a mount namespace, the
exporter does not see the client's files, so they travel as labgrid's
managed files."""

from __future__ import annotations

import getpass
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path
from typing import Iterator, Optional, Tuple

import pytest

from lab import EMU, MISSING, USB_ID, check_flash, environment, make_files, missing, run_session

SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"


def _needs() -> list:
    needs = missing()
    for program, package in [(SSHD, "openssh-server"), (SSH, "openssh-client"),
                             ("/usr/bin/ssh-keygen", "openssh-client")]:
        if not os.access(program, os.X_OK):
            needs.append(f"{program} ({package})")
    if shutil.which("rsync") is None:
        needs.append("rsync, which labgrid copies managed files with")
    return needs


pytestmark = pytest.mark.skipif(bool(_needs()), reason=f"{MISSING} {', '.join(_needs())}")


def isolated() -> bool:
    """Whether the exporter can run in a mount namespace of its own."""
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Exporter:
    """The exporter host: sshd under orvane-emu with two boards."""

    def __init__(self, side: Path, client: Path) -> None:
        self.side = side
        self.client = client  # the client's files
        self.ssh_path = side / "bin"  # the `ssh` that reaches it (and rsync), first on PATH
        self.log = side / "sshd.log"
        self.isolated = isolated()
        self._launcher: Optional[subprocess.Popen] = None

    def start(self) -> None:
        side, client = self.side, self.client
        for name in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(side / name)], check=True)
        port = free_port()
        (side / "authorized_keys").write_text((side / "client_key.pub").read_text())
        (side / "sshd_config").write_text(
            f"ListenAddress 127.0.0.1:{port}\n"
            f"HostKey {side / 'host_key'}\n"
            f"AuthorizedKeysFile {side / 'authorized_keys'}\n"
            "StrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "UsePAM no\nPidFile none\nPermitRootLogin prohibit-password\n"
        )
        host_key = (side / "host_key.pub").read_text().strip()
        (side / "known_hosts").write_text(f"[127.0.0.1]:{port} {host_key}\n")
        (side / "ssh_config").write_text(
            "Host 127.0.0.1\n"
            f"  Port {port}\n  User {getpass.getuser()}\n"
            f"  IdentityFile {side / 'client_key'}\n  IdentitiesOnly yes\n"
            f"  UserKnownHostsFile {side / 'known_hosts'}\n  BatchMode yes\n"
        )
        # labgrid runs `ssh` (and has rsync run it) from PATH.
        self.ssh_path.mkdir()
        (self.ssh_path / "ssh").write_text(f'#!/bin/sh\nexec {SSH} -F {side / "ssh_config"} "$@"\n')
        (self.ssh_path / "ssh").chmod(0o755)
        # labgrid before 23.0 (Debian 12's 0.4.1) has rsync compress with
        # "--compress=1", which rsync 3.2.7 and later refuse.
        (self.ssh_path / "rsync").write_text(
            "#!/bin/sh\n"
            'for word; do shift; [ "$word" = --compress=1 ] && word=--compress; set -- "$@" "$word"; done\n'
            f'exec {shutil.which("rsync")} "$@"\n'
        )
        (self.ssh_path / "rsync").chmod(0o755)

        # sshd gives its sessions a fresh environment but for what SetEnv
        # says: the launcher's preload and testbed, so that the sessions'
        # programs find the boards.
        passed = ["LD_PRELOAD", "UMOCKDEV_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS"]
        setenv = " ".join(f"{name}=${{{name}}}" for name in passed)
        script = f'cp {side}/sshd_config {side}/sshd_run && echo "SetEnv {setenv}" >> {side}/sshd_run && '
        if self.isolated:
            # The exporter's own view: no client files, a privilege
            # separation folder and a labgrid cache of its own, nothing
            # left behind on the machine.
            script += (
                f"mount -t tmpfs none {client} && mount -t tmpfs none /run && mkdir /run/sshd && "
                "mkdir -p /var/cache/labgrid && mount -t tmpfs none /var/cache/labgrid && "
            )
        script += f"exec {SSHD} -D -e -f {side}/sshd_run"
        command = [EMU, "--boards", "2", "--board", "1", "--dump", str(side / "flash1.bin"),
                   "--board", "2", "--serial", "LAB-2", "--dump", str(side / "flash2.bin"), "--"]
        command += ["unshare", "-m", "sh", "-c", script] if self.isolated else ["sh", "-c", script]
        with open(self.log, "wb") as out:
            self._launcher = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                              start_new_session=True)
        deadline = time.monotonic() + 30
        while True:
            ready = self.ssh("true")
            if ready.returncode == 0:
                return
            assert self._launcher.poll() is None, self.log.read_text()
            assert time.monotonic() < deadline, ready.stderr + self.log.read_text()
            time.sleep(0.2)

    def ssh(self, *command: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(self.ssh_path / "ssh"), "127.0.0.1", *command], capture_output=True, text=True)

    def stop(self) -> Tuple[bytes, bytes]:
        """Ends the exporter; the flash of each board."""
        if self._launcher is not None and self._launcher.poll() is None:
            self._launcher.terminate()
            self._launcher.wait(timeout=30)
        return (self.side / "flash1.bin").read_bytes(), (self.side / "flash2.bin").read_bytes()


@pytest.fixture
def exporter(tmp_path: Path) -> Iterator[Exporter]:
    if not isolated() and os.geteuid() == 0:
        pytest.skip(f"{MISSING} a mount namespace (unshare -m), where sshd as root has /run/sshd")
    (tmp_path / "exporter").mkdir()
    (tmp_path / "client").mkdir()
    host = Exporter(tmp_path / "exporter", tmp_path / "client")
    try:
        host.start()
        yield host
    finally:
        host.stop()


RESOURCE = """\
      NetworkUSBFlashableDevice:
        host: 127.0.0.1
        busnum: 1
        devnum: 3
        path: "1-2"
        vendor_id: {vid}
        model_id: {pid}
        devnode: /dev/bus/usb/001/003
"""


def test_a_session_on_the_exporter(exporter: Exporter) -> None:
    """Board 2 of the exporter's two, through the resource's port path."""
    files = exporter.client / "files"
    make_files(files)
    vid, pid = USB_ID
    env_file = environment(exporter.client / "remote.yaml", RESOURCE.format(vid=vid, pid=pid))
    path = f"{exporter.ssh_path}:{os.environ['PATH']}"
    result = run_session([], env_file, files, exporter.client, {"PATH": path}, "test_operations", "test_read")
    assert result.returncode == 0, result.stdout + result.stderr + exporter.log.read_text()
    assert "2 passed" in result.stdout, result.stdout
    if exporter.isolated:
        # The files reached the exporter as copies, not through a folder
        # both can see.
        assert exporter.ssh("test", "-e", str(files / "core.rbf")).returncode == 1
    untouched, flash = exporter.stop()
    check_flash(flash)
    assert untouched == b"\xff" * len(untouched)
