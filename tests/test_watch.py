"""watch: pre-builds, then a recursive observer with one PicsWatcher until Ctrl-C."""

from __future__ import annotations

import inspect
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import loguru
import pytest
import typer

import lithone
import plantegra
import plantegra.core.cli.watch as wt
from conftest import defined_twice, dribble_headers, installed_plantegra
from plantegra.settings import SETTINGS


@pytest.fixture
def settings(monkeypatch):
    monkeypatch.setattr(SETTINGS, "name", "pics")
    monkeypatch.setattr(SETTINGS.pdk, "name", "demo")


@pytest.mark.parametrize("cwd, path, expected", [
    ("pics/sub", "", "pics"),
    ("pics/sub", None, "pics"),
    ("pics/sub", "pics", "pics"),      # the settings' name means the pics directory from anywhere
    ("pics", "sub", "pics/sub"),
    (".", "missing", ValueError("Path 'missing' does not exist. Got: 'missing'.")),
    (".", "wrenly.yml", ValueError("Path 'wrenly.yml' is not a folder. Got: 'wrenly.yml'.")),
])
def test_validate_args(tmp_project, settings, monkeypatch, cwd, path, expected):
    monkeypatch.chdir(tmp_project / cwd)
    if isinstance(expected, Exception):
        with pytest.raises(ValueError) as info:
            wt.validate_args(path)
        assert str(info.value) == str(expected)
    else:
        assert wt.validate_args(path) == str(tmp_project / expected)


class FakeObserver:
    def __init__(self, calls):
        self.calls = calls
        calls.append("Observer")

    def schedule(self, handler, folder, recursive):
        self.calls.append(("schedule", type(handler).__name__, folder, recursive))

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append((name, *args, *kwargs.items()) if args or kwargs else name)


@pytest.mark.parametrize("pre_build, builds", [
    ("none", []), ("pdk", ["library"]), ("pics", ["circuits"]), ("all", ["library", "circuits"]),
    ("PDK", []), (" all", []), ("", []),
])
def test_pre_builds_then_watch_until_interrupt(tmp_project, monkeypatch, pre_build, builds):
    calls = []
    pics = str(tmp_project / "pics")

    def builder(name, code):
        def build(**kwargs):
            calls.append((name, kwargs))
            raise typer.Exit(code)
        return build

    def sleep(seconds):
        calls.append(("sleep", seconds))
        if len([c for c in calls if c[0] == "sleep"]) == 2:
            raise KeyboardInterrupt

    monkeypatch.setattr(wt, "_make_library", builder("library", 1))
    monkeypatch.setattr(wt, "_make_circuits", builder("circuits", 2))
    monkeypatch.setattr(wt, "Observer", lambda: FakeObserver(calls))
    monkeypatch.setattr(wt, "time", types.SimpleNamespace(sleep=sleep))
    monkeypatch.setattr(sys, "path", list(sys.path))
    try:
        assert wt.watch("pics/sub/..", "demo", pre_build) is None
    finally:
        loguru.logger.remove()  # its sink is this test's captured stdout
    expected = {"library": ("library", {"path": "build", "pdk": "demo", "skip_existing": True}),
                "circuits": ("circuits", {"path": pics, "pdk": "demo", "skip_existing": True})}
    assert calls == [*(expected[b] for b in builds), "Observer", ("schedule", "PicsWatcher", pics, True), "start",
                     ("sleep", 1), ("sleep", 1), "stop", ("join", ("timeout", 5.0)), "is_alive"]
    assert sys.path[0] == str(tmp_project)


def test_pre_build_error_ends_before_watching(tmp_project, monkeypatch):
    def bad(**kwargs):
        raise ValueError("bad build")

    monkeypatch.setattr(wt, "_make_circuits", bad)
    monkeypatch.setattr(wt, "Observer", lambda: pytest.fail("no observer may start"))
    with pytest.raises(ValueError, match="bad build"):
        wt.watch("pics", "demo", "pics")


def test_text_arguments_are_checked_first(monkeypatch):
    monkeypatch.setattr(wt, "cli_environment", lambda *a: pytest.fail("entered"))
    for args in (("pics", None), ("pics", "demo", b"all")):
        with pytest.raises(TypeError, match="has incorrect type"):
            wt.watch(*args)


ANSI = re.compile(r"\x1b\[[0-9;]*m")


def shell_env() -> dict[str, str]:
    roots = [str(Path(m.__file__).resolve().parent.parent) for m in (plantegra, lithone)]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(dict.fromkeys(roots))}


