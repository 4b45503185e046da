"""make-circuits: the project's cells built into the build tree."""

from __future__ import annotations

import json
import shutil
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import klayout.db as kdb
import pytest
import yaml
from typer.testing import CliRunner

import lithone
import plantegra
import plantegra.core.cli.make_circuits as mc
from plantegra.core.cli.app import app
from plantegra.settings import SETTINGS

from conftest import BOX_PY, installed_plantegra, rewrite_within_the_second, stale_bytecode

# Cells that succeed, print, raise and build nothing, in this order.
CELLS_PY = '''\
import lithone as lt
from demopdk.cells import straight


@lt.cell
def first() -> lt.Component:
    print("building first µm ✓")
    return straight(length=3)


@lt.cell
def broken() -> lt.Component:
    print("noise before the failure")
    raise ValueError("boom \\udcff")


@lt.cell
def nothing():
    return None


@lt.cell
def last() -> lt.Component:
    return straight(length=4)
'''


@pytest.fixture
def settings(monkeypatch):
    """The settings of the tmp_project (the package loaded them outside any project)."""
    monkeypatch.setattr(SETTINGS, "name", "pics")
    monkeypatch.setattr(SETTINGS.pdk, "name", "demo")


def run(*args):
    return CliRunner().invoke(app, ["make-circuits", *args, "--pdk", "demo"])


def shell_env() -> dict[str, str]:
    """The environment for a child interpreter, with this package and the stand-ins importable from any folder."""
    roots = [str(Path(m.__file__).resolve().parent.parent) for m in (plantegra, lithone)]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(dict.fromkeys(roots))}


def gds_cells(path: Path) -> set[str]:
    layout = kdb.Layout()
    layout.read(str(path))
    return {c.name for c in layout.each_cell()}


def test_builds_project_from_shell(tmp_project):
    done = subprocess.run([*installed_plantegra(), "make-circuits"], cwd=tmp_project / "pics" / "sub",
                          capture_output=True, text=True, timeout=120, env=shell_env())
    assert done.returncode == 0, done.stderr
    b = tmp_project / "build"
    assert done.stdout.splitlines() == [
        f"[picyml] route... SUCCESS. -> {b}/gds/route.gds",
        f"[picyml] pair... SUCCESS. -> {b}/gds/sub/pair.gds",
        f"[python] double_straight... SUCCESS. -> {b}/gds/double_straight.gds",
    ]
    files = {str(p.relative_to(b)) for p in b.rglob("*") if p.is_file()}
    assert files == {"gds/route.gds", "gds/ports/route.json", "log/route.log",
                     "gds/sub/pair.gds", "gds/sub/ports/pair.json", "log/sub/pair.log",
                     "gds/double_straight.gds", "gds/ports/double_straight.json", "log/double_straight.log"}
    assert (b / "log/sub/pair.log").read_text() == "SUCCESS: Succesfully built 'pair.gds'.\n"
    assert [p["name"] for p in json.loads((b / "gds/sub/ports/pair.json").read_text())] == ["in1", "in2", "out"]
    assert {"pair", "coupler", "taper_length5"} <= gds_cells(b / "gds/sub/pair.gds")
    assert "route" in gds_cells(b / "gds/route.gds")


