"""Netlist helpers: port descriptions of built components."""

from __future__ import annotations

from typing import Any

import lithone as lt


def _port_description(port) -> dict[str, Any]:
    layer = getattr(port, "layer", None) or (0, 0)
    return {
        "name": None if port.name is None else str(port.name),
        "center": [float(port.center[0]), float(port.center[1])],
        "orientation": float(port.orientation),
        "width": float(port.width),
        "layer": [int(layer[0]), int(layer[1])],
    }


def try_get_ports(x) -> list[dict[str, Any]]:
    """Port descriptions of a component, or of a cell name built with the active PDK.

    Plain lists, floats and ints only, so JSON and YAML writers take the result
    as is; anything that cannot be built or read gives ``[]``.
    """
    try:
        if isinstance(x, str):
            pdk = lt.get_active_pdk()
            if x not in pdk.cells:
                return []
            x = pdk.cells[x]()
        if x is None:
            return []
        return [_port_description(p) for p in x.ports]
    except Exception:
        return []