def ctrl_c_as_at_a_terminal() -> None:
    # A suite started as a background job of a script (nohup ... &, some CI
    # runners) inherits an ignored SIGINT (and SIGHUP), and so would the
    # watcher, which then never sees the Ctrl-C (or hang-up) a test sends.
    for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


class WatchProcess:
    """``plantegra watch`` in a child process, its standard output read line by line."""

    command = installed_plantegra()

    def __init__(self, cwd, *args: str, **env: str) -> None:
        self.proc = subprocess.Popen([*self.command, "watch", *args], cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env={**shell_env(), **env}, preexec_fn=ctrl_c_as_at_a_terminal)
        self._out: queue.Queue[str] = queue.Queue()
        threading.Thread(target=lambda: [self._out.put(line) for line in self.proc.stdout], daemon=True).start()
        self.seen: list[str] = []

    def wait_for_line(self, text: str, timeout: float = 60.0, fail: bool = True) -> bool:
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.seen):
            try:
                self.seen.append(ANSI.sub("", self._out.get(timeout=max(0.0, deadline - time.monotonic()))))
            except queue.Empty:
                if not fail:
                    return False
                self.proc.kill()
                raise TimeoutError(f"no line with {text!r} in {self.seen!r}") from None
        return True

    def save_until_seen(self, path: Path, content: str, verb: str = "Modified") -> None:
        """The observer starts just after the last construction line: save until it sees a save."""
        deadline = time.monotonic() + 60
        while not self.wait_for_line(f"{verb} {path}.", timeout=0.5, fail=False):
            assert time.monotonic() < deadline, self.seen
            path.write_text(content)

    def stop(self) -> str:
        """Ctrl-C; returns standard error after a clean exit."""
        self.proc.send_signal(signal.SIGINT)
        assert self.proc.wait(timeout=30) == 0
        return self.proc.stderr.read()

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def watching(tmp_project):
    started = []

    def start(*args: str, cwd=tmp_project / "pics", **env: str) -> WatchProcess:
        started.append(WatchProcess(cwd, *args, **env))
        return started[-1]

    yield start
    for process in started:
        process.kill()


def test_watch_from_shell_until_ctrl_c(tmp_project, watching):
    watch = watching("--pre-build", "all", cwd=tmp_project / "pics" / "sub")
    watch.wait_for_line("Watcher initialized.")
    b = tmp_project / "build"
    assert (b / "gds/pdk/straight.gds").is_file() and (b / "gds/route.gds").is_file()
    assert any(line.startswith("[picyml] route... SUCCESS.") for line in watch.seen)
    route = tmp_project / "pics/route.pic.yml"
    watch.save_until_seen(route, "instances:\n  s: straight\n")
    watch.wait_for_line(f" - SUCCESS. -> {b}/gds/route.gds")
    watch.wait_for_line("schema generation succeeded.")
    assert watch.stop() == ""


def test_a_slow_listener_on_the_viewer_port_does_not_stop_the_watching(tmp_project, watching, listener):
    # Whatever holds the viewer's port answers each build failure's delivery
    # with one header line every half second, never finishing its answer.
    listener.handler = dribble_headers
    watch = watching()
    watch.wait_for_line("Watcher initialized.")
    bad, route = tmp_project / "pics/bad.pic.yml", tmp_project / "pics/route.pic.yml"
    watch.save_until_seen(bad, "instances:\n  x: no_such_cell\n", verb="Created")
    watch.wait_for_line("Error: timed out")
    watch.wait_for_line("FAILED: please check logs.")
    route.write_text("instances:\n  s: straight\n")
    watch.wait_for_line(f" - SUCCESS. -> {tmp_project}/build/gds/route.gds")
    assert watch.stop() == ""


DOCS = {
    "make-circuits": "Build GDS from pics directory.\n\n    Args:\n        path: path to pics directory (defaults to "
                     "project name set in pyprojec.toml).\n        pdk: process design kit.\n        on_error: what to "
                     "do on error.\n        skip_existing: skip already generated files.\n    ",
    "make-library": "Build GDS from PDK.\n\n    Args:\n        path: path to build directory.\n        pdk: process "
                    "design kit.\n        on_error: what to do on error.\n        skip_existing: skip already "
                    "generated files.\n    ",
    "watch": "Watch a folder for changes.\n\n    Args:\n        path: Path to the folder.\n        pdk: Path to the "
             "PDK.\n    ",
}


