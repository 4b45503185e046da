"""rewrite-wiring, its library form for the layout web viewer's server, the
change poll and the viewer page patch (checked in a real headless browser)."""

from __future__ import annotations

import inspect
import json
import os
import signal
import subprocess
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import jsonschema
import pytest
import yaml
from typer.testing import CliRunner

from plantegra.core.cli import rewrite_wiring as rw
from plantegra.core.cli.app import app
from plantegra.core.schema import get_netlist_schema

from conftest import headless_chromium, installed_plantegra

runner = CliRunner()
HEADER = "# yaml-language-server: $schema="
FIXTURE_PAGE = Path(__file__).parent / "fixtures" / "layout_page.html"

AMP = """\
instances:
  s1: straight
  s2:
    component: straight
    settings: {length: 3}
nets:
  - ["s1,o2", "s2,o1"]
ports:
  o1: s1,o1
"""


@pytest.fixture(autouse=True)
def private_tempdir(tmp_path, monkeypatch):
    """Change-poll state goes to a temporary folder of the test, never the real one."""
    folder = tmp_path / "systemp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def amp(tmp_project) -> Path:
    path = tmp_project / "pics" / "amp.pic.yml"
    path.write_text(AMP)
    return path


def run(*args):
    return runner.invoke(app, ["rewrite-wiring", *args])


def expected_netlist(text: str, pdk: str) -> dict:
    rewired = rw._rewrite_wiring("amp", yaml.safe_load(text))
    rewired["pdk"] = pdk
    return rewired


# --------------------------------------------------------------------- command


@pytest.mark.parametrize(
    "schemapath, header",
    [
        (None, HEADER + "..."),
        ("pics/schemas/amp.json", HEADER + "schemas/amp.json"),
        ("build/amp.json", HEADER + "../build/amp.json"),
    ],
)
def test_output_is_the_schema_line_and_the_rewritten_netlist(amp, tmp_project, schemapath, header):
    args = ["pics/amp.pic.yml", "--pdk", " Demo "] + (["--schemapath", schemapath] if schemapath else [])
    result = run(*args)
    assert result.exit_code == 0, result.output
    first, rest = result.stdout.split("\n", 1)
    assert first == header
    netlist = expected_netlist(AMP, "demo")
    assert rest == yaml.safe_dump(netlist, sort_keys=False)
    assert list(yaml.safe_load(result.stdout)) == ["instances", "connections", "ports", "pdk"]
    if schemapath:
        written = (tmp_project / schemapath).read_text()
        assert written == json.dumps(get_netlist_schema(netlist))
        jsonschema.validate(yaml.safe_load(result.stdout), json.loads(written))
    else:
        assert sorted(p.name for p in tmp_project.iterdir()) == ["pics", "wrenly.yml"]


def test_outpath_elsewhere_keeps_the_header_relative_to_the_netlist(amp, tmp_project):
    result = run("pics/amp.pic.yml", "--outpath", "out/new.pic.yml", "--schemapath", "pics/s.json", "--pdk", "demo")
    assert result.exit_code == 0 and result.stdout == ""
    assert (tmp_project / "out" / "new.pic.yml").read_text().startswith(HEADER + "s.json\n")


def test_outpath_naming_the_netlist_rewrites_it_in_place(amp):
    assert run("pics/amp.pic.yml", "--outpath", "pics/amp.pic.yml", "--pdk", "demo").exit_code == 0
    assert yaml.safe_load(amp.read_text()) == expected_netlist(AMP, "demo")


@pytest.mark.parametrize(
    "text, keys",
    [
        ("pdk: old\ninstances: {}\n", ["pdk", "instances"]),
        ("ports: {}\ninstances: {}\nconnections: {}\n", ["ports", "instances", "connections", "pdk"]),
    ],
)
def test_pdk_keeps_its_place_or_comes_last(amp, monkeypatch, text, keys):
    amp.write_text(text)
    seen = []
    real = rw.cli_environment
    monkeypatch.setattr(rw, "cli_environment", lambda *a: seen.append(a) or real(*a))
    result = run("pics/amp.pic.yml", "--pdk", " DeMo ")
    netlist = yaml.safe_load(result.stdout)
    assert list(netlist) == keys and netlist["pdk"] == "demo"
    assert seen == [(True, False, " DeMo ")]


