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


def _connection_pair(net) -> tuple[str, str] | None:
    if isinstance(net, dict) and "p1" in net and "p2" in net:
        return str(net["p1"]), str(net["p2"])
    if isinstance(net, (list, tuple)) and len(net) == 2:
        return str(net[0]), str(net[1])
    return None


def rewrite_wiring(cellname: str, netlist: dict[str, Any]) -> dict[str, Any]:
    """A copy of ``netlist`` with its wiring in the canonical form that editors show.

    Bare component names become ``{"component": name}`` instances and every
    two-port entry of ``nets`` is folded into ``connections`` (which takes the
    place of ``nets``). Other keys, and the order of all keys, are kept; the
    input is not changed. Nets that are not two-port stay in ``nets``.
    """
    del cellname  # every cell is rewritten the same way
    out: dict[str, Any] = {}
    for key, value in netlist.items():
        if key == "instances" and isinstance(value, dict):
            out[key] = {
                name: {"component": inst} if isinstance(inst, str) else
                (dict(inst) if isinstance(inst, dict) else inst)
                for name, inst in value.items()
            }
        elif key == "nets" and isinstance(value, list):
            pairs = [_connection_pair(net) for net in value]
            kept = [net for net, pair in zip(value, pairs) if pair is None]
            connections = dict(out.get("connections") or netlist.get("connections") or {})
            connections.update(pair for pair in pairs if pair is not None)
            out["connections"] = connections
            if kept:
                out["nets"] = kept
        elif key == "connections" and isinstance(value, dict):
            out[key] = {**value, **out.get(key, {})}
        else:
            out[key] = value
    return out
