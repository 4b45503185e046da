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
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
TOOLS = ("dirname", "mktemp", "cat", "rm", "grep", "id", "env", "readlink")
INSTALLERS = ("apt-get", "dpkg-query", "sudo", "pip", "pip3")


def _fake_python(path: Path, version: str, calls: Path) -> Path:
    """A python that answers the version and installation questions and
    records anything else. "3.13@/usr" is a 3.13 installed in /usr, as the
    system's own; any other is installed two folders above the file."""
    version, _, prefix = version.partition("@")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(
        "#!/bin/sh\n"
        'case "$1$2" in\n'
        f'  --version) echo "Python {version}.0" ;;\n'
        f'  -c*base_prefix*) echo "{prefix or path.parent.parent}" ;;\n'
        f'  -c*version_info*) echo "{version}" ;;\n'
        '  "-cimport pip") ;;\n'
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
    # only Pythons that plantegra does not support, newer or older
    ({"python3": "3.14", "{tmp}/home/.pyenv/versions/3.15.0/bin/python3": "3.15"}, {},
     "setup: plantegra needs Python 3.12, 3.13 or 3.11, and this machine has none on the PATH or in pyenv "
     "(python3 is Python 3.14): install one with pyenv (pyenv install 3.12)"),
    ({"python3": "3.10@/usr"}, {},
     "setup: plantegra needs Python 3.12, 3.13 or 3.11, and this machine has none on the PATH or in pyenv "
     "(python3 is Python 3.10): "),
    ({}, {}, "setup: plantegra needs Python 3.12, 3.13 or 3.11, and this machine has none on the PATH or in pyenv: "),
    # PLANTEGRA_PYTHON chooses, also when a supported Python is at hand
    ({"python3.12": "3.12", "{tmp}/opt/python3": "3.14"}, {"PLANTEGRA_PYTHON": "{tmp}/opt/python3"},
     "setup: PLANTEGRA_PYTHON={tmp}/opt/python3 is Python 3.14; plantegra needs Python 3.12, 3.13 or 3.11: "),
    ({"python3.12": "3.12"}, {"PLANTEGRA_PYTHON": "/nowhere/python3"},
     "setup: PLANTEGRA_PYTHON=/nowhere/python3 does not run; plantegra needs Python 3.12, 3.13 or 3.11"),
    # an existing virtual environment of an unsupported or another Python
    ({"python3.12": "3.12", "{tmp}/venv/bin/python": "3.14"}, {},
     "setup: the virtual environment {tmp}/venv has Python 3.14; plantegra needs Python 3.12, 3.13 or 3.11: "
     "remove {tmp}/venv and run again"),
    ({"python3.11": "3.11", "{tmp}/venv/bin/python": "3.13"}, {"PLANTEGRA_PYTHON": "python3.11"},
     "setup: PLANTEGRA_PYTHON=python3.11 is not the Python 3.13 of the virtual environment {tmp}/venv: "),
], ids=["only-3.14-and-later", "only-3.10", "none", "told-3.14", "told-missing", "venv-3.14",
        "venv-other-than-told"])
def test_an_unsupported_python_stops_the_set_up_before_any_install(machine, pythons, env, message):
    result = machine(pythons, **env)
    message = machine.fill(message)
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1 and result.stderr.startswith(message), result.stderr
    assert not machine.calls.exists(), machine.calls.read_text()


def _contents(folder: Path) -> dict:
    """Every entry under `folder`: a link's target, a file's bytes, None for a folder."""
    return {p.relative_to(folder): os.readlink(p) if p.is_symlink() else p.read_bytes() if p.is_file() else None
            for p in folder.rglob("*")}


@pytest.mark.parametrize("broken", ["dangling", "not-runnable"])
def test_a_virtual_environment_whose_python_does_not_run_is_left_as_it_is(machine, tmp_path, broken):
    # A real virtual environment whose python link dangles (its Python was
    # uninstalled), or points at a file this user may not run: the set-up
    # must not take it for absent and make a new one over it.
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    target = tmp_path / "gone" / "python3.11"
    if broken == "not-runnable":
        target.parent.mkdir()
        shutil.copy(sys.executable, target)
        target.chmod(0o644)
    (venv / "bin" / "python").unlink()
    (venv / "bin" / "python").symlink_to(target)
    before = _contents(venv)
    result = machine({"python3.12": "3.12"})
    assert result.returncode == 1
    assert result.stderr == (f"setup: the virtual environment {venv} has a Python that does not run; plantegra "
                             f"needs Python 3.12, 3.13 or 3.11: remove {venv} and run again\n")
    assert not machine.calls.exists(), machine.calls.read_text()
    assert _contents(venv) == before