@pytest.mark.parametrize("text", ["", "# only a comment\n", "- a\n- b\n", "3\n"])
def test_netlists_that_are_not_mappings_are_refused(amp, text):
    amp.write_text(text)
    result = run("pics/amp.pic.yml", "--pdk", "demo")
    assert isinstance(result.exception, ValueError)
    assert str(result.exception) == "Could not parse netlist yaml."
    assert result.stdout == ""


def test_two_documents_raise_the_yaml_error(amp):
    amp.write_text("a: 1\n---\nb: 2\n")
    assert isinstance(run("pics/amp.pic.yml", "--pdk", "demo").exception, yaml.YAMLError)


def test_a_failing_rewrite_leaves_folders_but_no_schema_and_prints_nothing(amp, tmp_project, monkeypatch):
    boom = RuntimeError("rewrite failed")

    def failing(cellname, netlist):
        raise boom

    monkeypatch.setattr(rw, "_rewrite_wiring", failing)
    printed = []
    monkeypatch.setattr(rw, "print_to_file", lambda *a: printed.append(a))
    with pytest.raises(RuntimeError) as info:
        rw.rewrite_wiring("pics/amp.pic.yml", "out/x.pic.yml", "demo", False, "schemas/x.json")
    assert info.value is boom
    assert (tmp_project / "out").is_dir() and (tmp_project / "schemas").is_dir()
    assert not (tmp_project / "schemas" / "x.json").exists()
    assert printed == []


class _Stopped(KeyboardInterrupt):
    pass


def _stopped(signum, frame):
    raise _Stopped


def test_two_signals_during_the_schema_write_leave_no_temporary_file(amp, tmp_project, monkeypatch):
    # SIGTERM and Ctrl-C arrive together while the file goes to disk: the first interrupt unwinds the
    # write, the second strikes at the interpreter's next check, and the removal runs all the same
    def flush_interrupted(fd):
        both = {signal.SIGINT, signal.SIGUSR1}
        signal.pthread_sigmask(signal.SIG_BLOCK, both)
        for signum in both:
            signal.pthread_kill(threading.get_ident(), signum)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, both)

    monkeypatch.setattr(os, "fsync", flush_interrupted)
    previous = signal.signal(signal.SIGUSR1, _stopped), signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            rw.rewrite_wiring("pics/amp.pic.yml", "stdout", "demo", False, "schemas/x.json")
    finally:
        signal.signal(signal.SIGUSR1, previous[0])
        signal.signal(signal.SIGINT, previous[1])
    assert os.listdir(tmp_project / "schemas") == []


def test_an_unserialisable_schema_keeps_the_previous_schema_file(amp, tmp_project, monkeypatch):
    schema = tmp_project / "s.json"
    schema.write_text('{"previous": true}')
    monkeypatch.setattr(rw, "get_netlist_schema", lambda netlist: {"good": list(range(5000)), "bad": {1, 2}})
    with pytest.raises(TypeError):
        rw.rewrite_wiring("pics/amp.pic.yml", "stdout", "demo", False, "s.json")
    assert schema.read_text() == '{"previous": true}'
    assert [p.name for p in tmp_project.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("brk", ["\n", "\r", "\x85", "\u2028", "\u2029"])
def test_schema_paths_with_line_breaks_are_refused_before_anything_is_created(amp, tmp_project, brk):
    schemapath = f"new{brk}placements: {{evil: 1}}{brk}#/s.json"
    for call in (
        lambda: rw.rewrite_wiring("pics/amp.pic.yml", "out/x.pic.yml", "demo", False, schemapath),
        lambda: rw.rewrite_wiring_post("pics/amp.pic.yml", "", schemapath, "demo"),
    ):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "Schema path must not contain a line break."
    assert sorted(p.name for p in tmp_project.iterdir()) == ["pics", "wrenly.yml"]


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"outpath": None, "pdk": None, "schemapath": None}, "outpath"),
        ({"pdk": None, "schemapath": None}, "pdk"),
        ({"pdk": "demo", "schemapath": type("S", (str,), {})("")}, "schemapath"),
    ],
)
def test_command_type_checks_in_order(kwargs, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got "):
        rw.rewrite_wiring("missing.pic.yml", **kwargs)


def test_command_surface():
    sig = inspect.signature(rw.rewrite_wiring)
    assert list(sig.parameters) == ["path", "outpath", "pdk", "stdin", "schemapath"]
    assert (sig.parameters["stdin"].default, sig.parameters["schemapath"].default) == (False, "")
    assert rw.rewrite_wiring.__doc__ is None
    assert str(inspect.signature(rw.validate_args)) == (
        "(path, outpath, schemapath, pdk) -> tuple[str, str, str, str, str]")
    assert str(inspect.signature(rw.modify_body)) == "(body, theme, file)"


# ----------------------------------------------------------------------- stdin


def subprocess_env() -> dict:
    """The environment with the work tree's package and stand-ins on an absolute path."""
    import lithone
    import plantegra

    roots = [str(Path(plantegra.__file__).parents[1]), str(Path(lithone.__file__).parents[1])]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(roots)}


