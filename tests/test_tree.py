"""tree: the cell tree of the example project after make-circuits, in its three views."""

from __future__ import annotations

import datetime
import functools
import inspect
import json
import os
import subprocess
import sys
import threading
import typing
from pathlib import Path

import pytest
import yaml
from typer.testing import CliRunner

import demopdk
import lithone as lt
import plantegra.settings
from plantegra.core.cli import tree as tr
from plantegra.core.cli.app import app
from plantegra.core.netlist import try_get_ports
from plantegra.core.shared import get_pdk_cell_names
from plantegra.settings import SETTINGS

from conftest import BOX_PY, child_env, installed_plantegra, rewrite_within_the_second, stale_bytecode

# The example project's cells and their sources relative to its pics directory.
PROJECT_CELLS = {
    "mzi": "mzi.pic.yml",
    "coupler_array": "cells.py",
    "coupled_pair": os.path.join("blocks", "coupled_pair.pic.yml"),
    "input_stage": os.path.join("blocks", "input_stage.pic.yml"),
}


@pytest.fixture
def project(example_project, monkeypatch):
    """The built example project, with the settings the package would read there."""
    monkeypatch.setattr(SETTINGS, "name", "photonics")
    monkeypatch.setattr(SETTINGS.pdk, "name", "demo")
    return example_project


def run(*args, path="photonics"):
    return CliRunner().invoke(app, ["tree", path, "--pdk", "demo", *args])


def ok(result) -> str:
    assert result.exit_code == 0, (result.output, result.exception)
    return result.stdout


def own_cells() -> list[str]:
    return list(get_pdk_cell_names(lt.get_active_pdk()))


def add_cell_file(project: Path, name: str, text: str) -> None:
    (project / "photonics" / name).write_text(text)


def test_cell_view_shows_every_cell_with_the_ports_its_build_wrote(project):
    out = ok(run())
    assert out.endswith("\n\n")
    doc = yaml.safe_load(out)
    assert list(doc) == ["custom", "pdk"]
    assert set(doc["pdk"]) == set(own_cells()) and set(doc["custom"]) == set(PROJECT_CELLS)

    for name, source in PROJECT_CELLS.items():
        entry, folder = doc["custom"][name], os.path.dirname(source)
        assert entry["source"] == source and entry["name"] == name
        port_file = project / "build" / "gds" / folder / "ports" / f"{name}.json"
        assert entry["ports"] == json.loads(port_file.read_text()) != []
        for key, suffix in (("gds", ".gds"), ("logs", ".log"), ("drc", ".lyrdb")):
            assert entry[key] == os.path.join(folder, name + suffix)
        # the paths name the files that make-circuits wrote
        assert (project / "build" / "gds" / entry["gds"]).is_file()
        assert (project / "build" / "log" / entry["logs"]).is_file()
    assert doc["custom"]["coupler_array"]["defaults"] == {"count": 4, "pitch": 127.0}
    assert "defaults" not in doc["custom"]["mzi"]

    # No make-library run: a PDK cell's ports come from the cell itself.
    straight = doc["pdk"]["straight"]
    assert straight["ports"] == try_get_ports("straight") != []
    assert (straight["source"], straight["gds"], straight["logs"], straight["drc"]) == (
        "pdk", os.path.join("pdk", "straight.gds"), os.path.join("pdk", "straight.log"),
        os.path.join("pdk", "straight.lyrdb"))
    assert straight["defaults"] == {"length": 10.0, "width": 0.5}
    assert straight["model"]["name"] == "straight"
    assert straight["model"]["defaults"] == tr.get_args(lt.get_active_pdk().models["straight"])


def test_json_keeps_insertion_order_on_one_line(project):
    out = ok(run("--format", " JSON "))
    assert out.endswith("}\n") and out.count("\n") == 1
    doc = json.loads(out)
    assert list(doc) == ["pdk", "custom"]
    assert list(doc["pdk"]) == own_cells()
    assert list(doc["pdk"]["straight"]) == ["defaults", "source", "ports", "name", "model", "gds", "logs", "drc"]
    assert list(doc["custom"]["coupler_array"]) == ["source", "ports", "name", "defaults", "gds", "logs", "drc"]
    assert list(doc["custom"]["mzi"]) == ["source", "ports", "name", "gds", "logs", "drc"]