@pytest.mark.parametrize("on_error, code, last_built, stderr", [
    ("continue", 0, True, ""),
    (" STOP ", 1, False, "boom \\udcff\n"),
])
def test_failing_cell(tmp_project, settings, on_error, code, last_built, stderr):
    (tmp_project / "pics" / "custom.py").unlink()
    (tmp_project / "pics" / "cells.py").write_text(CELLS_PY.replace("@lt.cell\ndef nothing", "def nothing"))
    result = CliRunner().invoke(app, ["make-circuits", "pics/sub/..", "--pdk", "demo", "--on-error", on_error])
    assert result.exit_code == code, result.output
    b = tmp_project / "build"
    expected = [f"[python] first... SUCCESS. -> {b}/gds/first.gds", "[python] broken... FAILED."]
    if last_built:
        expected.append(f"[python] last... SUCCESS. -> {b}/gds/last.gds")
    assert result.stdout.splitlines()[2:] == expected
    assert result.stderr == stderr
    assert (b / "gds/last.gds").exists() is last_built
    log = (b / "log/broken.log").read_text(encoding="utf-8")
    assert log.startswith("noise before the failure\nERROR\nTraceback (most recent call last):\n")
    assert log.endswith("ValueError: boom \\udcff\n")
    assert not (b / "gds/broken.gds").exists()
    # Non-ASCII build output lands in the log as UTF-8.
    assert (b / "log/first.log").read_text(encoding="utf-8") == (
        "building first µm ✓\nSUCCESS: Succesfully built 'first.gds'.\n")


def test_no_component_ends_batch_with_code_2(tmp_project, settings):
    (tmp_project / "pics" / "custom.py").unlink()
    (tmp_project / "pics" / "cells.py").write_text(CELLS_PY.replace("@lt.cell\ndef broken", "def broken"))
    result = run("")
    assert result.exit_code == 2
    assert result.stdout.endswith("[python] nothing... FAILED.\n")
    b = tmp_project / "build"
    assert (b / "log/nothing.log").read_text() == "SUCCESS: Succesfully built 'nothing.gds'.\n"
    assert not (b / "gds/last.gds").exists() and not (b / "log/last.log").exists()


def test_skip_existing_and_rebuild(tmp_project, settings):
    assert run("").exit_code == 0
    log = tmp_project / "build/log/route.log"
    log.write_text("stale\n")
    (tmp_project / "build/gds/sub/pair.gds").unlink()
    result = run("pics", "--skip-existing")
    assert result.exit_code == 0
    assert result.stdout == f"[picyml] pair... SUCCESS. -> {tmp_project}/build/gds/sub/pair.gds\n"
    assert log.read_text() == "stale\n"
    assert run("").exit_code == 0
    assert log.read_text() == "SUCCESS: Succesfully built 'route.gds'.\n"


@pytest.mark.parametrize("path, build", [
    ("pics/sub", "pics/build"),               # a sub-folder: cells outside it go through ".."
    ("pics/sub/pair.pic.yml", "pics/build"),  # a file stands for its folder
])
def test_path_places_build_tree_beside_it(tmp_project, settings, path, build):
    assert run(path).exit_code == 0
    b = tmp_project / build
    assert (b / "gds/pair.gds").is_file()
    assert (b / "route.gds").is_file() and (b / "ports/route.json").is_file() and (b / "route.log").is_file()


@pytest.mark.parametrize("args, error", [
    (["pics", "--on-error", "x"], "on_error should be either \"continue\" or \"stop\". Got: 'x'."),
    (["nowhere"], "Path does not exist."),
])
def test_bad_arguments(tmp_project, settings, args, error):
    result = run(*args)
    assert isinstance(result.exception, ValueError) and str(result.exception) == error
    assert not (tmp_project / "build").exists()


def test_pdk_must_be_text_before_any_work(tmp_project, monkeypatch):
    entered = []
    monkeypatch.setattr(mc, "cli_environment", lambda *a: entered.append(a))
    with pytest.raises(TypeError, match=r"Argument 'pdk' has incorrect type \(expected str, got NoneType\)"):
        mc.make_circuits("", None)
    assert entered == []


def test_second_half_failure_keeps_old_port_file(tmp_project, settings, monkeypatch):
    assert run("").exit_code == 0
    ports = tmp_project / "build/gds/ports/route.json"
    good = ports.read_text()
    monkeypatch.setattr(mc, "try_get_ports", lambda c: {"bad": object()})
    stdout, stderr = sys.stdout, sys.stderr
    with pytest.raises(TypeError, match="not JSON serializable"):
        mc.make_circuits("", "demo")
    assert (sys.stdout, sys.stderr) == (stdout, stderr)
    assert ports.read_text() == good
    assert sorted(p.name for p in ports.parent.iterdir()) == ["double_straight.json", "route.json"]


