"""Layouts of kinds that no public package here ships, made from the public cells beside this file.

Run as ``python tests/data/layouts/generate.py [OUTDIR]`` (default: this folder) or
import it and call ``write_all(outdir)`` / ``memory_macro(path)``. Needs only the
``klayout`` package. Everything written is deterministic, so the files committed
beside this script can be remade byte for byte.

- ``memory_macro.gds`` / ``memory_macro.oas``: an SRAM-like macro of about 1 MB
  in GDS with seven levels of hierarchy, regular arrays and individually placed
  bit cells, built from the public bit cell and periphery cells.
- ``sram_lib2.oas``, ``dff.oas``: the public GDS files converted to OASIS
  (several top cells; a standard cell).
- ``duplicate_names.gds``: two structures with the same name in one file.
- ``odd_records.gds``: a text record of odd length, which readers warn about
  and still read.
- ``labels_only.gds``: a top cell that holds labels and no shape.

Hostile files, made by the tests that use them and not committed:
``recursive(path, cells)``, a hierarchy that contains itself, and
``nested_arrays(path)``, a few hundred bytes that stand for 10^18 placed cells.
"""

from __future__ import annotations

import os
import struct
import sys

import klayout.db as kdb

HERE = os.path.dirname(os.path.abspath(__file__))

# Bit cells are placed one by one in the array, as memory compilers do, so the
# file is large while the hierarchy above stays small.
ARRAY_ROWS = 64      # rows of bit-cell pairs (128 word lines)
ARRAY_COLS = 144     # columns


def _write(layout: kdb.Layout, path: str) -> None:
    options = kdb.SaveLayoutOptions()
    options.set_format_from_filename(path)
    options.gds2_write_timestamps = False  # the same input gives the same bytes
    layout.write(path, options)


def _load_cell(layout: kdb.Layout, name: str) -> kdb.Cell:
    """Copy the top cell of ``<name>.gds`` beside this script into ``layout``."""
    src = kdb.Layout()
    src.read(os.path.join(HERE, f"{name}.gds"))
    top = src.top_cell()
    cell = layout.create_cell(top.name)
    cell.copy_tree(top)
    return cell


def _place(parent: kdb.Cell, child: kdb.Cell, x: float, y: float, mirror: bool = False,
           angle: int = 0) -> None:
    rot = angle // 90 + (4 if mirror else 0)
    parent.insert(kdb.DCellInstArray(child.cell_index(), kdb.DTrans(rot, False, x, y)))


def _array(parent: kdb.Cell, child: kdb.Cell, x: float, y: float, dx: float, nx: int,
           dy: float = 0.0, ny: int = 1) -> None:
    parent.insert(kdb.DCellInstArray(child.cell_index(), kdb.DTrans(x, y),
                                     kdb.DVector(dx, 0), kdb.DVector(0, dy or 1.0), nx, ny))


