"""node-detail: one cell's defaults, ports and name, on the example project after make-circuits."""

from __future__ import annotations

import datetime
import importlib
import inspect
import json
import subprocess
import sys

import pytest
import yaml
from typer.testing import CliRunner

import lithone as lt
from plantegra.core.cli import node_detail as nd
from plantegra.core.cli import tree as tr
from plantegra.core.cli.app import app
from plantegra.core.netlist import try_get_ports
from plantegra.settings import SETTINGS

from conftest import child_env, installed_plantegra


@pytest.fixture
def project(example_project, monkeypatch):
    monkeypatch.setattr(SETTINGS, "name", "photonics")
    monkeypatch.setattr(SETTINGS.pdk, "name", "demo")
    return example_project


def run(name, *args, path="photonics"):
    return CliRunner().invoke(app, ["node-detail", name, path, "--pdk", "demo", *args])


def ok(result) -> str:
    assert result.exit_code == 0, (result.output, result.exception)
    return result.stdout


def test_yaml_sorts_and_json_keeps_the_document_order(project):
    out = ok(run("mmi1x2"))
    assert out.endswith("\n\n")
    assert [line for line in out.splitlines() if line[:1] not in (" ", "-", "")] == ["defaults:", "name: mmi1x2", "ports:"]
    doc = yaml.safe_load(out)
    assert list(doc["defaults"]) == sorted(doc["defaults"])
    assert doc["ports"] == try_get_ports("mmi1x2") != []

    out = ok(run("mmi1x2", "--format", "JSON"))
    assert out.count("\n") == 1
    doc = json.loads(out)
    assert list(doc) == ["defaults", "ports", "name"]
    assert list(doc["defaults"]) == list(inspect.signature(lt.get_active_pdk().cells["mmi1x2"]).parameters)


def test_ports_come_from_the_pdk_port_folder_for_every_cell(project):
    pdk_ports = project / "build" / "gds" / "pdk" / "ports"
    pdk_ports.mkdir(parents=True)
    (pdk_ports / "taper.json").write_text('[{"name": "from the file"}]')
    assert json.loads(ok(run("taper", "--key", "ports", "--format", "json"))) == [{"name": "from the file"}]
    # a project cell's own port file is elsewhere: its ports are computed
    (project / "build" / "gds" / "ports" / "mzi.json").write_text('[{"name": "stale"}]')
    assert yaml.safe_load(ok(run("mzi", "--key", "ports"))) == try_get_ports("mzi")


@pytest.mark.parametrize(
    "key, expected",
    [("defaults", {"length": 10.0, "width": 0.5}), ("defaults.width", 0.5), ("name", "straight")],
)
def test_keys(project, key, expected):
    assert yaml.safe_load(ok(run("straight", "--key", key))) == expected
    assert json.loads(ok(run("straight", "--key", key, "--format", "json"))) == expected


def test_unknown_names_and_keys_fail_before_anything_is_printed(project, monkeypatch):
    calls = []
    monkeypatch.setattr(tr, "try_get_ports", lambda name: calls.append(name) or [])
    result = run("no_such_cell")
    assert isinstance(result.exception, KeyError) and result.stdout == ""
    assert calls == []
    result = run("straight", "--key", "model")
    assert isinstance(result.exception, KeyError) and result.stdout == ""
    result = run("straight", "--key", "ports.o1")
    assert isinstance(result.exception, tr.KeyPathError) and result.stdout == ""
    assert str(result.exception) == ("Key 'ports.o1': 'ports' holds a value of type list, not a mapping, "
                                     "so it has no entry 'o1'.")


def test_json_failure_is_one_line_on_standard_error(project):
    (project / "photonics" / "dated.py").write_text(
        "import datetime\nimport lithone as lt\n\n\n@lt.cell\n"
        "def dated(when=datetime.date(2024, 5, 1), raw=b'x'):\n    return lt.Component()\n")
    result = run("dated", "--format", "json")
    assert result.exit_code == 1 and result.stdout == ""
    assert result.stderr == ("Error: Cell 'dated' cannot be written as JSON: defaults.when is "
                             "datetime.date(2024, 5, 1) (date), which JSON cannot hold; --format yaml shows it.\n")
    result = run("dated", "--key", "defaults.raw", "--format", "json")
    assert result.stderr.startswith("Error: Cell 'dated' cannot be written as JSON: defaults.raw is b'x' (bytes)")
    assert yaml.safe_load(ok(run("dated")))["defaults"] == {"when": datetime.date(2024, 5, 1),
                                                            "raw": b"x"}