def test_file_view_groups_cells_by_source_without_output_paths(project):
    doc = json.loads(ok(run("--by", "file", "--format", "json")))
    assert list(doc)[0] == "pdk"
    assert set(doc) == {"pdk", *PROJECT_CELLS.values()}
    blocks = os.path.join("blocks", "coupled_pair.pic.yml")
    assert list(doc[blocks]) == ["coupled_pair"]
    assert doc["cells.py"]["coupler_array"]["ports"] == json.loads(
        (project / "build" / "gds" / "ports" / "coupler_array.json").read_text())
    assert all("gds" not in entry for group in doc.values() for entry in group.values())


def test_flat_view_in_natural_order_and_missing_port_files(project):
    mzi = (project / "photonics" / "mzi.pic.yml").read_text()
    for name in ("cell10", "cell2"):
        add_cell_file(project, f"{name}.pic.yml", mzi)
    doc = json.loads(ok(run("--by", " Flat ", "--format", "json")))
    names = list(doc)
    assert names.index("cell2") < names.index("cell10")
    assert set(names) == {*own_cells(), *PROJECT_CELLS, "cell2", "cell10"}
    # never built: an empty mapping, not the cell's computed ports
    assert doc["cell2"]["ports"] == {}
    yaml_names = list(yaml.safe_load(ok(run("--by", "flat"))))
    assert yaml_names == sorted(yaml_names)


def test_a_changed_port_file_is_shown_as_it_is(project):
    ports = project / "build" / "gds" / "blocks" / "ports" / "coupled_pair.json"
    ports.write_text('{"anything": ["the build", "wrote"]}')
    (project / "build" / "gds" / "ports" / "mzi.json").write_text('{"cut sh')
    pdk_ports = project / "build" / "gds" / "pdk" / "ports"
    pdk_ports.mkdir(parents=True)
    (pdk_ports / "taper.json").write_text("null")
    doc = json.loads(ok(run("--by", "flat", "--format", "json")))
    assert doc["coupled_pair"]["ports"] == {"anything": ["the build", "wrote"]}
    assert doc["mzi"]["ports"] == {}
    assert doc["taper"]["ports"] is None