@pytest.mark.parametrize("name, params", [
    ("make-circuits", [("path", [], True), ("pdk", ["--pdk"], False), ("on_error", ["--on-error"], False),
                       ("skip_existing", ["--skip-existing"], False)]),
    ("make-library", [("path", [], True), ("pdk", ["--pdk"], False), ("on_error", ["--on-error"], False),
                      ("skip_existing", ["--skip-existing"], False)]),
    ("watch", [("path", [], True), ("pdk", ["--pdk"], False), ("pre_build", ["--pre-build"], False)]),
])
def test_commands_registered(name, params):
    from typer.main import get_command

    from plantegra.core.cli.app import app

    command = get_command(app).commands[name]
    function = {"make-circuits": wt._make_circuits, "make-library": wt._make_library, "watch": wt.watch}[name]
    assert function.__doc__ == DOCS[name]
    assert command.help == inspect.cleandoc(DOCS[name])
    got = [(p.name, [o for o in p.opts if o.startswith("--")], p.param_type_name == "argument")
           for p in command.params]
    assert got == params
    flags = {p.name: p.secondary_opts for p in command.params if p.name == "skip_existing"}
    assert flags in ({}, {"skip_existing": ["--no-skip-existing"]})


@pytest.mark.parametrize("broken, line", [
    ("reader gone", "Error: standard output: Broken pipe\n"),  # plantegra watch | head -1, then a save
    ("full device", "Error: standard output: No space left on device\n"),  # plantegra watch > /dev/full
])
def test_watch_whose_standard_output_breaks_ends_with_one_line(tmp_project, broken, line):
    route = tmp_project / "pics" / "route.pic.yml"
    with open("/dev/full", "w") as full:
        proc = subprocess.Popen([*installed_plantegra(), "watch"], cwd=tmp_project, env=shell_env(),
                                stdout=subprocess.PIPE if broken == "reader gone" else full,
                                stderr=subprocess.PIPE, text=True, preexec_fn=ctrl_c_as_at_a_terminal)
    try:
        if broken == "reader gone":
            deadline = time.monotonic() + 60
            while "Watcher initialized." not in proc.stdout.readline():
                assert proc.poll() is None and time.monotonic() < deadline
            proc.stdout.close()
        deadline = time.monotonic() + 60
        while proc.poll() is None:
            assert time.monotonic() < deadline, "watch goes on with its output broken"
            route.write_text("instances:\n  s: straight\n")  # its log line meets the broken output
            time.sleep(0.2)
        assert (proc.returncode, proc.stderr.read()) == (1, line)
    finally:
        proc.kill()
        proc.wait()


def terminated_within(watch: WatchProcess, seconds: float) -> int:
    """SIGTERM; the exit status, which must come within ``seconds``."""
    start = time.monotonic()
    watch.proc.send_signal(signal.SIGTERM)
    status = watch.proc.wait(timeout=30)
    assert time.monotonic() - start < seconds
    return status


def test_a_fifo_under_a_circuit_file_name_is_passed_by(tmp_project, watching):
    watch = watching()
    watch.wait_for_line("Watcher initialized.")
    pics, b = tmp_project / "pics", tmp_project / "build"
    os.mkfifo(pics / "pipe.pic.yml")
    os.mkfifo(pics / "pipe.py")
    watch.save_until_seen(pics / "route.pic.yml", "instances:\n  s: straight\n")
    watch.wait_for_line(f" - SUCCESS. -> {b}/gds/route.gds")
    assert not any("pipe" in line for line in watch.seen)
    assert terminated_within(watch, 5) == 143


def test_sigterm_ends_watch_whatever_the_observer_is_doing(tmp_project, watching):
    # a cell that never returns holds the observer's thread for good
    watch = watching()
    watch.wait_for_line("Watcher initialized.")
    stuck = "import lithone as lt\nimport time\n\n\n@lt.cell\ndef stuck():\n    time.sleep(3600)\n"
    watch.save_until_seen(tmp_project / "pics" / "stuck.py", stuck, verb="Created")
    time.sleep(0.5)
    assert terminated_within(watch, 10) == 143


# A cell that computes for 10 s without sleeping: its thread keeps running
# Python code until the process ends.
COMPUTING_CELL = """\
import time

import lithone as lt


@lt.cell
def computing():
    t = time.time()
    x = 0
    while time.time() - t < 10:
        x += 1
    return lt.Component()
"""


