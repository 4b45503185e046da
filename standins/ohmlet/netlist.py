"""Netlist helpers: folding nets into connections, and the netlist normaliser."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
import pickle
from copy import deepcopy
from typing import Any

_KEYS = ("instances", "connections", "ports", "placements", "settings")

class _Frozen:
    """A deep copy of a value, kept as one compact blob until it is asked for.

    A normalised netlist holds its own copy of the caller's data and hands out
    a fresh one on every model_dump, so a large netlist would otherwise exist
    three times over. Pickled, the copy takes a fraction of the memory of the
    dicts it stands for, and unpickling is a deep copy that keeps shared and
    cyclic parts as deepcopy would. What cannot be pickled is kept through
    deepcopy, as before.
    """

    __slots__ = ("_blob", "_value")

    def __init__(self, value: Any) -> None:
        try:
            self._blob, self._value = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL), None
        except Exception:
            self._blob, self._value = None, deepcopy(value)

    def thaw(self) -> Any:
        if self._blob is not None:
            return pickle.loads(self._blob)
        return deepcopy(self._value)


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
        instances: dict[str, dict[str, Any]] = {}
        for name, inst in dict(data.get("instances") or {}).items():
            if isinstance(inst, str):
                inst = {"component": inst, "settings": {}}
            elif isinstance(inst, Mapping) and isinstance(inst.get("component"), str):
                settings = inst.get("settings") or {}
                inst = {"component": inst["component"], "settings": settings if type(settings) is dict else dict(settings),
                        **{k: v for k, v in inst.items() if k not in ("component", "settings")}}
            else:
                raise ValueError(f"{where}: instance {name!r} needs a component name, got {inst!r}")
            instances[str(name)] = inst
        # The names stay as they are (texts are immutable): every dump then
        # shares them instead of holding copies of its own.
        self._instance_names = tuple(instances)
        self._instances = _Frozen(list(instances.values()))
        del instances
        self.connections = _nets_to_connections(data.get("nets") or [], data.get("connections") or {})
        for a, b in self.connections.items():
            _endpoint(a, f"{where}: connection")
            _endpoint(b, f"{where}: connection")
        self.ports = {str(k): _endpoint(v, f"{where}: port {k!r}")
                      for k, v in dict(data.get("ports") or {}).items()}
        self._placements = _Frozen(dict(data.get("placements") or {}))
        self._settings = _Frozen(dict(data["settings"])) if data.get("settings") is not None else None
        # Keys this normaliser does not know (e.g. "pdk") travel on untouched.
        self._extra = _Frozen({k: v for k, v in data.items() if k not in _KEYS and k != "nets"})

    @property
    def instances(self) -> dict[str, dict[str, Any]]:
        return dict(zip(self._instance_names, self._instances.thaw()))

    @property
    def placements(self) -> dict[str, Any]:
        return self._placements.thaw()

    @property
    def settings(self) -> dict[str, Any] | None:
        return None if self._settings is None else self._settings.thaw()

    @property
    def extra(self) -> dict[str, Any]:
        return self._extra.thaw()

    def model_dump(self) -> dict[str, Any]:
        out: dict[str, Any] = {
            "instances": self.instances,
            "connections": dict(self.connections),
            "ports": dict(self.ports),
        }
        # The netlist's own key order: settings before placements.
        if self._settings is not None:
            out["settings"] = self.settings
        out["placements"] = self.placements
        out.update(self.extra)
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
