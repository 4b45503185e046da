"""Parametric cells of the demo PDK: waveguides, bends, splitters, tapers and pads."""

from __future__ import annotations

import math

import lithone as lt

WG = (1, 0)
SLAB = (2, 0)
PAD = (49, 0)
CLADDING = 2.0  # half-width of the slab around a waveguide, µm


def _rect(comp: lt.Component, x0: float, y0: float, x1: float, y1: float, layer) -> None:
    comp.add_polygon([(x0, y0), (x1, y0), (x1, y1), (x0, y1)], layer)


@lt.cell
def straight(length: float = 10.0, width: float = 0.5) -> lt.Component:
    """A straight waveguide along x from 0 to ``length``."""
    c = lt.Component()
    _rect(c, 0, -width / 2, length, width / 2, WG)
    _rect(c, 0, -width / 2 - CLADDING, length, width / 2 + CLADDING, SLAB)
    c.add_port("o1", center=(0, 0), orientation=180, width=width, layer=WG)
    c.add_port("o2", center=(length, 0), orientation=0, width=width, layer=WG)
    c.info["length"] = length
    return c


def _arc(radius: float, angle: float, half_width: float, steps: int) -> list[tuple[float, float]]:
    """Ring sector from (0, 0) heading east, turning left about (0, radius)."""
    a = math.radians(angle)
    outer, inner = [], []
    for i in range(steps + 1):
        t = a * i / steps
        sx, sy = math.sin(t), -math.cos(t)
        outer.append(((radius + half_width) * sx, radius + (radius + half_width) * sy))
        inner.append(((radius - half_width) * sx, radius + (radius - half_width) * sy))
    return inner + outer[::-1]


@lt.cell
def bend_euler(radius: float = 10.0, angle: float = 90.0, width: float = 0.5) -> lt.Component:
    """A bend turning left by ``angle`` degrees; the arc is a polygon of short chords."""
    c = lt.Component()
    steps = max(8, int(abs(angle) / 3))
    c.add_polygon(_arc(radius, angle, width / 2, steps), WG)
    c.add_polygon(_arc(radius, angle, width / 2 + CLADDING, steps), SLAB)
    a = math.radians(angle)
    end = (round(radius * math.sin(a), 6), round(radius - radius * math.cos(a), 6))
    c.add_port("o1", center=(0, 0), orientation=180, width=width, layer=WG)
    c.add_port("o2", center=end, orientation=angle % 360, width=width, layer=WG)
    c.info["length"] = radius * a
    return c


@lt.cell
def taper(length: float = 10.0, width1: float = 0.5, width2: float = 2.0) -> lt.Component:
    """A linear taper from ``width1`` to ``width2``."""
    c = lt.Component()
    c.add_polygon([(0, -width1 / 2), (length, -width2 / 2), (length, width2 / 2), (0, width1 / 2)], WG)
    half = max(width1, width2) / 2 + CLADDING
    _rect(c, 0, -half, length, half, SLAB)
    c.add_port("o1", center=(0, 0), orientation=180, width=width1, layer=WG)
    c.add_port("o2", center=(length, 0), orientation=0, width=width2, layer=WG)
    return c


@lt.cell
def mmi1x2(width: float = 0.5, length_mmi: float = 5.5, width_mmi: float = 2.5,
           gap_mmi: float = 0.25, length_taper: float = 1.0) -> lt.Component:
    """A 1x2 multimode-interference splitter: o1 in, o2 and o3 out."""
    c = lt.Component()
    _rect(c, 0, -width_mmi / 2, length_mmi, width_mmi / 2, WG)
    dy = (gap_mmi + width) / 2 + width / 2
    c.add_polygon([(-length_taper, -width / 2), (0, -width), (0, width), (-length_taper, width / 2)], WG)
    for y in (dy, -dy):
        c.add_polygon([(length_mmi, y - width), (length_mmi + length_taper, y - width / 2),
                       (length_mmi + length_taper, y + width / 2), (length_mmi, y + width)], WG)
    _rect(c, -length_taper, -width_mmi / 2 - CLADDING, length_mmi + length_taper, width_mmi / 2 + CLADDING, SLAB)
    c.add_port("o1", center=(-length_taper, 0), orientation=180, width=width, layer=WG)
    c.add_port("o2", center=(length_mmi + length_taper, dy), orientation=0, width=width, layer=WG)
    c.add_port("o3", center=(length_mmi + length_taper, -dy), orientation=0, width=width, layer=WG)
    return c


@lt.cell
def coupler(gap: float = 0.2, length: float = 10.0, width: float = 0.5) -> lt.Component:
    """A 2x2 directional coupler of two parallel waveguides: o1/o2 west, o3/o4 east."""
    c = lt.Component()
    dy = (gap + width) / 2
    for y in (dy, -dy):
        _rect(c, 0, y - width / 2, length, y + width / 2, WG)
    _rect(c, 0, -dy - width / 2 - CLADDING, length, dy + width / 2 + CLADDING, SLAB)
    c.add_port("o1", center=(0, -dy), orientation=180, width=width, layer=WG)
    c.add_port("o2", center=(0, dy), orientation=180, width=width, layer=WG)
    c.add_port("o3", center=(length, dy), orientation=0, width=width, layer=WG)
    c.add_port("o4", center=(length, -dy), orientation=0, width=width, layer=WG)
    return c


@lt.cell
def pad(size: float = 100.0) -> lt.Component:
    """A square metal pad with one electrical port on its east edge."""
    c = lt.Component()
    _rect(c, -size / 2, -size / 2, size / 2, size / 2, PAD)
    c.add_port("e1", center=(size / 2, 0), orientation=0, width=size, layer=PAD, port_type="electrical")
    return c


CELLS = {f.__name__: f for f in (straight, bend_euler, taper, mmi1x2, coupler, pad)}
