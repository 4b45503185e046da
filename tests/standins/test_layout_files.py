"""The layout files under tests/data/layouts are what SOURCES.md says they are."""

from __future__ import annotations

import filecmp
import importlib.util
from pathlib import Path

import klayout.db as kdb
import pytest

LAYOUTS = Path(__file__).resolve().parent.parent / "data" / "layouts"


def _generator():
    spec = importlib.util.spec_from_file_location("layout_generator", LAYOUTS / "generate.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_generator_remakes_the_committed_files(tmp_path):
    _generator().write_small(str(tmp_path))
    made = sorted(p.name for p in tmp_path.iterdir())
    assert made == ["dff.oas", "duplicate_names.gds", "labels_only.gds", "memory_macro.oas",
                    "odd_records.gds", "sram_lib2.oas"]
    for name in made:
        assert filecmp.cmp(tmp_path / name, LAYOUTS / name, shallow=False), name
        magic = b"%SEMI-OASIS\r\n" if name.endswith(".oas") else b"\x00\x06\x00\x02"
        assert (LAYOUTS / name).read_bytes().startswith(magic), name


def test_memory_macro_has_the_promised_shape(tmp_path):
    path = _generator().memory_macro(str(tmp_path / "memory_macro.gds"))
    assert 900_000 < Path(path).stat().st_size < 1_200_000
    layout = kdb.Layout()
    layout.read(path)
    (top,) = layout.top_cells()
    assert top.hierarchy_levels() == 6  # seven levels, the bit cell at the bottom
    assert any(inst.is_regular_array() for cell in layout.each_cell() for inst in cell.each_inst())


@pytest.mark.parametrize("name, message", [
    ("duplicate_names.gds", "already exists"),
    ("layoutB.gds", "DATATYPE record expected"),
])
def test_damaged_files_are_refused_by_the_reader(name, message):
    with pytest.raises(RuntimeError, match=message):
        kdb.Layout().read(str(LAYOUTS / name))
