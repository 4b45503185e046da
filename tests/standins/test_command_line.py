"""The command line as a person meets it: one readable line per mistake, and what works outside a project."""

from __future__ import annotations

import contextlib
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import klayout.db as kdb
import pytest
import yaml

import lithone
import plantegra
from conftest import installed_plantegra
from plantegra import entry

DATA = Path(__file__).parent.parent / "data"
DECK = (DATA / "mzi.sp").read_text()
BOM = b"\xef\xbb\xbf"


def env(**extra) -> dict[str, str]:
    # the command runs in other folders: this package and the stand-ins by absolute path
    roots = [str(Path(m.__file__).resolve().parent.parent) for m in (plantegra, lithone)]
    base = {k: v for k, v in os.environ.items() if k != entry.TRACEBACK_VARIABLE}
    return {**base, "PYTHONPATH": os.pathsep.join(dict.fromkeys(roots)), **extra}


def plantegra_command(cwd, *args, **extra_env):
    return subprocess.run([*installed_plantegra(), *args], cwd=cwd, env=env(**extra_env),
                          capture_output=True, text=True, timeout=300)


@pytest.fixture
def places(tmp_path):
    """A folder outside any project and a project, each with the inputs of the cases."""
    outside = tmp_path / "outside"
    project = tmp_path / "project"
    broken = tmp_path / "broken"
    for folder in (outside, project / "pics", broken):
        folder.mkdir(parents=True)
        (folder / "mzi.sp").write_text(DECK)
        (folder / "empty.sp").write_bytes(b"")
        (folder / "bom.sp").write_bytes(BOM + b".subckt t a\nS1 a b straight\n.ends t\n")
        (folder / "deck.sp").mkdir()
        (folder / "folder.pic.yml").mkdir()
        (folder / "broken.pic.yml").write_text("instances:\n  a: [unclosed\n")
        (folder / "good.pic.yml").write_text("instances:\n  s: straight\n")
    (project / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
    (broken / "wrenly.yml").write_text("name: pics\n  pdk: demo\n")
    return {"outside": outside, "project": project, "broken": broken}


NO_PROJECT = ("Error: No project found: there is no wrenly.yml in {cwd} or any folder above it. Run the command "
              "inside a project, or make this folder one with a wrenly.yml such as 'name: pics' (the folder of the "
              "circuit files) and 'pdk: demo'.")
BROKEN_SETTINGS = "Error: {cwd}/wrenly.yml, line 2, column 6: mapping values are not allowed here"


@pytest.mark.parametrize("place, args, line", [
    # outside a project, whether or not a PDK is given
    ("outside", ["make-circuits"], NO_PROJECT),
    ("outside", ["make-circuits", "--pdk", "demo"], NO_PROJECT),
    ("outside", ["watch", "--pdk", "demo"], NO_PROJECT),
    ("outside", ["tree"], NO_PROJECT),
    ("outside", ["node-detail", "straight"], NO_PROJECT),
    ("outside", ["make-library", "--pdk", "nosuch"], "Error: Unknown PDK 'nosuch'. Known PDKs: demo."),
    ("outside", ["convert-deck", "mzi.sp", "--pdk", "nosuch"], "Error: Unknown PDK 'nosuch'. Known PDKs: demo."),
    # a missing file, and a folder where a file is expected
    ("outside", ["convert-deck", "missing.sp"], "Error: {cwd}/missing.sp: No such file or directory"),
    ("outside", ["convert-deck", "deck.sp"], "Error: {cwd}/deck.sp: Is a directory"),
    ("outside", ["derive-spec", "missing.pic.yml"], "Error: Path 'missing.pic.yml' does not exist."),
    ("outside", ["derive-spec", "folder.pic.yml"], "Error: Path is 'folder.pic.yml' not a .pic.yml file."),
    ("project", ["rewrite-wiring", "pics/missing.pic.yml"], "Error: Path 'pics/missing.pic.yml' does not exist."),
    ("outside", ["derive-spec", "good.pic.yml", "--outpath", "deck.sp"], "Error: {cwd}/deck.sp: Is a directory"),
    # broken netlist file
    ("outside", ["derive-spec", "broken.pic.yml"],
     "Error: {cwd}/broken.pic.yml, line 3, column 1: expected ',' or ']', but got '<stream end>' "
     "(while parsing a flow sequence that starts on line 2)"),
    ("project", ["rewrite-wiring", "pics/broken.pic.yml"],
     "Error: {cwd}/pics/broken.pic.yml, line 3, column 1: expected ',' or ']', but got '<stream end>' "
     "(while parsing a flow sequence that starts on line 2)"),
    # a broken wrenly.yml stops every command, its help included
    ("broken", ["make-library", "--help"], BROKEN_SETTINGS),
    ("broken", ["convert-deck", "mzi.sp"], BROKEN_SETTINGS),
    # bad option values and decks
    ("project", ["make-circuits", "--on-error", "bogus"],
     "Error: on_error should be either \"continue\" or \"stop\". Got: 'bogus'."),
    ("outside", ["make-library", "--on-error", "bogus"],
     "Error: on_error should be either \"continue\" or \"stop\". Got: 'bogus'."),
    ("outside", ["convert-deck", "empty.sp"], "Error: empty.sp: the file is empty"),
])
def test_a_mistake_is_one_line(places, place, args, line):
    cwd = places[place]
    result = plantegra_command(cwd, *args)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", line.format(cwd=cwd) + "\n")


@pytest.mark.parametrize("args", [
    ["convert-deck", "mzi.sp"],
    ["tree"],
    ["node-detail", "straight"],
    ["derive-spec", "pics/good.pic.yml"],
    ["rewrite-wiring", "pics/good.pic.yml"],
    ["svg"],
    ["make-circuits"],
    ["make-library"],
    ["render-solid", "pics/good.pic.yml"],
    ["watch"],
    ["--help"],
], ids=lambda args: args[0])
def test_a_closed_standard_output_is_one_line(tmp_path, args):
    project = tmp_path / "project"
    (project / "pics").mkdir(parents=True)
    (project / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
    (project / "pics" / "good.pic.yml").write_text("instances:\n  s: straight\n")
    (project / "mzi.sp").write_text(DECK)
    # as `plantegra ... >&-` starts it: no descriptor 1 at all
    result = subprocess.run([*installed_plantegra(), *args], cwd=project, env=env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1),
                            text=True, timeout=300)
    assert (result.returncode, result.stderr) == (1, "Error: standard output is closed\n")
    assert not list(project.rglob("*.gds"))  # stopped at its first line, before any build
    # a command whose output goes to a file needs no standard output
    if args[0] == "derive-spec":
        result = subprocess.run([*installed_plantegra(), *args, "--outpath", "spec.json"], cwd=project, env=env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1),
                                text=True, timeout=300)
        assert (result.returncode, result.stderr) == (0, "")
        assert (project / "spec.json").read_text().startswith("{")


