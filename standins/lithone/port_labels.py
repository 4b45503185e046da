"""Ports and netlist connections written into the layout as labels.

A GDS or OASIS file keeps only geometry, so what a component knows about its
connectivity is written beside its shapes when it is saved, in a form that
any layout reader shows and that the netlist extraction reads back:

- every port of a cell is a text on ``PORT_LAYER`` at the port's centre,
  reading the port name; its properties hold the port's position in the
  cell's port order (``LABEL_ORDER``) and the cell-local net it sits on
  (``NET_ID``);
- every instance port that the cell's netlist joins to something (another
  instance port or a port of the cell) is a text on ``PORT_NET_LAYER`` at
  that port's centre, reading "<instance>,<port>", with its ``NET_ID`` and
  its position among these texts (``LABEL_ORDER``: a net without a port is
  named after its first instance port, whatever order a reader keeps);
- every instance carries its name in the property ``INSTANCE_NAME``
  (set when the reference is made, so copies of a cell keep it).

Property keys are GDS attribute numbers and values are text, which both GDS
and OASIS store as they are.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

import klayout.db as kdb

if TYPE_CHECKING:
    from .component import Component

PORT_LAYER = (64, 0)
PORT_NET_LAYER = (64, 1)

LABEL_ORDER = 61
NET_ID = 62
INSTANCE_NAME = 63

# Ports closer than this (µm) are the same point: positions pass through a
# 1 nm grid and rotations, so exact float equality would be too strict.
_SAME_POINT = 0.5e-3


def split_port_ref(text: str) -> tuple[str, str]:
    """"inst,port" (blanks around either part allowed) as (inst, port)."""
    inst, port = str(text).split(",")
    return inst.strip(), port.strip()


def layout_with_ports(component: Component) -> kdb.Layout:
    """A copy of the component's layout with the port and net labels of every cell in its tree.

    The component's own layout is left as it is: the labels exist only in
    what is written. A component without ports and references has nothing
    to add, and its layout is written as it is.
    """
    if not getattr(component, "ports", None) and not getattr(component, "references", None):
        return component.layout
    out = component.layout.dup()
    done: set[str] = set()
    todo = [component]
    while todo:
        comp = todo.pop()
        if comp.name in done:
            continue
        done.add(comp.name)
        cell = out.cell(comp.name)
        if cell is not None:
            _label_cell(out, cell, comp)
        todo.extend(ref.component for ref in getattr(comp, "references", ()))
    return out


def _label_cell(layout: kdb.Layout, cell: kdb.Cell, comp: Component) -> None:
    ports = list(getattr(comp, "ports", ()))
    refs = list(getattr(comp, "references", ()))
    if not ports and not refs:
        # A cell read from a file (or drawn by hand) with nothing of its own to
        # say keeps the labels it came with.
        return
    pin_layer = layout.layer(*PORT_LAYER)
    net_layer = layout.layer(*PORT_NET_LAYER)
    for li in (pin_layer, net_layer):
        stale = [s for s in cell.shapes(li).each()
                 if s.is_text() and (s.property(LABEL_ORDER) is not None or s.property(NET_ID) is not None)]
        for shape in stale:
            cell.shapes(li).erase(shape)

    # Net members: (None, port name) for a port of the cell, (instance, port)
    # for an instance port; None is never an instance name.
    nets = _Nets()
    ref_ports = {ref.name: ref.ports for ref in refs}
    for port in ports:
        nets.add((None, port.name))
    sources = getattr(comp, "_port_sources", {}) or {}
    for port in ports:
        source = sources.get(port.name)
        member = _instance_port(source, ref_ports) if source else _port_under(port, ref_ports)
        if member is not None:
            nets.join((None, port.name), member)
    for a, b in (getattr(comp, "connections", {}) or {}).items():
        ma, mb = _instance_port(a, ref_ports), _instance_port(b, ref_ports)
        if ma is not None and mb is not None:
            nets.join(ma, mb)

    net_ids = nets.ids()
    for order, port in enumerate(ports):
        shape = cell.shapes(pin_layer).insert(kdb.DText(str(port.name), _text_trans(port.center, port.orientation)))
        shape.set_property(LABEL_ORDER, str(order))
        shape.set_property(NET_ID, str(net_ids[(None, port.name)]))
    joined = [m for m in nets.members() if m[0] is not None and nets.is_joined(m)]
    for order, (inst, port_name) in enumerate(joined):
        port = ref_ports[inst][port_name]
        shape = cell.shapes(net_layer).insert(kdb.DText(f"{inst},{port_name}", _text_trans(port.center, port.orientation)))
        shape.set_property(LABEL_ORDER, str(order))
        shape.set_property(NET_ID, str(net_ids[(inst, port_name)]))


def _instance_port(text, ref_ports) -> tuple[str, str] | None:
    try:
        inst, port = split_port_ref(text)
    except ValueError:
        return None
    if inst not in ref_ports or port not in ref_ports[inst].names():
        return None
    return inst, port


def _port_under(port, ref_ports) -> tuple[str, str] | None:
    """The one instance port at the same place and on the same layer, if there is exactly one.

    A cell made in code exposes an instance's port by copying it; where it
    came from is known only by where it is.
    """
    found = [(inst, p.name) for inst, plist in ref_ports.items() for p in plist
             if p.layer == port.layer and math.dist(p.center, port.center) < _SAME_POINT]
    return found[0] if len(found) == 1 else None


def _text_trans(center, orientation: float) -> kdb.DTrans:
    quarter = round(orientation / 90.0)
    rot = quarter % 4 if abs(orientation - 90.0 * quarter) < 1e-9 else 0
    return kdb.DTrans(rot, False, float(center[0]), float(center[1]))


class _Nets:
    """Union-find over pins and instance ports; a net's root is its earliest member."""

    def __init__(self) -> None:
        self._parent: dict = {}
        self._order: dict = {}
        self._size: dict = {}

    def add(self, item) -> None:
        if item not in self._parent:
            self._parent[item] = item
            self._order[item] = len(self._order)
            self._size[item] = 1

    def find(self, item):
        self.add(item)
        root = item
        while self._parent[root] != root:
            root = self._parent[root]
        while self._parent[item] != root:
            self._parent[item], item = root, self._parent[item]
        return root

    def join(self, a, b) -> None:
        ra, rb = self.find(a), self.find(b)
        if ra == rb:
            return
        if self._order[rb] < self._order[ra]:
            ra, rb = rb, ra
        self._parent[rb] = ra
        self._size[ra] += self._size[rb]

    def members(self) -> list:
        return list(self._parent)

    def is_joined(self, item) -> bool:
        return self._size[self.find(item)] > 1

    def ids(self) -> dict:
        """Each member's net number, nets numbered in the order of their earliest member."""
        roots: dict = {}
        return {m: roots.setdefault(self.find(m), len(roots)) for m in self._parent}
