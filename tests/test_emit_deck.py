"""emit_deck: layouts to SPICE text through extraction and the exporter."""

from __future__ import annotations

import importlib.util
import shutil
import subprocess
import sys
import threading
import types
from pathlib import Path

import klayout.db as kdb
import pytest

LAYOUTS = Path(__file__).resolve().parent / "data" / "layouts"
_spec = importlib.util.spec_from_file_location("layout_generator", LAYOUTS / "generate.py")
generate = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(generate)


@pytest.fixture
def chain():
    """Two straights in a row: a cell with hierarchy and connected nets."""
    import demopdk
    import lithone as lt

    pdk = demopdk.get_pdk()
    pdk.activate()
    c = lt.Component("chain")
    c.add_ref(pdk.cells["straight"](), "s1")
    c.add_ref(pdk.cells["straight"](), "s2").move((10, 0))
    return c


@pytest.mark.parametrize("flavor, marker", [("spectre", "subckt chain"), ("xyce", ".SUBCKT chain"),
                                            ("ngspice", ".SUBCKT chain")])
def test_each_flavor(chain, flavor, marker):
    from plantegra.core.emit_deck import emit_deck

    text = emit_deck(chain, flavor)
    assert marker in text and "straight" in text
    lines = text.split("\n")
    assert all(line and line == line.rstrip() for line in lines) and not text.endswith("\n")


@pytest.mark.skipif(shutil.which("ngspice") is None, reason="ngspice is not installed")
def test_ngspice_reads_the_text(chain, tmp_path):
    from plantegra.core.emit_deck import emit_deck

    text = emit_deck(chain, "ngspice")
    lines = text.split("\n")
    top = max(i for i, line in enumerate(lines) if line.startswith(".SUBCKT "))
    nodes = lines[top + 1].lstrip("+").split() if lines[top + 1].startswith("+") else []
    deck = tmp_path / "chain.cir"
    deck.write_text(text + f"\nxtop {' '.join(nodes)} chain\n.end\n")
    result = subprocess.run(["ngspice", "-b", str(deck)], capture_output=True, text=True)
    assert "rror" not in result.stdout + result.stderr, result.stdout + result.stderr
    assert "Circuit:" in result.stdout
    # the same check notices a broken deck
    deck.write_text(text + "\nxtop 1 2 missing_cell\n.end\n")
    result = subprocess.run(["ngspice", "-b", str(deck)], capture_output=True, text=True)
    assert "rror" in result.stdout + result.stderr


def test_gds_path_input_and_gds_written(chain, monkeypatch):
    from plantegra.core.emit_deck import emit_deck

    written = []
    original = type(chain).write_gds
    monkeypatch.setattr(type(chain), "write_gds", lambda self: written.append(original(self)) or written[-1])
    text_from_cell = emit_deck(chain, "spectre")
    assert len(written) == 1 and Path(written[0]).is_file()
    gds = Path(written[0])
    assert emit_deck(gds, "spectre") == text_from_cell == emit_deck(str(gds), "spectre")
    assert len(written) == 1


@pytest.fixture
def fake_exporter(monkeypatch):
    calls = []
    written = {"text": ""}
    fake = types.ModuleType("addonry.vlsir")
    fake.kdb_vlsir = lambda nl, domain: calls.append(("kdb_vlsir", nl, domain)) or "IR"
    fake.export_netlist = lambda ir, dest, fmt: calls.append(("export", ir, fmt)) or dest.write(written["text"])
    monkeypatch.setitem(sys.modules, "addonry.vlsir", fake)
    from plantegra.core import emit_deck as ed

    monkeypatch.setattr(ed, "get_netlist", lambda path: calls.append(("get_netlist", path)) or "NL")
    return calls, written


@pytest.mark.parametrize("raw, clean", [
    ("a\r\n\r\n  \n\tb \t\r\nc\t\n", "a\n\tb\nc"),
    ("x\n", "x"),
    ("", ""),
    (" \n\n\t\r\n", ""),
    ("a\u2028b\x0cc", "a\nb\nc"),
])
def test_output_cleaning(fake_exporter, raw, clean):
    from plantegra.core.emit_deck import emit_deck

    calls, written = fake_exporter
    written["text"] = raw
    assert emit_deck(Path("/no/such.gds"), " XYCE ") == clean
    assert calls == [("get_netlist", "/no/such.gds"), ("kdb_vlsir", "NL", "plantegra"), ("export", "IR", " XYCE ")]