def test_port_file_that_cannot_be_put_in_place_ends_the_batch(tmp_project, settings):
    # The rename over the target happens after the file is on disk, away
    # from the build loop; its failure still ends the command, names the
    # file, and leaves no temporary file behind.
    blocked = tmp_project / "build/gds/ports/route.json"
    (blocked / "keep").mkdir(parents=True)
    with pytest.raises(IsADirectoryError) as failure:
        mc.make_circuits("", "demo")
    assert failure.value.filename2 == str(blocked)
    assert sorted(p.name for p in blocked.parent.iterdir()) in (["route.json"], ["double_straight.json", "route.json"])
    for written in (tmp_project / "build/gds/sub").rglob("*.json"):
        assert written.name == "pair.json" and json.loads(written.read_text())


def test_helpers_collect_cells_by_file(tmp_project):
    pics = tmp_project / "pics"
    yaml_cells = mc.get_yaml_cells(str(pics), paths=[str(pics / "sub/pair.pic.yml")])
    assert list(yaml_cells) == [str(pics / "sub/pair.pic.yml")]
    assert [f.__name__ for f in yaml_cells[str(pics / "sub/pair.pic.yml")]] == ["pair"]
    python_cells = mc.get_python_cells("pics")
    assert {k: [f.__name__ for f in v] for k, v in python_cells.items()} == {
        str(pics / "custom.py"): ["double_straight"]}


EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "photonics"


@pytest.mark.skipif(not EXAMPLE.is_dir(), reason="the example project is not next to the tests")
def test_example_project(tmp_path):
    project = tmp_path / "photonics"
    shutil.copytree(EXAMPLE, project, ignore=shutil.ignore_patterns("build", "__pycache__"))
    done = subprocess.run([*installed_plantegra(), "make-circuits"], cwd=project,
                          capture_output=True, text=True, timeout=120, env=shell_env())
    assert done.returncode == 0, done.stdout + done.stderr
    assert "FAILED" not in done.stdout
    gds = project / "build" / "gds"
    expected = {  # cell: (cells the GDS file must hold, port names)
        "mzi": ({"mzi", "mmi1x2", "straight_length40"}, ["o1", "o2"]),
        "coupler_array": ({"coupler_array", "taper_length15_width210"}, ["o1", "o2", "o3", "o4"]),
        "blocks/coupled_pair": ({"coupled_pair", "coupler", "coupler_gap0p3"}, ["in1", "in2", "out1", "out2"]),
        "blocks/input_stage": ({"input_stage", "mzi", "coupler_array_count2"}, ["in", "out"]),
    }
    for cell, (cells, ports) in expected.items():
        file = gds / f"{cell}.gds"
        assert cells <= gds_cells(file), cell
        port_file = file.parent / "ports" / f"{file.stem}.json"
        assert [p["name"] for p in json.loads(port_file.read_text())] == ports


@pytest.mark.parametrize("interrupted", ["getter", "write_gds"])
def test_interrupt_mid_build_restores_streams_and_closes_log(tmp_project, settings, monkeypatch, interrupted):
    seen = []

    class Interrupting:
        def write_gds(self, path):
            seen.append(sys.stdout)
            print("writing")
            raise KeyboardInterrupt

    def get_component(name):
        seen.append(sys.stdout)
        print("building")
        if interrupted == "getter":
            raise KeyboardInterrupt
        return Interrupting()

    monkeypatch.setattr(lithone.get_active_pdk(), "get_component", get_component, raising=False)
    monkeypatch.setattr(mc, "get_active_pdk", lambda: lithone.get_active_pdk())
    stdout, stderr = sys.stdout, sys.stderr
    with pytest.raises(KeyboardInterrupt):
        mc.make_circuits("", "demo")
    assert (sys.stdout, sys.stderr) == (stdout, stderr)
    assert seen and all(log.closed and log is not stdout for log in seen)
    text = (tmp_project / "build/log/route.log").read_text()
    expected = {"getter": "building\n",
                "write_gds": "building\nSUCCESS: Succesfully built 'route.gds'.\nwriting\n"}[interrupted]
    assert text == expected + INTERRUPTED


