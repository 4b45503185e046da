"""make-library: every cell of a PDK built under build/gds/pdk."""

from __future__ import annotations

import json
import warnings
from pathlib import Path

import klayout.db as kdb
import pytest
from typer.testing import CliRunner

import lithone as lt
import plantegra.core.cli.make_library as ml
from demopdk.cells import straight
from plantegra.core.cli.app import app

DEMO_CELLS = ["straight", "bend_euler", "taper", "mmi1x2", "coupler", "pad", "crossing", "alignment_mark",
              "pad_array", "interferometer", "interferometer_chain", "demo_chip"]


def run(*args):
    return CliRunner().invoke(app, ["make-library", *args])


def test_builds_every_pdk_cell_from_a_sub_folder(tmp_project, monkeypatch):
    monkeypatch.chdir(tmp_project / "pics" / "sub")
    result = run("--pdk", " DEMO ")
    assert result.exit_code == 0, result.output
    pdk_dir = tmp_project / "build/gds/pdk"
    assert result.stdout.splitlines() == [f"[ pdk  ] {c}... SUCCESS. -> {pdk_dir}/{c}.gds" for c in DEMO_CELLS]
    for cell in DEMO_CELLS:
        layout = kdb.Layout()
        layout.read(str(pdk_dir / f"{cell}.gds"))
        assert layout.top_cell().name == cell
        assert json.loads((pdk_dir / "ports" / f"{cell}.json").read_text()) or cell == "alignment_mark"  # no ports
        assert (tmp_project / "build/log/pdk" / f"{cell}.log").read_text() == (
            f"SUCCESS: Succesfully built '{cell}.gds'.\n")
    assert lt.get_active_pdk().name == "demo"
    # Built cells are skipped by default; --no-skip-existing rebuilds them all.
    assert (run("build", "--pdk", "demo").exit_code, run("--pdk", "demo").stdout) == (0, "")
    assert len(run("--pdk", "demo", "--no-skip-existing").stdout.splitlines()) == len(DEMO_CELLS)


@pytest.mark.parametrize("args, error", [
    (["wrenly.yml", "--on-error", "x"], "on_error should be either \"continue\" or \"stop\". Got: 'x'."),
    (["wrenly.yml"], "Given build path is not a directory"),
])
def test_bad_arguments(tmp_project, args, error):
    result = run(*args, "--pdk", "demo")
    assert isinstance(result.exception, ValueError) and str(result.exception) == error
    assert not (tmp_project / "build").exists()


def test_relative_path_is_taken_from_working_directory(tmp_project, monkeypatch):
    monkeypatch.chdir(tmp_project / "pics")
    assert run("./build", "--pdk", "demo").exit_code == 0
    assert (tmp_project / "pics/build/gds/pdk/straight.gds").is_file()
    assert not (tmp_project / "build").exists()


def custom_pdk(monkeypatch, **cells) -> list[str]:
    """Make --pdk name a PDK of the given cells; returns the names import_pdk received."""
    asked = []

    def import_pdk(name):
        warnings.warn("loading a PDK is noisy")
        asked.append(name)
        return lt.Pdk(name="custom", cells=cells)

    monkeypatch.setattr(ml, "import_pdk", import_pdk)
    return asked


def test_failures_under_each_rule(tmp_project, monkeypatch):
    def late():
        return straight(length=2)

    def registers_more():
        lt.get_active_pdk().register_cells(late=late)  # a build may add cells
        print("registered")
        warnings.warn("seen during a build")
        return straight(length=1)

    def fails():
        raise RuntimeError("no way")

    asked = custom_pdk(monkeypatch, a=registers_more, b=fails, c=lambda: None, d=straight)
    filters = list(warnings.filters)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        cont = run("--pdk", " MyPDK ", "--on-error", "Continue")
        stop = run("--pdk", "x", "--on-error", " stop", "--no-skip-existing")
    assert asked == ["mypdk", "x"] and cont.exit_code == 2
    assert {str(w.message) for w in seen} == {"seen during a build"}  # the set-up's warning is dropped
    assert warnings.filters == filters
    b = tmp_project / "build"
    assert cont.stdout.splitlines() == [f"[ pdk  ] a... SUCCESS. -> {b}/gds/pdk/a.gds", "[ pdk  ] b... FAILED.",
                                        "[ pdk  ] c... FAILED."]
    log = (b / "log/pdk/a.log").read_text()
    assert log.startswith("registered\n")
    assert not (b / "gds/pdk/late.gds").exists() and not (b / "gds/pdk/d.gds").exists()
    assert (b / "log/pdk/b.log").read_text().startswith("ERROR\nTraceback")

    assert stop.exit_code == 1
    assert stop.stdout.splitlines()[-1] == "[ pdk  ] b... FAILED."
    assert stop.stderr == "no way\n"


def test_empty_pdk_and_nested_cell_names(tmp_project, monkeypatch):
    custom_pdk(monkeypatch)
    result = run("--pdk", "x")
    assert (result.exit_code, result.stdout) == (0, "")
    assert {p.name for p in (tmp_project / "build").rglob("*")} == {"gds", "pdk", "ports", "log"}
    custom_pdk(monkeypatch, **{"a/b": straight})
    assert run("--pdk", "x").exit_code == 0
    b = tmp_project / "build"
    assert all(p.is_file() for p in (b / "gds/pdk/a/b.gds", b / "gds/pdk/ports/a/b.json", b / "log/pdk/a/b.log"))


def test_pdk_and_on_error_must_be_text():
    for kwargs in ({"pdk": None}, {"pdk": "demo", "on_error": Path("stop")}):
        with pytest.raises(TypeError, match="has incorrect type"):
            ml.make_library(**kwargs)


def test_after_make_circuits_in_one_process_only_the_pdk_cells(tmp_project):
    # make-circuits registers the project's cells in the process's one demo
    # PDK, as watch --pre-build all does before its make-library: they are
    # none of the PDK's cells.
    import typer

    from plantegra.core.cli.make_circuits import make_circuits
    from plantegra.core.shared import get_custom_cell_names, import_pdk

    own = list(import_pdk("demo").cells)
    with pytest.raises(typer.Exit):
        make_circuits(str(tmp_project / "pics"), "demo")
    assert get_custom_cell_names(import_pdk("demo")) == ["route", "pair", "double_straight"]
    result = run("--pdk", "demo")
    assert result.exit_code == 0, result.output
    b = tmp_project / "build"
    assert sorted(p.stem for p in (b / "gds/pdk").glob("*.gds")) == sorted(own)
    assert sorted(p.stem for p in (b / "log/pdk").glob("*.log")) == sorted(own)
    assert lt.get_active_pdk() is import_pdk("demo") and "route" in lt.get_active_pdk().cells
