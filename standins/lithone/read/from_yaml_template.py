"""Cells described by a ``.pic.yml`` netlist: instances, placements, connections, ports."""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from typing import Any

import yaml

from ..component import Component
from ..pdk import get_active_pdk


_SafeLoader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


def _load(path: str) -> dict[str, Any]:
    try:
        with open(path, encoding="utf-8") as fh:
            # The C loader reads netlists several times faster; same safe subset.
            data = yaml.load(fh, Loader=_SafeLoader)
    except OSError as exc:
        raise ValueError(f"{path}: cannot read netlist: {exc}") from exc
    except yaml.YAMLError as exc:
        raise ValueError(f"{path}: invalid YAML: {exc}") from exc
    if data is None:
        return {}
    if not isinstance(data, Mapping):
        raise ValueError(f"{path}: a netlist must be a mapping, got {type(data).__name__}")
    return dict(data)


def _split_ref(path: str, what: str, text: Any, refs: Mapping[str, Any]) -> tuple[str, str]:
    if not isinstance(text, str) or text.count(",") != 1:
        raise ValueError(f"{path}: {what}: expected 'instance,port', got {text!r}")
    inst, port = (part.strip() for part in text.split(","))
    if inst not in refs:
        raise KeyError(f"{path}: {what}: unknown instance {inst!r}")
    if port not in refs[inst].ports.names():
        raise KeyError(f"{path}: {what}: instance {inst!r} has no port {port!r} "
                       f"(ports: {refs[inst].ports.names()})")
    return inst, port


def build_from_netlist(path: str, name: str, data: Mapping[str, Any]) -> Component:
    pdk = get_active_pdk()
    comp = Component(name=name)
    comp.function_name = name
    comp.settings = dict(data.get("settings") or {})
    refs: dict[str, Any] = {}
    for inst_name, spec in dict(data.get("instances") or {}).items():
        if isinstance(spec, str):
            component_name, settings = spec, {}
        elif isinstance(spec, Mapping) and isinstance(spec.get("component"), str):
            component_name, settings = spec["component"], dict(spec.get("settings") or {})
        else:
            raise ValueError(f"{path}: instance {inst_name!r} needs a component name, got {spec!r}")
        if component_name not in pdk.cells:
            raise ValueError(f"{path}: instance {inst_name!r}: unknown component {component_name!r} "
                             f"in PDK {pdk.name!r}")
        try:
            child = pdk.cells[component_name](**settings)
        except TypeError as exc:
            raise ValueError(f"{path}: instance {inst_name!r}: bad settings for {component_name!r}: {exc}") from exc
        if child is None:
            raise ValueError(f"{path}: instance {inst_name!r}: {component_name!r} built no component")
        refs[str(inst_name)] = comp.add_ref(child, name=str(inst_name))

    for inst_name, placement in dict(data.get("placements") or {}).items():
        if inst_name not in refs:
            raise KeyError(f"{path}: placement of unknown instance {inst_name!r}")
        placement = dict(placement or {})
        ref = refs[inst_name]
        if placement.get("mirror"):
            ref.mirror()
        if placement.get("rotation"):
            ref.rotate(float(placement["rotation"]))
        x, y = float(placement.get("x", 0) or 0), float(placement.get("y", 0) or 0)
        if placement.get("port"):
            port_name = placement["port"]
            if port_name not in ref.ports.names():
                raise KeyError(f"{path}: placement of {inst_name!r}: no port {port_name!r}")
            px, py = ref.ports[port_name].center
            ref.move(x - px, y - py)
        else:
            ref.move(x, y)

    connections = dict(data.get("connections") or {})
    for net in data.get("nets") or []:
        if isinstance(net, Mapping):
            connections[net.get("p1")] = net.get("p2")
        else:
            a, b = net
            connections[a] = b
    for a, b in connections.items():
        _split_ref(path, "connection", a, refs)
        _split_ref(path, "connection", b, refs)
        comp.connections[a] = b

    for port_name, target in dict(data.get("ports") or {}).items():
        inst, port = _split_ref(path, f"port {port_name!r}", target, refs)
        comp.expose_port(str(port_name), refs[inst], port)
    return comp


def cell_from_yaml_template(path, name: str) -> Callable[[], Component]:
    """A factory for cell ``name`` that reads the netlist at ``path`` on every call."""
    path = os.path.abspath(os.fspath(path))

    def factory() -> Component:
        return build_from_netlist(path, factory.__name__, _load(path))

    factory.__name__ = name
    factory.__qualname__ = name
    factory._path = path
    return factory
