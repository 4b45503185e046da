"""svg: one SVG drawing per requested PDK cell in an output folder."""

from __future__ import annotations

import inspect
import xml.etree.ElementTree as ET

import pytest
from typer.testing import CliRunner

import demopdk
import lithone as lt
from plantegra.core.cli import draw_vector as dv
from plantegra.core.cli.app import app

SVG = "{http://www.w3.org/2000/svg}"


def run(*args):
    return CliRunner().invoke(app, ["svg", *args])


def drawing(path):
    root = ET.parse(path).getroot()
    assert root.tag == SVG + "svg"
    return root


def paths(root) -> int:
    return len(root.findall(f".//{SVG}path"))


def test_named_cells_are_drawn_at_the_given_size(tmp_path):
    out = tmp_path / "a" / "b"
    result = run(" straight , mmi1x2 ", "--outdir", str(out), "--pdk", "demo", "--width", "120", "--height", "45")
    assert result.exit_code == 0, result.output
    assert result.stdout == "straight\nmmi1x2\ndone.\n"
    assert sorted(p.name for p in out.iterdir()) == ["mmi1x2.svg", "straight.svg"]
    for name in ("straight", "mmi1x2"):
        root = drawing(out / f"{name}.svg")
        assert (root.get("width"), root.get("height")) == ("120", "45")
        assert paths(root) > 0


def test_default_size_and_every_cell_of_the_pdk_in_its_order(tmp_path):
    result = run("--outdir", str(tmp_path), "--pdk", "demo")
    assert result.exit_code == 0, result.output
    names = list(demopdk.get_pdk().cells)
    assert result.stdout.splitlines() == names + ["done."]
    for name in names:
        root = drawing(tmp_path / f"{name}.svg")
        assert (root.get("width"), root.get("height")) == ("80", "80")


def test_existing_files_are_kept_unless_overwrite(tmp_path, monkeypatch):
    (tmp_path / "straight.svg").write_text("mine")
    calls = []
    monkeypatch.setattr(dv, "draw_vector", lambda *a: calls.append(a) or '<svg xmlns="http://www.w3.org/2000/svg"/>')
    result = run("straight,taper", "--outdir", str(tmp_path), "--pdk", "demo")
    assert result.exit_code == 0, result.output
    assert result.stdout == "straight\ntaper\ndone.\n"
    assert (tmp_path / "straight.svg").read_text() == "mine"
    assert [c[0].function_name for c in calls] == ["taper"]  # the kept file's cell is not even built
    assert calls[0][1:] == (80, 80)
    result = run("straight", "--outdir", str(tmp_path), "--pdk", "demo", "--overwrite")
    assert result.exit_code == 0, result.output
    drawing(tmp_path / "straight.svg")


def test_cells_that_fail_or_build_nothing_are_drawn_empty_and_the_batch_goes_on(tmp_path, monkeypatch):
    def broken():
        raise RuntimeError("no")

    pdk = demopdk.get_pdk()
    monkeypatch.setitem(pdk.cells, "broken", broken)
    monkeypatch.setitem(pdk.cells, "nothing", lambda: None)
    result = run("broken,nothing,missing,straight", "--outdir", str(tmp_path), "--pdk", "demo")
    assert result.exit_code == 0, result.output
    assert result.stdout == "broken\nnothing\nmissing\nstraight\ndone.\n"
    for name in ("broken", "nothing", "missing"):
        assert paths(drawing(tmp_path / f"{name}.svg")) == 0
    assert paths(drawing(tmp_path / "straight.svg")) > 0


