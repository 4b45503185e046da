"""Netlist helpers: folding nets into connections, and the netlist normaliser."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from copy import deepcopy
from typing import Any

_KEYS = ("instances", "connections", "ports", "placements", "settings")

# Values that need no copy: immutable, and holding nothing mutable.
_ATOMIC = frozenset({str, int, float, bool, complex, bytes, type(None)})
# Plain data nests a few levels; anything deeper (or cyclic) is left to deepcopy.
_MAX_DEPTH = 32


class _TooDeep(Exception):
    pass


def _copy(value: Any, depth: int) -> Any:
    cls = type(value)
    if cls in _ATOMIC:
        return value
    if depth > _MAX_DEPTH:
        raise _TooDeep
    if cls is dict:
        return {k if type(k) in _ATOMIC else deepcopy(k): v if type(v) in _ATOMIC else _copy(v, depth + 1)
                for k, v in value.items()}
    if cls is list:
        return [v if type(v) in _ATOMIC else _copy(v, depth + 1) for v in value]
    if cls is tuple:
        items = [v if type(v) in _ATOMIC else _copy(v, depth + 1) for v in value]
        # deepcopy keeps a tuple whose items all come back as themselves
        return value if all(a is b for a, b in zip(items, value)) else tuple(items)
    return deepcopy(value)


def _plain_copy(value: Any) -> Any:
    """A deep copy of plain data (dicts, lists, tuples and atomic values), equal to deepcopy's.

    Netlists are plain data, and deepcopy's bookkeeping for shared and cyclic
    objects costs several times the copy itself. Other objects inside go
    through deepcopy; too deep a nesting (a cycle, say) copies the whole value
    with deepcopy instead.
    """
    try:
        return _copy(value, 0)
    except _TooDeep:
        return deepcopy(value)


def _endpoint(value: Any, where: str) -> str:
    if not isinstance(value, str) or value.count(",") != 1 or "" in value.split(","):
        raise ValueError(f"{where}: expected an 'instance,port' text, got {value!r}")
    return value


def _nets_to_connections(nets, connections) -> dict[str, str]:
    """Fold ``nets`` into a copy of ``connections``; existing connections come first.

    A net is a mapping ``{"p1": "a,o1", "p2": "b,o2"}`` or a two-element list.
    """
    result: dict[str, str] = {}
    for key, value in dict(connections or {}).items():
        result[str(key)] = value
    for i, net in enumerate(nets or []):
        if isinstance(net, Mapping):
            if "p1" not in net or "p2" not in net:
                raise ValueError(f"net {i}: a net needs 'p1' and 'p2', got {dict(net)!r}")
            p1, p2 = net["p1"], net["p2"]
        elif isinstance(net, Sequence) and not isinstance(net, str) and len(net) == 2:
            p1, p2 = net
        else:
            raise ValueError(f"net {i}: expected a mapping with p1/p2 or a pair, got {net!r}")
        p1 = _endpoint(p1, f"net {i}")
        p2 = _endpoint(p2, f"net {i}")
        if p1 in result and result[p1] != p2:
            raise ValueError(f"net {i}: port {p1!r} is already connected to {result[p1]!r}")
        result[p1] = p2
    return result


class Netlist:
    """A validated netlist; ``model_dump()`` gives plain dicts in the given order."""

    def __init__(self, data: Mapping[str, Any], where: str = "netlist") -> None:
        if not isinstance(data, Mapping):
            raise ValueError(f"{where}: a netlist must be a mapping, got {type(data).__name__}")
        self.instances: dict[str, dict[str, Any]] = {}
        for name, inst in dict(data.get("instances") or {}).items():
            if isinstance(inst, str):
                inst = {"component": inst, "settings": {}}
            elif isinstance(inst, Mapping) and isinstance(inst.get("component"), str):
                inst = {"component": inst["component"], "settings": dict(inst.get("settings") or {}),
                        **{k: v for k, v in inst.items() if k not in ("component", "settings")}}
            else:
                raise ValueError(f"{where}: instance {name!r} needs a component name, got {inst!r}")
            self.instances[str(name)] = _plain_copy(inst)
        self.connections = _nets_to_connections(data.get("nets") or [], data.get("connections") or {})
        for a, b in self.connections.items():
            _endpoint(a, f"{where}: connection")
            _endpoint(b, f"{where}: connection")
        self.ports = {str(k): _endpoint(v, f"{where}: port {k!r}")
                      for k, v in dict(data.get("ports") or {}).items()}
        self.placements = _plain_copy(dict(data.get("placements") or {}))
        self.settings = _plain_copy(dict(data["settings"])) if data.get("settings") is not None else None
        # Keys this normaliser does not know (e.g. "pdk") travel on untouched.
        self.extra = {k: _plain_copy(v) for k, v in data.items() if k not in _KEYS and k != "nets"}

    def model_dump(self) -> dict[str, Any]:
        out: dict[str, Any] = {
            "instances": _plain_copy(self.instances),
            "connections": dict(self.connections),
            "ports": dict(self.ports),
        }
        # The netlist's own key order: settings before placements.
        if self.settings is not None:
            out["settings"] = _plain_copy(self.settings)
        out["placements"] = _plain_copy(self.placements)
        out.update(_plain_copy(self.extra))
        return out


class RecursiveNetlist:
    """Cell name to :class:`Netlist`, top cell first."""

    def __init__(self, data: Mapping[str, Any]) -> None:
        self.cells = {str(name): Netlist(net, where=f"cell {name!r}") for name, net in data.items()}

    def model_dump(self) -> dict[str, dict[str, Any]]:
        return {name: net.model_dump() for name, net in self.cells.items()}


def netlist(data: Mapping[str, Any]) -> Netlist | RecursiveNetlist:
    """Normalise a netlist, or a recursive netlist (cell name to netlist).

    A mapping holding "instances" is one netlist; any other mapping is read as
    a recursive netlist, which keeps its cells in the given order.
    """
    if not isinstance(data, Mapping):
        raise ValueError(f"a netlist must be a mapping, got {type(data).__name__}")
    if "instances" in data:
        return Netlist(data)
    return RecursiveNetlist(data)
