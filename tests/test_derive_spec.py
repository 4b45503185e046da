"""derive-spec: the JSON schema of one .pic.yml netlist file."""

from __future__ import annotations

import contextlib
import importlib
import json
import os
import sys

import jsonschema
import pytest
import yaml
from typer.testing import CliRunner

import plantegra.settings
from plantegra.core.cli import derive_spec as ds
from plantegra.core.cli.app import app
from plantegra.core.schema import get_netlist_schema

runner = CliRunner()


def run(*args):
    return runner.invoke(app, ["derive-spec", *args])


def test_prints_the_schema_of_the_netlist_on_one_line(tmp_project):
    result = run("pics/route.pic.yml", "--pdk", "demo")
    assert result.exit_code == 0, result.output
    netlist = yaml.safe_load((tmp_project / "pics" / "route.pic.yml").read_text())
    schema = get_netlist_schema(netlist)  # the demo PDK is still active
    assert result.stdout == json.dumps(schema)
    jsonschema.Draft202012Validator.check_schema(schema)
    jsonschema.validate(netlist, schema)


def test_outpath_creates_its_folders_and_receives_the_text(tmp_project):
    result = run("pics/sub/pair.pic.yml", "--outpath", "out/deep/schema.json", "--pdk", "demo")
    assert result.exit_code == 0, result.output
    assert result.stdout == ""
    written = (tmp_project / "out" / "deep" / "schema.json").read_text()
    assert json.loads(written) == get_netlist_schema(yaml.safe_load((tmp_project / "pics/sub/pair.pic.yml").read_text()))


@pytest.mark.parametrize(
    "setup, path, message",
    [
        (None, "missing.pic.yml", "Path 'missing.pic.yml' does not exist."),
        (None, "it's.pic.yml", "Path \"it's.pic.yml\" does not exist."),
        ("dir", "x.pic.yml", "Path is 'x.pic.yml' not a .pic.yml file."),
        ("file", "amp.PIC.YML", "Path is 'amp.PIC.YML' not a .pic.yml file."),
    ],
)
def test_validate_args_refuses_bad_paths(tmp_path, monkeypatch, setup, path, message):
    monkeypatch.chdir(tmp_path)
    if setup == "dir":
        (tmp_path / path).mkdir()
    elif setup == "file":
        (tmp_path / path).write_text("{}")
    with pytest.raises(ValueError) as info:
        ds.validate_args(path, "out/x.json")
    assert str(info.value) == message
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "name, outpath, expected_out, cell",
    [
        ("amp.pic.yml", "stdout", "stdout", "amp"),
        (".pic.yml", "stderr", "stderr", ""),
        ("amp.pic.yml", "STDOUT", "{cwd}/STDOUT", "amp"),
        ("amp.pic.yml", "out/deep/s.json", "{cwd}/out/deep/s.json", "amp"),
    ],
)
def test_validate_args_results(tmp_path, monkeypatch, name, outpath, expected_out, cell):
    monkeypatch.chdir(tmp_path)
    (tmp_path / name).write_text("{}")
    assert ds.validate_args(name, outpath) == (str(tmp_path), expected_out.format(cwd=tmp_path), cell)
    assert os.path.isdir(os.path.dirname(os.path.join(tmp_path, outpath)))


def test_empty_netlist_file_named_only_by_its_suffix(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".pic.yml").write_text("")
    seen = []
    monkeypatch.setattr(ds, "get_netlist_schema", lambda n: seen.append(n) or {"ok": 1})
    assert run(".pic.yml", "--pdk", "demo").stdout == '{"ok": 1}'
    assert seen == [None]


def test_schema_text_is_the_default_json_layout(tmp_project, monkeypatch):
    schema = {"µ": float("nan"), "b": [1, 'q"\\\n\x01/', float("inf")], "a": {"z": 1, "y": None}, "😀": True}
    monkeypatch.setattr(ds, "get_netlist_schema", lambda netlist: schema)
    result = run("pics/route.pic.yml", "--pdk", "demo")
    assert result.stdout == json.dumps(schema)
    assert "\\u00b5" in result.stdout and "\\ud83d\\ude00" in result.stdout


class Recorder:
    def __init__(self):
        self.calls, self.exits = [], []

    def __call__(self, *args):
        self.calls.append(args)
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.exits.append(exc)
        return False