def test_empty_names_are_skipped_and_pdk_names_are_not_split(tmp_path, monkeypatch):
    pdk = demopdk.get_pdk()
    monkeypatch.setattr(pdk, "cells", {"a,b": pdk.cells["straight"], "": pdk.cells["taper"]})
    result = run("--outdir", str(tmp_path), "--pdk", "demo")
    assert result.exit_code == 0, result.output
    assert result.stdout == "a,b\ndone.\n"
    assert [p.name for p in tmp_path.iterdir()] == ["a,b.svg"]

    out = tmp_path / "given"
    result = run(",a,b,, ,", "--outdir", str(out), "--pdk", "demo")
    assert result.exit_code == 0, result.output
    assert result.stdout == "a\nb\ndone.\n"
    assert sorted(p.name for p in out.iterdir()) == ["a.svg", "b.svg"]


@pytest.mark.parametrize("failure", ["drawing fails", "interrupt", "not text"])
def test_a_failed_drawing_ends_the_batch_and_keeps_finished_files_whole(tmp_path, monkeypatch, capsys, failure):
    def draw(comp, width, height):
        if comp.function_name == "straight":
            return "<svg/>"
        if failure == "drawing fails":
            raise RuntimeError("no pen")
        if failure == "interrupt":
            raise KeyboardInterrupt
        return 42  # the file cannot take it

    monkeypatch.setattr(dv, "draw_vector", draw)
    expected = {"drawing fails": RuntimeError, "interrupt": KeyboardInterrupt, "not text": TypeError}[failure]
    with pytest.raises(expected):
        dv.svg("straight,taper,pad", str(tmp_path), False, "demo")
    assert capsys.readouterr().out == "straight\ntaper\n"  # no "done."
    assert [p.name for p in tmp_path.iterdir()] == ["straight.svg"]  # nothing half written, no temporary file
    assert (tmp_path / "straight.svg").read_text() == "<svg/>"


@pytest.mark.parametrize("names", ["straight,../escape", "sub/x", "/tmp/abs", "..", "straight,a..b"])
def test_names_that_would_leave_the_output_folder_are_refused(tmp_path, names):
    out = tmp_path / "out"
    with pytest.raises(ValueError, match="cannot name a file in the output folder"):
        dv.svg(names, str(out), False, "demo")
    assert list(tmp_path.rglob("*.svg")) == []


@pytest.mark.parametrize("kwargs, message", [
    ({"outdir": 1}, "Argument 'outdir' has incorrect type (expected str, got int)"),
    ({"pdk": None}, "Argument 'pdk' has incorrect type (expected str, got NoneType)"),
    ({"width": True}, "Argument 'width' has incorrect type (expected int, got bool)"),
    ({"height": 8.0}, "Argument 'height' has incorrect type (expected int, got float)"),
])
def test_arguments_are_checked_before_anything_is_made(tmp_path, kwargs, message):
    kwargs = {"outdir": str(tmp_path / "never"), "pdk": "demo", **kwargs}
    with pytest.raises(TypeError) as info:
        dv.svg("straight", **kwargs)
    assert str(info.value) == message
    assert not (tmp_path / "never").exists()


def test_command_line_refuses_a_width_that_is_not_a_number(tmp_path):
    result = run("straight", "--outdir", str(tmp_path), "--pdk", "demo", "--width", "wide")
    assert result.exit_code != 0
    assert list(tmp_path.iterdir()) == []


def test_module_surface():
    sig = inspect.signature(dv.svg)
    assert [(p.name, p.default) for p in sig.parameters.values()][:3] == [
        ("cell_names", ""), ("outdir", "."), ("overwrite", False)]
    assert [sig.parameters[n].default for n in ("width", "height")] == [80, 80]
    assert inspect.getdoc(dv.svg).splitlines() == [
        "Args:",
        "    cell_names: comma separated list of all cells",
        "        `first_cell,second_cell,third_cell,...` for which to generate an svg",
        "        (omit to generate svgs for all cells)",
        "    overwrite: by default an svg won't be generated if it already exists.",
        "        Use the overwrite flag to force re-generation.",
        "    pdk: the pdk for which to generate cells for.",
        "    width: the width of the svg (in pixels)",
        "    height: the height of the svg (in pixels)",
    ]
    from plantegra.core.draw_vector import draw_vector

    assert dv.draw_vector is draw_vector and dv.lt is lt
