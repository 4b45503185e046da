"""scripts/setup.sh picks a supported Python, or stops with one line before it
installs anything.

Each case runs the real script with a PATH that holds only fake interpreters
(shell scripts that report a version), the few tools the script needs up to its
first install, and stubs for every installer (apt-get, dpkg-query, sudo, pip)
that record their call and fail. pyenv's folder and HOME are empty, so nothing
of the machine's own Pythons or installers can be reached."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
TOOLS = ("dirname", "mktemp", "cat", "rm", "grep", "id", "env")
INSTALLERS = ("apt-get", "dpkg-query", "sudo", "pip", "pip3")


def _fake_python(path: Path, version: str, calls: Path) -> Path:
    """A python that answers the version questions and records anything else."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(
        "#!/bin/sh\n"
        'case "$1" in\n'
        f'  --version) echo "Python {version}.0" ;;\n'
        f'  -c) echo "{version}" ;;\n'
        f'  *) echo "{path} $*" >> "{calls}"; exit 97 ;;\n'
        "esac\n")
    path.chmod(0o755)
    return path


@pytest.fixture
def machine(tmp_path):
    """An empty machine: `machine(pythons, env)` runs setup.sh on it."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "installer-calls"
    for tool in TOOLS:
        os.symlink(shutil.which(tool), bin_dir / tool)
    for name in INSTALLERS:
        stub = bin_dir / name
        stub.write_text(f'#!/bin/sh\necho "{name} $*" >> "{calls}"\nexit 98\n')
        stub.chmod(0o755)
    home = tmp_path / "home"
    home.mkdir()

    def run(pythons: dict[str, str], **env: str) -> subprocess.CompletedProcess:
        """Fake pythons by name (on the PATH) or path ("{tmp}" is tmp_path)."""
        for name, version in pythons.items():
            name = run.fill(name)
            _fake_python(Path(name) if os.path.isabs(name) else bin_dir / name, version, calls)
        environ = {"PATH": str(bin_dir), "HOME": str(home), "PYENV_ROOT": str(home / ".pyenv"),
                   "PLANTEGRA_VENV": str(tmp_path / "venv"),
                   **{k: run.fill(v) for k, v in env.items()}}
        return subprocess.run(["/bin/bash", str(REPO / "scripts" / "setup.sh")], env=environ,
                              capture_output=True, text=True, timeout=60)

    run.fill = lambda text: text.replace("{tmp}", str(tmp_path))
    run.calls = calls
    return run


@pytest.mark.parametrize("pythons, env, message", [
    # only a Python that plantegra does not support
    ({"python3": "3.13"}, {},
     "setup: plantegra needs Python 3.12 or 3.11, and this machine has none on the PATH or in pyenv "
     "(python3 is Python 3.13): install one with pyenv (pyenv install 3.12)"),
    ({}, {}, "setup: plantegra needs Python 3.12 or 3.11, and this machine has none on the PATH or in pyenv: "),
    # PLANTEGRA_PYTHON chooses, also when a supported Python is at hand
    ({"python3.12": "3.12", "{tmp}/opt/python3": "3.13"}, {"PLANTEGRA_PYTHON": "{tmp}/opt/python3"},
     "setup: PLANTEGRA_PYTHON={tmp}/opt/python3 is Python 3.13; plantegra needs Python 3.12 or 3.11: "),
    ({"python3.12": "3.12"}, {"PLANTEGRA_PYTHON": "/nowhere/python3"},
     "setup: PLANTEGRA_PYTHON=/nowhere/python3 does not run; plantegra needs Python 3.12 or 3.11"),
    # an existing virtual environment of an unsupported or another Python
    ({"python3.12": "3.12", "{tmp}/venv/bin/python": "3.13"}, {},
     "setup: the virtual environment {tmp}/venv has Python 3.13; plantegra needs Python 3.12 or 3.11: "
     "remove {tmp}/venv and run again"),
    ({"python3.11": "3.11", "{tmp}/venv/bin/python": "3.12"}, {"PLANTEGRA_PYTHON": "python3.11"},
     "setup: PLANTEGRA_PYTHON=python3.11 is not the Python 3.12 of the virtual environment {tmp}/venv: "),
], ids=["only-3.13", "none", "told-3.13", "told-missing", "venv-3.13", "venv-other-than-told"])
def test_an_unsupported_python_stops_the_set_up_before_any_install(machine, pythons, env, message):
    result = machine(pythons, **env)
    message = machine.fill(message)
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1 and result.stderr.startswith(message), result.stderr
    assert not machine.calls.exists(), machine.calls.read_text()


@pytest.mark.parametrize("pythons, env, chosen", [
    ({"python3": "3.13", "python3.11": "3.11", "python3.12": "3.12"}, {}, "python3.12"),
    # pyenv's 3.12 comes before a 3.11 on the PATH
    ({"python3": "3.11", "{tmp}/home/.pyenv/versions/3.12.1/bin/python3": "3.12"}, {},
     "{tmp}/home/.pyenv/versions/3.12.1/bin/python3"),
    ({"python3": "3.13", "python3.11": "3.11"}, {}, "python3.11"),
    ({"python3": "3.11", "python3.12": "3.12"}, {"PLANTEGRA_PYTHON": "python3"}, "python3"),
], ids=["3.12-first", "pyenv-3.12", "3.11-fallback", "told-3.11"])
def test_the_set_up_picks_python_3_12_else_3_11_unless_told(machine, pythons, env, chosen):
    result = machine(pythons, **env)
    version = pythons[chosen]
    chosen = machine.fill(chosen)
    # The run goes on to the Debian packages, whose stubs fail: that ends it.
    assert result.returncode == 1
    first = result.stderr.splitlines()[0]
    assert first == (f"setup: using Python {version}.0 ({chosen}) for a new virtual environment "
                     + machine.fill("{tmp}/venv")), result.stderr
    assert machine.calls.read_text().startswith("dpkg-query ")