def test_missing_exporter_fails_before_any_gds(monkeypatch, chain):
    from plantegra.core.emit_deck import emit_deck

    written = []
    monkeypatch.setattr(type(chain), "write_gds", lambda self: written.append(self) or "x.gds")
    monkeypatch.setitem(sys.modules, "addonry.vlsir", None)
    with pytest.raises(ImportError):
        emit_deck(chain)
    assert written == []


@pytest.mark.parametrize("make, message", [
    pytest.param(lambda path: generate.recursive(path, 1),
                 "the cell hierarchy is recursive: cell 'cyc0' contains itself.", id="cell in itself"),
    pytest.param(lambda path: generate.recursive(path, 3),
                 "the cell hierarchy is recursive: cell 'cyc0' contains itself through 'cyc1', 'cyc2'.",
                 id="ring of three cells"),
    # Extraction of this file would run for ever.
    pytest.param(generate.nested_arrays,
                 "is too large to extract: 1,152,780,774,634,487,811 placed cells (at most 250,000).",
                 id="nested arrays"),
])
def test_hostile_layout_refused_before_extraction(tmp_path, capfd, make, message):
    from plantegra.core.emit_deck import emit_deck

    path = tmp_path / "hostile.gds"
    make(str(path))
    with pytest.raises(ValueError) as info:
        emit_deck(path, "ngspice")
    assert str(path) in str(info.value) and str(info.value).endswith(message)
    # the layout library's own complaint about the cycle is not printed
    assert capfd.readouterr() == ("", "")


def test_off_the_main_thread_standard_error_is_left_alone(tmp_path, capfd):
    # descriptor 2 is the whole process's: only the main thread holds it aside while the file is read
    from plantegra.core.emit_deck import emit_deck

    path = tmp_path / "hostile.gds"
    generate.recursive(str(path), 1)
    raised = []

    def extract():
        try:
            emit_deck(path, "ngspice")
        except ValueError as e:
            raised.append(str(e))

    worker = threading.Thread(target=extract)
    worker.start()
    worker.join()
    assert len(raised) == 1 and raised[0].endswith("contains itself.")
    out, err = capfd.readouterr()
    assert out == "" and err != ""  # the library's own complaint, not held on this thread


@pytest.mark.parametrize("columns, rows, refused", [(501, 499, False), (500, 500, True)])
def test_placement_limit_counts_every_placed_cell(fake_exporter, tmp_path, columns, rows, refused):
    """An array under a top cell: 250,000 placed cells are extracted, one more is refused."""
    from plantegra.core.emit_deck import emit_deck

    calls, _ = fake_exporter
    ly = kdb.Layout()
    bit, top = ly.create_cell("bit"), ly.create_cell("top")
    bit.shapes(ly.layer(1, 0)).insert(kdb.Box(0, 0, 10, 10))
    top.insert(kdb.CellInstArray(bit.cell_index(), kdb.Trans(), kdb.Vector(20, 0), kdb.Vector(0, 20), columns, rows))
    ly.write(str(tmp_path / "array.gds"))
    if refused:
        with pytest.raises(ValueError, match=r"too large to extract: 250,001 placed cells \(at most 250,000\)"):
            emit_deck(tmp_path / "array.gds")
        assert calls == []
    else:
        emit_deck(tmp_path / "array.gds")
        assert calls[0] == ("get_netlist", str(tmp_path / "array.gds"))


@pytest.mark.parametrize("name", sorted(p.name for p in LAYOUTS.iterdir() if p.suffix in (".gds", ".oas")))
def test_committed_layouts_give_what_extraction_gives(name):
    """The largest, memory_macro.oas, stands for about 113,000 placed cells."""
    from addonry.klayout.get_netlist import get_netlist
    from plantegra.core.emit_deck import emit_deck

    path = LAYOUTS / name
    try:
        top = get_netlist(str(path)).top_circuit().name
    except Exception as exc:
        with pytest.raises(type(exc)) as info:
            emit_deck(path, "ngspice")
        assert str(info.value) == str(exc)
    else:
        assert f".SUBCKT {top}" in emit_deck(path, "ngspice")
