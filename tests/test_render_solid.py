"""render-solid: a cell from a netlist, cell or layout file as one HTML page with its 3D scene."""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import klayout.db as kdb
import pytest

import lithone as lt
from plantegra.core.cli import render_solid as rs
from conftest import child_env, headless_chromium, installed_plantegra

LAYOUTS = Path(__file__).resolve().parent / "data" / "layouts"
_spec = importlib.util.spec_from_file_location("layout_generator", LAYOUTS / "generate.py")
generate = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(generate)
ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(autouse=True)
def keep_cwd():
    # A run on the project road leaves the working directory in the file's folder.
    cwd = os.getcwd()
    yield
    os.chdir(cwd)


def render(capfd, path, name="", pdk="demo") -> str:
    rs.render_solid(str(path), name, pdk)
    out, _ = capfd.readouterr()
    return out


def shapes_bbox(layout: kdb.Layout, cell: kdb.Cell) -> kdb.DBox:
    """Bounding box of the shapes alone (labels do not count), in µm."""
    box = kdb.Box()
    for li in layout.layer_indexes():
        box += kdb.Region(cell.begin_shapes_rec(li)).bbox()
    return box.to_dtype(layout.dbu)


@pytest.fixture(scope="module")
def browser():
    driver = headless_chromium("--enable-unsafe-swiftshader", capabilities={"goog:loggingPrefs": {"browser": "ALL"}})
    yield driver
    driver.quit()


def scene_box(browser, page: Path) -> list[float]:
    """Load the page and return the bounding box of the loaded model, once it is in the scene."""
    from selenium.common.exceptions import JavascriptException
    from selenium.webdriver.support.ui import WebDriverWait

    browser.get_log("browser")  # drop what an earlier page left
    browser.get(page.as_uri())
    WebDriverWait(browser, 60, ignored_exceptions=[JavascriptException]).until(
        lambda d: d.execute_script("return scene.children.length") >= 2)
    box = browser.execute_script(
        "const b = new THREE.Box3().setFromObject(scene.children[1]);"
        "return [b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z];")
    # script errors and the page's own console warnings; the software renderer's notes are no fault
    problems = [e for e in browser.get_log("browser")
                if e["level"] in ("SEVERE", "WARNING") and e.get("source") != "rendering"]
    assert not problems, problems
    return box


@pytest.mark.parametrize("kind", ["netlist", "cell file", "layout"])
def test_page_shows_the_cell_in_a_browser(kind, tmp_project, capfd, browser, tmp_path):
    if kind == "netlist":
        out = render(capfd, "pics/sub/pair.pic.yml")
        comp = lt.get_component("pair")
    elif kind == "cell file":
        out = render(capfd, "pics/custom.py", "double_straight")
        comp = lt.get_component("double_straight")
    else:
        # a public SRAM library: several top cells, five levels, mirrored and rotated instances
        out = render(capfd, LAYOUTS / "sram_lib2.gds", "sram_lib2")
        comp = lt.import_gds(str(LAYOUTS / "sram_lib2.gds"))
    assert out.startswith("<") and out.endswith("</html>\n") and out == out.strip() + "\n"
    page = tmp_path / "page.html"
    page.write_text(out)
    expected = shapes_bbox(comp.layout, comp.kdb_cell)
    box = scene_box(browser, page)
    assert box[0] == pytest.approx(expected.left, abs=1e-3)
    assert box[1] == pytest.approx(expected.bottom, abs=1e-3)
    assert box[3] == pytest.approx(expected.right, abs=1e-3)
    assert box[4] == pytest.approx(expected.top, abs=1e-3)
    assert box[5] > box[2]  # layers have a thickness


def test_project_road_finds_the_project_from_the_file_and_stays_in_its_folder(tmp_project, capfd, tmp_path):
    os.chdir(tmp_path)  # outside the project
    out = render(capfd, tmp_project / "pics" / "sub" / "pair.pic.yml")
    assert "<html" in out
    assert os.getcwd() == str(tmp_project / "pics" / "sub")


