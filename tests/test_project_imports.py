"""Project code imports project code by name, under either entry of every command that runs it, always from
its current text; nothing in or beside the project takes the name of a module that anything else imports."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from typer.testing import CliRunner

import lithone
import plantegra
import plantegra.core.cli.make_circuits  # noqa: F401 - registers its command
import plantegra.core.shared as shared
from plantegra.core.cli.app import app
from plantegra.settings import SETTINGS

from conftest import installed_plantegra, rewrite_within_the_second, stale_bytecode
from test_watch import watching  # noqa: F401 - a fixture
from test_watcher import logged, new_watcher

CELL = """\
import lithone as lt
from demopdk.cells import straight
{imports}


@lt.cell
def {name}() -> lt.Component:
    return straight(length={length})
"""

# Files beside the project folder (or inside it, beside a watched sub-folder) under the names of modules that
# the program imports after it has started.
SHADOW = 'raise RuntimeError("a project file was taken for a module of that name")\n'


@pytest.fixture
def settings(monkeypatch):
    monkeypatch.setattr(SETTINGS, "name", "pics")
    monkeypatch.setattr(SETTINGS.pdk, "name", "demo")


def env() -> dict[str, str]:
    roots = [str(Path(m.__file__).resolve().parent.parent) for m in (plantegra, lithone)]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(dict.fromkeys(roots))}


ENTRIES = {"installed": installed_plantegra, "python -m": lambda: [sys.executable, "-m", "plantegra"]}


@pytest.fixture
def importing_project(tmp_project):
    """Cells that import a project module by its absolute and by its relative name, and shadowing files around."""
    pics = tmp_project / "pics"
    (pics / "helpers.py").write_text("W = 3.0\n")
    (pics / "a_user.py").write_text(CELL.format(imports="from pics.helpers import W", name="a_user", length="W"))
    (pics / "sub" / "rel.py").write_text(CELL.format(imports="from .. import helpers", name="rel",
                                                      length="helpers.W"))
    for name in ("asyncio.py", "loguru.py"):
        (tmp_project / name).write_text(SHADOW)
    return tmp_project


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("command, expected", [
    (["make-circuits"], ["[python] a_user... SUCCESS.", "[python] rel... SUCCESS."]),
    (["tree", "--format", "json"], ['"a_user"', '"rel"']),
    (["node-detail", "rel", "--format", "json"], ['"defaults"']),
])
def test_project_modules_import_alike_under_both_entries(importing_project, entry, command, expected):
    done = subprocess.run([*ENTRIES[entry](), *command], cwd=importing_project, env=env(), capture_output=True,
                          text=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Could not import" not in done.stderr, done.stderr
    for text in expected:
        assert text in done.stdout, done.stdout


class Watch:
    """A real ``plantegra watch`` until its watcher has started."""

    def __init__(self, command: list[str], cwd: Path, *args: str):
        self.proc = subprocess.Popen([*command, "watch", *args], cwd=cwd, env=env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def started(self) -> tuple[bool, str]:
        deadline = time.monotonic() + 60
        for line in self.proc.stdout:
            if "Watcher initialized." in line:
                return True, line
            if time.monotonic() > deadline:
                break
        return False, self.proc.stderr.read() if self.proc.poll() is not None else "no start"

    def stop(self) -> int:
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=30)


@pytest.mark.parametrize("shadow, args, entry", [
    ("asyncio.py", (), "installed"),
    ("asyncio.py", (), "python -m"),
    ("concurrent.py", (), "installed"),
    ("multiprocessing.py", (), "installed"),
    ("loguru.py", (), "installed"),
    ("pics/pickle.py", ("pics/sub",), "installed"),
])
def test_nothing_beside_the_watched_folder_shadows_a_module(tmp_project, shadow, args, entry):
    (tmp_project / shadow).write_text(SHADOW)
    watch = Watch(ENTRIES[entry](), tmp_project, *args)
    try:
        started, why = watch.started()
        assert started, why
        status = watch.stop()
        errors = watch.proc.stderr.read()
        assert status in (0, 130), errors  # 130: the interrupt came before the watching itself began
        assert "Error" not in errors
    finally:
        if watch.proc.poll() is None:
            watch.proc.kill()
            watch.proc.wait()


def test_a_builtin_or_frozen_module_is_never_a_project_file(tmp_project, monkeypatch):
    # With the project folder on the search path, plain Python gives the interpreter's own module.
    builtin = next(name for name in sorted(sys.builtin_module_names) if name not in sys.modules)
    pics = tmp_project / "pics"
    for name in (builtin, "__hello__"):
        (pics / f"{name}.py").write_text("FROM_THE_PROJECT = True\n")
    (pics / "user.py").write_text(f"import {builtin}\nimport __hello__\nMODULES = ({builtin}, __hello__)\n")
    monkeypatch.syspath_prepend(str(pics))
    for name in (builtin, "__hello__"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    user = next(m for m in shared.import_python_modules(pics) if m.__name__ == "pics.user")
    assert [hasattr(m, "FROM_THE_PROJECT") for m in user.MODULES] == [False, False]


def user_width(folder: Path) -> float:
    """The width that a_user.py imported, in a fresh scan of the folder."""
    return next(m for m in shared.import_python_modules(folder) if m.__name__ == "pics.a_user").W


def test_every_scan_imports_the_current_text_of_what_a_file_imports(importing_project):
    pics = importing_project / "pics"
    assert user_width(pics) == 3.0
    (pics / "helpers.py").write_text("W = 22.0\n")  # a_user.py sorts before helpers.py
    assert user_width(pics) == 22.0


@pytest.mark.parametrize("breakage, error", [
    (lambda p: p.write_text("W = (\n"), "SyntaxError: '(' was never closed (helpers.py, line 1)"),
    (lambda p: p.unlink(), "ModuleNotFoundError: No module named 'pics.helpers'"),
])
def test_a_broken_or_gone_module_does_not_live_on_in_the_watcher(importing_project, monkeypatch, breakage, error):
    monkeypatch.chdir(importing_project)
    pics = importing_project / "pics"
    watcher = new_watcher(monkeypatch, str(pics))
    user = pics / "a_user.py"
    watcher.save_gds(str(user))
    gds = importing_project / "build" / "gds" / "a_user.gds"
    built = gds.stat().st_mtime_ns
    breakage(pics / "helpers.py")
    logged(watcher)
    watcher.save_gds(str(user))
    assert [line for line in logged(watcher) if "SUCCESS" in line or "Could not import" in line] == [
        f"Could not import {user}, line 3: {error}"]
    assert gds.stat().st_mtime_ns == built
    assert not any(name.startswith("pics.helpers") for name in sys.modules)


def test_a_package_file_runs_from_its_current_text_and_writes_no_bytecode(tmp_project, bytecode_cache):
    pics = tmp_project / "pics"
    init = pics / "sub" / "__init__.py"
    init.write_text("W = 5\n")
    (pics / "a_user.py").write_text(CELL.format(imports="from pics.sub import W", name="a_user", length="W"))
    assert user_width(pics) == 5
    assert list(pics.rglob("__pycache__")) == []
    stale_bytecode(init)  # what a plain import of the old text leaves
    rewrite_within_the_second(init, "W = 7\n")
    assert user_width(pics) == 7


def test_a_build_takes_only_the_cells_of_its_own_project(tmp_path, settings, monkeypatch):
    roots = {}
    for project, cell in (("A", "acell"), ("B", "bcell")):
        root = roots[project] = tmp_path / project
        (root / "pics").mkdir(parents=True)
        (root / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
        (root / "pics" / f"{cell}.py").write_text(CELL.format(imports="", name=cell, length=2))
    for project in roots:
        monkeypatch.chdir(roots[project])
        result = CliRunner().invoke(app, ["make-circuits", "pics", "--pdk", "demo"])
        assert result.exit_code == 0, result.output
    assert result.stdout.splitlines()[0].startswith("[python] bcell... SUCCESS.")
    assert "acell" not in result.stdout
    assert result.stderr == (f"Cell 'acell' of '{roots['A'] / 'pics' / 'acell.py'}' is not built: "
                             f"it is not in this project's folder '{roots['B'] / 'pics'}'\n")
    assert sorted(p.name for p in roots["B"].iterdir()) == ["build", "pics", "wrenly.yml"]
    assert sorted(p.name for p in (roots["B"] / "build" / "gds").glob("*.gds")) == ["bcell.gds"]


def link(path: Path, target: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(target)


@pytest.fixture(params=["pics", "pics -> designs"])
def python_project(request, tmp_project):
    """Cells that need what plain Python finds: modules beside the project folder, files linked from outside the
    pics folder, a package whose ``__init__.py`` imports its own cell file, one whose ``__init__.py`` fails; and
    the pics folder itself a link to a folder of another name."""
    root = tmp_project
    if request.param != "pics":
        (root / "pics").rename(root / "designs")
        link(root / "pics", "designs")
    pics = root / "pics"
    (root / "common.py").write_text("HEATER = 2.0\n")
    (root / "mylib").mkdir()
    (root / "mylib" / "__init__.py").write_text("W = 1.0\n")
    for name in ("asyncio.py", "loguru.py", "colorsys.py"):  # colorsys: a standard module nothing has loaded
        (root / name).write_text(SHADOW)
    (root / "shared").mkdir()
    (root / "shared" / "net.pic.yml").write_text((pics / "route.pic.yml").read_text())
    (root / "shared" / "linked.py").write_text(CELL.format(imports="", name="linked", length=4))
    (root / "lib").mkdir()
    (root / "lib" / "helpers.py").write_text("W = 3.0\n")
    for name in ("net.pic.yml", "linked.py"):
        link(pics / name, f"../shared/{name}")
    link(pics / "helpers.py", "../lib/helpers.py")
    (pics / "heater.py").write_text(CELL.format(
        imports=f"import sys\nsys.path.insert(0, {str(root)!r})\nimport colorsys\nfrom common import HEATER\n"
                "import mylib\nassert not hasattr(colorsys, 'FROM_THE_ROOT')",
        name="heater", length="HEATER + mylib.W"))
    (pics / "user.py").write_text(CELL.format(imports="from pics.helpers import W", name="user", length="W")
                                  .replace("    return", "    print('width', W)\n    return"))
    (pics / "sub" / "rel.py").write_text(CELL.format(imports="from .. import helpers", name="rel",
                                                      length="helpers.W"))
    (pics / "pkg").mkdir()
    (pics / "pkg" / "__init__.py").write_text("SCALE = 2.0\nfrom .boxes import box\n")
    (pics / "pkg" / "boxes.py").write_text(CELL.format(imports="from . import SCALE", name="box", length="SCALE"))
    (pics / "broken").mkdir()
    (pics / "broken" / "__init__.py").write_text('raise RuntimeError("the package is broken")\n')
    for name in ("one", "two"):
        (pics / "broken" / f"{name}.py").write_text(CELL.format(imports="", name=name, length=1))
    return root


BUILT = ["[picyml] net", "[picyml] route", "[picyml] pair", "[python] box", "[python] double_straight",
         "[python] heater", "[python] linked", "[python] user", "[python] rel"]


@pytest.mark.parametrize("entry, extra_path", [("installed", False), ("python -m", False), ("installed", True)])
def test_make_circuits_builds_every_cell_plain_python_imports(python_project, entry, extra_path):
    root = python_project
    environment = env()
    if extra_path:  # the user's own entry for the project root keeps its meaning
        environment["PYTHONPATH"] += os.pathsep + str(root)
    done = subprocess.run([*ENTRIES[entry](), "make-circuits"], cwd=root, env=environment, capture_output=True,
                          text=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    assert sorted(line.split("...")[0] for line in done.stdout.splitlines()) == sorted(BUILT), done.stdout
    assert all("... SUCCESS. -> " in line for line in done.stdout.splitlines()), done.stdout
    init = root / "pics" / "broken" / "__init__.py"
    assert done.stderr.splitlines() == [
        f"Could not import {root / 'pics' / 'broken' / name}.py: in {init}, line 1: "
        "RuntimeError: the package is broken" for name in ("one", "two")]
    assert {p.name for p in (root / "build" / "gds").glob("*.gds")} >= {"net.gds", "linked.gds", "heater.gds"}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("command, expected", [
    (["tree", "--format", "json"], ['"net"', '"linked"', '"box"', '"rel"', '"heater"']),
    (["node-detail", "rel", "--format", "json"], ['"defaults"']),
])
def test_other_commands_see_the_same_cells(python_project, entry, command, expected):
    done = subprocess.run([*ENTRIES[entry](), *command], cwd=python_project, env=env(), capture_output=True,
                          text=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    assert [line for line in done.stderr.splitlines() if "broken" not in line] == [], done.stderr
    for text in expected:
        assert text in done.stdout, done.stdout


def test_watch_builds_linked_files_and_sees_edits_of_a_linked_helper(python_project, watching):
    root = python_project
    watch = watching("--pre-build", "pics", cwd=root)
    watch.wait_for_line("Watcher initialized.")
    assert {line.split("...")[0] for line in watch.seen if "... SUCCESS." in line} == set(BUILT), watch.seen
    log = root / "build" / "log" / "user.log"
    assert "width 3.0" in log.read_text()
    (root / "lib" / "helpers.py").write_text("W = 5.0\n")  # through the link: no event for the watcher
    user = root / "pics" / "user.py"
    watch.seen.clear()
    watch.save_until_seen(user, user.read_text())
    watch.wait_for_line(f"SUCCESS. -> {root / 'build' / 'gds' / 'user.gds'}")
    assert "width 5.0" in log.read_text()
    assert all("broken" in line for line in watch.stop().splitlines())  # the pre-build's lines


@pytest.mark.parametrize("name", ["os", "json"])
def test_a_watched_sub_folder_never_takes_a_loaded_module_s_name(tmp_project, watching, name):
    folder = tmp_project / "pics" / name
    folder.mkdir()
    (folder / "helpers.py").write_text("W = 2.0\n")
    cell = folder / "path.py"
    cell.write_text(CELL.format(imports="from . import helpers", name="through", length="helpers.W"))
    watch = watching(f"pics/{name}", cwd=tmp_project)
    watch.wait_for_line("Watcher initialized.")
    for _ in range(2):  # the second scan drops the modules of the first
        watch.seen.clear()
        watch.save_until_seen(cell, cell.read_text())
        watch.wait_for_line(f"SUCCESS. -> {tmp_project / 'pics' / 'build' / 'gds' / 'through.gds'}")
        assert not [line for line in watch.seen if "ERROR" in line or "Could not" in line], watch.seen
    assert watch.stop() == ""


@pytest.mark.parametrize("name", ["json", "loguru"])
def test_a_folder_outside_a_project_named_like_a_module_of_the_program_is_refused(tmp_path, monkeypatch, capsys,
                                                                                   name):
    folder = tmp_path / name
    folder.mkdir()
    (folder / "cell.py").write_text(CELL.format(imports="", name="c", length=1))
    monkeypatch.chdir(tmp_path)
    loaded = sys.modules.get(name)
    assert shared.get_python_cells(folder) == {}
    assert capsys.readouterr().err == (
        f"Could not import {folder / 'cell.py'}: ImportError: the folder {folder} cannot be imported under its "
        f"name {name!r}, the name of a module of the standard library or of one that plantegra imports: "
        "rename the folder\n")
    assert sys.modules.get(name) is loaded