@pytest.mark.parametrize("signals, status", [
    ((signal.SIGTERM,), 143),
    ((signal.SIGHUP,), 129),
    ((signal.SIGINT,), 0),  # Ctrl-C: a watch that returns
    ((signal.SIGINT, signal.SIGINT), 130),  # a second Ctrl-C cuts the grace short
], ids=["SIGTERM", "SIGHUP", "Ctrl-C", "Ctrl-C twice"])
def test_a_stop_abandons_a_build_that_outlasts_the_grace(tmp_project, watching, signals, status):
    # The process ends with the stop's status, neither crashing nor waiting
    # for the cell, whose target stays as it was.
    gds = tmp_project / "build" / "gds" / "computing.gds"
    gds.parent.mkdir(parents=True)
    gds.write_bytes(b"the last build")
    watch = WatchProcess(tmp_project)
    try:
        watch.wait_for_line("Watcher initialized.")
        watch.save_until_seen(tmp_project / "pics" / "computing.py", COMPUTING_CELL, verb="Created")
        time.sleep(1.5)
        for signum in signals:
            watch.proc.send_signal(signum)
            time.sleep(0.5)
        assert (watch.proc.wait(timeout=60), watch.proc.stderr.read()) == (status, "")
    finally:
        watch.kill()
    assert gds.read_bytes() == b"the last build"


BAR_PY = """\
import lithone as lt
from demopdk.cells import straight


@lt.cell
def bar() -> lt.Component:
    return straight(length=4)
"""
MZI_PIC = "instances:\n  s: straight\nports:\n  o1: s,o1\n"


def test_a_cell_defined_twice_tells_one_story_in_its_logs_and_on_the_console(tmp_project, watching, viewer):
    pics, b = tmp_project / "pics", tmp_project / "build"
    copy, mzi_block = pics / "bars copy.py", pics / "blocks/mzi.pic.yml"
    mzi_block.parent.mkdir()
    for path, text in [(pics / "bars.py", BAR_PY), (copy, BAR_PY), (pics / "mzi.pic.yml", MZI_PIC),
                       (mzi_block, MZI_PIC)]:
        path.write_text(text)
    # the last file in the order the project is read keeps the name; in one folder both share one log
    bar = defined_twice("bar", pics / "bars.py", copy)
    mzi = defined_twice("mzi", pics / "mzi.pic.yml", mzi_block)
    logs = {"bar": f"SUCCESS: Succesfully built 'bar.gds'.\nERROR\nValueError: {bar}\n",
            "mzi": "SUCCESS: Succesfully built 'mzi.gds'.\n",
            "blocks/mzi": f"ERROR\nValueError: {mzi}\n"}

    def read_logs():
        return {name: (b / "log" / f"{name}.log").read_text() for name in logs}

    def refused(frames, problem, log):
        assert json.loads(viewer.wait_for(frames)[-1]) == {
            "type": "error", "category": "BUILD_FAILURE", "message": problem, "path": str(b / "log" / log)}
        assert read_logs() == logs

    watch = watching("--pre-build", "pics")
    watch.wait_for_line("Watcher initialized.")
    for name, label in [("mzi", "picyml"), ("bar", "python")]:
        assert [line.rstrip() for line in watch.seen if line.startswith(f"[{label}] {name}...")] == [
            f"[{label}] {name}... SUCCESS. -> {b}/gds/{name}.gds", f"[{label}] {name}... FAILED."]
    assert read_logs() == logs
    # a save of the refused file, then of the kept one, whose fresh log gets the other's failure again
    watch.save_until_seen(copy, BAR_PY)
    refused(1, bar, "bar.log")
    watch.save_until_seen(pics / "bars.py", BAR_PY)
    watch.wait_for_line(f" - SUCCESS. -> {b}/gds/bar.gds")
    refused(2, bar, "bar.log")
    # in two folders the refused file has a log of its own, which the kept one's build leaves alone
    watch.save_until_seen(mzi_block, MZI_PIC)
    refused(3, mzi, "blocks/mzi.log")
    watch.save_until_seen(pics / "mzi.pic.yml", MZI_PIC)
    watch.wait_for_line("schema generation succeeded.")
    assert read_logs() == logs and len(viewer.frames) == 3
    assert sum(line.rstrip().endswith(bar) for line in watch.seen) == 3  # the scan and two saves
    assert watch.stop().splitlines() == [mzi, bar]