@pytest.mark.parametrize("path, name, error, message", [
    ("pics/custom.py", "", ValueError, "Must specify a cell name if making 3D of .py file."),
    ("pics/route.pic.yml", "other", ValueError,
     "Given cell name does not match name implied by path other <-> route"),
    ("chip.gds", "die", ValueError, "Given cell name does not match name implied by path die <-> chip"),
    ("CHIP.GDS", "", ValueError, "Can only visualize 3d for '.pic.yml', '.py', '.gds' or '.oas' files."),
    ("pics/route.yml", "", ValueError, "Can only visualize 3d for '.pic.yml', '.py', '.gds' or '.oas' files."),
    ("pics/missing.pic.yml", "", FileNotFoundError, "Path 'pics/missing.pic.yml' does not exist."),
    ("missing.gds", "", FileNotFoundError, "Path 'missing.gds' does not exist."),
    ("pics/sub", "", ValueError, "Can only visualize"),
])
def test_refusals_print_nothing(tmp_project, capfd, path, name, error, message):
    with pytest.raises(error) as info:
        render(capfd, path, name)
    assert str(info.value).startswith(message)
    assert capfd.readouterr().out == ""


def test_a_netlist_outside_any_project_is_refused(tmp_path, capfd):
    (tmp_path / "amp.pic.yml").write_text("instances: {}\n")
    os.chdir(tmp_path)
    with pytest.raises(ValueError, match=r"No project holds .*amp\.pic\.yml: there is no wrenly\.yml"):
        render(capfd, "amp.pic.yml")
    assert capfd.readouterr().out == ""


def test_a_folder_named_like_a_netlist_is_refused(tmp_project, capfd):
    (tmp_project / "pics" / "dir.pic.yml").mkdir()
    with pytest.raises(ValueError, match="is not a file"):
        render(capfd, "pics/dir.pic.yml")
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("where, name, message", [
    # a copy of a project cell outside the pics folder: the project's cell of that name is another file
    ("elsewhere/route.pic.yml", "", r"Cell 'route' is defined by .*pics/route\.pic\.yml, not by .*elsewhere"),
    # a file named like a PDK cell
    ("elsewhere/straight.pic.yml", "", r"Cell 'straight' is not defined by .*elsewhere/straight\.pic\.yml"),
    # a cell file asked for a cell that another file defines
    ("pics/custom.py", "route", r"Cell 'route' is defined by .*route\.pic\.yml, not by .*custom\.py"),
])
def test_only_the_cell_the_file_defines_is_rendered(tmp_project, capfd, where, name, message):
    target = tmp_project / where
    if not target.exists():
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(tmp_project / "pics" / "route.pic.yml", target)
    with pytest.raises(ValueError, match=message):
        render(capfd, target, name)
    assert capfd.readouterr().out == ""


def test_a_cell_that_builds_nothing_is_named(tmp_project, capfd):
    (tmp_project / "pics" / "empty.py").write_text(
        "import lithone as lt\n\n\n@lt.cell\ndef nothing():\n    return None\n")
    with pytest.raises(ValueError) as info:
        render(capfd, "pics/empty.py", "nothing")
    assert str(info.value) == "Cell 'nothing' could not be built."
    assert capfd.readouterr().out == ""


def test_layout_road_uses_the_file_not_a_same_named_cell(tmp_project, capfd, tmp_path, monkeypatch):
    # "straight" is a PDK cell; the layout file of that name holds something else
    layout = kdb.Layout()
    top = layout.create_cell("straight")
    top.shapes(layout.layer(7, 0)).insert(kdb.Box(0, 0, 123_000, 45_000))
    layout.write(str(tmp_path / "straight.gds"))
    scenes = []
    page = SimpleNamespace(viewer=SimpleNamespace(scene_to_html=lambda scene: scenes.append(scene) or " <p/> "))
    monkeypatch.setattr(rs, "trimesh", page)
    cwd = os.getcwd()
    assert render(capfd, tmp_path / "straight.gds") == "<p/>\n"
    assert os.getcwd() == cwd  # no project road
    assert scenes[0].bounds[:, :2].tolist() == [[0.0, 0.0], [123.0, 45.0]]


@pytest.mark.parametrize("name, message", [
    ("cell_1rw.gds", None),
    ("dff.oas", None),
    ("sram_lib2.oas", None),
    ("testLayoutA.gds", None),
    ("odd_records.gds", None),
    ("memory_macro.oas", None),
    ("labels_only.gds", "Cell 'labels_only' has no shapes to render."),
    ("duplicate_names.gds", "duplicate_names.gds: A cell with name inv_a already exists"),
    ("layoutB.gds", "layoutB.gds: DATATYPE record expected"),
])
def test_public_layouts_give_the_page_or_one_error(capfd, tmp_path, name, message):
    os.chdir(tmp_path)
    path = LAYOUTS / name
    if message is None:
        out = render(capfd, path)
        assert out.startswith("<") and out.endswith("</html>\n")
        assert "Warning" not in out
    else:
        with pytest.raises(ValueError) as info:
            render(capfd, path)
        assert message in str(info.value) and "\n" not in str(info.value)
        assert capfd.readouterr().out == ""