INTERRUPTED = "INTERRUPTED: the build was stopped before it ended.\n"

SLOW_PY = """\
import time

import lithone as lt


@lt.cell
def slow() -> lt.Component:
    print("started", flush=True)
    time.sleep(3600)
"""


def ctrl_c_as_at_a_terminal() -> None:
    # a suite started in the background inherits an ignored SIGINT
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["Ctrl-C", "SIGTERM"])
def test_an_interrupted_build_says_so_in_its_log(tmp_project, signum, status):
    (tmp_project / "pics" / "slow.py").write_text(SLOW_PY)
    log = tmp_project / "build" / "log" / "slow.log"
    proc = subprocess.Popen([*installed_plantegra(), "make-circuits"], cwd=tmp_project, env=shell_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=ctrl_c_as_at_a_terminal)
    try:
        deadline = time.monotonic() + 60
        while not (log.exists() and "started" in log.read_text()):
            assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
            time.sleep(0.05)
        proc.send_signal(signum)
        assert proc.wait(timeout=30) == status
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert log.read_text() == "started\n" + INTERRUPTED


def test_a_build_clears_what_an_abandoned_write_of_its_file_left(tmp_project, settings):
    gds = tmp_project / "build" / "gds"
    gds.mkdir(parents=True)
    left = [gds / ".route.gds.0123456789ab.tmp", gds / ".route.gds.0123456789ab.tmp.gz"]
    kept = [gds / ".route.gds.tmp", gds / ".route.gds.0123456789AB.tmp", gds / ".route.gdsx.0123456789ab.tmp",
            gds / ".pair.gds.0123456789ab.tmp"]
    for path in left + kept:
        path.write_bytes(b"part of a layout")
    assert run("pics").exit_code == 0
    assert sorted(p for p in gds.iterdir() if p.name.startswith(".")) == sorted(kept)


def convert_deck(project: Path, deck: Path) -> subprocess.CompletedProcess:
    return subprocess.run([*installed_plantegra(), "convert-deck", str(deck)], cwd=project,
                          capture_output=True, text=True, timeout=120, env=shell_env())


def build_netlist(project: Path, name: str, netlist: str) -> tuple[kdb.Layout, Path]:
    """Saves a netlist as pics/<name>.pic.yml, builds the project, and reads back that cell's GDS."""
    (project / "pics" / f"{name}.pic.yml").write_text(netlist)
    done = subprocess.run([*installed_plantegra(), "make-circuits"], cwd=project,
                          capture_output=True, text=True, timeout=120, env=shell_env())
    gds = project / "build" / "gds" / f"{name}.gds"
    assert f"[picyml] {name}... SUCCESS. -> {gds}" in done.stdout.splitlines(), done.stdout + done.stderr
    layout = kdb.Layout()
    layout.read(str(gds))
    return layout, gds


def test_a_converted_deck_builds_its_instances(tmp_project):
    # convert-deck's recursive netlist, saved as a netlist file, builds the deck's cells
    converted = convert_deck(tmp_project, Path(__file__).parent / "data" / "mzi.sp")
    assert converted.returncode == 0, converted.stderr
    layout, gds = build_netlist(tmp_project, "deck", converted.stdout)
    top = layout.top_cell()

    def instances(cell):
        return sorted(layout.cell(inst.cell_index).name for inst in cell.each_inst())

    assert top.name == "deck"
    # a cell shared by both arms is held once, not copied per parent
    assert not [c.name for c in layout.each_cell() if "$" in c.name]
    # the top netlist's four instances; each arm a sub-cell with its own settings and two straights
    assert instances(top) == ["arm_length12", "arm_length2", "mmi1x2", "mmi1x2"]
    for arm in ("arm_length12", "arm_length2"):
        names = instances(layout.cell(arm))  # S1 (length 10, the default) and S2 (length 5)
        assert len(names) == 2 and "straight_length5" in names and all(n.startswith("straight") for n in names)
    ports = json.loads((gds.parent / "ports" / "deck.json").read_text())
    assert [p["name"] for p in ports] == ["in0", "out0"]