def test_pdk_ports_come_from_the_files_make_library_wrote(project):
    done = subprocess.run([*installed_plantegra(), "make-library", "--pdk", "demo"], cwd=project,
                          env=child_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    (project / "build" / "gds" / "pdk" / "ports" / "straight.json").write_text('["as written"]')
    doc = json.loads(ok(run("--key", "pdk", "--format", "json")))
    written = 0
    for name, entry in doc.items():
        port_file = project / "build" / "gds" / "pdk" / "ports" / f"{name}.json"
        if port_file.exists():
            written += 1
            assert entry["ports"] == json.loads(port_file.read_text())
        assert (project / "build" / "gds" / entry["gds"]).exists() == port_file.exists()
    assert doc["straight"]["ports"] == ["as written"] and written > 1


def test_a_code_cell_is_read_from_its_current_text(project, bytecode_cache):
    box = project / "photonics" / "box.py"
    box.write_text(BOX_PY.format(12))
    defaults = ("--by", "flat", "--key", "box.defaults", "--format", "json")
    assert json.loads(ok(run(*defaults))) == {"w": 12}
    stale_bytecode(box)
    rewrite_within_the_second(box, BOX_PY.format(21))
    assert json.loads(ok(run(*defaults))) == {"w": 21}


def test_models_and_the_cells_of_one_code_file(project, monkeypatch):
    add_cell_file(project, "pair.py", "import lithone as lt\n\n\n@lt.cell\ndef beta(gap: float = 1.0):\n"
                                      "    return lt.Component()\n\n\n@lt.cell\ndef alpha():\n"
                                      "    return lt.Component()\n")

    def beta_model(wl=1.55, gap=1.0):
        return {}

    models = demopdk.get_pdk().models
    monkeypatch.setitem(models, "beta", beta_model)
    monkeypatch.setitem(models, "alpha", functools.partial(beta_model, gap=2.0))  # no __name__
    doc = json.loads(ok(run("--by", "file", "--format", "json")))
    assert list(doc["pair.py"]) == [name for name in lt.get_active_pdk().cells if name in ("alpha", "beta")]
    beta, alpha = doc["pair.py"]["beta"], doc["pair.py"]["alpha"]
    assert beta["defaults"] == {"gap": 1.0} and "defaults" not in alpha
    assert beta["model"] == {"name": "beta_model", "defaults": {"wl": 1.55, "gap": 1.0}}
    assert alpha["model"] == {"name": "alpha", "defaults": {"wl": 1.55, "gap": 2.0}}
    # a PDK cell without parameters still shows its empty defaults
    assert doc["pdk"]["alignment_mark"]["defaults"] == {}


@pytest.mark.parametrize(
    "by, key, expected",
    [
        ("cell", "custom.mzi.gds", "mzi.gds\n...\n"),
        ("cell", "pdk.straight.source", "pdk\n...\n"),
        ("flat", "straight.defaults.width", "0.5\n...\n"),
        ("flat", "mzi.source", "mzi.pic.yml\n...\n"),
    ],
)
def test_a_key_down_to_one_value_prints_that_value(project, by, key, expected):
    assert ok(run("--by", by, "--key", key)) == expected + "\n"


@pytest.mark.parametrize(
    "by, key, names, with_paths",
    [
        ("cell", "pdk", "own", True),
        ("file", "pdk", "own", False),
        ("cell", "custom", "project", True),
    ],
)
def test_branch_keys(project, by, key, names, with_paths):
    doc = json.loads(ok(run("--by", by, "--key", key, "--format", "json")))
    assert set(doc) == (set(own_cells()) if names == "own" else set(PROJECT_CELLS))
    assert all(("gds" in entry) == with_paths for entry in doc.values())


def test_cells_named_like_the_branches_are_reached_in_every_view(project):
    add_cell_file(project, "pdk_probe.pic.yml", (project / "photonics" / "mzi.pic.yml").read_text())
    flat = json.loads(ok(run("--by", "flat", "--key", "pdk_probe", "--format", "json")))
    assert flat["source"] == "pdk_probe.pic.yml"
    assert json.loads(ok(run("--key", "custom.pdk_probe.name", "--format", "json"))) == "pdk_probe"
    assert "pdk_probe" not in json.loads(ok(run("--key", "pdk", "--format", "json")))
    # a PDK cell in the flat view, whatever its name
    for name in own_cells():
        assert json.loads(ok(run("--by", "flat", "--key", f"{name}.source", "--format", "json"))) == "pdk"


@pytest.mark.parametrize(
    "args, error",
    [
        (("--by", "file", "--key", "custom"), KeyError),
        (("--key", "nothing"), KeyError),
        (("--by", "flat", "--key", "mzi.ports.0"), tr.KeyPathError),
        (("--by", "tree"), ValueError),
        (("--format", "xml"), ValueError),
    ],
)
def test_failures_print_nothing(project, args, error):
    result = run(*args)
    assert isinstance(result.exception, error)
    assert result.stdout == ""


@pytest.mark.parametrize("path", ["photonics/blocks/", "."])
def test_a_sub_folder_as_path_hides_cells_outside_it(project, monkeypatch, path):
    if path == ".":
        monkeypatch.chdir(project / "photonics" / "blocks")
    doc = json.loads(ok(run("--format", "json", path=path)))
    assert {name: entry["source"] for name, entry in doc["custom"].items()} == {
        "coupled_pair": "coupled_pair.pic.yml", "input_stage": "input_stage.pic.yml"}
    # the build outputs are where make-circuits put them, below the pics directory
    for name, entry in doc["custom"].items():
        port_file = project / "build" / "gds" / "blocks" / "ports" / f"{name}.json"
        assert entry["ports"] == json.loads(port_file.read_text()) != {}
        assert entry["gds"] == os.path.join("blocks", f"{name}.gds")
        assert (project / "build" / "gds" / entry["gds"]).is_file()
        assert (project / "build" / "log" / entry["logs"]).is_file()
        assert entry["drc"] == os.path.join("blocks", f"{name}.lyrdb")
    # the same from the folder above the pics directory
    doc = json.loads(ok(run("--by", "flat", "--format", "json", path=str(project))))
    assert doc["mzi"]["source"] == os.path.join("photonics", "mzi.pic.yml")
    assert doc["mzi"]["gds"] == "mzi.gds" and doc["mzi"]["ports"] != {}


@pytest.mark.parametrize("linked", ["the given path", "the pics directory"])
def test_a_folder_reached_through_a_link_lists_its_cells(project, tmp_path, linked):
    pics = project / "photonics"
    expected = json.loads(ok(run("--key", "custom", "--format", "json")))
    if linked == "the given path":
        path = tmp_path / "link"
        path.symlink_to(pics)
    else:
        # the project reads its cells through the link, the user names the real folder
        path = tmp_path / "real"
        pics.rename(path)
        pics.symlink_to(path)
    assert json.loads(ok(run("--key", "custom", "--format", "json", path=str(path)))) == expected
    blocks = json.loads(ok(run("--key", "custom", "--format", "json", path=str(path / "blocks"))))
    assert {name: entry["source"] for name, entry in blocks.items()} == {
        "coupled_pair": "coupled_pair.pic.yml", "input_stage": "input_stage.pic.yml"}


def test_a_cell_file_that_links_elsewhere_stays_in_its_folder(project, tmp_path):
    outside = tmp_path / "shared_cells.py"
    outside.write_text("import lithone as lt\n\n\n@lt.cell\ndef linked_cell():\n    return lt.Component()\n")
    (project / "photonics" / "blocks" / "linked.py").symlink_to(outside)
    doc = json.loads(ok(run("--key", "custom", "--format", "json", path="photonics/blocks")))
    assert doc["linked_cell"]["source"] == "linked.py"


def test_what_cell_code_prints_goes_to_standard_error(project, monkeypatch, capfd):
    def loud(length: float = 3.0):
        print("building loud")
        sys.stdout.flush()
        os.write(1, b"loud on descriptor 1\n")
        return lt.get_active_pdk().cells["straight"](length=length)

    monkeypatch.setitem(demopdk.get_pdk().cells, "loud", loud)
    result = run("--key", "pdk.loud", "--format", "json")
    captured = capfd.readouterr()
    assert "loud on descriptor 1" in captured.err and "loud on descriptor 1" not in captured.out
    assert "building loud" in result.stderr
    assert json.loads(ok(result))["ports"] == try_get_ports(lt.get_active_pdk().cells["straight"](length=3.0))


@pytest.mark.parametrize(
    "key, message",
    [
        ("pdk.straight.ports.o1",
         "Key 'pdk.straight.ports.o1': 'pdk.straight.ports' holds a value of type list, not a mapping, "
         "so it has no entry 'o1'."),
        ("custom.mzi.name.x",
         "Key 'custom.mzi.name.x': 'custom.mzi.name' holds a value of type str, not a mapping, so it has no entry 'x'."),
        ("pdk.straight.defaults.width.\x1b[2J",
         "Key 'pdk.straight.defaults.width.\\x1b[2J': 'pdk.straight.defaults.width' holds a value of type float, "
         "not a mapping, so it has no entry '\\x1b[2J'."),
    ],
)
def test_a_key_past_a_value_without_entries_is_a_user_error(project, key, message):
    result = run("--key", key)
    assert isinstance(result.exception, tr.KeyPathError) and result.stdout == ""
    assert str(result.exception) == message
    assert isinstance(result.exception.__cause__, TypeError)
    done = subprocess.run([*installed_plantegra(), "tree", "--key", key], cwd=project,
                          env=child_env(), capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"Error: {message}\n")


# -- the cell registry as other tools may leave it ------------------------------------------------


def test_dot_dot_sub_folders_stay_and_cells_without_a_file_are_skipped(tmp_project, monkeypatch):
    monkeypatch.setattr(SETTINGS, "name", "pics")
    pdk = lt.get_active_pdk()
    own = set(own_cells())
    pics = tmp_project / "pics"

    def factory(path, width=1.0):
        def cell(width=width):
            return None
        if path is not ...:
            cell._path = path
        return cell

    pdk.register_cells(
        legacy=factory(str(pics / "..old" / "legacy.pic.yml")),
        stray=factory(str(tmp_project / "elsewhere.pic.yml")),
        orphan=factory(...),
        unnamed=factory(None),
        blank=factory(""),
        numbered=factory(5),
        raw=factory(str(pics / "raw.py").encode()),
        as_object=factory(Path(pics / "kept.py")),
    )
    monkeypatch.setattr(tr, "get_pdk_cell_names", lambda p: [n for n in p.cells if n in own])
    doc = json.loads(tr._tree("pics", "flat", "", "json"))
    assert doc["legacy"]["source"] == os.path.join("..old", "legacy.pic.yml")
    assert doc["legacy"]["gds"] == os.path.join("..old", "legacy.gds")
    assert doc["legacy"]["defaults"] == {"width": 1.0}
    assert not {"stray", "orphan", "unnamed", "blank", "numbered", "raw"} & set(doc)
    assert doc["as_object"]["source"] == "kept.py"
    assert "pdk" not in doc and own <= set(doc)


def self_containing():
    value = [1]
    value.append(value)
    return value


@pytest.mark.parametrize(
    "default, shown",
    [
        ({3, 4}, "is {3, 4} (set)"),
        (b"raw", "is b'raw' (bytes)"),
        (datetime.date(2024, 5, 1), "is datetime.date(2024, 5, 1) (date)"),
        (self_containing(), "contains itself"),
        # keys as a file name or a user may spell them, shown on the one line
        ({"two\nlines": {1}}, "tags.two\\nlines is {1} (set)"),
        ({"x\udcff": {1}}, "tags.x\\udcff is {1} (set)"),
    ],
)
def test_json_names_the_cell_and_the_value_it_cannot_hold(tmp_project, monkeypatch, default, shown):
    monkeypatch.setattr(SETTINGS, "name", "pics")

    def tagged(tags=default):
        return None

    tagged._path = str(tmp_project / "pics" / "tagged.py")
    lt.get_active_pdk().register_cells(tagged=tagged)
    with pytest.raises(tr.UnwritableValueError) as info:
        tr._tree("pics", "flat", "", "json")
    assert isinstance(info.value, TypeError) and isinstance(info.value.__cause__, (TypeError, ValueError))
    assert str(info.value).startswith("Cell 'tagged' cannot be written as JSON: defaults.tags")
    assert shown in str(info.value) and "\n" not in str(info.value)
    # the key that selected part of the document still leads to the cell
    with pytest.raises(tr.UnwritableValueError, match=r"^Cell 'tagged' cannot be written as JSON: defaults\.tags"):
        tr._tree("pics", "cell", "custom.tagged.defaults", "json")
    tags = yaml.safe_load(tr._tree("pics", "flat", "tagged", "yaml"))["defaults"]["tags"]
    assert tags[1] is tags if isinstance(default, list) else tags == default


def test_json_failure_is_one_line_on_standard_error(project):
    add_cell_file(project, "tagged.py", "import lithone as lt\n\n\n@lt.cell\ndef tagged(tags={3, 4}):\n"
                                        "    return lt.Component()\n")
    result = run("--format", "json")
    assert result.exit_code == 1 and result.stdout == ""
    assert result.stderr.startswith("Error: Cell 'tagged' cannot be written as JSON: defaults.tags is {3, 4} (set)")
    assert result.stderr.count("\n") == 1
    assert yaml.safe_load(ok(run()))["custom"]["tagged"]["defaults"] == {"tags": {3, 4}}


# -- helpers --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "by, fmt, expected",
    [
        (" Flat ", "JSON", ("flat", "json")),
        ("cell", " yaml", ("cell", "yaml")),
        (None, "json", "Invalid value for 'by'. Valid values: 'cell', 'file' or 'flat'. Got: none."),
        ("tree", "xml", "Invalid value for 'by'. Valid values: 'cell', 'file' or 'flat'. Got: tree."),
        ("file", "XML ", "Invalid value for 'format'. Valid values: 'yaml', 'json'. Got: xml."),
    ],
)
def test_validate_args_views_and_formats(tmp_path, monkeypatch, by, fmt, expected):
    monkeypatch.chdir(tmp_path)
    if isinstance(expected, str):
        # the argument checks come before any look at the folder
        with pytest.raises(ValueError) as info:
            tr.validate_args("missing", by, fmt)
        assert str(info.value) == expected
    else:
        assert tr.validate_args(".", by, fmt) == (str(tmp_path), *expected)