def test_failures_leave_the_block_unchanged_and_print_nothing(tmp_project, monkeypatch, capsys):
    env, printed = Recorder(), []
    monkeypatch.setattr(ds, "cli_environment", env)
    monkeypatch.setattr(ds, "print_to_file", lambda *a: printed.append(a))
    boom = RuntimeError("schema failed")

    def failing(netlist):
        raise boom

    monkeypatch.setattr(ds, "get_netlist_schema", failing)
    with pytest.raises(RuntimeError) as info:
        ds.derive_spec("pics/route.pic.yml", outpath="new/dir/s.json", pdk="Demo")
    assert info.value is boom
    assert env.calls == [(True, False, "Demo")]
    assert env.exits[0][1] is boom
    assert printed == []
    assert (tmp_project / "new" / "dir").is_dir()


def test_a_context_that_swallows_the_failure_leaves_nothing_to_print(tmp_project, monkeypatch):
    class Swallow(Recorder):
        def __exit__(self, *exc):
            return True

    monkeypatch.setattr(ds, "cli_environment", Swallow())
    printed = []
    monkeypatch.setattr(ds, "print_to_file", lambda *a: printed.append(a))
    with pytest.raises(UnboundLocalError):
        ds.derive_spec("missing.pic.yml", "stdout", "demo")
    assert printed == []


@pytest.mark.parametrize(
    "kwargs, name, got",
    [
        ({"outpath": None, "pdk": None}, "outpath", "NoneType"),
        ({"outpath": "stdout", "pdk": None}, "pdk", "NoneType"),
        ({"outpath": type("S", (str,), {})("stdout"), "pdk": "demo"}, "outpath", "S"),
    ],
)
def test_type_checks_run_first_in_signature_order(kwargs, name, got):
    with pytest.raises(TypeError) as info:
        ds.derive_spec("missing.pic.yml", **kwargs)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got {got})"


def test_signature_and_help_text():
    import inspect

    sig = inspect.signature(ds.derive_spec)
    assert list(sig.parameters) == ["path", "outpath", "pdk"]
    assert sig.parameters["outpath"].default == "stdout"
    assert ds.derive_spec.__doc__ is None
    assert str(inspect.signature(ds.validate_args)) == "(path, outpath) -> tuple[str, str, str]"
    with pytest.raises(TypeError):
        ds.derive_spec()
    result = run("--help")
    assert result.exit_code == 0 and "PATH" in result.stdout.upper()


@pytest.mark.parametrize("default, fails", [(42, True), (None, False), ("demo", False)])
def test_default_pdk_is_checked_at_import(monkeypatch, default, fails):
    monkeypatch.setattr(plantegra.settings.SETTINGS.pdk, "name", default)
    monkeypatch.delitem(sys.modules, "plantegra.core.cli.derive_spec")
    ctx = pytest.raises(TypeError) if fails else contextlib.nullcontext()
    with ctx:
        module = importlib.import_module("plantegra.core.cli.derive_spec")
        assert module.derive_spec.__defaults__ == ("stdout", default)


@pytest.mark.parametrize("instances, valid", [
    ({"a": "straight", "b": {"component": "pair"}, "c": "double_straight"}, True),  # PDK and project cells
    ({"a": "straigth"}, False),  # misspelt: the file's own use does not make it allowed
    ({"a": {"component": "nonesuch", "settings": {}}}, False),
])
def test_allowed_components_are_the_pdk_and_project_cells(tmp_project, instances, valid):
    path = tmp_project / "pics" / "user.pic.yml"
    path.write_text(yaml.safe_dump({"instances": instances}))
    result = run("pics/user.pic.yml", "--pdk", "demo")
    assert result.exit_code == 0, result.output
    schema = json.loads(result.stdout)
    allowed = schema["properties"]["instances"]["additionalProperties"]["oneOf"][0]["enum"]
    assert {"straight", "mmi1x2", "pair", "route", "double_straight"} <= set(allowed)
    assert "straigth" not in allowed and "nonesuch" not in allowed
    errors = list(jsonschema.Draft202012Validator(schema).iter_errors(yaml.safe_load(path.read_text())))
    assert (errors == []) is valid