def cli(*args, cwd, **options):
    # The child imports the package this run imports, built in place or installed.
    return subprocess.run([*installed_plantegra(), "render-solid", *args], cwd=cwd, env=child_env(),
                          capture_output=True, text=True, **options)


def limit_memory():
    # A layout that makes the renderer run away must fail the test, not swap the machine.
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))


def tiny_file_huge_layout(path: Path, kind: str) -> None:
    """A layout file of a few hundred bytes whose arrays stand for millions of copies."""
    ly = kdb.Layout()
    ly.dbu = 0.001
    leaf = ly.create_cell("leaf")
    if kind != "array of an empty cell":
        leaf.shapes(ly.layer(1, 0)).insert(kdb.Box(0, 0, 100, 100))
    cell = leaf
    for level in range(1 if kind != "nested arrays" else 3):
        parent = ly.create_cell(f"level{level}")
        n = 30_000 if kind != "nested arrays" else 40
        pitch = 200 * n ** level
        parent.insert(kdb.CellInstArray(cell.cell_index(), kdb.Trans(), kdb.Vector(pitch, 0), kdb.Vector(0, pitch),
                                        n, n))
        cell = parent
    ly.rename_cell(cell.cell_index(), path.stem)
    cell.shapes(ly.layer(2, 0)).insert(kdb.Box(0, 0, 500, 500))
    ly.write(str(path))


@pytest.mark.parametrize("kind, copies", [
    ("array", "900,000,001"),
    ("nested arrays", "2,560,001"),
    ("array of an empty cell", None),
])
def test_layouts_of_millions_of_copies_give_one_error_or_the_page(tmp_path, kind, copies):
    tiny_file_huge_layout(tmp_path / "huge.gds", kind)
    done = cli("huge.gds", "--pdk", "demo", cwd=tmp_path, preexec_fn=limit_memory)
    if copies is None:
        assert done.returncode == 0, done.stderr
        assert done.stdout.endswith("</html>\n")
        return
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.strip().splitlines() == [
        f"Error: Cell 'huge' is too large to render in 3D: {copies} placed cells (at most 250,000)."]


@pytest.mark.parametrize("cells, named", [
    (1, "'cyc0' contains itself."),
    (3, "'cyc0' contains itself through 'cyc1', 'cyc2'."),
])
def test_recursive_layout_gives_one_error_line(tmp_path, cells, named):
    generate.recursive(str(tmp_path / "ring.gds"), cells)
    done = cli("ring.gds", "--pdk", "demo", cwd=tmp_path)
    assert done.returncode == 1 and done.stdout == ""
    # nothing of the layout library's own (an internal error on "ERROR: src/db/...")
    assert done.stderr.splitlines() == [
        f"Error: Cannot read layout file ring.gds: the cell hierarchy is recursive: cell {named}"]


