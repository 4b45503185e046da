"""emit_deck connectivity: the SPICE nets of a cell are the nets of its netlist.

Layouts written by the layout library carry their ports and connections; the
SPICE text of every example cell must hold exactly the nets that the cell's
netlist implies. Layouts from elsewhere are extracted from shapes and labels
and must still give text that every dialect writes and ngspice reads.
"""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import klayout.db as kdb
import pytest
import yaml

pytestmark = pytest.mark.usefixtures("netlists_written_as_safe_dump")

FLAVORS = ["spectre", "xyce", "ngspice"]
EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "photonics"
LAYOUTS = Path(__file__).resolve().parent / "data" / "layouts"


# -- reading the SPICE text back ---------------------------------------------
def parse_deck(text: str, flavor: str) -> dict[str, dict]:
    """Subcircuits by name: their pins and their instances (name, subcircuit, nets)."""
    logical: list[str] = []
    for raw in text.split("\n"):
        line = re.split(r"//|;", raw)[0].strip()
        if not line or line.startswith("*"):
            continue
        if line.startswith("+"):
            logical[-1] += " " + line[1:]
        else:
            logical.append(line)
    deck: dict[str, dict] = {}
    current = None
    for line in logical:
        words = line.replace("(", " ").replace(")", " ").split()
        head = words[0].lower()
        if head in ("subckt", ".subckt"):
            current = deck[words[1]] = {"pins": words[2:], "instances": []}
        elif head in ("ends", ".ends"):
            current = None
        else:
            assert current is not None, f"element outside a subcircuit: {line!r}"
            name = words[0][1:] if flavor != "spectre" else words[0]
            current["instances"].append((name, words[-1], words[1:-1]))
    return deck


def spice_nets(deck: dict[str, dict], cell: str) -> tuple[list[str], set[frozenset]]:
    """The cell's pins and its nets, each net the set of pins and "instance,port" it joins."""
    sub = deck[cell]
    nets: dict[str, set] = {pin: {f"pin {pin}"} for pin in sub["pins"]}
    for inst, child, nodes in sub["instances"]:
        child_pins = deck[child]["pins"]
        assert len(nodes) == len(child_pins), (inst, nodes, child_pins)
        for node, port in zip(nodes, child_pins):
            nets.setdefault(node, set()).add(f"{inst},{port}")
    return sub["pins"], {frozenset(v) for v in nets.values()}


def netlist_nets(pic: dict, instance_ports: dict[str, list[str]]) -> set[frozenset]:
    """The nets that a netlist's ports and connections imply; every instance port is on one."""
    net_of = {f"{inst},{port}": {f"{inst},{port}"} for inst, ports in instance_ports.items() for port in ports}
    for name in pic.get("ports") or {}:
        net_of[f"pin {name}"] = {f"pin {name}"}

    def join(a, b):
        merged = net_of[a] | net_of[b]
        for member in merged:
            net_of[member] = merged

    for a, b in (pic.get("connections") or {}).items():
        join(a.replace(" ", ""), b.replace(" ", ""))
    for name, target in (pic.get("ports") or {}).items():
        join(f"pin {name}", target.replace(" ", ""))
    return {frozenset(v) for v in net_of.values()}


def ngspice_reads(text: str, tmp_path: Path, flavor_deck: dict) -> None:
    """ngspice -b loads the text with its last subcircuit placed once."""
    top = list(flavor_deck)[-1]
    nodes = " ".join(f"t{i}" for i in range(len(flavor_deck[top]["pins"])))
    deck = tmp_path / "deck.cir"
    deck.write_text(f"deck\n{text}\nxtop {nodes} {top}\n.end\n")
    done = subprocess.run(["ngspice", "-b", str(deck)], capture_output=True, text=True, timeout=300)
    out = done.stdout + done.stderr
    assert "rror" not in out and "Circuit:" in out, out[-3000:]


def tree_ports(comp) -> dict[str, list[str]]:
    """Port names of the component and of every component under it, by cell name."""
    found: dict[str, list[str]] = {}
    todo = [comp]
    while todo:
        c = todo.pop()
        found.setdefault(c.name, c.ports.names())
        todo.extend(ref.component for ref in c.references)
    return found


