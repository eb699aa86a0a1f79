"""pip installs the package into a virtual environment without reaching any
index, in both ways the developer docs give."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(__file__).parents[1]
# Debian's Python, whose setuptools and wheel build the package.
PYTHON = "/usr/bin/python3"

pytestmark = pytest.mark.skipif(not Path(PYTHON).exists(), reason="needs Debian's /usr/bin/python3")


def quiet_env() -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON"))}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
    return env


def source_copy(tmp_path: Path) -> Path:
    # pip builds in the tree it is given: a copy keeps the checkout clean.
    copy = tmp_path / "python"
    shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    return copy


def check(venv: Path) -> None:
    probe = (
        "import orvane, pathlib; "
        "package = pathlib.Path(orvane.__file__).resolve().parent; "
        "print(package.is_relative_to(pathlib.Path(r'%s').resolve()), (package / 'py.typed').exists(), "
        "[d.port_path for d in orvane.devices()])" % venv
    )
    out = subprocess.run(
        [venv / "bin" / "python", "-c", probe], env=quiet_env(), capture_output=True, text=True, check=True
    ).stdout
    assert out.strip() == "True True ['1-1']"


def test_pip_install_into_a_venv_that_sees_debians_packages(tmp_path: Path) -> None:
    venv = tmp_path / "venv"
    env = quiet_env()
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", venv], env=env, check=True)
    subprocess.run(
        [venv / "bin" / "pip", "install", "-q", "--no-build-isolation", "--ignore-installed", source_copy(tmp_path)],
        env=env,
        check=True,
    )
    check(venv)


def test_a_wheel_built_with_debians_pip_installs_into_any_venv(tmp_path: Path) -> None:
    env = quiet_env()
    subprocess.run(
        [PYTHON, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", tmp_path / "dist", source_copy(tmp_path)],
        env=env,
        check=True,
    )
    wheels = list((tmp_path / "dist").glob("orvane-*-py3-none-any.whl"))
    assert len(wheels) == 1
    venv = tmp_path / "venv"
    subprocess.run([PYTHON, "-m", "venv", venv], env=env, check=True)
    subprocess.run([venv / "bin" / "pip", "install", "-q", wheels[0]], env=env, check=True)
    check(venv)
