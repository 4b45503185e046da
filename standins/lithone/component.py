"""Components: kernel cells with ports, references to other components and a netlist."""

from __future__ import annotations

import math
import os
from copy import copy
from typing import Any

import klayout.db as kdb

from cellkern import KCell
from cellkern.kcell import _layer_tuple

from .layers import resolve_layer
from .port_labels import INSTANCE_NAME, layout_with_ports


class Port:
    """A named connection point: centre (µm), orientation (degrees), width and layer."""

    def __init__(self, name: str | None, center=(0.0, 0.0), orientation: float = 0.0,
                 width: float = 0.5, layer=(1, 0), port_type: str = "optical") -> None:
        self.name = name
        self.center = (float(center[0]), float(center[1]))
        self.orientation = float(orientation) % 360.0
        self.width = float(width)
        self.layer = _layer_tuple(resolve_layer(layer))
        self.port_type = port_type

    @property
    def x(self) -> float:
        return self.center[0]

    @property
    def y(self) -> float:
        return self.center[1]

    def transformed(self, trans: kdb.DCplxTrans) -> Port:
        p = trans * kdb.DPoint(*self.center)
        a = math.radians(self.orientation)
        v = trans * kdb.DVector(math.cos(a), math.sin(a))
        new = copy(self)
        new.center = (_clean(p.x), _clean(p.y))
        new.orientation = _clean(math.degrees(math.atan2(v.y, v.x)) % 360.0) % 360.0
        return new

    def to_dict(self) -> dict[str, Any]:
        return {"name": self.name, "center": list(self.center), "orientation": self.orientation,
                "width": self.width, "layer": list(self.layer), "port_type": self.port_type}

    def __repr__(self) -> str:
        return (f"Port(name={self.name!r}, center={self.center}, orientation={self.orientation},"
                f" width={self.width}, layer={self.layer})")


def _clean(value: float) -> float:
    # Rotations leave 1e-16 noise; snap to the database grid so ports compare.
    return round(value, 6) + 0.0


class Ports(list):
    """List of ports that can also be indexed by port name."""

    def __getitem__(self, key):
        if isinstance(key, str):
            for port in self:
                if port.name == key:
                    return port
            raise KeyError(f"no port {key!r}; ports are {[p.name for p in self]}")
        return super().__getitem__(key)

    def names(self) -> list[str]:
        return [p.name for p in self]


def _copy_cell(layout: kdb.Layout, source: kdb.Cell) -> kdb.Cell:
    """The cell named like ``source`` in ``layout``; copied there with its tree when missing.

    Cells already in the layout are reused by name, also below the top, so a
    cell that several children share is held (and written) once instead of
    once per child as "<cell>$1", "<cell>$2"...
    """
    existing = layout.cell(source.name)
    if existing is not None:
        return existing
    target = layout.create_cell(source.name)
    source_layout = source.layout()
    for index in source_layout.layer_indexes():
        shapes = source.shapes(index)
        if not shapes.is_empty():
            target.shapes(layout.layer(source_layout.get_info(index))).insert(shapes)
    for inst in source.each_inst():
        array = inst.cell_inst.dup()
        array.cell_index = _copy_cell(layout, inst.cell).cell_index()
        copied = target.insert(array)
        for key, value in inst.properties().items():
            copied.set_property(key, value)
    return target


class ComponentReference:
    """An instance of a component inside another one, placed by a transformation."""

    def __init__(self, parent: Component, component: Component, name: str, inst: kdb.Instance) -> None:
        self.parent = parent
        self.component = component
        self.name = name
        self._inst = inst

    @property
    def trans(self) -> kdb.DCplxTrans:
        return self._inst.dcplx_trans

    def _apply(self, t: kdb.DCplxTrans) -> ComponentReference:
        self._inst.dcplx_trans = t * self._inst.dcplx_trans
        return self

    def move(self, dx=0.0, dy: float | None = None) -> ComponentReference:
        """Shift by (dx, dy); ``move((dx, dy))`` works too."""
        if dy is None:
            dx, dy = dx
        return self._apply(kdb.DCplxTrans(float(dx), float(dy)))

    def rotate(self, angle: float = 90.0, center=(0.0, 0.0)) -> ComponentReference:
        """Rotate counter-clockwise by ``angle`` degrees about ``center``."""
        cx, cy = center
        t = kdb.DCplxTrans(cx, cy) * kdb.DCplxTrans(1.0, float(angle), False, 0, 0) * kdb.DCplxTrans(-cx, -cy)
        return self._apply(t)

    def mirror(self) -> ComponentReference:
        """Flip across the x axis (y becomes -y)."""
        return self._apply(kdb.DCplxTrans(1.0, 0.0, True, 0, 0))

    @property
    def x(self) -> float:
        return _clean(self.trans.disp.x)

    @property
    def y(self) -> float:
        return _clean(self.trans.disp.y)

    @property
    def rotation(self) -> float:
        return _clean(self.trans.angle % 360.0)

    @property
    def mirrored(self) -> bool:
        return bool(self.trans.is_mirror())

    @property
    def ports(self) -> Ports:
        t = self.trans
        return Ports(p.transformed(t) for p in self.component.ports)

    def __repr__(self) -> str:
        return f"ComponentReference(name={self.name!r}, component={self.component.name!r})"