@pytest.mark.parametrize(
    "path, expected",
    [
        ("", "{root}/pics"),
        ("pics", "{root}/pics"),
        ("./pics", "{root}/pics/pics"),
        ("pics/", "{root}/pics/pics"),
        ("sub", "{root}/pics/sub"),
        ("sub/../sub", "{root}/pics/sub"),
        ("missing", "Path 'missing' does not exist. Got: 'missing'."),
        ("route.pic.yml", "Path 'route.pic.yml' is not a folder. Got: 'route.pic.yml'."),
    ],
)
def test_validate_args_paths(tmp_project, monkeypatch, path, expected):
    monkeypatch.setattr(SETTINGS, "name", "pics")
    pics = tmp_project / "pics"
    (pics / "pics").mkdir()  # the default is the project's pics directory, not one below the cwd
    monkeypatch.chdir(pics)
    if expected.startswith("Path"):
        with pytest.raises(ValueError) as info:
            tr.validate_args(path, "cell", "yaml")
        assert str(info.value) == expected
    else:
        assert tr.validate_args(path, "cell", "yaml")[0] == expected.format(root=tmp_project)


def test_select_key():
    doc = {"defaults": {"width": 0.5}, "ports": [{"name": "o1"}], "": {"": 1}}
    assert tr.select_key(doc, "") is doc
    assert tr.select_key(doc, "defaults") is doc["defaults"]
    assert tr.select_key(doc, "defaults.width") == 0.5
    assert tr.select_key(doc, ".") == 1
    with pytest.raises(KeyError):
        tr.select_key(doc, "defaults.length")
    # a key past a list, a text or None: a ValueError for the user, still the TypeError of the interpreter
    for key, where, found in (("ports.0", "'ports'", "a value of type list"), ("defaults.width.x", "'defaults.width'",
                              "a value of type float"), ("x.y", "'x'", "None"), ("0", "the document", "None")):
        with pytest.raises(tr.KeyPathError, match=rf"^Key '{key}': {where} holds {found}, not a mapping") as info:
            tr.select_key(None if key == "0" else {**doc, "x": None}, key)
        assert isinstance(info.value, ValueError) and isinstance(info.value, TypeError)