@pytest.mark.parametrize("exists", [True, False])
def test_stdin_replaces_the_file_content_but_not_its_name(tmp_project, exists):
    path = tmp_project / "pics" / "amp.pic.yml"
    if exists:
        path.write_text("ignored: true\n")
    proc = subprocess.run(
        [*installed_plantegra(), "rewrite-wiring", "pics/amp.pic.yml", "--stdin",
         "--schemapath", "build/amp.json", "--pdk", "demo"],
        input=AMP, capture_output=True, text=True, cwd=tmp_project, env=subprocess_env(),
    )
    if exists:
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.startswith(HEADER + "../build/amp.json\n")
        assert yaml.safe_load(proc.stdout) == expected_netlist(AMP, "demo")
    else:
        assert proc.returncode != 0 and proc.stdout == ""
        assert "Path 'pics/amp.pic.yml' does not exist." in proc.stderr


def test_stdin_leaves_descriptor_zero_open(amp, capsys):
    saved = os.dup(0)
    read_end, write_end = os.pipe()
    os.write(write_end, AMP.encode())
    os.close(write_end)
    os.dup2(read_end, 0)
    os.close(read_end)
    try:
        rw.rewrite_wiring("pics/amp.pic.yml", "stdout", "demo", True, "")
        os.fstat(0)  # still open
    finally:
        os.dup2(saved, 0)
        os.close(saved)
    assert yaml.safe_load(capsys.readouterr().out) == expected_netlist(AMP, "demo")


# ----------------------------------------------------------- library rewrite


def test_post_returns_what_the_command_prints(amp):
    printed = run("pics/amp.pic.yml", "--schemapath", "build/a.json", "--pdk", "Demo").stdout
    assert rw.rewrite_wiring_post("pics/amp.pic.yml", "", "build/a.json", "Demo") == printed
    assert rw.rewrite_wiring_post(str(amp), AMP.replace("s1", "t1"), "", "MyPDK").startswith(HEADER + "...\ninstances:\n  t1:")


@pytest.mark.parametrize(
    "file_text, body, error",
    [
        (AMP, "  \n", "Could not parse netlist yaml."),
        ("", "", "Could not parse netlist yaml."),
        (None, AMP, "Path 'pics/amp.pic.yml' does not exist."),
    ],
)
def test_post_body_and_path(tmp_project, file_text, body, error):
    if file_text is not None:
        (tmp_project / "pics" / "amp.pic.yml").write_text(file_text)
    with pytest.raises(ValueError) as info:
        rw.rewrite_wiring_post("pics/amp.pic.yml", body, "", "demo")
    assert str(info.value) == error


@pytest.mark.parametrize(
    "args, name",
    [
        ((None, None, None, None), "path"),
        (("a.pic.yml", None, "", "demo"), "body"),
        (("a.pic.yml", "", "", None), "pdk"),
    ],
)
def test_post_type_checks_name_the_first_failure(monkeypatch, args, name):
    monkeypatch.setattr(rw, "cli_environment", None)  # never entered here
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got NoneType\)$"):
        rw.rewrite_wiring_post(*args)


def test_post_needs_no_working_folder_and_no_command_context(amp, tmp_path, monkeypatch):
    def refuse(*args):
        raise AssertionError("no command context here")

    monkeypatch.setattr(rw, "cli_environment", refuse)
    monkeypatch.setattr(rw, "print_to_file", refuse)
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    text = rw.rewrite_wiring_post(str(amp), "", str(amp.parent / "s" / "amp.json"), "demo")
    assert text.startswith(HEADER + "s/amp.json\n")


@pytest.mark.parametrize("how", ["same", "dotted", "symlink"])
def test_post_refuses_a_schema_path_naming_the_netlist(amp, how):
    target = {"same": str(amp), "dotted": str(amp.parent / "." / amp.name)}.get(how)
    if how == "symlink":
        link = amp.parent / "link.json"
        link.symlink_to(amp)
        target = str(link)
    with pytest.raises(ValueError) as info:
        rw.rewrite_wiring_post(str(amp), "", target, "demo")
    assert str(info.value) == "Schema path must not name the netlist file itself."
    assert amp.read_text() == AMP