NOISY_CELL = """\
import os
import sys

import lithone as lt

print("noise from the import", file=sys.stderr)
os.write(2, b"native noise from the import\\n")


@lt.cell
def noisy() -> lt.Component:
    return lt.Component()
"""


@pytest.mark.parametrize("args, status, data", [
    # the error line is dropped: it never goes into the data on standard output
    (["convert-deck", "bad.sp"], 1, ""),
    (["convert-deck", "mzi.sp", "--flavor", "spectre"], 1, ""),
    (["node-detail", "nosuch"], 1, ""),
    (["tree", "--key", "nosuch"], 1, ""),
    (["derive-spec", "missing.pic.yml"], 1, ""),
    (["make-circuits", "--on-error", "stop"], 1, "[picyml] broken... FAILED.\n"),
    # what project code writes to standard error, natively too, stays out of the document
    (["node-detail", "noisy"], 0, "defaults: {}\nname: noisy\nports: []\n\n"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_a_closed_standard_error_keeps_the_error_line_out_of_the_data(tmp_path, args, status, data):
    project = tmp_path / "project"
    (project / "pics").mkdir(parents=True)
    (project / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
    (project / "pics" / "broken.pic.yml").write_text("instances:\n  a: [unclosed\n")
    (project / "pics" / "noisy.py").write_text(NOISY_CELL)
    (project / "mzi.sp").write_text(DECK)
    (project / "bad.sp").write_text(".ends\n")
    # as `plantegra ... > out 2>&-` starts it: no descriptor 2 at all
    result = subprocess.run([*installed_plantegra(), *args], cwd=project, env=env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=lambda: os.close(2),
                            text=True, timeout=300)
    assert (result.returncode, result.stdout) == (status, data)


@pytest.mark.parametrize("args", [["--help"], ["tree"], ["make-circuits"], ["convert-deck", "../mzi.sp"]],
                         ids=lambda args: args[0])
@pytest.mark.parametrize("stand_in, module", [
    ("platform.py", "platform"),  # a natural name for a cell file of stage marks; the standard library's
    ("yaml.py", "yaml"),  # an installed package's
    ("typer.py", "typer"),  # one that every command needs, its list included
    ("re.py", "re"),  # one that the command line's own start imports
])
def test_a_file_that_stands_in_for_a_module_plantegra_needs_is_named(tmp_path, args, stand_in, module):
    # python -m puts the current folder first on the search path: run inside
    # the pics folder, its file would be imported in place of the module
    project = tmp_path / "project"
    pics = project / "pics"
    pics.mkdir(parents=True)
    (project / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
    (project / "mzi.sp").write_text(DECK)
    (pics / stand_in).write_text("MARK = 1\n")
    result = subprocess.run([sys.executable, "-m", "plantegra", *args], cwd=pics, env=env(), capture_output=True,
                            text=True, timeout=300)
    line = (f"Error: {pics / stand_in} stands in for the module '{module}' that plantegra needs (python -m looks "
            f"in the current folder first): run plantegra from another folder, or rename the file\n")
    if args == ["--help"] and module == "yaml" or module == "platform" and sys.version_info >= (3, 13):
        # The list of commands reads no YAML, and what 3.13 runs of plantegra
        # may never import platform: a file that stands in for nothing loaded
        # harms nothing. Where it is loaded and breaks the command, it is named.
        assert (result.returncode, result.stderr) in ((0, ""), (1, line))
        return
    assert (result.returncode, result.stderr) == (1, line)


def test_a_module_of_the_current_folder_that_stands_in_for_none_is_imported_as_python_does(tmp_path):
    project = tmp_path / "project"
    pics = project / "pics"
    pics.mkdir(parents=True)
    (project / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
    (pics / "marks.py").write_text("WIDTH = 0.5\n")
    (pics / "bar.py").write_text("import lithone as lt\nfrom marks import WIDTH\n\n\n@lt.cell\n"
                                 "def bar() -> lt.Component:\n    return lt.Component()\n")
    result = subprocess.run([sys.executable, "-m", "plantegra", "node-detail", "bar"], cwd=pics, env=env(),
                            capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stderr) == (0, ""), result.stdout
    assert "name: bar" in result.stdout


def test_the_command_list_needs_no_settings(places):
    # a broken wrenly.yml stops commands, not the list that shows what there is to run
    result = plantegra_command(places["broken"], "--help")
    assert (result.returncode, result.stderr) == (0, "")
    assert "make-circuits" in result.stdout and "Build GDS from PDK." in result.stdout


def test_a_deck_with_a_byte_order_mark_says_so(places):
    result = plantegra_command(places["outside"], "convert-deck", "bom.sp")
    assert (result.returncode, result.stdout, len(result.stderr.splitlines())) == (1, "", 1)
    assert result.stderr.startswith("Error: bom.sp, line 3: ")
    assert result.stderr.endswith("(the file starts with a byte-order mark: save it without one)\n")


@pytest.mark.parametrize("args, code, text", [
    (["make-library", "--no-such-option"], 2, "No such option: --no-such-option"),
    (["no-such-command"], 2, "No such command"),
])
def test_usage_errors_keep_their_status(places, args, code, text):
    result = plantegra_command(places["outside"], *args)
    assert result.returncode == code and text in result.stderr and "Traceback" not in result.stderr


@pytest.mark.parametrize("value, full", [("1", True), ("yes", True), ("0", False), ("", False)])
def test_traceback_on_request(places, value, full):
    result = plantegra_command(places["outside"], "make-library", "--pdk", "nosuch", PLANTEGRA_TRACEBACK=value)
    assert result.returncode == 1
    assert ("Traceback (most recent call last)" in result.stderr) is full
    last = result.stderr.splitlines()[-1]
    assert last == ("ValueError: Unknown PDK 'nosuch'. Known PDKs: demo." if full
                    else "Error: Unknown PDK 'nosuch'. Known PDKs: demo.")


def test_commands_without_a_project_use_the_bundled_pdk(places):
    outside = places["outside"]
    converted = plantegra_command(outside, "convert-deck", "mzi.sp")
    assert (converted.returncode, converted.stderr) == (0, "")
    assert converted.stdout == (DATA / "mzi.yml").read_text()

    built = plantegra_command(outside, "make-library")
    assert (built.returncode, built.stderr) == (0, "")
    gds = outside / "build" / "gds" / "pdk" / "mmi1x2.gds"
    assert f"[ pdk  ] mmi1x2... SUCCESS. -> {gds}" in built.stdout.splitlines()
    layout = kdb.Layout()
    layout.read(str(gds))
    assert layout.top_cell().name == "mmi1x2"

    drawn = plantegra_command(outside, "svg", "straight", "--outdir", "svg")
    assert (drawn.returncode, drawn.stdout, drawn.stderr) == (0, "straight\ndone.\n", "")
    assert (outside / "svg" / "straight.svg").read_text().lstrip().startswith("<")


def test_show_of_a_cell_name_outside_a_project(places, viewer):
    # no project to write the layout into: one clear line, nothing written, nothing sent
    outside = places["outside"]
    code = "from plantegra.core.show import show\nshow('straight')\n"
    result = subprocess.run([sys.executable, "-c", code], cwd=outside, env=env(),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        f"TypeError: No project to write the cell's layout into: no wrenly.yml in {outside} or any folder above "
        "it (find_wrenly_project_dir() returned NoneType, expected str); show it from inside a project or pass "
        "project_dir")
    assert not (outside / "build").exists() and viewer.frames == []


class Fault(Exception):
    pass


def marked(exc, **attributes):
    for name, value in attributes.items():
        setattr(exc, name, value)
    return exc


@pytest.mark.parametrize("exc, params, text", [
    (ValueError("two\n  lines"), None, "two lines"),
    (KeyError("no such key"), None, "no such key"),
    (KeyError("nothing"), None, "not found: 'nothing'"),
    (TypeError("Argument 'pdk' has incorrect type (expected str, got NoneType)"), None,
     "Argument 'pdk' has incorrect type (expected str, got NoneType)"),
    (TypeError("unsupported operand"), None,
     "TypeError: unsupported operand (a fault of plantegra, not of your input; set PLANTEGRA_TRACEBACK=1 to see "
     "where it happened)"),
    (Fault(), None, "Fault: Fault (a fault of plantegra, not of your input; set PLANTEGRA_TRACEBACK=1 to see where "
                    "it happened)"),
    (FileNotFoundError(2, "No such file or directory", "x.sp"), None, "x.sp: No such file or directory"),
    (ValueError("v" * 5000), None, "v" * 997 + "..."),
    (yaml.YAMLError("plain"), {"path": "deck.yml"}, "deck.yml: plain"),
    (IndexError("tuple index out of range"), {"path": "deck.yml"},
     "IndexError: tuple index out of range (a fault of plantegra, not of your input; set PLANTEGRA_TRACEBACK=1 to "
     "see where it happened)"),
    # what a command marks as refused in its input file's content, with the line where known
    (marked(IndexError("tuple index out of range"), input_file="deck.yml"), {"path": "deck.yml"},
     "deck.yml: tuple index out of range"),
    (marked(RuntimeError("Unsupported command: .end."), input_file="deck.yml", input_line=4), {"path": "deck.yml"},
     "deck.yml, line 4: Unsupported command: .end."),
    (marked(ValueError("bad value in deck.yml"), input_file="deck.yml", input_line=4), {"path": "deck.yml"},
     "bad value in deck.yml"),
    (ValueError("Unknown PDK 'x'."), {"path": "deck.yml"}, "Unknown PDK 'x'."),
])
def test_describe_error(tmp_path, monkeypatch, exc, params, text):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "deck.yml").write_text("a: 1\n")
    if params is not None:
        exc.command_params = params
    assert entry.describe_error(exc) == text


# A cell whose GDS file is large (about 30 MB) yet quickly made: many copies of one polygon.
BIG_CELL_PY = '''\
import math
import contextlib
import os

import klayout.db as kdb
import lithone as lt


@lt.cell
def big() -> lt.Component:
    c = lt.Component()
    ring = kdb.Polygon([kdb.Point(round(1000 * math.cos(a / 500)), round(1000 * math.sin(a / 500)))
                        for a in range(3000)])
    shapes = c.kdb_cell.shapes(c.layer_index((1, 0)))
    for i in range(int(os.environ.get("BIG_COPIES", "2000"))):
        shapes.insert(ring.moved(3000 * i, 0))
    return c
'''


@pytest.fixture
def big_project(places):
    project = places["project"]
    (project / "pics" / "big.py").write_text(BIG_CELL_PY)
    return project


def hidden_temporaries(folder: Path) -> list[str]:
    return sorted(str(p) for p in folder.rglob(".*.tmp"))


def default_stop_signals() -> None:
    """In the child: the stop signals as a terminal's command has them, even when the suite runs under nohup or
    as a background job (which start with SIGHUP or SIGINT ignored, and a command keeps an ignored signal ignored)."""
    for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


def stopped_while_writing(cwd: Path, args, delay: float, signals=(signal.SIGTERM,),
                          gap: float = 0.03) -> tuple[subprocess.Popen, str]:
    """Start a command, send it `signals` (`gap` seconds apart) `delay` seconds after the GDS file's temporary
    file appears."""
    process = subprocess.Popen([*installed_plantegra(), *args], cwd=cwd, env=env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=default_stop_signals)
    deadline = time.monotonic() + 120
    while not hidden_temporaries(cwd / "build" / "gds"):
        assert process.poll() is None and time.monotonic() < deadline, process.communicate()
        time.sleep(0.001)
    time.sleep(delay)
    for i, signum in enumerate(signals):
        if i:
            time.sleep(gap)
        process.send_signal(signum)
    _, err = process.communicate(timeout=120)
    return process, err


@pytest.mark.parametrize("delay", [0, 0.01, 0.03, 0.06])
def test_sigterm_during_a_gds_write_leaves_no_temporary_file(big_project, delay):
    process, err = stopped_while_writing(big_project, ["make-circuits"], delay)
    assert (process.returncode, err) == (entry.TERMINATED_STATUS, "")
    assert hidden_temporaries(big_project) == []


@pytest.mark.parametrize("signals, status", [
    ((signal.SIGHUP,), 128 + signal.SIGHUP),  # a closed terminal, a dropped remote session: stopped as by SIGTERM
    # Ctrl-C while the first stop unwinds does not cut the removal of the temporary file short
    ((signal.SIGTERM, signal.SIGINT), entry.TERMINATED_STATUS),
    ((signal.SIGHUP, signal.SIGINT), 128 + signal.SIGHUP),
])
@pytest.mark.parametrize("delay", [0, 0.03])
def test_a_stop_signal_during_a_gds_write_leaves_no_temporary_file(big_project, signals, status, delay):
    process, err = stopped_while_writing(big_project, ["make-circuits"], delay, signals)
    assert (process.returncode, err) == (status, "")
    assert hidden_temporaries(big_project) == []


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, entry.TERMINATED_STATUS),
                                            (signal.SIGHUP, 128 + signal.SIGHUP)])
def test_a_stop_signal_stops_watch_after_the_rebuild_in_progress(big_project, signum, status):
    # the observer's thread finishes the file it is writing; the main thread stops the watch
    process = subprocess.Popen([*installed_plantegra(), "watch"], cwd=big_project, env=env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=default_stop_signals)
    try:
        source = big_project / "pics" / "big.py"
        deadline = time.monotonic() + 120
        while not hidden_temporaries(big_project / "build"):
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()
            source.write_text(source.read_text())  # saved again until a rebuild is under way
            time.sleep(0.05)
        process.send_signal(signum)
        out, err = process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == status, err
    assert hidden_temporaries(big_project) == []
    layout = kdb.Layout()
    layout.read(str(big_project / "build" / "gds" / "big.gds"))
    assert layout.top_cell().name == "big"


def catches(pid: int, signum: int) -> bool:
    """Whether the process has a handler of its own for the signal (the kernel's record of it)."""
    with contextlib.suppress(OSError), open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
    return False


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc to tell when the command has begun")
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
@pytest.mark.parametrize("args", [["tree"], ["watch"]], ids=lambda args: args[0])
@pytest.mark.parametrize("entry_point", ["installed", "python -m"])
def test_a_stop_while_the_command_starts_is_quiet(tmp_path, entry_point, args, signum):
    # Ctrl-C or SIGTERM in the first tenths of a second, while the command's
    # modules are imported: from plantegra's first instruction on (its own
    # handler of SIGTERM is in place from there), the exit is quiet, with the
    # stop's status. Before it, the interpreter's own start is not ours.
    project = tmp_path / "project"
    (project / "pics").mkdir(parents=True)
    (project / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
    (project / "pics" / "good.pic.yml").write_text("instances:\n  s: straight\n")
    command = installed_plantegra() if entry_point == "installed" else [sys.executable, "-m", "plantegra"]
    seen, ours = [], 0
    for delay in (0, 0.005, 0.01, 0.02, 0.04, 0.06, 0.1, 0.15, 0.2, 0.25, 0.3):
        process = subprocess.Popen([*command, *args], cwd=project, env=env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, preexec_fn=default_stop_signals)
        try:
            time.sleep(delay)
            begun = catches(process.pid, signal.SIGTERM)
            process.send_signal(signum)
            try:
                out, err = process.communicate(timeout=60 if begun else 10)
            except subprocess.TimeoutExpired:
                # The interpreter's own start may take a Ctrl-C for itself
                # and go on (3.13 does, while it sets up its search path).
                assert not begun, seen
                continue
        finally:
            process.kill()
            process.wait()
        seen.append((delay, begun, process.returncode, err[-2000:]))
        if not begun:
            continue
        ours += 1
        finished = (args == ["tree"] and "  good:" in out
                    or args == ["watch"] and signum == signal.SIGINT and "Watcher initialized." in out)
        assert (process.returncode, err) == (128 + signum, "") or finished and (process.returncode, err) == (0, ""), \
            seen
    assert ours, seen  # the command had begun at some delay


def small_filesystem_at(folder: Path, size: str, script: str, cwd: Path) -> None:
    """Run `script` (sh) with a file system of `size` mounted at `folder`, in a mount namespace of its own."""
    folder.mkdir(exist_ok=True)
    mount = f"mount -t tmpfs -o size={size} tmpfs {shlex.quote(str(folder))}"
    subprocess.run(["unshare", "-m", "sh", "-ec", f"{mount}\n{script}"], cwd=cwd, env=env(), check=True,
                   timeout=300)


@pytest.fixture(scope="module")
def mounting():
    """Skips where a small file system cannot be mounted (it needs a mount namespace and the right to mount)."""
    with tempfile.TemporaryDirectory() as tmp:
        try:
            result = subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", tmp],
                                    capture_output=True, timeout=30)
        except FileNotFoundError:
            pytest.skip("no unshare command to mount a small file system with")
        if result.returncode != 0:
            pytest.skip(f"mounting a small file system is not allowed here: {result.stderr.decode().strip()}")


def test_a_full_disk_is_said_as_such_and_keeps_the_old_files(big_project, mounting):
    # the first build fits; the second, 30 MB, does not: its error names the GDS file, the old one stays whole
    build, kept = big_project / "build", big_project / "kept"
    command = " ".join(shlex.quote(c) for c in (*installed_plantegra(), "make-circuits"))
    small_filesystem_at(build, "2m", f"""
        BIG_COPIES=10 {command} > /dev/null
        cp -a build/gds/big.gds first.gds
        BIG_COPIES=2000 {command} > out.txt 2> err.txt || echo $? > status.txt
        cp -a build kept
    """, big_project)
    assert (big_project / "status.txt").read_text() == "1\n"
    assert (big_project / "out.txt").read_text().splitlines()[-1] == f"[python] big... SUCCESS. -> {build}/gds/big.gds"
    assert (big_project / "err.txt").read_text() == f"Error: {build}/gds/big.gds: No space left on device\n"
    assert (kept / "gds" / "big.gds").read_bytes() == (big_project / "first.gds").read_bytes()
    assert hidden_temporaries(kept) == []


@pytest.mark.parametrize("args, target, state, reason", [
    (["derive-spec", "good.pic.yml", "--outpath", "full/schema.json"], "full/schema.json", "full",
     "No space left on device"),
    (["svg", "straight", "--outdir", "full/svg"], "full/svg/straight.svg", "full", "No space left on device"),
    (["derive-spec", "good.pic.yml", "--outpath", "full/schema.json"], "full/schema.json", "read-only",
     "Read-only file system"),
    (["make-library", "full/build"], "full/build/log/pdk/straight.log", "full", "No space left on device"),
])
def test_a_machine_fault_names_the_file_it_concerns(places, mounting, args, target, state, reason):
    # never "a fault of plantegra": one line naming the file that was being written
    outside = places["outside"]
    full = outside / "full"
    command = " ".join(shlex.quote(c) for c in (*installed_plantegra(), *args))
    fill = {"full": "mkdir -p full/svg full/build/log/pdk; cat /dev/zero > full/fill 2> /dev/null || true",
            "read-only": "mount -o remount,ro full"}[state]
    small_filesystem_at(full, "256k", f"{fill}\n{command} > out.txt 2> err.txt || echo $? > status.txt\n"
                                      "ls -aR full > listing.txt", outside)
    assert (outside / "status.txt").read_text() == "1\n"
    assert (outside / "err.txt").read_text() == f"Error: {outside / target}: {reason}\n"
    assert ".tmp" not in (outside / "listing.txt").read_text()


@pytest.mark.parametrize("when", ["after the open", "in the write"])
def test_an_interrupted_output_file_leaves_no_temporary_file(tmp_path, monkeypatch, when):
    # SIGTERM and Ctrl-C strike wherever the interpreter checks for them: also between the
    # open of the hidden temporary file and the first line that knows its name
    from plantegra.core import shared

    opened, real_open = [], os.open

    def open_then_interrupted(*args):
        opened.append(real_open(*args))
        if when == "after the open":
            raise KeyboardInterrupt
        return opened[-1]

    def fdopen_then_interrupted(fd, *args, **kwargs):
        file = open(fd, *args, **kwargs)
        del file  # taken over, then closed on the way out, as os.fdopen does when interrupted
        raise KeyboardInterrupt

    monkeypatch.setattr(shared.os, "open", open_then_interrupted)
    if when == "in the write":
        monkeypatch.setattr(shared.os, "fdopen", fdopen_then_interrupted)
    try:
        with pytest.raises(KeyboardInterrupt):
            shared.print_to_file(str(tmp_path / "out.yml"), "a: 1\n")
    finally:
        monkeypatch.undo()
        for fd in opened:
            with contextlib.suppress(OSError):
                os.close(fd)
    assert os.listdir(tmp_path) == []