def test_get_args_keeps_the_defaults_yaml_can_show():
    shared = {"nested": [1, None]}

    def factory(a, b=1, *args, c="x", d=len, e=None, f=shared, **kw):
        pass

    args = tr.get_args(factory)
    assert list(args.items()) == [("b", 1), ("c", "x"), ("e", None), ("f", shared)]
    assert args["f"] is shared
    assert tr.get_args(lambda: None) == {} == tr.get_args(lambda a, *b, **c: None)
    with pytest.raises(TypeError):
        tr.get_args(42)


@pytest.mark.parametrize(
    "obj, none_str, expected",
    [
        ({"a": {"defaults": {}, "name": "x"}, "defaults": {"k": None}}, "none",
         {"a": {"name": "x"}, "defaults": {"k": "none"}}),
        ({"defaults": {"p": {"defaults": {}}}}, None, {"defaults": {"p": {}}}),
        ([{"defaults": 0}, None], None, [{}, None]),
        ((None,), "none", (None,)),
        (None, None, None),
    ],
)
def test_remove_empty_defaults(obj, none_str, expected):
    assert tr._remove_empty_defaults(obj, none_str=none_str) == expected


def test_remove_empty_defaults_of_a_self_containing_mapping_raises():
    loop = {}
    loop["x"] = loop
    with pytest.raises(RecursionError):
        tr._remove_empty_defaults(loop)