@pytest.mark.parametrize(
    "target, error",
    [
        ("home/.bashrc", "must name a"),
        ("home/deep/new/x.json", "inside the project"),
        ("project/wrenly.yml", "must name a"),
        ("project/pics/route.pic.yml", "must name a"),
        ("project/../home/x.json", "inside the project"),
        ("project/pics/out.json", "inside the project"),  # a symlink to home/x.json
        ("project/linked/x.json", "inside the project"),  # a symlinked folder to home/
        ("project/pics/yml.json", "must name a"),  # a symlink to a netlist of the project
    ],
)
def test_post_writes_schemas_only_as_json_files_of_the_project(tmp_path, amp, target, error):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".bashrc").write_text("precious")
    (home / "x.json").write_text("precious")
    (amp.parent / "out.json").symlink_to(home / "x.json")
    (tmp_path / "project" / "linked").symlink_to(home)
    (amp.parent / "yml.json").symlink_to(amp.parent / "route.pic.yml")
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    folders = sorted(tmp_path.rglob("*"))
    with pytest.raises(ValueError, match=error):
        rw.rewrite_wiring_post(str(amp), "", str(tmp_path / target), "demo")
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before
    assert sorted(tmp_path.rglob("*")) == folders


@pytest.mark.parametrize(
    "marker, schemapath, allowed",
    [
        ("wrenly.yml", "build/schemas/amp.json", True),  # anywhere in the project
        (None, "pics/schemas/amp.json", True),  # below the netlist's folder
        (None, "build/schemas/amp.json", False),  # no wrenly.yml: only the netlist's folder counts
    ],
)
def test_the_project_is_found_from_the_netlist(tmp_project, marker, schemapath, allowed, monkeypatch):
    if marker is None:
        (tmp_project / "wrenly.yml").unlink()
    amp = tmp_project / "pics" / "amp.pic.yml"
    amp.write_text(AMP)
    monkeypatch.chdir(tmp_project.parent)  # the working folder plays no part
    target = tmp_project / schemapath
    if allowed:
        text = rw.rewrite_wiring_post(str(amp), "", str(target), "demo")
        assert text.splitlines()[0] == HEADER + os.path.relpath(target, amp.parent)
        assert json.loads(target.read_text())
    else:
        with pytest.raises(ValueError, match=f"inside the project folder {amp.parent}"):
            rw.rewrite_wiring_post(str(amp), "", str(target), "demo")
        assert not (tmp_project / "build").exists()


# ----------------------------------------------------------------- change poll


def state_dir(tmp) -> Path:
    return Path(tmp) / "layoutserver"


def state_files(tmp) -> list[Path]:
    return sorted(p for p in state_dir(tmp).rglob("*") if not p.is_dir())


def state_of(tmp, project: Path, name: str = "amp.gds") -> Path:
    """The state file of a polled file, learnt by polling it once."""
    (project / name).write_text("x")
    rw.changed(str(project), name)
    [state] = state_files(tmp)
    return state


def test_change_poll_states(tmp_path, private_tempdir):
    project = tmp_path / "proj"
    project.mkdir()
    gds = project / "amp.gds"

    def poll():
        result = rw.changed(str(project), "amp.gds")
        assert list(result) == ["changed", "ts", "prevts", "path"] and type(result["changed"]) is bool
        assert result["path"] == str(gds)
        return result["changed"], result["ts"], result["prevts"]

    assert poll() == (False, 0, 0)  # missing, no state: nothing written
    assert state_files(private_tempdir) == [] and state_dir(private_tempdir).is_dir()

    gds.write_text("x")
    os.utime(gds, (1_700_000_000.9, 1_700_000_000.9))
    assert poll() == (True, 1_700_000_000, 0)
    [state] = state_files(private_tempdir)
    assert state.read_text() == "1700000000"

    before = state.stat()
    assert poll() == (False, 1_700_000_000, 1_700_000_000)
    after = state.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)

    os.utime(gds, (42, 42))
    assert poll() == (True, 42, 1_700_000_000)
    assert state.read_text() == "42"

    gds.unlink()
    assert poll() == (True, 0, 42)
    assert state.read_text() == "0"
    assert oct(state.stat().st_mode & 0o777) == "0o600"
    assert oct(state_dir(private_tempdir).stat().st_mode & 0o777) == "0o700"