class Component(KCell):
    """A layout cell with ports, built by cell functions or by hand.

    Truthiness is identity-based on purpose: an empty component is still a
    component, so this class has no ``__len__``.
    """

    def __init__(self, name: str | None = None) -> None:
        super().__init__(name)
        self.ports: Ports = Ports()
        self.references: list[ComponentReference] = []
        self.settings: dict[str, Any] = {}
        self.info: dict[str, Any] = {}
        self.function_name: str | None = None
        self.connections: dict[str, str] = {}
        self._port_sources: dict[str, str] = {}

    # -- drawing -------------------------------------------------------------
    def add_polygon(self, points, layer) -> kdb.DPolygon:
        poly = kdb.DPolygon([kdb.DPoint(float(x), float(y)) for x, y in points])
        self._cell.shapes(self.layer_index(resolve_layer(layer))).insert(poly)
        return poly

    def add_port(self, name: str | None = None, center=None, orientation: float | None = None,
                 width: float | None = None, layer=None, port: Port | None = None,
                 port_type: str | None = None) -> Port:
        if port is not None:
            new = copy(port)
            if name is not None:
                new.name = name
        else:
            new = Port(name, center if center is not None else (0.0, 0.0),
                       orientation if orientation is not None else 0.0,
                       width if width is not None else 0.5,
                       layer if layer is not None else (1, 0),
                       port_type or "optical")
        if new.name and any(p.name == new.name for p in self.ports):
            raise ValueError(f"component {self.name!r} already has a port {new.name!r}")
        self.ports.append(new)
        return new

    def add_ref(self, component: Component, name: str | None = None) -> ComponentReference:
        if not isinstance(component, KCell):
            raise TypeError(f"add_ref needs a component, got {type(component).__name__}")
        if name is None:
            name = f"{component.name}_{len(self.references)}"
        if any(r.name == name for r in self.references):
            raise ValueError(f"component {self.name!r} already has an instance {name!r}")
        child = _copy_cell(self.layout, component.kdb_cell)
        inst = self._cell.insert(kdb.DCellInstArray(child.cell_index(), kdb.DCplxTrans()))
        inst.set_property(INSTANCE_NAME, name)
        ref = ComponentReference(self, component, name, inst)
        self.references.append(ref)
        return ref

    def expose_port(self, name: str, ref: ComponentReference, port_name: str) -> Port:
        port = self.add_port(name, port=ref.ports[port_name])
        self._port_sources[name] = f"{ref.name},{port_name}"
        return port

    # -- descriptions --------------------------------------------------------
    def get_netlist(self) -> dict[str, Any]:
        instances, placements = {}, {}
        for ref in self.references:
            child = ref.component
            component_name = getattr(child, "function_name", None) or child.name
            instances[ref.name] = {"component": component_name,
                                   "settings": dict(getattr(child, "settings", {}) or {})}
            placements[ref.name] = {"x": ref.x, "y": ref.y, "rotation": ref.rotation,
                                    "mirror": ref.mirrored}
        return {
            "instances": instances,
            "connections": dict(self.connections),
            "ports": dict(self._port_sources),
            "placements": placements,
        }

    def _layout_to_write(self) -> kdb.Layout:
        # Ports and connections are not geometry: they go into the file as labels.
        return layout_with_ports(self)

    def to_3d(self):
        from .solid import component_to_scene

        return component_to_scene(self)


def import_gds(path) -> Component:
    """Read a GDS or OASIS file into a component named after its top cell."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"layout file not found: {path}")
    layout = kdb.Layout()
    try:
        layout.read(path)
    except RuntimeError as exc:
        # A damaged or foreign file is bad input, not a fault of the reader.
        reason = str(exc).split(", in file: ")[0]
        raise ValueError(f"Cannot read layout file {path}: {reason}") from exc
    tops = layout.top_cells()
    if not tops:
        raise ValueError(f"{path}: the layout holds no cell")
    top = max(tops, key=lambda c: (c.hierarchy_levels(), c.cell_index()))
    comp = Component(name=top.name)
    comp.kdb_cell.copy_tree(top)
    comp.function_name = top.name
    return comp