@pytest.mark.parametrize(
    "content, expected",
    [(None, "fallback"), ("", "fallback"), ('{"o1": ', "fallback"), ("null", None), ("[1, 2]", [1, 2])],
)
def test_port_files_and_their_fallbacks(tmp_path, monkeypatch, content, expected):
    calls = []
    monkeypatch.setattr(tr, "try_get_ports", lambda name: calls.append(name) or ["computed", name])
    for source, folder in (("sub/amp.pic.yml", "sub"), ("amp.pic.yml", "")):
        ports = tmp_path / "build" / "gds" / folder / "ports"
        ports.mkdir(parents=True, exist_ok=True)
        if content is not None:
            (ports / "amp.json").write_text(content)
        got = tr._source_to_ports(str(tmp_path), source, "amp")
        assert got == ({} if expected == "fallback" else expected)
    pdk_ports = tmp_path / "build" / "gds" / "pdk" / "ports"
    pdk_ports.mkdir(parents=True)
    if content is not None:
        (pdk_ports / "amp.json").write_text(content)
    got = tr._pdk_name_to_ports(str(tmp_path), "amp")
    assert got == (["computed", "amp"] if expected == "fallback" else expected)
    assert calls == (["amp"] if expected == "fallback" else [])


def test_a_port_file_too_large_for_any_cell_is_not_read(tmp_path, monkeypatch):
    # Valid JSON padded past the limit: reading it whole could exhaust the memory of a larger one.
    monkeypatch.setattr(tr, "try_get_ports", lambda name: ["computed", name])
    ports = tmp_path / "build" / "gds" / "pdk" / "ports"
    ports.mkdir(parents=True)
    with open(ports / "amp.json", "wb") as f:
        f.write(b"[1]")
        f.write(b" " * (256 << 20))
    assert tr._pdk_name_to_ports(str(tmp_path), "amp") == ["computed", "amp"]