@pytest.mark.parametrize(
    "file_name",
    ["amp.gds", "sub/amp.gds", "a.gd", "top.pic.yml", "../proj/x/amp.gds", "{project}/x/amp.gds",
     "a/./b/../c.gds", "d" * 250 + "/" + "e" * 250 + ".gds"],
)
def test_state_files_have_fixed_length_names_in_the_state_folder(tmp_path, private_tempdir, file_name):
    project = tmp_path / "proj"
    file_name = file_name.format(project=project)
    polled = project / file_name
    polled.parent.mkdir(parents=True, exist_ok=True)
    polled.write_text("x")
    assert rw.changed(str(project), file_name)["changed"] is True
    [state] = state_files(private_tempdir)
    assert state.parent == state_dir(private_tempdir)
    assert len(state.name) == 68 and state.name.endswith(".txt") and int(state.name[:-4], 16) >= 0


def test_names_differing_in_their_last_four_characters_share_one_state(tmp_path, private_tempdir):
    for name, when in (("amp.gds", 100), ("amp.oas", 200)):
        (tmp_path / name).write_text("x")
        os.utime(tmp_path / name, (when, when))
    assert [rw.changed(str(tmp_path), n)["changed"] for n in ("amp.gds", "amp.oas", "amp.gds")] == [True] * 3
    [state] = state_files(private_tempdir)
    assert state.read_text() == "100"


@pytest.mark.parametrize("second", ["amp.gds", "./amp.gds"])
def test_each_project_has_its_own_state(tmp_path, private_tempdir, second):
    polled = [(tmp_path / "one", "amp.gds"), (tmp_path / "other", second)]
    for (project, name), when in zip(polled, (100, 200)):
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        (project / name).write_text("x")
        os.utime(project / name, (when, when))
    answers = [rw.changed(str(project), name)["changed"] for _ in range(3) for project, name in polled]
    assert answers == [True, True, False, False, False, False]
    assert len(state_files(private_tempdir)) == 2


def test_polled_folders_are_created_only_inside_the_project(tmp_path):
    project = tmp_path / "proj"
    project.mkdir()
    outside = tmp_path / "outside" / "deep"
    rw.changed(str(project), "gds/new/amp.gds")
    rw.changed(str(project), str(outside / "amp.gds"))
    rw.changed(str(project), "../elsewhere/amp.gds")
    assert (project / "gds" / "new").is_dir()
    assert not (tmp_path / "outside").exists() and not (tmp_path / "elsewhere").exists()


@pytest.mark.parametrize(
    "file_name",
    ["../outside/secret.txt", "../../../../../../../..{secret}", "{secret}", "link.txt", "linked/secret.txt",
     "linked/deep/new.txt"],
)
def test_files_outside_the_project_are_answered_for_as_missing(tmp_path, private_tempdir, file_name):
    project = tmp_path / "proj"
    project.mkdir()
    secret = tmp_path / "outside" / "secret.txt"
    secret.parent.mkdir()
    secret.write_text("x")
    os.utime(secret, (1_700_000_000, 1_700_000_000))
    (project / "link.txt").symlink_to(secret)
    (project / "linked").symlink_to(secret.parent)
    file_name = file_name.format(secret=secret)
    for _ in range(2):
        answer = rw.changed(str(project), file_name)
        assert answer == {"changed": False, "ts": 0, "prevts": 0, "path": os.path.join(str(project), file_name)}
    assert state_files(private_tempdir) == []
    assert sorted(p.name for p in secret.parent.iterdir()) == ["secret.txt"]


@pytest.mark.parametrize("content, prevts", [("123\n", 123), (" 7 ", 7), ("", None), ("abc", None), ("1.5", None)])
def test_state_content(tmp_path, private_tempdir, content, prevts):
    state = state_of(private_tempdir, tmp_path)
    state.write_text(content)
    if prevts is None:
        with pytest.raises(ValueError):
            rw.changed(str(tmp_path), "amp.gds")
        assert state.read_text() == content
    else:
        assert rw.changed(str(tmp_path), "amp.gds")["prevts"] == prevts


def test_a_planted_symlink_is_never_followed(tmp_path, private_tempdir):
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    state = state_of(private_tempdir, tmp_path)
    state.unlink()
    state.symlink_to(victim)
    with pytest.raises(OSError):
        rw.changed(str(tmp_path), "amp.gds")
    assert victim.read_text() == "precious"