def memory_layout() -> kdb.Layout:
    ly = kdb.Layout()
    ly.dbu = 0.001
    bit = _load_cell(ly, "cell_1rw")
    sense = _load_cell(ly, "sense_amp")
    driver = _load_cell(ly, "write_driver")
    tgate = _load_cell(ly, "tri_gate")
    dff = _load_cell(ly, "dff")
    m2, m3, via = ly.layer(51, 0), ly.layer(62, 0), ly.layer(50, 0)

    pitch_x, pitch_y = 10.0, 11.8           # bit cell footprint with spacing

    # level 1: two bit cells sharing a ground line
    pair = ly.create_cell("bitcell_pair")
    _place(pair, bit, 0, 0)
    _place(pair, bit, 0, 2 * pitch_y, mirror=True)

    # level 2: the bit-cell array, every pair placed on its own, with word and bit line straps
    array = ly.create_cell("bitcell_array")
    for r in range(ARRAY_ROWS):
        for c in range(ARRAY_COLS):
            _place(array, pair, c * pitch_x, r * 2 * pitch_y)
            # the shared bit-line contact of the pair
            array.shapes(via).insert(kdb.DBox(c * pitch_x + 1.4, (2 * r + 1) * pitch_y - 0.2,
                                              c * pitch_x + 1.8, (2 * r + 1) * pitch_y + 0.2))
    width, height = ARRAY_COLS * pitch_x, ARRAY_ROWS * 2 * pitch_y
    for r in range(2 * ARRAY_ROWS):
        array.shapes(m3).insert(kdb.DBox(0, r * pitch_y + 2.4, width, r * pitch_y + 2.8))
    for c in range(ARRAY_COLS):
        array.shapes(m2).insert(kdb.DBox(c * pitch_x + 1.4, 0, c * pitch_x + 1.8, height))
        array.shapes(m2).insert(kdb.DBox(c * pitch_x + 5.0, 0, c * pitch_x + 5.4, height))

    # level 2: column periphery as regular arrays
    port = ly.create_cell("port_data")
    _array(port, sense, 0, 0, pitch_x, ARRAY_COLS)
    _array(port, driver, 0, -40.0, pitch_x, ARRAY_COLS)
    _array(port, tgate, 0, -60.0, pitch_x, ARRAY_COLS)

    # level 1 and 2: word-line drivers, one per row pair
    wl_driver = ly.create_cell("wordline_driver")
    _place(wl_driver, tgate, 0, 0)
    _place(wl_driver, tgate, 0, 2 * pitch_y, mirror=True)
    decoder = ly.create_cell("row_decoder")
    _array(decoder, wl_driver, 0, 0, 1.0, 1, 2 * pitch_y, ARRAY_ROWS)

    # level 3: a bank
    bank = ly.create_cell("bank")
    _place(bank, array, 0, 0)
    _place(bank, port, 0, -50.0)
    _place(bank, decoder, -30.0, 0)

    # level 4: two banks facing each other
    bank_pair = ly.create_cell("bank_pair")
    _place(bank_pair, bank, 0, 0)
    _place(bank_pair, bank, 0, -2 * (height + 150.0), mirror=True)

    # level 5: the core with its control flip-flops
    core = ly.create_cell("sram_core")
    _place(core, bank_pair, 0, 0)
    _place(core, bank_pair, 2 * width + 100.0, 0, angle=180)
    control = ly.create_cell("control_logic")
    _array(control, dff, 0, 0, 25.0, 16)
    _place(core, control, 0, 2 * height + 200.0)

    # level 6: the macro with its power ring and pin labels
    top = ly.create_cell("sram_macro")
    _place(top, core, 0, 0)
    box = top.dbbox().enlarged(20.0, 20.0)
    ring = kdb.DPolygon(box.enlarged(10.0, 10.0))
    ring.insert_hole([kdb.DPoint(box.left, box.bottom), kdb.DPoint(box.left, box.top),
                      kdb.DPoint(box.right, box.top), kdb.DPoint(box.right, box.bottom)])
    top.shapes(m3).insert(ring)
    for i, name in enumerate(["vdd", "gnd", "clk", "csb", "web"] + [f"addr[{n}]" for n in range(12)]):
        top.shapes(m3).insert(kdb.DText(name, box.left + 5.0 + 12.0 * i, box.top + 5.0))
    return ly


def memory_macro(path: str) -> str:
    """Write the memory macro to ``path`` (.gds or .oas) and return the path."""
    _write(memory_layout(), path)
    return path


def _convert(name: str, outdir: str) -> None:
    ly = kdb.Layout()
    ly.read(os.path.join(HERE, f"{name}.gds"))
    _write(ly, os.path.join(outdir, f"{name}.oas"))


def _duplicate_names(path: str) -> None:
    # Two structures named "inv_a" and "inv_b", each placed by the top cell; the
    # second one's name is then overwritten in the file, so two different
    # structures share one name.
    ly = kdb.Layout()
    ly.dbu = 0.001
    l1 = ly.layer(1, 0)
    a, b, top = ly.create_cell("inv_a"), ly.create_cell("inv_b"), ly.create_cell("top")
    a.shapes(l1).insert(kdb.DBox(0, 0, 2, 1))
    b.shapes(l1).insert(kdb.DBox(0, 0, 1, 3))
    _place(top, a, 0, 0)
    _place(top, b, 5, 0)
    _write(ly, path)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data.replace(b"inv_b", b"inv_a"))