def test_a_pipe_in_place_of_a_port_file_is_not_read(tmp_path, monkeypatch):
    # A pipe (or a device) would block the command or never end; it is no port file.
    monkeypatch.setattr(tr, "try_get_ports", lambda name: ["computed", name])
    pipes = [tmp_path / "build" / "gds" / "ports" / "amp.json", tmp_path / "build" / "gds" / "pdk" / "ports" / "amp.json"]

    def feed(pipe):
        try:
            fd = os.open(pipe, os.O_WRONLY)  # waits for a reader
            os.write(fd, b'["from a pipe"]')
            os.close(fd)
        except BrokenPipeError:
            pass

    writers = []
    for pipe in pipes:
        pipe.parent.mkdir(parents=True)
        os.mkfifo(pipe)
        writers.append(threading.Thread(target=feed, args=(pipe,), daemon=True))
        writers[-1].start()
    try:
        assert tr._source_to_ports(str(tmp_path), "amp.pic.yml", "amp") == {}
        assert tr._pdk_name_to_ports(str(tmp_path), "amp") == ["computed", "amp"]
    finally:
        for pipe, writer in zip(pipes, writers):
            reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)  # lets a waiting writer finish
            writer.join()
            os.close(reader)


def test_a_port_file_that_fails_to_open_closes_its_descriptor_once(tmp_path, monkeypatch):
    # The text layer fails after the file it was given was closed and its
    # number taken by another file: that other file must stay open.
    import io

    port_file = tmp_path / "build" / "gds" / "ports" / "amp.json"
    port_file.parent.mkdir(parents=True)
    port_file.write_text('["o1"]')
    other = []

    def failing(buffered, *args, **kwargs):
        number = buffered.raw.fileno()
        buffered.raw.close()
        other.append(os.open(port_file, os.O_RDONLY))
        assert other[0] == number
        raise MemoryError("no room for a text layer")

    fds = set(os.listdir("/proc/self/fd"))
    with monkeypatch.context() as m:
        m.setattr(io, "TextIOWrapper", failing)
        assert tr._source_to_ports(str(tmp_path), "amp.pic.yml", "amp") == {}
    os.fstat(other[0])  # still open
    os.close(other[0])
    assert set(os.listdir("/proc/self/fd")) == fds
    assert tr._source_to_ports(str(tmp_path), "amp.pic.yml", "amp") == ["o1"]