# -- the example project ------------------------------------------------------
@pytest.fixture
def example(tmp_path, monkeypatch):
    """The example project's cells registered in the active PDK, from a copy."""
    from plantegra.core.shared import register_cells

    project = tmp_path / "photonics"
    shutil.copytree(EXAMPLE, project, ignore=shutil.ignore_patterns("build", "__pycache__"))
    monkeypatch.chdir(project)
    cells = register_cells(str(project / "photonics"))
    return project / "photonics", cells


# Cells made in code have no netlist file: their nets, written out.
CODE_CELL_NETS = {
    "coupler_array": (["o1", "o2", "o3", "o4"],
                      {frozenset({f"pin o{i + 1}", f"gc{i},o1"}) for i in range(4)}
                      | {frozenset({f"gc{i},o2"}) for i in range(4)}),
}
EXAMPLE_CELLS = ["mzi", "coupled_pair", "input_stage", "coupler_array"]


@pytest.mark.skipif(not EXAMPLE.is_dir(), reason="the example project is not next to the tests")
def test_every_example_cell_is_checked(example):
    _, cells = example
    assert sorted(cells) == sorted(EXAMPLE_CELLS)


@pytest.mark.skipif(not EXAMPLE.is_dir(), reason="the example project is not next to the tests")
@pytest.mark.parametrize("flavor", FLAVORS)
@pytest.mark.parametrize("cell", EXAMPLE_CELLS)
def test_example_cell_nets(example, tmp_path, cell, flavor):
    from plantegra.core.emit_deck import emit_deck

    pics, cells = example
    comp = cells[cell]()
    text = emit_deck(comp, flavor)
    deck = parse_deck(text, flavor)

    # one subcircuit per cell of the tree, pins the cell's ports in port order
    assert {name: sub["pins"] for name, sub in deck.items()} == tree_ports(comp)
    assert list(deck)[-1] == comp.name

    pins, nets = spice_nets(deck, comp.name)
    if cell in CODE_CELL_NETS:
        expected_pins, expected_nets = CODE_CELL_NETS[cell]
    else:
        pic = yaml.safe_load(next(pics.rglob(f"{cell}.pic.yml")).read_text())
        expected_pins = list(pic["ports"])
        expected_nets = netlist_nets(pic, {r.name: r.component.ports.names() for r in comp.references})
    assert pins == expected_pins
    assert nets == expected_nets

    if flavor == "ngspice" and shutil.which("ngspice"):
        ngspice_reads(text, tmp_path, deck)


def _net(*members):
    return frozenset(members)


NETLISTS = {
    # the instance "pin" has ports named like the cell's ports: all stay apart
    "three instance ports and a port on one net, blanks in references": (
        "instances: {pin: straight, s2: straight, s3: straight}\n"
        "connections: {'pin, o2': 's2,o1', 's2,o1': ' s3,o1'}\n"
        "ports: {o2: 's2,o1', o1: 's3 , o2'}\n",
        ["o2", "o1"],
        {_net("pin o2", "pin,o2", "s2,o1", "s3,o1"), _net("pin o1", "s3,o2"),
         _net("pin,o1"), _net("s2,o2")}),
    # a pin list cannot name one net twice: the second port keeps a net of its own
    "two ports on one instance port": (
        "instances: {s1: straight}\nports: {a: 's1,o1', b: 's1,o1'}\n",
        ["a", "b"],
        {_net("pin a", "s1,o1"), _net("pin b"), _net("s1,o2")}),
    "no ports, nothing connected": (
        "instances: {m: mmi1x2, s: straight}\n",
        [],
        {_net("m,o1"), _net("m,o2"), _net("m,o3"), _net("s,o1"), _net("s,o2")}),
}


@pytest.mark.parametrize("case", list(NETLISTS))
def test_netlist_nets(tmp_path, case):
    from lithone.read.from_yaml_template import cell_from_yaml_template
    from plantegra.core.emit_deck import emit_deck

    text, expected_pins, expected_nets = NETLISTS[case]
    path = tmp_path / "cell.pic.yml"
    path.write_text(text)
    comp = cell_from_yaml_template(path, "cell")()
    for flavor in FLAVORS:
        text = emit_deck(comp, flavor)
        deck = parse_deck(text, flavor)
        assert spice_nets(deck, "cell") == (expected_pins, expected_nets), flavor
        if flavor == "ngspice" and shutil.which("ngspice"):
            ngspice_reads(text, tmp_path, deck)


