"""Cells of the demo PDK.

Leaf cells draw shapes (waveguides, bends, splitters, tapers, a crossing, pads,
an alignment mark); composite cells place other cells of the PDK, so that the
PDK has a hierarchy several levels deep: ``demo_chip`` holds an
``interferometer_chain`` of ``interferometer`` cells built from ``mmi1x2``,
``bend_euler`` and ``straight``, beside a ``pad_array`` of ``pad`` cells, a
``crossing`` and an ``alignment_mark``. ``crossing``, ``alignment_mark`` and
``demo_chip`` take no parameters.
"""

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


@lt.cell
def crossing() -> lt.Component:
    """A waveguide crossing of two perpendicular arms: o1 west, o2 north, o3 east, o4 south."""
    c = lt.Component()
    arm, width = 3.0, 0.5
    _rect(c, -arm, -width / 2, arm, width / 2, WG)
    _rect(c, -width / 2, -arm, width / 2, arm, WG)
    _rect(c, -arm, -arm, arm, arm, SLAB)
    for i, angle in enumerate((180, 90, 0, 270), start=1):
        a = math.radians(angle)
        center = (round(arm * math.cos(a), 6) + 0.0, round(arm * math.sin(a), 6) + 0.0)
        c.add_port(f"o{i}", center=center, orientation=angle, width=width, layer=WG)
    return c


@lt.cell
def alignment_mark() -> lt.Component:
    """A cross on the pad layer for aligning the lithography steps; it has no ports."""
    c = lt.Component()
    _rect(c, -10, -1, 10, 1, PAD)
    _rect(c, -1, -10, 1, 10, PAD)
    return c


def _place(ref, port: str, target) -> None:
    """Turn and move ``ref`` so that its ``port`` faces ``target`` at the same point."""
    ref.rotate((target.orientation + 180 - ref.ports[port].orientation) % 360)
    x, y = ref.ports[port].center
    ref.move(target.center[0] - x, target.center[1] - y)


@lt.cell
def pad_array(columns: int = 3, pitch: float = 150.0) -> lt.Component:
    """A row of ``columns`` pads ``pitch`` apart; port e<i> is the i-th pad's port."""
    c = lt.Component()
    for i in range(columns):
        ref = c.add_ref(pad(), name=f"pad{i + 1}")
        ref.move(i * pitch, 0)
        c.expose_port(f"e{i + 1}", ref, "e1")
    return c


@lt.cell
def interferometer(delta_length: float = 10.0, radius: float = 10.0) -> lt.Component:
    """A Mach-Zehnder interferometer: the upper arm is ``delta_length`` longer than the lower.

    Two 1x2 splitters joined by a straight lower arm and an upper arm of four
    bends with two vertical straights of ``delta_length / 2``; o1 in, o2 out.
    """
    c = lt.Component()
    split = c.add_ref(mmi1x2(), name="split")
    up = c.add_ref(bend_euler(radius=radius), name="up")
    _place(up, "o1", split.ports["o2"])
    rise = c.add_ref(straight(length=delta_length / 2), name="rise")
    _place(rise, "o1", up.ports["o2"])
    over = c.add_ref(bend_euler(radius=radius), name="over")
    over.mirror()
    _place(over, "o1", rise.ports["o2"])
    down = c.add_ref(bend_euler(radius=radius), name="down")
    down.mirror()
    _place(down, "o1", over.ports["o2"])
    fall = c.add_ref(straight(length=delta_length / 2), name="fall")
    _place(fall, "o1", down.ports["o2"])
    back = c.add_ref(bend_euler(radius=radius), name="back")
    _place(back, "o1", fall.ports["o2"])
    lower = c.add_ref(straight(length=4 * radius), name="lower")
    _place(lower, "o1", split.ports["o3"])
    combine = c.add_ref(mmi1x2(), name="combine")
    _place(combine, "o3", back.ports["o2"])
    c.connections.update({"split,o2": "up,o1", "up,o2": "rise,o1", "rise,o2": "over,o1",
                          "over,o2": "down,o1", "down,o2": "fall,o1", "fall,o2": "back,o1",
                          "back,o2": "combine,o3", "split,o3": "lower,o1", "lower,o2": "combine,o2"})
    c.expose_port("o1", split, "o1")
    c.expose_port("o2", combine, "o1")
    c.info["delta_length"] = delta_length
    return c


@lt.cell
def interferometer_chain(stages: int = 2, delta_length: float = 10.0) -> lt.Component:
    """``stages`` interferometers in series, joined by short straights; o1 in, o2 out."""
    c = lt.Component()
    previous = None
    for i in range(stages):
        stage = c.add_ref(interferometer(delta_length=delta_length), name=f"mzi{i + 1}")
        if previous is None:
            c.expose_port("o1", stage, "o1")
        else:
            link = c.add_ref(straight(length=5.0), name=f"link{i}")
            _place(link, "o1", previous.ports["o2"])
            _place(stage, "o1", link.ports["o2"])
            c.connections[f"{previous.name},o2"] = f"link{i},o1"
            c.connections[f"link{i},o2"] = f"{stage.name},o1"
        previous = stage
    if previous is not None:
        c.expose_port("o2", previous, "o2")
    return c


@lt.cell
def demo_chip() -> lt.Component:
    """A fixed test chip: an interferometer chain, its pads, a crossing and an alignment mark."""
    c = lt.Component()
    chain = c.add_ref(interferometer_chain(), name="chain")
    pads = c.add_ref(pad_array(), name="pads")
    pads.move(0, 150)
    cross = c.add_ref(crossing(), name="cross")
    cross.move(-50, 0)
    mark = c.add_ref(alignment_mark(), name="mark")
    mark.move(-100, 150)
    c.expose_port("o1", chain, "o1")
    c.expose_port("o2", chain, "o2")
    for i in range(1, 4):
        c.expose_port(f"e{i}", pads, f"e{i}")
    return c


CELLS = {f.__name__: f for f in (straight, bend_euler, taper, mmi1x2, coupler, pad,
                                 crossing, alignment_mark, pad_array, interferometer,
                                 interferometer_chain, demo_chip)}