TRANSISTORS_PY = """\
import lithone as lt


def _transistor(W: float, L: float) -> lt.Component:
    c = lt.Component()
    c.add_polygon([(0, 0), (L, 0), (L, W), (0, W)], (1, 0))
    for i, (x, y) in enumerate(((0, 0), (L / 2, 0), (L, 0), (L / 2, W)), 1):
        c.add_port(f"e{i}", center=(x, y), orientation=0, width=0.1, layer=(1, 0), port_type="electrical")
    return c


@lt.cell
def p(W: float = 1.0, L: float = 0.5) -> lt.Component:
    return _transistor(W, L)


@lt.cell
def n(W: float = 1.0, L: float = 0.5) -> lt.Component:
    return _transistor(W, L)
"""


def test_a_deck_with_quoted_widths_builds_every_transistor(tmp_project):
    # A memory compiler's deck writes W='0.9u': each width is the one it has unquoted, and each
    # transistor is drawn at its width and length.
    text = (Path(__file__).parent / "data" / "sram_column.sp").read_text()
    (tmp_project / "pics" / "transistors.py").write_text(TRANSISTORS_PY)
    netlists = {}
    for name, deck in (("quoted", text), ("unquoted", text.replace("'", ""))):
        (tmp_project / f"{name}.sp").write_text(deck)
        converted = convert_deck(tmp_project, tmp_project / f"{name}.sp")
        assert (converted.returncode, converted.stderr) == (0, "")
        netlists[name] = converted.stdout
    assert netlists["quoted"] == netlists["unquoted"]
    transistors = [i["settings"] for net in yaml.safe_load(netlists["quoted"]).values()
                   for i in net["instances"].values() if i["component"] in ("p", "n")]
    assert len(transistors) == 12 and all(type(s["W"]) is float and type(s["L"]) is float for s in transistors)

    layout, _ = build_netlist(tmp_project, "column", netlists["quoted"])
    drawn = [layout.cell(inst.cell_index).dbbox() for cell in layout.each_cell() for inst in cell.each_inst()
             if layout.cell(inst.cell_index).name.startswith(("p_", "n_"))]
    assert sorted((round(b.width(), 3), round(b.height(), 3)) for b in drawn) == sorted(
        (round(s["L"], 3), round(s["W"], 3)) for s in transistors)


# Each anchor holds ten of the one before: the last stands for 10**8 values.
ALIASES = "info:\n  l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"  l{i}: &l{i} [{', '.join([f'*l{i - 1}'] * 10)}]\n" for i in range(1, 9))


@pytest.mark.parametrize("name, text, message", [
    ("in_instance", ALIASES + "instances:\n  s: {component: straight, settings: {width: *l8}}\n",
     "the document's aliases expand it to more than"),
    ("in_connection", ALIASES + "instances: {s: straight}\nconnections: {'s,o1': *l8}\n",
     "the document's aliases expand it to more than"),
    ("in_setting", ALIASES + "settings: {big: *l8}\ninstances: {s: straight}\n",
     "the document's aliases expand it to more than"),
    ("in_itself", "info: &me {again: *me}\ninstances: {s: straight}\n",
     "a value of the document contains itself through an alias"),
])
def test_alias_bombs_fail_their_cell_quickly(tmp_project, name, text, message):
    # a regression hangs and grows without bound: the subprocess's timeout turns that into a failure
    (tmp_project / "pics" / f"{name}.pic.yml").write_text(text)
    done = subprocess.run([*installed_plantegra(), "make-circuits"], cwd=tmp_project,
                          capture_output=True, text=True, timeout=120, env=shell_env())
    assert done.returncode == 0, done.stderr
    assert f"[picyml] {name}... FAILED." in done.stdout.splitlines()
    assert "[picyml] route... SUCCESS." in done.stdout  # the batch goes on
    log = (tmp_project / "build" / "log" / f"{name}.log").read_text()
    assert message in log and len(log) < 5000