def test_a_failing_port_fallback_propagates(tmp_path, monkeypatch):
    def broken(name):
        raise RuntimeError(f"cannot build {name}")

    monkeypatch.setattr(tr, "try_get_ports", broken)
    with pytest.raises(RuntimeError, match="cannot build amp"):
        tr._pdk_name_to_ports(str(tmp_path), "amp")


# -- the module and its command -------------------------------------------------------------------


def test_search_path_gains_the_parent_folder_once(project, monkeypatch):
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != str(project)])
    lt.get_active_pdk()
    for _ in range(2):
        tr._tree("photonics", "cell", "custom", "json")
    assert sys.path.count(str(project)) == 1 and sys.path[0] == str(project)


@pytest.mark.parametrize(
    "call, name, got",
    [
        (lambda: tr.tree("photonics", None), "pdk", "NoneType"),
        (lambda: tr.tree("photonics", "demo", type("S", (str,), {})("cell")), "by", "S"),
        (lambda: tr.tree("photonics", "demo", "cell", None, 1), "key", "NoneType"),
        (lambda: tr.tree("photonics", "demo", "cell", "", 1), "format", "int"),
        (lambda: tr._tree(None), "path", "NoneType"),
        (lambda: tr._tree("photonics", "cell", 0), "key", "int"),
    ],
)
def test_text_arguments_are_checked_first(call, name, got, monkeypatch):
    monkeypatch.setattr(tr, "cli_environment", None)  # never reached
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got {got})"


def test_surface():
    sig = inspect.signature(tr.tree)
    assert list(sig.parameters) == ["path", "pdk", "by", "key", "format"]
    assert [sig.parameters[p].default for p in ("by", "key", "format")] == ["cell", "", "yaml"]
    assert tr.tree.__doc__ is None and tr._tree.__doc__ == "Returns component tree."
    # annotations are kept as their texts; the command-line library resolves them in the module
    assert tr.tree.__annotations__ == {"path": "Annotated[str, typer.Argument()]", "pdk": "str", "by": "str",
                                       "key": "str", "format": "str"}
    assert tr._tree.__annotations__ == {"path": "str", "by": "Literal['cell', 'file', 'flat']", "key": "str",
                                        "return": "str"}
    assert tr.validate_args.__annotations__ == {"return": "tuple[str, Literal['cell', 'file', 'flat'], str]"}
    assert tr._remove_empty_defaults.__annotations__ == {"obj": "Any"}
    assert typing.get_type_hints(tr.tree, include_extras=True)["path"].__metadata__[0].__class__.__name__ == (
        "ArgumentInfo")
    assert typing.get_type_hints(tr.validate_args)["return"] == tuple[str, typing.Literal["cell", "file", "flat"], str]
    assert list(inspect.signature(tr._remove_empty_defaults).parameters) == ["obj", "none_str"]
    assert "tree" in CliRunner().invoke(app, ["--help"]).stdout


@pytest.mark.parametrize("setting", ["name", "pdk"])
@pytest.mark.parametrize("value, fails", [(42, True), (None, False), ("demo", False)])
def test_settings_defaults_are_checked_at_import(monkeypatch, setting, value, fails):
    owner = SETTINGS.pdk if setting == "pdk" else SETTINGS
    monkeypatch.setattr(owner, "name", value)
    monkeypatch.delitem(sys.modules, "plantegra.core.cli.tree")
    import importlib

    if fails:
        with pytest.raises(TypeError, match="expected str, got int"):
            importlib.import_module("plantegra.core.cli.tree")
    else:
        module = importlib.import_module("plantegra.core.cli.tree")
        assert inspect.signature(module.tree).parameters[setting if setting == "pdk" else "path"].default == value


def test_the_command_from_inside_the_project(built_example):
    done = subprocess.run([*installed_plantegra(), "tree"], cwd=built_example / "photonics" / "blocks",
                          env=child_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("\n\n")
    assert set(yaml.safe_load(done.stdout)["custom"]) == set(PROJECT_CELLS)