# A cell whose GDS file is never finished: its writer stalls half-way.
STALLED_WRITE_CELL = """\
import time

import lithone as lt


class Stalled:
    def write(self, target, options):
        with open(target, "wb") as f:
            f.write(b"part of a layout")
        time.sleep(3600)


class SlowToWrite(lt.Component):
    def _layout_to_write(self):
        return Stalled()


@lt.cell
def stalled():
    return SlowToWrite()
"""

# A cell that holds the interpreter inside one native call for minutes.
REGEX_CELL = """\
import re

import lithone as lt


@lt.cell
def regex():
    re.match(r"(a|aa)+$", "a" * 44 + "b")
    return lt.Component()
"""

INTERRUPTED = "INTERRUPTED: the build was stopped before it ended.\n"


def hidden_files(project: Path) -> list[str]:
    return sorted(p.name for p in (project / "build").rglob(".*"))


def start_build(watch: WatchProcess, project: Path, name: str, code: str) -> None:
    watch.wait_for_line("Watcher initialized.")
    watch.save_until_seen(project / "pics" / f"{name}.py", code, verb="Created")
    time.sleep(1.5)


@pytest.mark.parametrize("name, code, signals, status", [
    ("regex", REGEX_CELL, (signal.SIGTERM, signal.SIGINT, signal.SIGTERM), 143),
    ("regex", REGEX_CELL, (signal.SIGINT,), 0),
    ("stalled", STALLED_WRITE_CELL, (signal.SIGTERM,), 143),
    ("stalled", STALLED_WRITE_CELL, (signal.SIGINT, signal.SIGINT), 130),
], ids=["native call, SIGTERM then more", "native call, Ctrl-C", "stalled write, SIGTERM", "stalled write, Ctrl-C twice"])
def test_the_command_line_ends_within_a_second_of_the_grace(tmp_project, watching, name, code, signals, status):
    # Whatever the observer's thread does, even holding the interpreter so
    # that no Python code runs again, the process ends with the stop's status
    # at most a second after the 5 s grace; the abandoned build's log says so
    # and its temporary files are gone.
    watch = watching()
    start_build(watch, tmp_project, name, code)
    start = time.monotonic()
    for signum in signals:
        watch.proc.send_signal(signum)
        time.sleep(0.3)
    assert watch.proc.wait(timeout=30) == status
    assert time.monotonic() - start < 6.5
    assert (tmp_project / "build" / "log" / f"{name}.log").read_text().endswith(INTERRUPTED)
    assert hidden_files(tmp_project) == []


HOST = """\
import atexit
import signal
import sys

from plantegra.core.cli.watch import watch

if sys.argv[2] == "exit 3":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
atexit.register(lambda: print("atexit ran", flush=True))
try:
    watch(sys.argv[1], "demo")
finally:
    print("finally ran", flush=True)
"""


@pytest.mark.parametrize("handler, signum, status, last_error_line", [
    ("exit 3", signal.SIGTERM, 3, ""),
    ("none", signal.SIGINT, -signal.SIGINT, "KeyboardInterrupt"),
], ids=["own SIGTERM handler", "Ctrl-C"])
def test_a_program_calling_watch_keeps_its_own_way_out(tmp_project, tmp_path, handler, signum, status,
                                                      last_error_line):
    # Stopped while a cell computes, the program gets its own exception,
    # runs its finally block and atexit handlers on the console (not into the
    # build's log), and ends without a crash when the interpreter lets go of
    # the observer's thread.
    host = tmp_path / "host.py"
    host.write_text(HOST)
    proc = subprocess.Popen([sys.executable, str(host), str(tmp_project / "pics"), handler], cwd=tmp_project,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=shell_env(),
                            preexec_fn=ctrl_c_as_at_a_terminal)
    watch = WatchProcess.__new__(WatchProcess)
    watch.proc, watch.seen, watch._out = proc, [], queue.Queue()
    threading.Thread(target=lambda: [watch._out.put(line) for line in proc.stdout], daemon=True).start()
    try:
        start_build(watch, tmp_project, "computing", COMPUTING_CELL)
        proc.send_signal(signum)
        assert proc.wait(timeout=30) == status
        stderr = proc.stderr.read()
    finally:
        watch.kill()
    watch.wait_for_line("atexit ran", timeout=5)
    assert "finally ran\n" in watch.seen
    assert (stderr.strip().splitlines() or [""])[-1] == last_error_line, stderr
    log = (tmp_project / "build" / "log" / "computing.log").read_text()
    assert log == INTERRUPTED
