"""Build failures say what they concern: the file, the path or the cycle, in one line, as the user's problem
rather than the program's; a failure after the verdict still ends the cell's log and reaches the viewer; file
names cannot steer the terminal."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import klayout.db as kdb
import pytest
from watchdog.events import FileModifiedEvent

from conftest import child_env, installed_plantegra
from test_watcher import logged, new_watcher

FAULT = "a fault of plantegra"


def plantegra(cwd: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([*installed_plantegra(), *args], cwd=cwd, env=child_env(),
                          capture_output=True, text=True, errors="surrogateescape", timeout=300)


def project(root: Path, files: dict[str, str]) -> Path:
    """A project at ``root`` whose pics folder holds ``files``."""
    (root / "pics").mkdir(parents=True)
    (root / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
    for name, text in files.items():
        (root / "pics" / name).write_text(text)
    return root


def log_lines(root: Path, cell: str) -> list[str]:
    return (root / "build" / "log" / f"{cell}.log").read_text().splitlines()


# A code cell whose component's own write_gds fails with `error`.
REFUSING_WRITE_PY = '''\
import errno
import lithone as lt


class Refusing(lt.Component):
    def write_gds(self, path=None):
        raise {error}


@lt.cell
def w1() -> lt.Component:
    return Refusing("w1")
'''


@pytest.mark.parametrize("error, line, log_end", [
    # a message of its own is kept whole; only an error with a number is given the file
    ('OSError("disk said no")', "Error: disk said no", "OSError: disk said no"),
    ('OSError(errno.ENOSPC, "No space left on device")', "Error: {gds}: No space left on device",
     "OSError: [Errno 28] No space left on device: '{gds}'"),
    # a layout writer that cannot take a path says which, and is not called a fault of the program
    ('RuntimeError("UnicodeEncodeError: \'utf-8\' codec can\'t encode character in Layout.write")',
     "Error: Cannot write {gds}: the layout writer takes only a path that is UTF-8 text; rename what is not",
     "ValueError: Cannot write {gds}: the layout writer takes only a path that is UTF-8 text; rename what is not"),
])
def test_a_failed_layout_write_names_what_it_should(tmp_path, error, line, log_end):
    root = project(tmp_path / "p", {"w1.py": REFUSING_WRITE_PY.format(error=error)})
    done = plantegra(root, "make-circuits")
    gds = root / "build/gds/w1.gds"
    assert done.returncode == 1
    assert done.stdout == f"[python] w1... SUCCESS. -> {gds}\n"
    assert done.stderr.splitlines() == [line.format(gds=gds)]
    assert "[Errno None]" not in done.stderr and FAULT not in done.stderr
    # the verdict came first; the log still ends with what went wrong
    log = log_lines(root, "w1")
    assert log[:2] == ["SUCCESS: Succesfully built 'w1.gds'.", "ERROR"] and log[-1] == log_end.format(gds=gds)


NOT_A_NETLIST = {
    "empty.pic.yml": ("", "the file holds no netlist (it is empty, or only comments)"),
    "scalar.pic.yml": ("42\n", "a netlist file holds a mapping, got int"),
    "cyc_a.pic.yml": ("instances:\n  b: cyc_b\n", "the cell hierarchy is recursive: cell 'cyc_a' contains itself "
                                                  "through 'cyc_b'"),
    "cyc_b.pic.yml": ("instances:\n  a: cyc_a\n", "the cell hierarchy is recursive: cell 'cyc_b' contains itself "
                                                  "through 'cyc_a'"),
}


def test_netlists_that_cannot_be_built_are_one_line_naming_the_file(tmp_path):
    root = project(tmp_path / "p", {name: text for name, (text, _) in NOT_A_NETLIST.items()} |
                   {"fine.pic.yml": "instances:\n  s: straight\n"})
    done = plantegra(root, "make-circuits")
    assert done.returncode == 0, done.stderr
    assert "fine... SUCCESS." in done.stdout
    for name, (_, problem) in NOT_A_NETLIST.items():
        cell = name.removesuffix(".pic.yml")
        path = root / "pics" / name
        assert f"[picyml] {cell}... FAILED." in done.stdout
        log = (root / "build/log" / f"{cell}.log").read_text()
        assert f"Error: {path}: {problem}" in log.splitlines()[-1] and "RecursionError" not in log
        shown = plantegra(root, "render-solid", f"pics/{name}")
        assert (shown.returncode, shown.stdout) == (1, "")
        [shown_line] = shown.stderr.splitlines()
        assert shown_line.startswith(f"Error: {path}: {problem}") and FAULT not in shown_line


def test_a_netlist_may_place_one_cell_twice_and_nest_files(tmp_path):
    # the guard against a cycle of files lets every acyclic hierarchy through
    root = project(tmp_path / "p", {"leaf.pic.yml": "instances:\n  s: straight\n",
                                    "mid.pic.yml": "instances:\n  a: leaf\n  b: leaf\n",
                                    "top.pic.yml": "instances:\n  a: mid\n  b: leaf\n  c: mid\n"})
    done = plantegra(root, "make-circuits")
    assert done.returncode == 0 and done.stdout.count("SUCCESS.") == 3, done.stdout + done.stderr


def test_a_project_whose_path_is_not_utf8_text_is_built(tmp_path):
    folder = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"caf\xe9"))
    root = project(Path(folder), {"a.pic.yml": "instances:\n  s: straight\n",
                                  "b.pic.yml": "instances:\n  s: straight\n",
                                  "c.py": "import lithone as lt\nfrom demopdk.cells import straight\n\n\n"
                                          "@lt.cell\ndef c() -> lt.Component:\n    return straight(length=3)\n"})
    done = plantegra(root, "make-circuits")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"[{kind}] {cell}... SUCCESS. -> {tmp_path}/caf\\udce9/build/gds/{cell}.gds"
                                        for kind, cell in (("picyml", "a"), ("picyml", "b"), ("python", "c"))]
    for cell in "abc":
        gds = root / "build/gds" / f"{cell}.gds"
        readable = tmp_path / f"{cell}.gds"  # the reader takes UTF-8 paths only: read back a copy
        shutil.copyfile(gds, readable)
        layout = kdb.Layout()
        layout.read(str(readable))
        assert layout.top_cell().name == cell
        json.loads((gds.parent / "ports" / f"{cell}.json").read_text())
    shown = plantegra(root, "render-solid", "pics/a.pic.yml")
    assert shown.returncode == 0 and shown.stdout.startswith("<!DOCTYPE html>"), shown.stderr


def test_file_names_cannot_steer_the_terminal(tmp_path, monkeypatch):
    evil = "evil\x1b[2J\x07"
    root = project(tmp_path / "p", {f"{evil}.pic.yml": "instances:\n  s: straight\n",
                                    "plain µm.pic.yml": "instances:\n  s: straight\n",
                                    f"{evil}.py": "def (:\n"})
    done = plantegra(root, "make-circuits")
    assert done.returncode == 0, done.stderr
    gds = root / "build/gds"
    assert done.stdout.splitlines() == [
        f"[picyml] evil\\x1b[2J\\x07... SUCCESS. -> {gds}/evil\\x1b[2J\\x07.gds",
        f"[picyml] plain µm... SUCCESS. -> {gds}/plain µm.gds",  # ordinary names as they are
    ]
    assert done.stderr.splitlines() == [
        f"Could not import {root}/pics/evil\\x1b[2J\\x07.py, line 1: SyntaxError: invalid syntax"]
    assert log_lines(root, evil) == ["SUCCESS: Succesfully built 'evil\\x1b[2J\\x07.gds'."]
    # a failed command's line
    missing = plantegra(root, "convert-deck", f"{evil}.sp")
    assert missing.stderr.splitlines()[-1] == f"Error: {root}/evil\\x1b[2J\\x07.sp: No such file or directory"

    # the watcher's log lines too
    monkeypatch.chdir(root)
    watcher = new_watcher(monkeypatch)
    path = root / "pics" / f"{evil}.pic.yml"
    watcher.on_modified(FileModifiedEvent(str(path)))
    watcher.on_modified(FileModifiedEvent(str(root / "pics" / "gone\x1b]0;x\x07.pic.yml")))
    text = watcher.sink.getvalue()
    assert "\x1b[2J" not in text and "\x07" not in text and "\x1b]0" not in text
    assert f"Modified {root}/pics/evil\\x1b[2J\\x07.pic.yml." in text
    assert f"SUCCESS. -> {gds}/evil\\x1b[2J\\x07.gds" in text


def test_a_failed_write_after_the_verdict_ends_the_log_and_reaches_the_viewer(tmp_project, monkeypatch, viewer):
    watcher = new_watcher(monkeypatch)
    logged(watcher)
    b = tmp_project / "build"
    (b / "gds/ports/route.json/keep").mkdir(parents=True)  # the port file's place is taken by a folder
    watcher.on_modified(FileModifiedEvent(str(tmp_project / "pics/route.pic.yml")))
    assert logged(watcher) == [f"Modified {tmp_project}/pics/route.pic.yml.", f"SUCCESS. -> {b}/gds/route.gds",
                               "schema generation succeeded.", "FAILED: please check logs."]
    log = (b / "log/route.log").read_text().splitlines()
    assert log[:2] == ["SUCCESS: Succesfully built 'route.gds'.", "ERROR"]
    assert log[-1].startswith("IsADirectoryError: [Errno 21] Is a directory")
    [frame] = viewer.wait_for(1)
    assert json.loads(frame) == {"type": "error", "category": "BUILD_FAILURE",
                                 "message": "Could not build 'route'. Please check logs.",
                                 "path": str(b / "log/route.log")}
    # the batch command: the verdict, then the failure ending both the log and the command
    shutil.rmtree(b / "log")
    done = plantegra(tmp_project, "make-circuits")
    assert done.returncode == 1 and "[picyml] route... SUCCESS." in done.stdout
    assert done.stderr.splitlines() == [f"Error: {b}/gds/ports/route.json: Is a directory"]
    assert (b / "log/route.log").read_text().splitlines()[-1].startswith("IsADirectoryError")