@pytest.mark.parametrize("kind", ["symlink", "group-writable", "foreign"])
def test_an_unsafe_state_folder_is_refused(tmp_path, private_tempdir, kind):
    folder = state_dir(private_tempdir)
    if kind == "symlink":
        (tmp_path / "elsewhere").mkdir()
        folder.symlink_to(tmp_path / "elsewhere")
    else:
        folder.mkdir()
        if kind == "group-writable":
            folder.chmod(0o770)
        else:
            if os.geteuid() != 0:
                pytest.skip("changing a folder's owner needs root")
            os.chown(folder, 54321, -1)
    with pytest.raises(PermissionError, match="change-poll state folder"):
        rw.changed(str(tmp_path), "amp.gds")


def test_concurrent_polls_never_see_a_half_written_state(tmp_path):
    gds = tmp_path / "amp.gds"
    gds.write_text("x")
    errors = []

    def poller():
        try:
            for _ in range(150):
                rw.changed(str(tmp_path), "amp.gds")
        except Exception as exc:  # noqa: BLE001 - any failure is the finding
            errors.append(exc)

    def toucher():
        for i in range(150):
            os.utime(gds, (1000 + i, 1000 + i))

    threads = [threading.Thread(target=poller) for _ in range(3)] + [threading.Thread(target=toucher)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


@pytest.mark.parametrize("args, name", [((None, "a"), "project_dir"), (("", b"a"), "file_name")])
def test_change_poll_type_checks(args, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got "):
        rw.changed(*args)


# ------------------------------------------------------------------ page patch

STYLE = (
    "<style>\n"
    "     [data-bs-theme=light] {\n"
    "       --bs-body-bg: #f5f5f5;\n"
    "     }\n"
    "     [data-bs-theme=dark] {\n"
    "       --bs-body-bg: #121317;\n"
    "     }\n"
    "   </style>\n"
    "   </head>"
)


@pytest.mark.parametrize("theme, attr", [("light", "light"), ("dark", "dark"), (None, "dark"), ("Light", "dark")])
def test_theme(theme, attr):
    assert rw.modify_body('<html data-bs-theme="dark">', theme, "a") == f'<html data-bs-theme="{attr}">'


def test_style_block_script_and_shadow():
    body = '<head></head><body><div class="card shadow mb-3"></div><p class="shadow"></p></body></body>'
    out = rw.modify_body(body, "dark", "amp.gds")
    assert out.startswith("<head>" + STYLE + "<body>")
    assert 'class="card shadow-none mb-3"' in out and 'class="shadow"' in out
    scripts = out.split("<script>")[1:]
    assert len(scripts) == 2
    assert all(s.count("</script>") == 1 for s in scripts)
    assert out.endswith("</script>\n        </body>\n        ")
    assert out.count('"/changed?path=amp.gds"') == 2
    assert rw.modify_body("<p>no tags</p>", "light", "x") == "<p>no tags</p>"


@pytest.mark.parametrize(
    "file, encoded",
    [
        ("C:\\work\\amp.gds", "C%3A%5Cwork%5Camp.gds"),
        ("a b#1.gds", "a%20b%231.gds"),
        ('x"</script><b>', "x%22%3C%2Fscript%3E%3Cb%3E"),
        ("µ/ü~-_.gds", "%C2%B5%2F%C3%BC~-_.gds"),
    ],
)
def test_the_file_enters_the_script_only_percent_encoded(file, encoded):
    assert encoded == urllib.parse.quote(file, safe="")
    out = rw.modify_body("</body>", None, file)
    assert f'"/changed?path={encoded}"' in out
    assert out.count("</script>") == 1


@pytest.mark.parametrize(
    "args, error",
    [
        ((b"</body>", "light", "a"), TypeError),
        (("</body>", "light", b"a"), TypeError),
        (("</body>", "light", None), TypeError),
        (("</body>", "light", "\udc80.gds"), UnicodeEncodeError),
    ],
)
def test_page_patch_refuses_what_is_not_text(args, error):
    with pytest.raises(error):
        rw.modify_body(*args)


# ------------------------------------------------- the page in a real browser


class LayoutServer:
    """A stand-in for the layout web viewer's server: serves the fixture page
    through modify_body and answers the page's polls through changed."""

    def __init__(self, project_dir: Path, file_name: str, theme: str = "dark") -> None:
        page = FIXTURE_PAGE.read_text()
        self.polls: list[str] = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/":
                    self._send(rw.modify_body(page, theme, file_name), "text/html")
                elif url.path == "/embed":
                    self._send('<html><body><iframe id="viewer" src="/"></iframe>'
                               '<iframe id="other" src="/blank"></iframe></body></html>', "text/html")
                elif url.path == "/blank":
                    self._send("<html><body></body></html>", "text/html")
                elif url.path == "/changed":
                    polled = urllib.parse.parse_qs(url.query)["path"][0]
                    server.polls.append(polled)
                    self._send(json.dumps(rw.changed(str(project_dir), polled)), "application/json")
                else:
                    self.send_error(404)

            def _send(self, text: str, kind: str) -> None:
                data = text.encode()
                self.send_response(200)
                self.send_header("Content-Type", f"{kind}; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=5)


@pytest.fixture
def serve(tmp_path):
    servers = []

    def start(file_name: str, theme: str = "dark") -> LayoutServer:
        servers.append(LayoutServer(tmp_path, file_name, theme))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


@pytest.fixture(scope="module")
def browser():
    driver = headless_chromium("--disable-gpu", "--disable-popup-blocking")
    # Record the delays the page asks of setTimeout, to read its poll cadence.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
        window.__delays = [];
        (function () {
          var original = window.setTimeout;
          window.setTimeout = function (f, delay) { window.__delays.push(delay); return original.apply(this, arguments); };
        })();"""})
    yield driver
    driver.quit()


def wait(driver, script: str, expected=True, timeout: float = 20):
    from selenium.common.exceptions import JavascriptException
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(driver, timeout, ignored_exceptions=[JavascriptException]).until(
        lambda d: d.execute_script(script) == expected)


def counts(driver) -> dict:
    return driver.execute_script("return counts")


def test_page_polls_every_second_and_reloads_when_the_file_changes(browser, serve, tmp_path):
    gds = tmp_path / "gds" / "amp.gds"
    gds.parent.mkdir()
    gds.write_text("x")
    os.utime(gds, (1_700_000_000, 1_700_000_000))
    server = serve("gds/amp.gds", theme="light")
    browser.get(server.url + "/")

    wait(browser, "return counts.reload", 1)  # the first poll finds no state: one reload
    wait(browser, "return __delays.length >= 3")
    assert set(browser.execute_script("return __delays")) == {1000}
    # The poll takes the window's onload property, replacing the page's own handler.
    assert browser.execute_script("return window.onload === checkChanged")
    assert set(server.polls) == {"gds/amp.gds"}
    assert counts(browser)["reload"] == 1  # unchanged polls leave the view alone
    assert browser.execute_script("""return [document.documentElement.getAttribute("data-bs-theme"),
        getComputedStyle(document.documentElement).getPropertyValue("--bs-body-bg").trim(),
        document.getElementById("card").className]""") == ["light", "#f5f5f5", "card shadow-none mb-3"]

    os.utime(gds, (1_700_000_100, 1_700_000_100))
    wait(browser, "return counts.reload", 2)

    # With the viewer's socket closed, a change reloads the whole page.
    browser.execute_script("socket.readyState = 3; window.__marker = 1;")
    os.utime(gds, (1_700_000_200, 1_700_000_200))
    wait(browser, "return window.__marker === undefined && typeof counts === 'object'")
    assert rw.changed(str(tmp_path), "gds/amp.gds")["changed"] is False


def post_to_viewer(driver, message) -> None:
    driver.execute_script("document.getElementById('viewer').contentWindow.postMessage(arguments[0], '*')", message)


def open_embedded(browser, serve):
    server = serve("missing.gds")  # never changes: polls click nothing
    browser.get(server.url + "/embed")
    browser.switch_to.frame("viewer")
    wait(browser, "return typeof counts === 'object' && __delays.length > 0")
    browser.switch_to.default_content()
    return server


def test_the_embedding_window_steers_the_rdb_view(browser, serve):
    open_embedded(browser, serve)
    post_to_viewer(browser, json.dumps({"category": "Min width", "cell": "amp", "itemIdxs": [3, 7, 99]}))
    browser.switch_to.frame("viewer")
    wait(browser, "return counts.drawings", 3)
    assert 200 in browser.execute_script("return __delays")  # items are picked 200 ms after the selects
    assert browser.execute_script("""var q = function (id) { return document.getElementById(id); };
        return [q("rdbCategoryOptions").value, q("rdbCellOptions").value,
                Array.from(q("rdbItems").selectedOptions).map(function (o) { return o.index; })]""") == ["1", "11", [3, 7]]
    assert counts(browser) == {"reload": 0, "rdbTab": 2, "drawings": 3, "categoryChange": 1, "cellChange": 1}
    browser.switch_to.default_content()

    post_to_viewer(browser, json.dumps({"reload": 1}))
    browser.switch_to.frame("viewer")
    wait(browser, "return counts.reload", 1)
    assert counts(browser)["rdbTab"] == 2
    browser.switch_to.default_content()


def test_the_opener_may_steer_the_page_too(browser, serve):
    server = serve("missing.gds")
    browser.get(server.url + "/blank")
    opener = browser.current_window_handle
    browser.execute_script("window.child = window.open('/')")
    child = [h for h in browser.window_handles if h != opener][0]
    try:
        browser.switch_to.window(child)
        wait(browser, "return typeof counts === 'object' && document.readyState === 'complete'")
        browser.switch_to.window(opener)
        browser.execute_script("window.child.postMessage(arguments[0], '*')", json.dumps({"reload": True}))
        browser.switch_to.window(child)
        wait(browser, "return counts.reload", 1)
    finally:
        browser.switch_to.window(child)
        browser.close()
        browser.switch_to.window(opener)


def test_messages_of_other_senders_or_shapes_are_ignored(browser, serve):
    open_embedded(browser, serve)
    good = {"category": "Min width", "cell": "amp", "itemIdxs": [1]}
    for bad in ["not json", "[1, 2]", "null", '"text"', '{"__proto__": {"reload": true}}',
                json.dumps({**good, "category": 1}), json.dumps({**good, "cell": None}),
                json.dumps({**good, "itemIdxs": [-1]}), json.dumps({**good, "itemIdxs": [1.5]}),
                json.dumps({**good, "itemIdxs": ["3"]}), json.dumps({**good, "itemIdxs": 3}),
                json.dumps({**good, "itemIdxs": list(range(1001))})]:
        post_to_viewer(browser, bad)
    browser.execute_script("document.getElementById('viewer').contentWindow.postMessage(arguments[0], '*')", good)
    browser.switch_to.frame("other")  # a sibling frame is not the embedder
    browser.execute_script("window.parent.frames[0].postMessage(arguments[0], '*')", json.dumps(good))
    browser.switch_to.default_content()
    browser.switch_to.frame("viewer")
    browser.execute_script("window.postMessage(arguments[0], '*')", json.dumps(good))  # nor is the page itself
    browser.switch_to.default_content()

    post_to_viewer(browser, json.dumps({"reload": 1}))  # handled after all of the above
    browser.switch_to.frame("viewer")
    wait(browser, "return counts.reload", 1)
    assert counts(browser) == {"reload": 1, "rdbTab": 0, "drawings": 0, "categoryChange": 0, "cellChange": 0}
    browser.switch_to.default_content()


@pytest.mark.parametrize("schemapath, outpath, error", [
    ("pics/amp.pic.yml", "stdout", "Schema path must not name the netlist file itself."),
    ("pics/./amp.pic.yml", "pics/out.pic.yml", "Schema path must not name the netlist file itself."),
    ("pics/link.json", "stdout", "Schema path must not name the netlist file itself."),
    ("pics/out.pic.yml", "pics/out.pic.yml", "Schema path must not name the output file."),
    ("build/out-link.json", "pics/out.pic.yml", "Schema path must not name the output file."),
])
def test_a_schema_path_over_the_netlist_or_the_output_is_refused(amp, tmp_project, schemapath, outpath, error):
    # links are resolved: a link to the netlist or to the output is the same file
    (tmp_project / "pics/link.json").symlink_to(amp)
    (tmp_project / "build").mkdir()
    (tmp_project / "build/out-link.json").symlink_to(tmp_project / "pics/out.pic.yml")
    proc = subprocess.run(
        [*installed_plantegra(), "rewrite-wiring", "pics/amp.pic.yml", "--schemapath", schemapath,
         "--outpath", outpath, "--pdk", "demo"],
        capture_output=True, text=True, cwd=tmp_project, env=subprocess_env(),
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", f"Error: {error}\n")
    assert amp.read_text() == AMP and not (tmp_project / "pics/out.pic.yml").exists()