@pytest.mark.parametrize("kind, message", [
    ("file", "setup: the virtual environment {venv} is a file, not a folder: remove it, or set PLANTEGRA_VENV "
             "to another folder\n"),
    ("dangling", "setup: the virtual environment {venv} is a symbolic link to {tmp}/gone, which does not exist: "
                 "make that folder, remove the link, or set PLANTEGRA_VENV to another folder\n"),
    ("without-pip", "setup: the virtual environment {venv} has no pip (it was made with --without-pip): remove "
                    "{venv} and run again, or add pip with {venv}/bin/python -m ensurepip\n"),
])
def test_a_virtual_environment_folder_that_cannot_be_used_stops_the_set_up_before_any_install(
        machine, tmp_path, kind, message):
    venv = tmp_path / "venv"
    if kind == "file":
        venv.write_text("not a folder\n")
    elif kind == "dangling":
        venv.symlink_to(tmp_path / "gone")
    else:
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    before = _contents(tmp_path)
    result = machine({"python3.12": "3.12"})
    assert result.returncode == 1
    assert result.stderr == machine.fill(message.replace("{venv}", str(venv))), result.stderr
    assert not machine.calls.exists(), machine.calls.read_text()
    assert {p: c for p, c in _contents(tmp_path).items() if p.parts[0] == "venv"} == \
        {p: c for p, c in before.items() if p.parts[0] == "venv"}


@pytest.mark.parametrize("pythons, env, chosen", [
    ({"python3": "3.13", "python3.11": "3.11", "python3.12": "3.12"}, {}, "python3.12"),
    # pyenv's 3.12 comes before a 3.13 or 3.11 on the PATH
    ({"python3.13": "3.13", "python3": "3.11", "{tmp}/home/.pyenv/versions/3.12.1/bin/python3": "3.12"}, {},
     "{tmp}/home/.pyenv/versions/3.12.1/bin/python3"),
    ({"python3.13": "3.13", "python3.11": "3.11"}, {}, "python3.13"),
    ({"python3": "3.11", "{tmp}/home/.pyenv/versions/3.13.0/bin/python3": "3.13"}, {},
     "{tmp}/home/.pyenv/versions/3.13.0/bin/python3"),
    # Debian 13: the system's own python3 is 3.13
    ({"python3": "3.13@/usr"}, {}, "python3"),
    ({"python3": "3.14", "python3.11": "3.11"}, {}, "python3.11"),
    ({"python3": "3.11", "python3.12": "3.12"}, {"PLANTEGRA_PYTHON": "python3"}, "python3"),
    ({"python3.12": "3.12", "{tmp}/opt/python3": "3.13"}, {"PLANTEGRA_PYTHON": "{tmp}/opt/python3"},
     "{tmp}/opt/python3"),
], ids=["3.12-first", "pyenv-3.12", "3.13-before-3.11", "pyenv-3.13", "debian-13-python3", "3.11-fallback",
        "told-3.11", "told-3.13"])
def test_the_set_up_picks_python_3_12_then_3_13_then_3_11_unless_told(machine, pythons, env, chosen):
    result = machine(pythons, **env)
    version = pythons[chosen].partition("@")[0]
    chosen = machine.fill(chosen)
    # The run goes on to the Debian packages, whose stubs fail: that ends it.
    assert result.returncode == 1
    first = result.stderr.splitlines()[0]
    assert first == (f"setup: using Python {version}.0 ({chosen}) for a new virtual environment "
                     + machine.fill("{tmp}/venv")), result.stderr
    assert machine.calls.read_text().startswith("dpkg-query ")


PACKAGES = "iproute2 graphviz libgraphviz-dev pkg-config chromium chromium-driver ngspice"


@pytest.mark.parametrize("pythons, packages", [
    # the system's own Python keeps its headers and venv module apart
    ({"python3": "3.13@/usr"}, f"g++ make python3.13-dev python3.13-venv {PACKAGES}"),
    ({"python3": "3.11@/usr", "python3.11": "3.11@/usr"}, f"g++ make python3.11-dev python3.11-venv {PACKAGES}"),
    # an existing virtual environment of it needs only the headers
    ({"{tmp}/venv/bin/python": "3.12@/usr"}, f"g++ make python3.12-dev {PACKAGES}"),
    # pyenv's Python has both
    ({"python3": "3.11@/usr", "{tmp}/home/.pyenv/versions/3.12.1/bin/python3": "3.12"}, f"g++ make {PACKAGES}"),
], ids=["debian-13", "debian-12", "debian-venv", "pyenv"])
def test_the_set_up_names_the_debian_packages_of_the_build_and_the_tests(machine, pythons, packages):
    # dpkg-query knows of no package, so every one is missing; apt-get fails
    # at its first call, before it installs anything.
    result = machine(pythons)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[1] == f"setup: installing Debian packages: {packages}", result.stderr
    assert lines[-1].startswith("setup: failed: ") and lines[-1].endswith("apt-get update"), result.stderr
    calls = machine.calls.read_text().splitlines()
    assert [c for c in calls if not c.startswith("dpkg-query ")] in (["apt-get update"], ["sudo apt-get update"])


@pytest.mark.parametrize("script, name", [("run-example.sh", "run-example"), ("test.sh", "test")])
def test_the_commands_before_the_set_up_say_to_run_it(tmp_path, script, name):
    venv = tmp_path / "venv"
    result = subprocess.run(["/bin/bash", str(REPO / "scripts" / script)], capture_output=True, text=True,
                            env={**os.environ, "PLANTEGRA_VENV": str(venv)}, timeout=60)
    assert result.returncode == 1
    assert result.stderr == f"{name}: no virtual environment {venv}: run scripts/setup.sh first\n"
    assert result.stdout == ""