def test_reader_warnings_go_to_standard_error(tmp_path):
    done = cli(str(LAYOUTS / "odd_records.gds"), "--pdk", "demo", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("<") and done.stdout.endswith("</html>\n")
    assert "Warning" not in done.stdout
    assert "Odd record length" in done.stderr


@pytest.mark.parametrize("file, message", [
    ("missing.gds", "Path 'missing.gds' does not exist."),
    ("missing.pic.yml", "Path 'missing.pic.yml' does not exist."),
    ("junk.gds", "Cannot read layout file junk.gds:"),
    (str(LAYOUTS / "layoutB.gds"), "layoutB.gds: DATATYPE record expected"),
    (str(LAYOUTS / "duplicate_names.gds"), "A cell with name inv_a already exists"),
    (str(LAYOUTS / "labels_only.gds"), "Cell 'labels_only' has no shapes to render."),
])
def test_command_fails_with_one_error_line_and_prints_nothing(tmp_path, file, message):
    (tmp_path / "junk.gds").write_text("not a layout\n")
    done = cli(file, "--pdk", "demo", cwd=tmp_path)
    assert done.returncode != 0
    assert done.stdout == ""
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("Error: ") and message in last
    assert "Traceback" not in done.stderr


# A project file that starts a program, as os.system does: the program may
# write to any descriptor it inherits, and may outlive the command.
STARTS_A_PROGRAM = """
import os, subprocess, sys
subprocess.run([sys.executable, "-c", "import os, stat\\n"
                "for fd in range(3, 64):\\n"
                "    try:\\n"
                "        if stat.S_ISFIFO(os.fstat(fd).st_mode): os.write(fd, b'from the program')\\n"
                "    except OSError: pass"], close_fds=False)
"""


def test_programs_that_project_files_start_cannot_reach_the_page(tmp_project):
    (tmp_project / "pics" / "starts.py").write_text(STARTS_A_PROGRAM)
    done = cli("pics/route.pic.yml", "--pdk", "demo", cwd=tmp_project)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("<") and done.stdout.endswith("</html>\n")
    assert "from the program" not in done.stdout


def test_what_project_files_print_stays_off_the_page(tmp_project, capfd):
    (tmp_project / "pics" / "noisy.py").write_text("print('loading noisy')\n")
    rs.render_solid("pics/route.pic.yml", "", "demo")
    out, err = capfd.readouterr()
    assert out.startswith("<") and "loading noisy" not in out
    assert "loading noisy" in err


@pytest.mark.parametrize("failure", [ValueError("unreadable"), KeyboardInterrupt()])
def test_standard_output_comes_back_after_a_failure(tmp_path, capfd, monkeypatch, failure):
    def reader(path):
        print("reader talks")
        raise failure

    monkeypatch.setattr(rs, "lt", SimpleNamespace(import_gds=reader))
    (tmp_path / "chip.gds").write_bytes(b"")
    stdout = sys.stdout
    with pytest.raises(type(failure)):
        rs.render_solid(str(tmp_path / "chip.gds"), "", "demo")
    assert sys.stdout is stdout
    print("python after")
    os.write(1, b"native after\n")
    out, err = capfd.readouterr()
    assert out == "python after\nnative after\n"
    assert "reader talks" in err


@pytest.mark.parametrize("args, message", [
    (("x.gds", 1), "Argument 'name' has incorrect type (expected str, got int)"),
    (("x.gds", None, None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (("x.gds", "", None), "Argument 'pdk' has incorrect type (expected str, got NoneType)"),
])
def test_text_arguments_are_checked_first(args, message):
    with pytest.raises(TypeError) as info:
        rs.render_solid(*args)
    assert str(info.value) == message


def test_module_surface():
    import inspect

    sig = inspect.signature(rs.render_solid)
    assert list(sig.parameters) == ["path", "name", "pdk"]
    assert sig.parameters["name"].default == ""
    assert inspect.getdoc(rs.render_solid).splitlines() == [
        "Visualize a 3D component.", "", "Args:", "    path: Path to the file containing the cell",
        "    name: Name of the cell (optional for yaml paths).", "    pdk: Name to the PDK."]
    assert rs.trimesh.viewer.scene_to_html
    from plantegra.core.shared import register_cells

    assert rs.register_cells is register_cells


@pytest.mark.parametrize("module", ["render_solid", "draw_vector"])
@pytest.mark.parametrize("default, fails", [(42, True), (None, False), ("demo", False)])
def test_default_pdk_is_checked_at_import(monkeypatch, module, default, fails):
    # both rendering commands read the settings' PDK name once, when imported
    import importlib

    import plantegra.settings

    from plantegra.core.cli.app import app

    # imported once as usual first, so that the module and its registered command come back after the test
    importlib.import_module(f"plantegra.core.cli.{module}")
    monkeypatch.setattr(plantegra.settings.SETTINGS.pdk, "name", default)
    monkeypatch.delitem(sys.modules, f"plantegra.core.cli.{module}")
    monkeypatch.setattr(app, "registered_commands", list(app.registered_commands))  # the fresh copy registers too
    if fails:
        with pytest.raises(TypeError, match="expected str, got int"):
            importlib.import_module(f"plantegra.core.cli.{module}")
    else:
        loaded = importlib.import_module(f"plantegra.core.cli.{module}")
        command = loaded.render_solid if module == "render_solid" else loaded.svg
        import inspect

        assert inspect.signature(command).parameters["pdk"].default == default
