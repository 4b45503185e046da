"""Extract the connectivity netlist of a GDS (or OASIS) file with KLayout.

A layout written by the layout library carries its ports and netlist
connections as labels (see ``lithone.port_labels``); its netlist is made from
them: one circuit per cell, whose pins are the cell's ports in port order,
one subcircuit per instance, instance ports joined by a connection on one
net, and every other instance port on a net of its own.

Any other layout is extracted from its shapes: every drawn layer conducts on
its own, shapes that touch on one layer form a net, and a text on a layer
names the net it sits on. The cell hierarchy is kept: each cell becomes a
circuit, and a child instance becomes a subcircuit wherever one of its nets
reaches the parent.
"""

from __future__ import annotations

import os

import klayout.db as kdb

from lithone.port_labels import INSTANCE_NAME, LABEL_ORDER, NET_ID, PORT_LAYER, PORT_NET_LAYER, split_port_ref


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
    if _has_port_labels(layout, top):
        return _netlist_from_ports(path, layout, top)
    return _netlist_from_shapes(layout, top)


def _cells_under(layout: kdb.Layout, top: kdb.Cell) -> list[int]:
    """The top cell and every cell it calls, children before parents."""
    wanted = set(top.called_cells()) | {top.cell_index()}
    return [ci for ci in layout.each_cell_bottom_up() if ci in wanted]


def _label_layers(layout: kdb.Layout) -> tuple[int | None, int | None]:
    return layout.find_layer(*PORT_LAYER), layout.find_layer(*PORT_NET_LAYER)


def _has_port_labels(layout: kdb.Layout, top: kdb.Cell) -> bool:
    layers = [li for li in _label_layers(layout) if li is not None]
    if not layers:
        return False
    for ci in _cells_under(layout, top):
        for li in layers:
            if _labels(layout.cell(ci), li):
                return True
    return False


def _labels(cell: kdb.Cell, layer: int | None) -> list[kdb.Shape]:
    """The cell's port or net labels on ``layer``, in the order they were written.

    Readers keep no order of shapes, so the order is a property of each label.
    """
    if layer is None:
        return []
    found = [s for s in cell.shapes(layer).each(kdb.Shapes.STexts) if s.property(NET_ID) is not None]

    def key(item):
        index, shape = item
        try:
            return int(str(shape.property(LABEL_ORDER))), index
        except ValueError:
            return 1 << 62, index

    return [shape for _, shape in sorted(enumerate(found), key=key)]


def _netlist_from_ports(path: str, layout: kdb.Layout, top: kdb.Cell) -> kdb.Netlist:
    netlist = kdb.Netlist()
    netlist.case_sensitive = True
    circuits: dict[int, kdb.Circuit] = {}
    pin_layer, net_layer = _label_layers(layout)
    for ci in _cells_under(layout, top):
        cell = layout.cell(ci)
        circuit = kdb.Circuit()
        netlist.add(circuit)
        circuit.name = cell.name
        circuit.cell_index = ci
        circuits[ci] = circuit
        nets: dict[str, kdb.Net] = {}

        def net_for(key: str, name: str) -> kdb.Net:
            net = nets.get(key)
            if net is None:
                net = nets[key] = circuit.create_net(name)
            return net

        for shape in _labels(cell, pin_layer):
            name = shape.text_string
            pin = circuit.create_pin(name)
            key = f"id:{shape.property(NET_ID)}"
            if key in nets:
                # Two ports on one net: a pin list cannot name one net twice,
                # so the later port gets a net of its own.
                key = f"pin:{len(nets)}"
            circuit.connect_pin(pin, net_for(key, name))

        subs: dict[str, kdb.SubCircuit] = {}
        for inst in cell.each_inst():
            child = circuits[inst.cell_index]
            given = inst.property(INSTANCE_NAME)
            count = inst.cell_inst.size()
            for k in range(count):
                if given is not None:
                    name = str(given) if count == 1 else f"{given}_{k}"
                else:
                    name = f"{child.name}_{len(subs)}"
                while name in subs:
                    name += "_"
                subs[name] = circuit.create_subcircuit(child, name)

        for shape in _labels(cell, net_layer):
            net_id = shape.property(NET_ID)
            try:
                inst, port = split_port_ref(shape.text_string)
            except ValueError:
                raise ValueError(f"{path}: cell {cell.name!r}: net label {shape.text_string!r}"
                                 " is not 'instance,port'") from None
            sub = subs.get(inst)
            pin = sub.circuit_ref().pin_by_name(port) if sub is not None else None
            if pin is None:
                raise ValueError(f"{path}: cell {cell.name!r}: net label {shape.text_string!r}"
                                 " names no port of an instance of this cell")
            sub.connect_pin(pin, net_for(f"id:{net_id}", shape.text_string))

        for name, sub in subs.items():
            for pin in sub.circuit_ref().each_pin():
                if sub.net_for_pin(pin.id()) is None:
                    sub.connect_pin(pin, circuit.create_net(f"{name},{pin.name()}"))
    return netlist


def _netlist_from_shapes(layout: kdb.Layout, top: kdb.Cell) -> kdb.Netlist:
    l2n = kdb.LayoutToNetlist(kdb.RecursiveShapeIterator(layout, top, []))
    # An instance that touches nothing in its parent is still part of the
    # circuit (and a top cell made only of such instances still exists).
    l2n.include_floating_subcircuits = True
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        region = l2n.make_layer(index, f"L{info.layer}_{info.datatype}")
        l2n.connect(region)
    l2n.extract_netlist()
    # The netlist belongs to the extractor and dies with it; holding the
    # extractor beside it is much cheaper than a copy (seconds for a memory
    # macro).
    netlist = l2n.netlist()
    netlist._extractor = l2n
    # Nets of the top cell are what the outside connects to: a labelled net
    # is a pin even when it reaches nothing else (a cell without instances
    # has only such nets); then the ones without a label are named, and every
    # named net that reaches a subcircuit becomes a pin as well.
    circuit = netlist.circuit_by_name(top.name)
    if circuit is not None:
        for net in circuit.each_net():
            if net.name and net.pin_count() == 0:
                circuit.connect_pin(circuit.create_pin(net.name), net)
        for i, net in enumerate(circuit.each_net(), start=1):
            if not net.name:
                net.name = f"net{i}"
    netlist.make_top_level_pins()
    return netlist