PAIR_IN_CODE = '''\
import lithone as lt
from demopdk.cells import straight


@lt.cell
def pair() -> lt.Component:
    return straight(length=6)
'''


@pytest.mark.parametrize("on_error", ["continue", "stop"])
def test_a_cell_name_defined_by_two_files_builds_one_and_fails_the_other(tmp_project, on_error):
    pics, b = tmp_project / "pics", tmp_project / "build"
    # one name in two folders, and one name in a netlist file and a code file of one folder
    shutil.copy(pics / "route.pic.yml", pics / "sub" / "route.pic.yml")
    (pics / "sub" / "more.py").write_text(PAIR_IN_CODE)
    done = subprocess.run([*installed_plantegra(), "make-circuits", "--on-error", on_error],
                          cwd=tmp_project, capture_output=True, text=True, timeout=120, env=shell_env())

    def problem(name, built, other):
        return (f"Cell '{name}' is defined by both '{pics / built}' and '{pics / other}': "
                "the first is built, the second is not; rename one of them.")

    # the last file in the order the project is read keeps the name
    route = problem("route", "sub/route.pic.yml", "route.pic.yml")
    pair = problem("pair", "sub/more.py", "sub/pair.pic.yml")
    lines = [f"[picyml] route... SUCCESS. -> {b}/gds/sub/route.gds", "[picyml] route... FAILED."]
    pair_log = f"SUCCESS: Succesfully built 'pair.gds'.\nERROR\nValueError: {pair}\n"
    if on_error == "stop":
        assert (done.returncode, done.stdout.splitlines(), done.stderr) == (1, lines, route + "\n")
    else:
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [*lines, f"[python] pair... SUCCESS. -> {b}/gds/sub/pair.gds",
                                            "[picyml] pair... FAILED.",
                                            f"[python] double_straight... SUCCESS. -> {b}/gds/double_straight.gds"]
        assert done.stderr.splitlines() == [route, pair]
        # the file in one folder with the built one shares its log: the log tells both lines of the console
        assert (b / "log/sub/pair.log").read_text() == pair_log
        assert "coupler" not in gds_cells(b / "gds/sub/pair.gds")
    assert (b / "log/sub/route.log").read_text() == "SUCCESS: Succesfully built 'route.gds'.\n"
    assert (b / "log/route.log").read_text() == f"ERROR\nValueError: {route}\n"
    assert not (b / "gds/route.gds").exists()

    if on_error == "continue":
        # an old build of the file that is no longer built does not hide the failure
        (b / "gds/route.gds").write_text("old")
        # a skipped cell's log from before the other file came gets the failure once, and keeps it once
        (b / "log/sub/pair.log").write_text("SUCCESS: Succesfully built 'pair.gds'.\n")
        for _ in range(2):
            again = subprocess.run([*installed_plantegra(), "make-circuits", "--skip-existing"],
                                   cwd=tmp_project, capture_output=True, text=True, timeout=120, env=shell_env())
            assert again.stdout.splitlines() == ["[picyml] route... FAILED.", "[picyml] pair... FAILED."]
            assert again.stderr.splitlines() == [route, pair]
            assert (b / "log/sub/pair.log").read_text() == pair_log
            assert (b / "log/route.log").read_text() == f"ERROR\nValueError: {route}\n"


