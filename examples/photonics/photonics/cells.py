"""Cells defined in code: an array of fibre couplers at the standard fibre-array pitch."""

import lithone as lt
from demopdk.cells import taper


@lt.cell
def coupler_array(count: int = 4, pitch: float = 127.0) -> lt.Component:
    """``count`` wide tapers, one above the other, each with its own port."""
    c = lt.Component()
    for i in range(count):
        ref = c.add_ref(taper(length=15, width1=0.5, width2=10), name=f"gc{i}")
        ref.move(0, i * pitch)
        c.add_port(f"o{i + 1}", port=ref.ports["o1"])
    return c
