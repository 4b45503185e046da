"""Extract the connectivity netlist of a GDS (or OASIS) file with KLayout.

Every drawn layer conducts on its own; shapes that touch on one layer form a
net. The cell hierarchy is kept: each cell becomes a circuit, and a child
instance becomes a subcircuit wherever one of its nets reaches the parent.
"""

from __future__ import annotations

import os

import klayout.db as kdb


def get_netlist(gdspath) -> kdb.Netlist:
    """The extracted netlist of the layout's top cell."""
    path = os.fspath(gdspath)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"No such layout file: {path!r}")
    layout = kdb.Layout()
    layout.read(path)
    tops = list(layout.each_top_cell())
    if len(tops) != 1:
        raise ValueError(f"{path}: expected one top cell, found {len(tops)}")
    top = layout.cell(tops[0])
    l2n = kdb.LayoutToNetlist(kdb.RecursiveShapeIterator(layout, top, []))
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        region = l2n.make_layer(index, f"L{info.layer}_{info.datatype}")
        l2n.connect(region)
    l2n.extract_netlist()
    netlist = l2n.netlist().dup()
    # Nets of the top cell are what the outside connects to: name the ones
    # that carry no label, then make every named top-level net a pin.
    for circuit in netlist.each_circuit():
        if circuit.name == top.name:
            for i, net in enumerate(circuit.each_net(), start=1):
                if not net.name:
                    net.name = f"net{i}"
    netlist.make_top_level_pins()
    return netlist