def test_any_existing_folder_goes_on_the_search_path_once(project, tmp_path, monkeypatch):
    other = tmp_path / "elsewhere" / "folder"
    other.mkdir(parents=True)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != str(other.parent)])
    first = ok(run("pad", path=str(other)))
    assert ok(run("pad", path=str(other))) == first == ok(run("pad"))
    assert sys.path.count(str(other.parent)) == 1


@pytest.mark.parametrize(
    "call, name, got",
    [
        (lambda: nd.node_detail("pad", "photonics", None), "pdk", "NoneType"),
        (lambda: nd.node_detail("pad", "photonics", "demo", b"k"), "key", "bytes"),
        (lambda: nd.node_detail("pad", "photonics", "demo", "", None), "format", "NoneType"),
        (lambda: nd._node_detail(None), "name", "NoneType"),
        (lambda: nd._node_detail("pad", None), "path", "NoneType"),
        (lambda: nd._node_detail("pad", "photonics", 1), "key", "int"),
    ],
)
def test_text_arguments_are_checked_first(call, name, got, monkeypatch):
    monkeypatch.setattr(nd, "cli_environment", None)  # never reached
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got {got})"


def test_surface_and_own_bindings_of_the_tree_helpers(monkeypatch):
    sig = inspect.signature(nd.node_detail)
    assert list(sig.parameters) == ["name", "path", "pdk", "key", "format"]
    assert nd.node_detail.__doc__ is None
    assert list(inspect.signature(nd._node_detail).parameters) == ["name", "path", "key", "format"]
    assert nd.node_detail.__annotations__ == {"name": "Annotated[str, typer.Argument()]",
                                              "path": "Annotated[str, typer.Argument()]",
                                              "pdk": "str", "key": "str", "format": "str"}
    assert nd._node_detail.__annotations__ == {"name": "str", "path": "str", "key": "str", "return": "str"}
    for name in ("_pdk_name_to_ports", "get_args", "select_key", "validate_args"):
        assert getattr(nd, name) is getattr(tr, name)
    monkeypatch.setattr(tr, "get_args", None)
    assert nd.get_args is not None
    assert "node-detail" in CliRunner().invoke(app, ["--help"]).stdout


def test_importing_it_registers_tree_as_well():
    code = ("import plantegra.core.cli.node_detail\nfrom plantegra.core.cli.app import app\n"
            "print(sorted(c.callback.__name__ for c in app.registered_commands))")
    done = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "['node_detail', 'tree']"


@pytest.mark.parametrize("value, fails", [(42, True), (None, False)])
def test_settings_defaults_are_checked_at_import(monkeypatch, value, fails):
    monkeypatch.setattr(SETTINGS.pdk, "name", value)
    monkeypatch.delitem(sys.modules, "plantegra.core.cli.node_detail")
    if fails:
        with pytest.raises(TypeError, match="Argument 'pdk' has incorrect type"):
            importlib.import_module("plantegra.core.cli.node_detail")
    else:
        assert importlib.import_module("plantegra.core.cli.node_detail").node_detail.__defaults__[1] is None


def test_the_command_from_inside_the_project(built_example):
    done = subprocess.run([*installed_plantegra(), "node-detail", "coupler_array", "--format", "json"],
                          cwd=built_example, env=child_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["defaults"] == {"count": 4, "pitch": 127.0}


LOUD_PY = '''\
import os
import sys

import lithone as lt

print("importing loud")
sys.stdout.flush()
os.write(1, b"import on descriptor 1\\n")


@lt.cell
def loud(length: float = 1.0) -> lt.Component:
    print("building loud")
    sys.stdout.flush()
    os.write(1, b"build on descriptor 1\\n")
    c = lt.Component()
    c.add_port("o1", center=(0, 0), orientation=180, width=0.5, layer=(1, 0))
    return c
'''


@pytest.mark.parametrize("command, printed", [
    (["node-detail", "loud", "--format", "json"],
     ["importing loud", "import on descriptor 1", "building loud", "build on descriptor 1"]),
    (["tree", "--key", "custom.loud", "--format", "json"], ["importing loud", "import on descriptor 1"]),
])
def test_standard_output_holds_the_document_alone(example_project, command, printed):
    (example_project / "photonics" / "loud.py").write_text(LOUD_PY)
    done = subprocess.run([*installed_plantegra(), *command], cwd=example_project, env=child_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    doc = json.loads(done.stdout)
    assert doc["name"] == "loud" and done.stdout.count("\n") == 1
    assert done.stderr.splitlines() == printed
    if command[0] == "node-detail":
        assert [port["name"] for port in doc["ports"]] == ["o1"]