def test_the_watcher_is_told_of_a_name_defined_twice(tmp_project):
    from plantegra.core import shared

    shutil.copy(tmp_project / "pics" / "route.pic.yml", tmp_project / "pics" / "sub" / "route.pic.yml")
    errors = []

    class Logger:
        def error(self, text):
            errors.append(text)

    yaml_cells, python_cells = {}, {}
    cells = shared.register_cells(str(tmp_project / "pics"), yaml_cells, python_cells, logger=Logger())
    built = str(tmp_project / "pics" / "sub" / "route.pic.yml")
    assert cells["route"]._path == built == yaml_cells["route"]._path
    assert cells["route"]._also_defined_in == (str(tmp_project / "pics" / "route.pic.yml"),)
    assert cells["pair"]._also_defined_in == ()
    assert errors == [f"Cell 'route' is defined by both {built!r} and {str(tmp_project / 'pics' / 'route.pic.yml')!r}: "
                      "the first is built, the second is not; rename one of them."]


class RecordingOs:
    """The os module, recording which os.path functions are asked of it."""

    def __init__(self):
        self.asked = set()
        asked = self.asked

        class Path:
            def __getattr__(self, name):
                asked.add(name)
                return getattr(os.path, name)

        self.path = Path()

    def __getattr__(self, name):
        return getattr(os, name)


def test_paths_go_through_the_modules_own_os(tmp_project, settings, monkeypatch):
    # a module-level os replaced by a caller is the one every path of the
    # command is made with: arguments, build tree and each cell's files
    recording = RecordingOs()
    monkeypatch.setattr(mc, "os", recording)
    assert run("pics").exit_code == 0
    assert (tmp_project / "build/gds/route.gds").is_file()
    assert {"join", "dirname", "exists", "abspath", "isfile", "relpath", "basename"} <= recording.asked


def test_a_code_cell_is_built_from_its_current_text(tmp_project, bytecode_cache):
    pics, b = tmp_project / "pics", tmp_project / "build"
    box = pics / "box.py"
    box.write_text(BOX_PY.format(12))
    command = [*installed_plantegra(), "make-circuits", "--no-skip-existing"]

    def build() -> str:
        done = subprocess.run(command, cwd=tmp_project, capture_output=True, text=True, timeout=120,
                              env=shell_env())
        assert done.returncode == 0 and f"[python] box... SUCCESS. -> {b}/gds/box.gds" in done.stdout, done
        return (b / "log/box.log").read_text().splitlines()[0]

    assert build() == "w = 12"
    assert not list(pics.rglob("*.pyc"))  # the project's code leaves no cache behind
    # the cache an import of the file by Python's own rules writes, and an edit it cannot tell
    stale_bytecode(box)
    rewrite_within_the_second(box, BOX_PY.format(21))
    assert build() == "w = 21"
    # a code file that another one imports by its module name: also its current text
    (pics / "sub" / "sizes.py").write_text("W = 12\n")
    box.write_text(BOX_PY.replace("import lithone as lt\n", "import lithone as lt\nfrom pics.sub.sizes import W\n")
                   .format("W"))
    assert build() == "w = 12"
    stale_bytecode(pics / "sub" / "sizes.py")
    rewrite_within_the_second(pics / "sub" / "sizes.py", "W = 21\n")
    assert build() == "w = 21"


def test_what_is_no_regular_file_is_passed_by_silently(tmp_project):
    import socket

    pics, b = tmp_project / "pics", tmp_project / "build"
    os.mkfifo(pics / "pipe.pic.yml")
    os.mkfifo(pics / "sub" / "pipe.py")
    (pics / "zero.pic.yml").symlink_to("/dev/zero")
    (pics / "null.py").symlink_to("/dev/null")
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(pics / "sock.pic.yml"))
        sock.listen(1)
        # the timeout turns a wait on the pipe into a failure
        done = subprocess.run([*installed_plantegra(), "make-circuits"], cwd=tmp_project,
                              capture_output=True, text=True, timeout=120, env=shell_env())
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == [
        f"[picyml] route... SUCCESS. -> {b}/gds/route.gds",
        f"[picyml] pair... SUCCESS. -> {b}/gds/sub/pair.gds",
        f"[python] double_straight... SUCCESS. -> {b}/gds/double_straight.gds",
    ]