def test_ports_and_connections_are_labels_in_the_file(example, tmp_path):
    """The written file shows ports and joined instance ports as texts; the cell itself is unchanged."""
    import lithone as lt
    from lithone.port_labels import INSTANCE_NAME, LABEL_ORDER, PORT_LAYER, PORT_NET_LAYER
    from plantegra.core.emit_deck import emit_deck

    _, cells = example
    mzi = cells["mzi"]()
    drawn = mzi.layers()
    for suffix in (".gds", ".oas"):
        path = mzi.write_gds(tmp_path / f"mzi{suffix}")
        layout = kdb.Layout()
        layout.read(path)
        top = layout.top_cell()
        pins = [(s.text_string, s.property(LABEL_ORDER), s.text_dtrans.disp.x, s.text_dtrans.disp.y)
                for s in top.shapes(layout.layer(*PORT_LAYER)).each()]
        assert sorted(pins, key=lambda p: p[1]) == [
            (p.name, str(i), p.x, p.y) for i, p in enumerate(mzi.ports)]
        joined = sorted(s.text_string for s in top.shapes(layout.layer(*PORT_NET_LAYER)).each())
        assert joined == ["bottom,o1", "bottom,o2", "combiner,o1", "combiner,o2", "combiner,o3",
                          "splitter,o1", "splitter,o2", "splitter,o3", "top,o1", "top,o2"]
        assert sorted(i.property(INSTANCE_NAME) for i in top.each_inst()) == [
            "bottom", "combiner", "splitter", "top"]
        mmi = layout.cell("mmi1x2")
        mmi_pins = sorted((s.property(LABEL_ORDER), s.text_string) for s in mmi.shapes(layout.layer(*PORT_LAYER)).each())
        assert mmi_pins == [("0", "o1"), ("1", "o2"), ("2", "o3")]
    assert mzi.layers() == drawn and mzi.layout.find_layer(*PORT_LAYER) is None

    # a file read back and written again keeps what it says
    def content(inp, flavor):  # subcircuits in any order, instances in any order
        deck = parse_deck(emit_deck(inp, flavor), flavor)
        return {name: (sub["pins"], sorted(sub["instances"])) for name, sub in deck.items()}

    back = lt.import_gds(tmp_path / "mzi.gds")
    assert content(back, "ngspice") == content(str(tmp_path / "mzi.gds"), "ngspice") == content(mzi, "ngspice")
    assert content(str(tmp_path / "mzi.oas"), "xyce") == content(mzi, "xyce")


# -- layouts from elsewhere ----------------------------------------------------
def _layout(tmp_path: Path, name: str, build) -> Path:
    layout = kdb.Layout()
    layout.dbu = 0.001
    build(layout)
    path = tmp_path / name
    layout.write(str(path))
    return path


def _box(cell, layout, layer, x, y, label=None):
    li = layout.layer(*layer)
    cell.shapes(li).insert(kdb.DBox(x, y, x + 1, y + 1))
    if label is not None:
        cell.shapes(li).insert(kdb.DText(label, kdb.DTrans(kdb.DVector(x + 0.5, y + 0.5))))


def _place(parent, child, x, y):
    parent.insert(kdb.DCellInstArray(child.cell_index(), kdb.DTrans(kdb.DVector(x, y))))


def _one_label_many_nets(layout):
    """Unconnected shapes carrying one label, in a child placed twice and in the top."""
    top, inv = layout.create_cell("A"), layout.create_cell("inv")
    for x in (0, 10):
        _box(inv, layout, (1, 0), x, 0, "vdd")
    _box(inv, layout, (2, 0), 0, 5, "VDD")
    _box(inv, layout, (2, 0), 0, 8, "a.b")
    _box(inv, layout, (2, 0), 0, 11, "a_b")
    for x in (0, 100):
        _place(top, inv, x, 0)
        _box(top, layout, (1, 0), x, 0, "vdd")


def _floating_instances(layout):
    """A top cell made only of instances that touch nothing."""
    top, leaf = layout.create_cell("arr"), layout.create_cell("leaf")
    _box(leaf, layout, (1, 0), 0, 0)
    for i in range(3):
        _place(top, leaf, 0, 20 * i)