def _odd_records(path: str) -> None:
    # GDS wants even record lengths; a text string of odd length without its
    # pad byte is a common fault of hand-made writers.
    ly = kdb.Layout()
    ly.dbu = 0.001
    top = ly.create_cell("odd")
    top.shapes(ly.layer(1, 0)).insert(kdb.DBox(0, 0, 4, 2))
    top.shapes(ly.layer(1, 0)).insert(kdb.DText("abc", 1, 1))
    _write(ly, path)
    with open(path, "rb") as f:
        data = f.read()
    # STRING record: length 8 (4 header + "abc\0"), type 0x19 0x06
    old = b"\x00\x08\x19\x06abc\x00"
    assert data.count(old) == 1, "unexpected writer output"
    with open(path, "wb") as f:
        f.write(data.replace(old, b"\x00\x07\x19\x06abc"))


def _labels_only(path: str) -> None:
    ly = kdb.Layout()
    ly.dbu = 0.001
    top = ly.create_cell("labels")
    for i, name in enumerate(["in", "out", "vdd"]):
        top.shapes(ly.layer(10, 0)).insert(kdb.DText(name, 3.0 * i, 0))
    _write(ly, path)


def recursive(path: str, cells: int = 1) -> None:
    """A GDS file whose hierarchy is a cycle of ``cells`` cells (at most 10).

    The top cell "ring" places "cyc0", each "cyc<i>" places the next, and the
    last places "cyc0" again: with one cell, "cyc0" places itself. KLayout
    writes no cycle, so the last reference is written to "cycX" and renamed
    in the file; "cycX" stays behind as a second top cell.
    """
    ly = kdb.Layout()
    ly.dbu = 0.001
    top = ly.create_cell("ring")
    chain = [ly.create_cell(f"cyc{i}") for i in range(cells)] + [ly.create_cell("cycX")]
    for cell in chain:
        cell.shapes(ly.layer(1, 0)).insert(kdb.DBox(0, 0, 1, 1))
    _place(top, chain[0], 0, 0)
    for parent, child in zip(chain, chain[1:]):
        _place(parent, child, 2, 0)
    _write(ly, path)

    def sname(name: bytes) -> bytes:  # an SNAME record of a name of even length
        return struct.pack(">HH", 4 + len(name), 0x1206) + name

    with open(path, "rb") as f:
        data = f.read()
    assert data.count(sname(b"cycX")) == 1, "unexpected writer output"
    with open(path, "wb") as f:
        f.write(data.replace(sname(b"cycX"), sname(b"cyc0")))


def nested_arrays(path: str) -> None:
    """A GDS file of about 350 bytes: an array of 32,767 x 32,767 arrays of 32,767 x 32,767 boxes."""
    ly = kdb.Layout()
    ly.dbu = 0.001
    leaf = ly.create_cell("leaf")
    leaf.shapes(ly.layer(1, 0)).insert(kdb.Box(0, 0, 1, 1))
    n = 32_767
    mid = ly.create_cell("mid")
    mid.insert(kdb.CellInstArray(leaf.cell_index(), kdb.Trans(), kdb.Vector(2, 0), kdb.Vector(0, 2), n, n))
    top = ly.create_cell("nested")
    top.insert(kdb.CellInstArray(mid.cell_index(), kdb.Trans(), kdb.Vector(2 * n, 0), kdb.Vector(0, 2 * n), n, n))
    _write(ly, path)


def write_small(outdir: str = HERE) -> None:
    """The small generated files (committed beside this script); the GDS macro is made on demand."""
    _convert("sram_lib2", outdir)
    _convert("dff", outdir)
    _duplicate_names(os.path.join(outdir, "duplicate_names.gds"))
    _odd_records(os.path.join(outdir, "odd_records.gds"))
    _labels_only(os.path.join(outdir, "labels_only.gds"))
    memory_macro(os.path.join(outdir, "memory_macro.oas"))


def write_all(outdir: str = HERE) -> None:
    write_small(outdir)
    memory_macro(os.path.join(outdir, "memory_macro.gds"))


if __name__ == "__main__":
    write_all(sys.argv[1] if len(sys.argv) > 1 else HERE)
