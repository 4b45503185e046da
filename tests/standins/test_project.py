"""Settings, the command context and project-cell registration."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
import yaml

import lithone as lt
from plantegra import settings
from plantegra.core import shared


def test_settings_found_from_sub_folder(tmp_project, monkeypatch):
    monkeypatch.chdir(tmp_project / "pics" / "sub")
    assert settings.find_wrenly_project_dir() == str(tmp_project)
    loaded = settings.load_settings()
    assert (loaded.name, loaded.pdk.name) == ("pics", "demo")


def test_settings_outside_a_project(tmp_path, monkeypatch):
    # no root, and the bundled PDK is the default
    monkeypatch.chdir(tmp_path)
    assert settings.find_wrenly_project_dir() is None
    loaded = settings.load_settings()
    assert (loaded.name, loaded.pdk.name) == (None, "demo")
    with pytest.raises(settings.NoProjectError, match=f"no wrenly.yml in {tmp_path}"):
        settings.require_project()
    (tmp_path / "wrenly.yml").write_text("pdk: demo\n")
    with pytest.raises(settings.NoProjectError, match="names no folder of circuit files"):
        settings.require_project()


def test_bad_settings_file_names_it(tmp_path, monkeypatch):
    (tmp_path / "wrenly.yml").write_text("name: [unclosed\n")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="wrenly.yml"):
        settings.load_settings()


@pytest.mark.parametrize("content, where, problem", [
    (b"name: pics\npdk:\n  name: [demo\n", "line 4, column 1",
     "expected ',' or ']', but got '<stream end>' (while parsing a flow sequence that starts on line 3)"),
    (b"name: [1, 2]\n", "line 1", "name: expected text, got list"),
    (b"name: pics\npdk:\n  name: 5\n", "line 3", "pdk.name: expected text, got int"),
    (b"name: pics\npdk: 3\n", "line 2", "pdk: expected a PDK name or a mapping with 'name', got int"),
    (b"- pics\n", "line 1", "expected a mapping of settings (name, pdk), got list"),
    (b"name: pics\n# caf\xe9\n", "line 2", "not UTF-8 text (invalid continuation byte)"),
])
def test_settings_faults_are_one_line_with_file_and_line(tmp_path, content, where, problem):
    path = tmp_path / "wrenly.yml"
    path.write_bytes(content)
    with pytest.raises(settings.SettingsError) as info:
        settings.read_settings(path)
    assert str(info.value) == f"{path}, {where}: {problem}"
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize("content, name, pdk", [
    ("", None, "demo"), ("name: pics\npdk: other\n", "pics", "other"), ("pdk: {}\n", None, "demo"),
    ("pdk: {name: null}\nextra: 1\n", None, None),
])
def test_settings_values(tmp_path, content, name, pdk):
    (tmp_path / "wrenly.yml").write_text(content)
    loaded = settings.read_settings(tmp_path / "wrenly.yml")
    assert (loaded.name, loaded.pdk.name) == (name, pdk)


def test_cli_environment_nests_and_leaves_pdk_active(tmp_project):
    with shared.cli_environment(False, True, "demo"):
        outer = lt.get_active_pdk()
        assert shared.get_custom_cell_names(outer) == []
        with shared.cli_environment(False, False, " DEMO "):
            inner = shared.get_active_pdk()
            assert inner is lt.get_active_pdk()
            assert shared.get_custom_cell_names(inner) == ["route", "pair", "double_straight"]
    pdk = lt.get_active_pdk()
    assert pdk is inner and pdk.name == "demo"
    assert pdk.get_component("route").name == "route"
    assert set(shared.get_pdk_cell_names(pdk)) >= {"straight", "bend_euler"}
    assert not set(shared.get_pdk_cell_names(pdk)) & set(shared.get_custom_cell_names(pdk))


@pytest.mark.parametrize("exc", [RuntimeError("boom"), SystemExit(3)])
def test_cli_environment_passes_exceptions_through(tmp_project, exc):
    with pytest.raises(type(exc)) as info:
        with shared.cli_environment(True, False, "demo"):
            raise exc
    assert info.value is exc


@pytest.mark.parametrize("name", ["nope", "", None])
def test_unknown_pdk_lists_known_ones(tmp_project, name):
    with pytest.raises(ValueError, match="demo"):
        with shared.cli_environment(True, True, name):
            pass


def test_register_cells_fills_mappings_and_replaces(tmp_project):
    pics = tmp_project / "pics"
    pdk = shared.get_active_pdk()
    pdk.register_cells(route=lambda: None)
    yaml_cells, python_cells = {}, {}
    shared.register_cells(str(pics), yaml_cells, python_cells)
    assert list(yaml_cells) == ["route", "pair"]
    assert list(python_cells) == ["double_straight"]
    assert yaml_cells["pair"]._path == str(pics / "sub" / "pair.pic.yml")
    assert python_cells["double_straight"]._path == str(pics / "custom.py")
    assert python_cells["double_straight"].__module__ == "pics.custom"
    assert pdk.cells["route"] is yaml_cells["route"]
    assert pdk.get_component("double_straight").ports.names() == ["o1", "o2"]

    del pdk.cells["pair"]
    assert "pair" not in pdk.cells and "pair" not in shared.get_custom_cell_names(pdk)


def test_python_cells_are_reread_and_broken_files_skipped(tmp_project):
    pics = tmp_project / "pics"
    custom = pics / "custom.py"
    custom.write_text(custom.read_text().replace("length: float = 5.0", "length: float = 7.0"))
    (pics / "sub" / "broken.py").write_text("raise RuntimeError('broken on purpose')\n")
    errors = []

    class Logger:
        def error(self, text):
            errors.append(text)

    cells = shared.get_python_cells(str(pics), logger=Logger())
    assert list(cells) == ["double_straight"]
    assert cells["double_straight"]().ports["o2"].center == (7.0, 0.0)
    assert len(errors) == 1 and "broken.py" in errors[0]
    with pytest.raises(RuntimeError, match="broken on purpose"):
        shared.get_python_cells(str(pics), [str(pics / "sub" / "broken.py")])


@pytest.mark.parametrize("target, stream", [("stdout", "out"), ("stderr", "err")])
def test_print_to_streams(capsys, target, stream):
    shared.print_to_file(target, "a: 1")
    assert getattr(capsys.readouterr(), stream) == "a: 1"


def test_print_to_file_is_atomic(tmp_path, monkeypatch):
    target = tmp_path / "out.json"
    shared.print_to_file(str(target), '{"a": 1}')
    assert target.read_text() == '{"a": 1}'

    def interrupted(src, dst):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "replace", interrupted)
    with pytest.raises(KeyboardInterrupt):
        shared.print_to_file(str(target), "x" * 100_000)
    assert target.read_text() == '{"a": 1}'
    assert os.listdir(tmp_path) == ["out.json"]


@pytest.mark.parametrize("target", ["stdout", "STDOUT", " stdout "])
def test_print_to_file_streams_by_name_whatever_the_case(tmp_path, monkeypatch, capsys, target):
    monkeypatch.chdir(tmp_path)
    shared.print_to_file(target, "a: 1\n")
    assert capsys.readouterr().out == "a: 1\n"
    assert os.listdir(tmp_path) == []


def test_yaml_cell_names_and_paths(tmp_project):
    paths = shared.get_yaml_paths(str(tmp_project / "pics"))
    assert [shared.get_yaml_cell_name(p) for p in paths] == ["route", "pair"]
    assert yaml.safe_load(Path(paths[0]).read_text())["ports"] == {"o1": "s1,o1", "o2": "s2,o2"}


def test_entry_skips_only_missing_command_modules(tmp_path, monkeypatch):
    import plantegra.core.cli as cli
    from plantegra import entry

    (tmp_path / "zz_ok.py").write_text("VALUE = 1\n")
    (tmp_path / "zz_broken.py").write_text("import zz_dependency_that_is_not_installed\n")
    monkeypatch.setattr(cli, "__path__", [*cli.__path__, str(tmp_path)])
    monkeypatch.setattr(entry, "COMMAND_MODULES", ("zz_missing", "zz_ok"))
    assert entry.load_commands() == ["plantegra.core.cli.zz_ok"]
    monkeypatch.setattr(entry, "COMMAND_MODULES", ("zz_broken",))
    with pytest.raises(ModuleNotFoundError) as info:
        entry.load_commands()
    assert info.value.name == "zz_dependency_that_is_not_installed"


def test_import_pdk_gives_the_one_pdk_of_its_name_with_the_project_cells(tmp_project):
    import demopdk

    pdk = shared.import_pdk(" Demo ")
    assert pdk is shared.import_pdk("demo") is demopdk.get_pdk()
    lt.Pdk(name="other").activate()
    shared.register_cells(str(tmp_project / "pics"))
    assert lt.get_active_pdk() is not pdk and "route" not in pdk.cells  # not activated by the call
    pdk.activate()
    shared.register_cells(str(tmp_project / "pics"))
    assert shared.import_pdk("demo").cells["route"] is pdk.cells["route"]
    assert shared.get_custom_cell_names(shared.import_pdk("demo")) == ["route", "pair", "double_straight"]
