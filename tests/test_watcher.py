"""PicsWatcher: the registry kept in step with circuit files, and rebuilds on change."""

from __future__ import annotations

import contextlib
import io
import json
import os
import re
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest
from watchdog.events import (DirDeletedEvent, FileCreatedEvent, FileDeletedEvent, FileModifiedEvent, FileMovedEvent,
                             FileSystemEventHandler)
from watchdog.observers import Observer

import cellkern
import lithone as lt
import plantegra.core.watcher as w
from conftest import defined_twice
from plantegra.core.schema import get_netlist_schema

THREE_CELLS_PY = '''\
import lithone as lt
from demopdk.cells import straight


@lt.cell
def broken() -> lt.Component:
    raise ValueError("boom")


@lt.cell
def nothing():
    return None


@lt.cell
def fine() -> lt.Component:
    print("into the log")
    return straight(length=2)
'''

BAD_PIC = "instances:\n  x: no_such_cell\n"
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def lines(text: str) -> list[str]:
    """The messages of the watcher's log lines (time, level and origin cut off)."""
    return [ANSI.sub("", line).split(" - ", 1)[-1] for line in text.splitlines() if " | " in ANSI.sub("", line)]


def wait_until(predicate, what: str, timeout: float = 15.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up waiting for {what}")
        time.sleep(0.02)


def new_watcher(monkeypatch, folder="pics"):
    """A watcher whose log lines go to a buffer of its own (``logged`` reads them)."""
    sink = io.StringIO()
    with monkeypatch.context() as m:
        m.setattr(sys, "stdout", sink)
        handler = w.PicsWatcher(folder)
    handler.sink = sink
    return handler


def logged(handler) -> list[str]:
    """The watcher's log lines since the last call."""
    text = handler.sink.getvalue()
    handler.sink.seek(0)
    handler.sink.truncate()
    return lines(text)


@contextlib.contextmanager
def observing(handler):
    """A real recursive observer delivering the watched folder's events to ``handler``; it must outlive them."""
    observer = Observer()
    observer.schedule(handler, handler.folder, recursive=True)
    observer.start()
    try:
        yield
        assert observer.is_alive()
    finally:
        observer.stop()
        observer.join()


@pytest.fixture
def watcher(tmp_project, monkeypatch):
    handler = new_watcher(monkeypatch)
    logged(handler)
    yield handler
    handler.logger.remove()


@pytest.mark.parametrize("fn, arg, expected", [
    (w._remove_ext, "a/b/amp.pic.yml", "a/b/amp"),
    (w._remove_ext, "a/cells.py", "a/cells"),
    (w._remove_ext, "amp.yml", ValueError("Not a .py or a .pic.yml file. Got: 'amp.yml'")),
    (w._remove_ext, None, TypeError("Argument 'path' has incorrect type (expected str, got NoneType)")),
    (w._str, "plain", "plain"),
    (w._str, "µ/amp.pic.yml".encode(), "µ/amp.pic.yml"),
    (w._str, b"\xff.py", UnicodeDecodeError),
    (w._str, 7, "7"),
])
def test_path_helpers(fn, arg, expected):
    if isinstance(expected, str):
        assert fn(arg) == expected
    else:
        with pytest.raises(expected if isinstance(expected, type) else type(expected)) as info:
            fn(arg)
        if not isinstance(expected, type):
            assert str(info.value) == str(expected)


def test_class_and_import():
    assert issubclass(w.PicsWatcher, FileSystemEventHandler)
    assert w.register_cells is sys.modules["plantegra.core.shared"].register_cells
    assert w.PicsWatcher.save_gds.__qualname__ == "PicsWatcher.save_gds"
    code = "import sys, plantegra.core.watcher; print('loguru' in sys.modules)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(map(os.path.abspath, sys.path[1:]))})
    assert done.stdout == "False\n", done.stderr


def test_construction_registers_folder(tmp_project, monkeypatch):
    cellkern.conf.config.cell_layout_cache = True
    handler = new_watcher(monkeypatch)
    try:
        pics = str(tmp_project / "pics")
        assert logged(handler) == [f"Watching folder {pics!r}.", "PDK: demo", "Watcher initialized."]
        assert handler.folder == pics and cellkern.conf.config.cell_layout_cache is False
        assert list(handler.yaml_cells) == ["route", "pair"] and list(handler.python_cells) == ["double_straight"]
        assert {"route", "pair", "double_straight"} <= set(handler.pdk.cells)
        assert handler.pdk is lt.get_active_pdk()
    finally:
        handler.logger.remove()


def test_netlist_rebuild_writes_four_files(watcher, tmp_project, capsys):
    pair = tmp_project / "pics/sub/pair.pic.yml"
    assert watcher.save_gds(str(pair)) == 0
    b = tmp_project / "build"
    assert {str(p.relative_to(b)) for p in b.rglob("*") if p.is_file()} == {
        "gds/sub/pair.gds", "gds/sub/ports/pair.json", "log/sub/pair.log", "schemas/sub/pair.json"}
    import yaml
    assert (b / "schemas/sub/pair.json").read_text() == json.dumps(
        get_netlist_schema(yaml.safe_load(pair.read_text())), indent=2)
    assert (b / "log/sub/pair.log").read_text() == "SUCCESS: Succesfully built 'pair.gds'.\n"
    assert logged(watcher) == [f"SUCCESS. -> {b}/gds/sub/pair.gds", "schema generation succeeded."]


def test_schema_comes_between_the_two_halves_of_the_log(watcher, tmp_project, monkeypatch):
    b = tmp_project / "build"
    seen = {}

    def get_netlist_schema(netlist):
        seen["log"] = (b / "log/route.log").read_text()
        seen["gds"] = (b / "gds/route.gds").exists()
        print("schema step")  # the console, not the log
        return {"µ": float("nan")}

    def try_get_ports(component):
        print("ports read")
        return []

    monkeypatch.setattr(w, "get_netlist_schema", get_netlist_schema)
    monkeypatch.setattr(w, "try_get_ports", try_get_ports)
    watcher.save_gds(str(tmp_project / "pics/route.pic.yml"))
    assert seen == {"log": "SUCCESS: Succesfully built 'route.gds'.\n", "gds": False}
    assert (b / "log/route.log").read_text() == "SUCCESS: Succesfully built 'route.gds'.\nports read\n"
    assert (b / "schemas/route.json").read_text() == '{\n  "\\u00b5": NaN\n}'
    assert logged(watcher) == [f"SUCCESS. -> {b}/gds/route.gds", "schema generation succeeded."]


@pytest.mark.parametrize("listening", [True, False])
def test_code_file_failures_are_reported_and_rebuild_goes_on(watcher, tmp_project, capsys, request, listening):
    viewer = request.getfixturevalue("viewer") if listening else None
    cells = tmp_project / "pics/sub/three.py"
    cells.write_text(THREE_CELLS_PY)
    watcher.on_modified(FileModifiedEvent(os.fsencode(cells)))
    b = tmp_project / "build"
    out = capsys.readouterr().out
    assert logged(watcher) == [f"Modified {cells}.", "FAILED: please check logs.", "FAILED: please check logs.",
                          f"SUCCESS. -> {b}/gds/sub/fine.gds"]
    assert list(watcher.python_cells) == ["double_straight", "broken", "nothing", "fine"]
    assert (b / "log/sub/fine.log").read_text() == "into the log\nSUCCESS: Succesfully built 'fine.gds'.\n"
    assert (b / "gds/sub/ports/fine.json").is_file() and list((b / "schemas/sub").iterdir()) == []
    assert (b / "log/sub/broken.log").read_text().startswith("ERROR\nTraceback")
    if listening:
        [frame] = viewer.wait_for(1)
        assert json.loads(frame) == {"type": "error", "category": "BUILD_FAILURE",
                                     "message": "Could not build 'broken'. Please check logs.",
                                     "path": str(b / "log/sub/broken.log")}
    else:
        assert [line for line in out.splitlines() if line.startswith("Error: ")] != []


@pytest.mark.parametrize("schema", [RuntimeError("no schema"), {"bad": object()}])
def test_schema_failure_keeps_old_schema_and_builds(watcher, tmp_project, capsys, monkeypatch, schema):
    route = str(tmp_project / "pics/route.pic.yml")
    watcher.save_gds(route)
    b = tmp_project / "build"
    good = (b / "schemas/route.json").read_text()
    (b / "gds/route.gds").unlink()
    capsys.readouterr()

    def get_netlist_schema(netlist):
        if isinstance(schema, Exception):
            raise schema
        return schema

    monkeypatch.setattr(w, "get_netlist_schema", get_netlist_schema)
    watcher.save_gds(route)
    assert logged(watcher)[-1] == "schema generation failed." and "Traceback" in capsys.readouterr().err
    assert (b / "schemas/route.json").read_text() == good
    assert (b / "gds/route.gds").is_file()
    assert "schema" not in (b / "log/route.log").read_text()


def test_a_netlist_broken_before_the_schema_step_is_named_by_its_path(watcher, tmp_project, capsys, monkeypatch):
    route = tmp_project / "pics/route.pic.yml"
    get_component = lt.get_component

    def built_then_broken(name):
        # the file breaks between the build and the schema step
        component = get_component(name)
        route.write_text("instances:\n  - [x\n")
        return component

    monkeypatch.setattr(lt, "get_component", built_then_broken)
    watcher.save_gds(str(route))
    assert logged(watcher)[-1] == "schema generation failed."
    err = capsys.readouterr().err
    assert f'in "{route}", line 2' in err and not re.search(r'in "\d+"', err)


def test_save_gds_refuses_other_files(watcher, tmp_project):
    before = dict(watcher.pdk.cells)
    with pytest.raises(ValueError, match=r"^Not a \.py or a \.pic\.yml file\. Got: '.*/build/gds/x\.txt'$"):
        watcher.save_gds("pics/x.txt")
    assert watcher.pdk.cells == before and not (tmp_project / "build").exists()


COLLIDING_PY = '''\
import lithone as lt
from demopdk.cells import straight


@lt.cell
def route() -> lt.Component:
    return straight(length=7)
'''


@pytest.mark.parametrize("deleted, collide, gone, kept_factory_from", [
    ("route.pic.yml", False, {"route"}, None),
    ("route.pic.yml", True, set(), "other.py"),  # a code cell of that name keeps its entry
    ("nowhere.pic.yml", False, set(), None),
    ("custom.py", False, {"double_straight"}, None),
    ("custom.py", True, {"double_straight"}, "other.py"),
    ("notes.txt", False, set(), None),
    ("CUSTOM.PY", False, set(), None),
])
def test_deletions(tmp_project, monkeypatch, deleted, collide, gone, kept_factory_from):
    pics = tmp_project / "pics"
    if collide:
        (pics / "other.py").write_text(COLLIDING_PY)
    handler = new_watcher(monkeypatch)
    try:
        before = set(handler.pdk.cells)
        path = pics / deleted
        if path.exists():
            path.unlink()
        logged(handler)
        handler.on_deleted(FileDeletedEvent(str(path)))
        out = logged(handler)
        assert out == ([f"Deleted {path}."] if deleted.endswith((".pic.yml", ".py")) else [])
        assert before - set(handler.pdk.cells) == gone
        assert not gone & (set(handler.python_cells) | set(handler.yaml_cells))
        if kept_factory_from:
            assert handler.pdk.cells["route"]._path == str(pics / kept_factory_from)
    finally:
        handler.logger.remove()


def test_failed_rescan_keeps_registry(watcher, tmp_project, monkeypatch):
    before = dict(watcher.pdk.cells)

    def broken_scan(*args, **kwargs):
        raise SyntaxError("half-saved file")

    monkeypatch.setattr(w, "get_python_cells", broken_scan)
    with pytest.raises(SyntaxError):
        watcher.on_deleted(FileDeletedEvent(str(tmp_project / "pics/gone.py")))
    assert watcher.pdk.cells == before and list(watcher.python_cells) == ["double_straight"]


def test_real_observer(watcher, tmp_project, viewer, capsys, monkeypatch, tmp_path):
    pics, b = tmp_project / "pics", tmp_project / "build"
    with observing(watcher):
        # Created, then changed.
        amp = pics / "sub/amp.pic.yml"
        amp.write_text("instances:\n  s: straight\nports:\n  o1: s,o1\n")
        wait_until(lambda: (b / "gds/sub/ports/amp.json").exists() and (b / "schemas/sub/amp.json").exists(),
                   "the created file's build")
        (b / "gds/sub/ports/amp.json").unlink()
        amp.write_text("instances:\n  s: straight\nports:\n  o1: s,o1\n  o2: s,o2\n")
        wait_until(lambda: (b / "gds/sub/ports/amp.json").exists()
                   and len(json.loads((b / "gds/sub/ports/amp.json").read_text())) == 2, "the changed file's build")

        # Saved through a temporary file renamed over the circuit file.
        temporary = pics / "sub/.amp.pic.yml.swp"
        temporary.write_text("instances:\n  t: taper\nports:\n  a: t,o1\n  b: t,o2\n  c: t,o2\n")
        os.replace(temporary, amp)
        wait_until(lambda: len(json.loads((b / "gds/sub/ports/amp.json").read_text() or "[]")) == 3,
                   "the build after a rename-over")

        # Deleted.
        amp.unlink()
        wait_until(lambda: "amp" not in watcher.pdk.cells, "the deleted cell leaving the registry")

        # A handler that raises: that event is lost, watching goes on.
        calls = []
        real = w.get_yaml_cells

        def flaky(*args, **kwargs):
            calls.append(args)
            if len(calls) == 1:
                raise RuntimeError("scan failed")
            return real(*args, **kwargs)

        monkeypatch.setattr(w, "get_yaml_cells", flaky)
        outside = tmp_path / "bad.pic.yml"
        outside.write_text(BAD_PIC)
        os.replace(outside, pics / "bad.pic.yml")  # one event: a file moved in
        wait_until(lambda: "Could not handle the event" in watcher.sink.getvalue(), "the guarded failure")
        # A broken netlist reaches the viewer as one build failure.
        outside.write_text(BAD_PIC)
        os.replace(outside, pics / "bad.pic.yml")
        [frame] = viewer.wait_for(1)
        assert json.loads(frame)["message"] == "Could not build 'bad'. Please check logs."
        ok = tmp_path / "ok.pic.yml"
        ok.write_text("instances:\n  s: straight\n")
        os.replace(ok, pics / "ok.pic.yml")
        wait_until(lambda: (b / "gds/ports/ok.json").exists(), "a later file's build")
        assert len(viewer.frames) == 1


@pytest.mark.parametrize("source, where", [
    ("import lithone as lt\n\nx = 1/0\n", "line 3: ZeroDivisionError: division by zero"),
    ("def broken(:\n    pass\n", "line 1: SyntaxError: invalid syntax"),
    ("import sys\nsys.exit(5)\n", "line 2: SystemExit: 5"),
    ("raise KeyboardInterrupt\n", "line 1: KeyboardInterrupt"),  # raised by the file, not a Ctrl-C
    ("from demopdk.no_such import x\n", "line 1: ModuleNotFoundError: No module named 'demopdk.no_such'"),
])
@pytest.mark.parametrize("traceback", ["", "1"])
def test_a_code_file_that_fails_to_import_is_one_line(watcher, tmp_project, capsys, monkeypatch, source, where,
                                                     traceback):
    monkeypatch.setenv("PLANTEGRA_TRACEBACK", traceback)
    bad = tmp_project / "pics/sub/bad.py"
    bad.write_text(source)
    before = dict(watcher.pdk.cells)
    calls = []

    def on_thread():
        try:
            watcher.on_modified(FileModifiedEvent(str(bad)))
        except BaseException as exc:  # noqa: BLE001 - what would end the observer's thread
            calls.append(exc)

    if "KeyboardInterrupt" in where:  # only off the main thread is an interrupt surely the file's own
        thread = threading.Thread(target=on_thread)
        thread.start()
        thread.join()
    else:
        on_thread()
    assert calls == []
    assert logged(watcher) == [f"Modified {bad}.", f"Could not import {bad}, {where}"]
    assert watcher.pdk.cells == before and list(watcher.python_cells) == ["double_straight"]
    err = capsys.readouterr().err
    assert ("Traceback" in err) if traceback else err == ""
    assert not (tmp_project / "build").exists()


INTERRUPTING_PY = '''\
import lithone as lt
from demopdk.cells import straight


@lt.cell
def stops() -> lt.Component:
    raise KeyboardInterrupt


@lt.cell
def goes_on() -> lt.Component:
    return straight(length=3)
'''


def test_cell_code_that_raises_keyboard_interrupt_fails_that_cell_on_the_observer(watcher, tmp_project, viewer,
                                                                                    tmp_path):
    pics, b = tmp_project / "pics", tmp_project / "build"
    with observing(watcher):
        scratch = tmp_path / "scratch.py"
        scratch.write_text(INTERRUPTING_PY)
        os.replace(scratch, pics / "interrupts.py")
        assert json.loads(viewer.wait_for(1)[0])["message"] == "Could not build 'stops'. Please check logs."
        wait_until(lambda: (b / "gds/ports/goes_on.json").exists(), "the next cell of that file")
        assert (b / "log/stops.log").read_text().rstrip().endswith("KeyboardInterrupt")
        # Watching goes on.
        scratch.write_text("instances:\n  s: straight\n")
        os.replace(scratch, pics / "later.pic.yml")
        wait_until(lambda: (b / "gds/ports/later.json").exists(), "a later file's build")
    assert "FAILED: please check logs." in logged(watcher)


def test_on_the_main_thread_an_interrupt_still_stops(watcher, tmp_project):
    code = tmp_project / "pics/interrupts.py"
    code.write_text(INTERRUPTING_PY)
    with pytest.raises(KeyboardInterrupt):
        watcher.save_gds(str(code))
    with pytest.raises(KeyboardInterrupt):
        watcher.dispatch(FileModifiedEvent(str(code)))


@pytest.mark.parametrize("name", [
    ".#route.pic.yml",          # an editor's lock file: a dangling link
    ".route.pic.yml.swp.pic.yml",
    ".hidden.py",
    ".git/cells.py",
    "sub/.cache/amp.pic.yml",
    "__pycache__/custom.py",
    "__init__.py",
])
def test_what_the_batch_builds_pass_by_the_watcher_passes_by(watcher, tmp_project, viewer, name):
    path = tmp_project / "pics" / name
    path.parent.mkdir(parents=True, exist_ok=True)
    if name.startswith(".#"):
        path.symlink_to("me@host.4242:1700000000")
    else:
        path.write_text(BAD_PIC if name.endswith(".pic.yml") else "x = 1/0\n")
    before = dict(watcher.pdk.cells)
    for event in (FileCreatedEvent(str(path)), FileModifiedEvent(str(path)),
                  FileMovedEvent(str(path), str(path) + ".bak"), FileDeletedEvent(str(path))):
        watcher.dispatch(event)
    assert logged(watcher) == []
    assert watcher.pdk.cells == before
    assert not (tmp_project / "build").exists()
    time.sleep(0.2)
    assert viewer.connections == 0


VERSIONED_PY = '''\
import lithone as lt
from demopdk.cells import straight


@lt.cell
def amp() -> lt.Component:
    print("version {}")
    return straight(length=2)
'''


def test_one_save_is_one_build_on_a_real_observer(watcher, tmp_project, tmp_path, bytecode_cache):
    pics, b = tmp_project / "pics", tmp_project / "build"
    amp, bad = pics / "amp.py", pics / "sub/bad.py"
    real_save_gds = watcher.save_gds

    def drop(name: str) -> None:
        """A file moved into the watched folder: one event, delivered after the earlier ones."""
        (tmp_path / name).write_text("instances:\n  s: straight\n")
        os.replace(tmp_path / name, pics / name)

    def one_save(write, held: bool = True) -> list[str]:
        """The watcher's lines for the events of ``write``, handled after it is done when ``held``
        (so that no event finds a file half-written), once every one of them is handled."""
        reached, release, settled = threading.Event(), threading.Event(), threading.Event()
        stand_in = {"gate.pic.yml": lambda: reached.set() or release.wait(15),
                    "settled.pic.yml": settled.set}

        def save_gds(path):
            name = os.path.basename(path)
            return stand_in[name]() if name in stand_in else real_save_gds(path)

        watcher.save_gds = save_gds
        try:
            if held:
                drop("gate.pic.yml")
                assert reached.wait(15)
            write()
            release.set()
            drop("settled.pic.yml")
            assert settled.wait(15)
        finally:
            del watcher.save_gds
        return [line for line in logged(watcher) if "gate" not in line and "settled" not in line]

    built = f"SUCCESS. -> {b}/gds/amp.gds"
    with observing(watcher):
        # a new file: created, then modified
        assert one_save(lambda: amp.write_text(VERSIONED_PY.format(1))) == [f"Created {amp}.", built]
        # an existing file: truncated, then written, both modifications
        assert one_save(lambda: amp.write_text(VERSIONED_PY.format(2))) == [f"Modified {amp}.", built]
        assert one_save(lambda: amp.write_text(VERSIONED_PY.format(2))) == [f"Modified {amp}.", built]
        assert one_save(lambda: bad.write_text("x = 1/0\n")) == [
            f"Created {bad}.", f"Could not import {bad}, line 1: ZeroDivisionError: division by zero"]
        # two saves in quick succession, handled as they come: the second one is what is built
        assert one_save(lambda: [amp.write_text(VERSIONED_PY.format(v)) for v in (3, 4)], held=False)[-1] == built
        assert (b / "log/amp.log").read_text() == "version 4\nSUCCESS: Succesfully built 'amp.gds'.\n"


class FrozenTimes:
    """The os module on a file system whose file times do not move, as within one tick of a coarse clock."""

    def __getattr__(self, name):
        return getattr(os, name)

    @staticmethod
    def fstat(fd):
        status = os.fstat(fd)
        return types.SimpleNamespace(st_mode=status.st_mode, st_dev=status.st_dev, st_ino=status.st_ino,
                                     st_size=status.st_size, st_mtime_ns=0, st_ctime_ns=0)


def test_a_save_is_told_from_a_repeated_event_by_the_file_itself(watcher, tmp_project, monkeypatch, bytecode_cache):
    monkeypatch.setattr(w, "os", FrozenTimes())
    pics, b = tmp_project / "pics", tmp_project / "build"
    amp = pics / "sub/amp.py"
    built = [f"SUCCESS. -> {b}/gds/sub/amp.gds"]

    def on(event_type, path=amp) -> list[str]:
        watcher.dispatch(event_type(str(path)))
        return logged(watcher)

    amp.write_text(VERSIONED_PY.format(1))
    assert on(FileCreatedEvent) == [f"Created {amp}.", *built]
    assert on(FileModifiedEvent) == []
    amp.write_text(VERSIONED_PY.format(2))  # same size, same times: only the bytes differ
    assert on(FileModifiedEvent) == [f"Modified {amp}.", *built]
    assert (b / "log/sub/amp.log").read_text().startswith("version 2\n")
    # What comes back after a deletion, of the file or of its folder, is new.
    amp.unlink()
    assert on(FileDeletedEvent) == [f"Deleted {amp}."]
    amp.write_text(VERSIONED_PY.format(2))
    assert on(FileCreatedEvent) == [f"Created {amp}.", *built]
    assert on(DirDeletedEvent, pics / "sub") == []
    assert on(FileModifiedEvent) == [f"Modified {amp}.", *built]
    # A file moved in is new, and its next event is the same save.
    moved = pics / "moved.py"
    os.replace(amp, moved)
    watcher.dispatch(FileMovedEvent(str(amp), str(moved)))
    assert logged(watcher) == [f"Deleted {amp}.", f"Created {moved}.", f"SUCCESS. -> {b}/gds/amp.gds"]
    assert on(FileModifiedEvent, moved) == []


MZI_IN_CODE = '''\
import lithone as lt
from demopdk.cells import straight


@lt.cell
def {}() -> lt.Component:
    return straight(length=4)
'''


def test_a_cell_name_defined_by_two_files_keeps_the_file_the_batch_builds(tmp_project, monkeypatch, viewer,
                                                                          tmp_path):
    pics, b = tmp_project / "pics", tmp_project / "build"
    kept, other, code = pics / "mzi.pic.yml", pics / "blocks/mzi.pic.yml", pics / "cells.py"
    other.parent.mkdir()
    for path in (kept, other):
        path.write_text("instances:\n  s: straight\nports:\n  o1: s,o1\n")
    handler = new_watcher(monkeypatch)

    def save(path, text=None):
        """One event: the file written beside the project and moved over ``path``."""
        scratch = tmp_path / path.name
        scratch.write_text(path.read_text() if text is None else text)
        os.replace(scratch, path)

    try:
        assert handler.pdk.cells["mzi"]._path == str(kept)
        logged(handler)
        with observing(handler):
            # the file that is not kept: that cell's failure, naming both files; the kept cell stays
            save(other)
            problem = defined_twice("mzi", kept, other)
            [frame] = viewer.wait_for(1)
            assert json.loads(frame) == {"type": "error", "category": "BUILD_FAILURE", "message": problem,
                                         "path": str(b / "log/blocks/mzi.log")}
            assert (b / "log/blocks/mzi.log").read_text() == f"ERROR\nValueError: {problem}\n"
            assert handler.pdk.cells["mzi"]._path == str(kept) == handler.yaml_cells["mzi"]._path
            # the kept one builds, and knows of the other
            save(kept)
            wait_until(lambda: (b / "gds/ports/mzi.json").exists(), "the kept file's build")
            assert handler.pdk.cells["mzi"]._also_defined_in == (str(other),)
            assert not (b / "gds/blocks").exists()
            # a code file comes after every netlist file: it keeps the name, and the netlist file in its
            # folder fails after its build, in the log they share; a save of that file says so once there
            def refused_in_shared_log(frames):
                problem = defined_twice("mzi", code, kept)
                assert json.loads(viewer.wait_for(frames)[-1]) == {
                    "type": "error", "category": "BUILD_FAILURE", "message": problem, "path": str(b / "log/mzi.log")}
                assert handler.pdk.cells["mzi"]._path == str(code)
                assert (b / "log/mzi.log").read_text() == (f"SUCCESS: Succesfully built 'mzi.gds'.\n"
                                                           f"ERROR\nValueError: {problem}\n")

            save(code, MZI_IN_CODE.format("mzi"))
            refused_in_shared_log(2)
            save(kept)
            refused_in_shared_log(3)
            # renamed as the line asks: the netlist files are back to their own order
            save(code, MZI_IN_CODE.format("renamed"))
            wait_until(lambda: "renamed" in handler.pdk.cells, "the renamed cell")
            (b / "gds/ports/mzi.json").unlink()
            save(kept)
            wait_until(lambda: (b / "gds/ports/mzi.json").exists(), "the kept file's build again")
            assert handler.pdk.cells["mzi"]._path == str(kept)
            # deleting the other file leaves the kept cell alone
            other.unlink()
            save(pics / "later.pic.yml", "instances:\n  s: straight\n")
            wait_until(lambda: (b / "gds/ports/later.json").exists(), "a later file's build")
            assert handler.pdk.cells["mzi"]._path == str(kept) == handler.yaml_cells["mzi"]._path
            assert len(viewer.frames) == 3
        lines_seen = logged(handler)
        assert lines_seen.count(defined_twice("mzi", kept, other)) == 1
        assert lines_seen.count(defined_twice("mzi", code, kept)) == 2
    finally:
        handler.logger.remove()


def make_special(path: Path, kind: str) -> contextlib.AbstractContextManager:
    """A FIFO, a listening socket or a link to a device at ``path``, for as long as the context lasts."""
    import socket

    stack = contextlib.ExitStack()
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        sock = stack.enter_context(socket.socket(socket.AF_UNIX))
        sock.bind(str(path))
        sock.listen(1)
    else:
        path.symlink_to("/dev/zero")
    return stack


def handled_at_once(fn, timeout: float = 10.0) -> None:
    """Runs ``fn`` on a thread of its own; fails rather than hangs when it does not return soon."""
    done = threading.Event()
    failure = []

    def run():
        try:
            fn()
        except BaseException as exc:  # noqa: BLE001 - handed to the test's thread
            failure.append(exc)
        done.set()

    threading.Thread(target=run, daemon=True).start()
    assert done.wait(timeout), "blocked"
    if failure:
        raise failure[0]


@pytest.mark.parametrize("kind", ["fifo", "socket", "device"])
@pytest.mark.parametrize("name", ["pipe.pic.yml", "sub/pipe.py"])
@pytest.mark.parametrize("looked_at", ["by the rule", "only when opened"])
def test_what_is_no_regular_file_is_passed_by_and_never_opened(watcher, tmp_project, viewer, monkeypatch, kind, name,
                                                                looked_at):
    path = tmp_project / "pics" / name
    if looked_at == "only when opened":
        # a regular file when the rule looked, and something else by the time it is opened
        monkeypatch.setattr(w, "is_circuit_file", w.is_project_source)
    before = dict(watcher.pdk.cells)
    with make_special(path, kind):
        for event in (FileCreatedEvent(str(path)), FileModifiedEvent(str(path))):
            handled_at_once(lambda: watcher.dispatch(event))
    assert logged(watcher) == []
    assert watcher.pdk.cells == before
    assert not (tmp_project / "build").exists()
    # and a regular file saved next is built as ever
    route = tmp_project / "pics/route.pic.yml"
    watcher.dispatch(FileModifiedEvent(str(route)))
    assert f"SUCCESS. -> {tmp_project}/build/gds/route.gds" in logged(watcher)
    time.sleep(0.2)
    assert viewer.connections == 0


def test_the_digest_of_a_huge_file_is_bounded(watcher, tmp_project, monkeypatch):
    # A sparse file of a tebibyte: hashing it whole would take many minutes.
    hashed = []

    class CountingHashlib:
        @staticmethod
        def blake2b():
            real = __import__("hashlib").blake2b()
            return types.SimpleNamespace(update=lambda b: hashed.append(len(b)) or real.update(b), digest=real.digest)

    monkeypatch.setattr(w, "hashlib", CountingHashlib)
    built = []
    watcher.save_gds = built.append
    huge, small = tmp_project / "pics/huge.pic.yml", tmp_project / "pics/small.pic.yml"
    with open(huge, "wb") as f:
        f.truncate(1 << 40)
    small.write_text("# " + "x" * (4 << 20) + "\n")  # large for a netlist, well within the bound
    for path in (huge, small):
        for event in (FileCreatedEvent(str(path)), FileModifiedEvent(str(path))):
            handled_at_once(lambda: watcher.dispatch(event))
    # beyond the bound each event is new: a second build rather than a missed save
    assert built == [str(huge), str(huge), str(small)]
    assert sum(hashed) <= 2 * (16 << 20) + 2 * ((4 << 20) + 3)
