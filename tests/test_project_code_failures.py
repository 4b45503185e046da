"""A project's own code cannot stop a batch or the watcher: a cell file that
fails to import, by an exception or by sys.exit, and a cell whose build calls
sys.exit, are that file's or cell's failure; the rest is built. Only
KeyboardInterrupt ends the command."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

import lithone
import plantegra
import plantegra.core.cli.make_circuits as mc
import plantegra.core.watcher as w
from plantegra.settings import SETTINGS

from conftest import installed_plantegra
from test_watcher import logged, new_watcher, observing, wait_until

# Files that fail at import, and where and why, as their one line on standard error gives it.
FAILING_IMPORTS = {
    "quits.py": ("import sys\nsys.exit(0)\n", "line 2: SystemExit: 0"),
    "quits3.py": ("import sys\nsys.exit(3)\n", "line 2: SystemExit: 3"),
    "quits_plainly.py": ("raise SystemExit\n", "line 1: SystemExit"),
    "raises.py": ("raise ValueError('no good\\nat all')\n", "line 1: ValueError: no good at all"),
}

EXITING_CELLS_PY = '''\
import sys

import lithone as lt
from demopdk.cells import straight


@lt.cell
def exits() -> lt.Component:
    print("about to leave")
    sys.exit(4)


@lt.cell
def after() -> lt.Component:
    return straight(length=2)
'''


def env() -> dict[str, str]:
    roots = [str(Path(m.__file__).resolve().parent.parent) for m in (plantegra, lithone)]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(dict.fromkeys(roots))}


def plantegra_command(cwd: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([*installed_plantegra(), *args], cwd=cwd, capture_output=True, text=True,
                          timeout=180, env=env())


@pytest.fixture
def failing_project(tmp_project) -> Path:
    pics = tmp_project / "pics"
    for name, (source, _) in FAILING_IMPORTS.items():
        (pics / "sub" / name).write_text(source)
    (pics / "exiting.py").write_text(EXITING_CELLS_PY)
    return tmp_project


def import_lines(stderr: str, pics: Path) -> dict[str, str]:
    """The import failure lines on standard error, by file, with the reason."""
    found = {}
    for line in stderr.splitlines():
        prefix = f"Could not import {pics / 'sub'}/"
        if line.startswith(prefix):
            name, reason = line[len(prefix):].split(", ", 1)
            found[name] = reason
    return found


@pytest.mark.parametrize("on_error, code", [("continue", 0), ("stop", 1)])
def test_make_circuits_reports_each_failure_and_builds_the_rest(failing_project, on_error, code):
    done = plantegra_command(failing_project, "make-circuits", "--on-error", on_error)
    assert done.returncode == code, done.stdout + done.stderr
    pics, b = failing_project / "pics", failing_project / "build"
    assert import_lines(done.stderr, pics) == {name: reason for name, (_, reason) in FAILING_IMPORTS.items()}
    out = done.stdout.splitlines()
    assert "[python] exits... FAILED." in out
    log = (b / "log/exits.log").read_text()
    assert log.startswith("about to leave\nERROR\nTraceback") and log.endswith("SystemExit: 4\n")
    if on_error == "continue":
        assert f"[python] after... SUCCESS. -> {b}/gds/after.gds" in out
        assert (b / "gds/after.gds").is_file() and (b / "gds/double_straight.gds").is_file()
    else:
        assert out[-1] == "[python] exits... FAILED." and done.stderr.endswith("\n4\n")
        assert not (b / "gds/after.gds").exists()


@pytest.mark.parametrize("command", ["derive-spec", "rewrite-wiring"])
def test_document_commands_carry_on_past_a_cell_file_that_exits(failing_project, command):
    done = plantegra_command(failing_project, command, "pics/route.pic.yml", "--pdk", "demo")
    assert done.returncode == 0, done.stderr
    assert import_lines(done.stderr, failing_project / "pics") == {
        name: reason for name, (_, reason) in FAILING_IMPORTS.items()}
    if command == "derive-spec":
        assert json.loads(done.stdout)["properties"]
    else:
        assert done.stdout.startswith("# yaml-language-server: $schema=...\ninstances:")


def test_an_interrupt_at_import_still_ends_the_command(tmp_project, monkeypatch):
    monkeypatch.setattr(SETTINGS, "name", "pics")
    monkeypatch.setattr(SETTINGS.pdk, "name", "demo")
    (tmp_project / "pics" / "stops.py").write_text("raise KeyboardInterrupt\n")
    with pytest.raises(KeyboardInterrupt):
        mc.make_circuits("", "demo")
    assert not (tmp_project / "build").exists()


def save(path: Path, text: str, scratch: Path) -> None:
    """Save as editors do: a file written elsewhere and renamed over the target (one event)."""
    scratch.write_text(text)
    os.replace(scratch, path)


def test_the_watcher_outlives_cell_files_that_exit(failing_project, monkeypatch, viewer, tmp_path):
    pics, b = failing_project / "pics", failing_project / "build"
    handler = new_watcher(monkeypatch)
    try:
        started = logged(handler)
        assert [line for line in started if line.startswith("Could not import")] == [
            f"Could not import {pics / 'sub' / name}, {reason}" for name, (_, reason) in sorted(FAILING_IMPORTS.items())]
        assert started[-1] == "Watcher initialized." and "after" in handler.pdk.cells

        with observing(handler):
            # Saved: a file that exits at import, then one whose cell exits while it is built.
            save(pics / "sub" / "quits3.py", "import sys\nsys.exit(3)\n", tmp_path / "scratch")
            wait_until(lambda: "SystemExit: 3" in handler.sink.getvalue(), "the failed import's report")
            save(pics / "exiting.py", EXITING_CELLS_PY + "\n", tmp_path / "scratch")
            assert json.loads(viewer.wait_for(1)[0]) == {"type": "error", "category": "BUILD_FAILURE",
                                         "message": "Could not build 'exits'. Please check logs.",
                                         "path": str(b / "log/exits.log")}
            wait_until(lambda: (b / "gds/ports/after.json").exists(), "the next cell of that file")
            # Watching goes on.
            save(pics / "late.pic.yml", "instances:\n  s: straight\n", tmp_path / "scratch")
            wait_until(lambda: (b / "gds/ports/late.json").exists(), "a later file's build")
        assert "FAILED: please check logs." in logged(handler)
    finally:
        handler.logger.remove()