def _two_tops(layout):
    for name in ("first", "second"):
        _box(layout.create_cell(name), layout, (1, 0), 0, 0, "a")


def _public(name):
    def make(tmp_path):
        return LAYOUTS / name
    return make


def _public_top(name, top):
    """One top cell of a public library, with everything under it."""
    def make(tmp_path):
        layout = kdb.Layout()
        layout.read(str(LAYOUTS / name))
        options = kdb.SaveLayoutOptions()
        options.clear_cells()
        options.select_cell(layout.cell(top).cell_index())
        path = tmp_path / f"{top}.gds"
        layout.write(str(path), options)
        return path
    return make


FOREIGN = {
    "one label on many nets": (lambda p: _layout(p, "a.gds", _one_label_many_nets), {
        "inv": ["vdd"], "A": ["vdd", "vdd_2"]}),
    "one label on many nets, OASIS": (lambda p: _layout(p, "a.oas", _one_label_many_nets), {
        "inv": ["vdd"], "A": ["vdd", "vdd_2"]}),
    "floating instances": (lambda p: _layout(p, "arr.gds", _floating_instances), {"leaf": [], "arr": []}),
    "bit cell": (_public("cell_1rw.gds"), None),
    "sense amplifier": (_public("sense_amp.gds"), {
        "sense_amp": ["dout", "gnd", "vdd", "bl", "br", "vdd_2", "gnd_2", "en"]}),
    "write driver": (_public("write_driver.gds"), None),
    "memory": (_public_top("sram_lib2.gds", "tom_32_4"), None),
}


def test_converted_deck_written_and_read_back_keeps_its_nets(tmp_path, monkeypatch):
    """A deck's sub-cells share leaf cells: the file written from it reads back with the same nets."""
    import cellkern
    from lithone.read.from_yaml_template import cell_from_yaml_template
    from plantegra.core.emit_deck import emit_deck
    from plantegra.core.load_deck import load_deck

    path = tmp_path / "deck.pic.yml"
    path.write_text(yaml.safe_dump(load_deck(str(Path(__file__).parent / "data" / "mzi.sp")), sort_keys=False))
    # without the cache each arm builds its own leaf cells of the same names
    monkeypatch.setattr(cellkern.conf.config, "cell_layout_cache", False)
    comp = cell_from_yaml_template(path, "deck")()
    written = comp.write_gds(tmp_path / "deck.gds")
    for flavor in FLAVORS:
        assert emit_deck(str(written), flavor) == emit_deck(comp, flavor), flavor


@pytest.mark.parametrize("case", list(FOREIGN))
def test_foreign_layout_exports_in_every_dialect(tmp_path, case):
    from plantegra.core.emit_deck import emit_deck

    make, expected_pins = FOREIGN[case]
    path = make(tmp_path)
    if not path.is_file():
        pytest.skip(f"{path.name} is not in the test data")
    for flavor in FLAVORS:
        text = emit_deck(path, flavor)
        deck = parse_deck(text, flavor)
        for name, sub in deck.items():
            assert len({p.lower() for p in sub["pins"]}) == len(sub["pins"]), (flavor, name, sub["pins"])
            assert len({i[0].lower() for i in sub["instances"]}) == len(sub["instances"]), (flavor, name)
            spice_nets(deck, name)  # every instance names one net per pin of its subcircuit
        if expected_pins is not None:
            assert {name: deck[name]["pins"] for name in expected_pins} == expected_pins
        if case == "floating instances":
            assert [i[1] for i in deck["arr"]["instances"]] == ["leaf"] * 3
        if flavor == "ngspice" and shutil.which("ngspice"):
            ngspice_reads(text, tmp_path, deck)


@pytest.mark.parametrize("make", [lambda p: _layout(p, "two.gds", _two_tops), _public("sram_lib2.gds")])
def test_several_top_cells_is_a_clear_error(tmp_path, make):
    from plantegra.core.emit_deck import emit_deck

    path = make(tmp_path)
    if not path.is_file():
        pytest.skip(f"{path.name} is not in the test data")
    with pytest.raises(ValueError, match=r"expected one top cell, found \d+"):
        emit_deck(path, "ngspice")
