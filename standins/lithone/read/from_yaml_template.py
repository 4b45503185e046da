"""Cells described by a ``.pic.yml`` netlist: instances, placements, connections, ports.

A file holds either one netlist, or a recursive netlist (cell name to
netlist, top cell first, as a converted SPICE deck is written): then the file's
cell is built from the top netlist, and the other cells of the file are its
sub-cells, found before the PDK's cells of the same name.

Anything the reader does not understand is a build failure with a message
that names the file and the place: a build never succeeds on a netlist that
was only partly read. Messages show values cut short, never whole, and a
document whose aliases would multiply its size is refused before any use.
"""

from __future__ import annotations

import contextlib
import os
import reprlib
import threading
from collections.abc import Callable, Iterator, Mapping
from typing import Any

import yaml

from ..cell import cell_name
from ..component import Component
from ..pdk import get_active_pdk

_SafeLoader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)

# The keys a netlist may have at its top level.
NETLIST_KEYS = ("instances", "placements", "connections", "nets", "ports", "settings",
                "routes", "name", "pdk", "info", "schematic")
INSTANCE_KEYS = ("component", "settings", "info")
PLACEMENT_KEYS = ("x", "y", "rotation", "mirror", "port")

# How many values the aliases of a document may add, counted with every alias
# expanded; a document without aliases never has more values than characters.
MAX_ALIAS_GROWTH = 100_000

# Set as attributes: Repr() takes these as keywords only from Python 3.12.
_short_repr = reprlib.Repr()
for _name, _limit in (("maxlevel", 2), ("maxdict", 4), ("maxlist", 4), ("maxtuple", 4),
                      ("maxset", 4), ("maxstring", 60), ("maxother", 60), ("maxlong", 40)):
    setattr(_short_repr, _name, _limit)
del _name, _limit


def short(value: Any) -> str:
    """A repr of bounded length and work, for messages."""
    return _short_repr.repr(value)


class NetlistError(ValueError):
    """A netlist file that cannot be built as written."""


def _fail(path: str, text: str) -> NetlistError:
    return NetlistError(f"{path}: {text}")


def _expanded_size(path: str, data: Any, limit: int) -> int:
    """Values in ``data`` with every shared (aliased) part counted each time it is used.

    Each container is counted once with memoisation, so the work is linear in
    the document as written; a value that contains itself is refused.
    """
    if not isinstance(data, (dict, list)):
        return 1
    sizes: dict[int, int] = {}
    entered: set[int] = set()
    stack: list[tuple[Any, bool]] = [(data, False)]
    while stack:
        node, finished = stack.pop()
        key = id(node)
        children = list(node.keys()) + list(node.values()) if isinstance(node, dict) else node
        if finished:
            total = 1
            for child in children:
                total += sizes[id(child)] if isinstance(child, (dict, list)) else 1
                if total > limit:
                    raise _fail(path, f"the document's aliases expand it to more than {limit} values; "
                                      f"refused (write the repeated parts out, or use fewer aliases)")
            sizes[key] = total
            entered.discard(key)
            continue
        if key in sizes:
            continue
        if key in entered:
            raise _fail(path, "a value of the document contains itself through an alias; refused")
        entered.add(key)
        stack.append((node, True))
        for child in children:
            if isinstance(child, (dict, list)) and id(child) not in sizes:
                if id(child) in entered:
                    raise _fail(path, "a value of the document contains itself through an alias; refused")
                stack.append((child, False))
    return sizes.get(id(data), 1)


def _load(path: str) -> Any:
    try:
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
    except OSError as exc:
        raise ValueError(f"{path}: cannot read netlist: {exc.strerror or exc}") from exc
    except UnicodeDecodeError as exc:
        raise ValueError(f"{path}: not UTF-8 text ({exc.reason} at byte {exc.start})") from exc
    try:
        # The C loader reads netlists several times faster; same safe subset.
        data = yaml.load(text, Loader=_SafeLoader)
    except yaml.MarkedYAMLError as exc:
        mark = exc.problem_mark
        where = f"line {mark.line + 1}, column {mark.column + 1}: " if mark else ""
        raise ValueError(f"{path}: invalid YAML: {where}{exc.problem or exc.context}") from exc
    except yaml.YAMLError as exc:
        raise ValueError(f"{path}: invalid YAML: {' '.join(str(exc).split())}") from exc
    _expanded_size(path, data, len(text) + MAX_ALIAS_GROWTH)
    return data


def _is_netlist(value: Any) -> bool:
    return value is None or (isinstance(value, Mapping) and all(k in NETLIST_KEYS for k in value))


def read_netlists(path: str, data: Any) -> dict[str, Any]:
    """The file's netlists by cell name, top first; a single netlist is under the key None."""
    if data is None:
        raise _fail(path, "the file holds no netlist (it is empty, or only comments); "
                          "a netlist file holds a mapping of instances, placements, connections and ports")
    if _is_netlist(data):
        return {None: data or {}}
    if not isinstance(data, Mapping):
        raise _fail(path, f"a netlist file holds a mapping, got {type(data).__name__}")
    for key, value in data.items():
        if key in NETLIST_KEYS:
            continue
        if not isinstance(key, str) or not _is_netlist(value):
            raise _fail(path, f"neither a netlist nor a recursive netlist: the top-level key {short(key)} is not "
                              f"one of {', '.join(NETLIST_KEYS)}, nor a cell name whose value is a netlist")
    stray = [key for key in data if key in NETLIST_KEYS]
    if stray:
        raise _fail(path, f"neither a netlist nor a recursive netlist: it mixes netlist keys "
                          f"({', '.join(stray)}) with cell names")
    return {name: netlist or {} for name, netlist in data.items()}


def _mapping(path: str, where: str, value: Any) -> dict:
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise _fail(path, f"{where} must be a mapping, got {type(value).__name__}")
    return dict(value)


def _number(path: str, where: str, value: Any) -> float:
    if value is None:
        return 0.0
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise _fail(path, f"{where} must be a number, got {short(value)}")
    return float(value)


def _split_ref(path: str, what: str, text: Any, refs: Mapping[str, Any]) -> tuple[str, str]:
    if not isinstance(text, str) or text.count(",") != 1:
        raise _fail(path, f"{what}: expected 'instance,port', got {short(text)}")
    inst, port = (part.strip() for part in text.split(","))
    if inst not in refs:
        raise _fail(path, f"{what}: unknown instance {short(inst)}")
    names = refs[inst].ports.names()
    if port not in names:
        raise _fail(path, f"{what}: instance {short(inst)} has no port {short(port)} (ports: {short(names)})")
    return inst, port


def build_from_netlist(path: str, name: str, data: Mapping[str, Any],
                       resolve: Callable[[str, dict], Any] | None = None) -> Component:
    """Build one netlist; ``resolve(component, settings)`` builds an instance (the PDK's cells by default)."""
    pdk = get_active_pdk()
    if resolve is None:
        def resolve(component_name: str, settings: dict) -> Any:
            if component_name not in pdk.cells:
                raise KeyError(component_name)
            return pdk.cells[component_name](**settings)

    data = _mapping(path, "a netlist", data)
    for key in data:
        if key not in NETLIST_KEYS:
            raise _fail(path, f"unknown netlist key {short(key)} (known: {', '.join(NETLIST_KEYS)})")
    if data.get("routes"):
        raise _fail(path, "routes are not supported by this layout library; connect the ports instead")
    comp = Component(name=name)
    comp.function_name = name
    comp.settings = _mapping(path, "settings", data.get("settings"))
    refs: dict[str, Any] = {}
    for inst_name, instance in _mapping(path, "instances", data.get("instances")).items():
        where = f"instance {short(inst_name)}"
        if isinstance(instance, str):
            component_name, settings = instance, {}
        elif isinstance(instance, Mapping) and isinstance(instance.get("component"), str):
            unknown = [k for k in instance if k not in INSTANCE_KEYS]
            if unknown:
                raise _fail(path, f"{where}: unknown key {short(unknown[0])} (known: {', '.join(INSTANCE_KEYS)})")
            component_name = instance["component"]
            settings = _mapping(path, f"{where}: settings", instance.get("settings"))
        else:
            raise _fail(path, f"{where} needs a component name, got {short(instance)}")
        if not all(isinstance(k, str) for k in settings):
            raise _fail(path, f"{where}: setting names must be text")
        try:
            child = resolve(component_name, settings)
        except KeyError as exc:
            if exc.args != (component_name,):
                raise
            raise _fail(path, f"{where}: unknown component {short(component_name)} in PDK {pdk.name!r}") from None
        except TypeError as exc:
            raise _fail(path, f"{where}: bad settings for {short(component_name)}: {exc}") from exc
        if child is None:
            raise _fail(path, f"{where}: {short(component_name)} built no component")
        refs[str(inst_name)] = comp.add_ref(child, name=str(inst_name))

    for inst_name, placement in _mapping(path, "placements", data.get("placements")).items():
        where = f"placement of {short(inst_name)}"
        if inst_name not in refs:
            raise _fail(path, f"{where}: unknown instance")
        placement = _mapping(path, where, placement)
        unknown = [k for k in placement if k not in PLACEMENT_KEYS]
        if unknown:
            raise _fail(path, f"{where}: unknown key {short(unknown[0])} (known: {', '.join(PLACEMENT_KEYS)})")
        ref = refs[inst_name]
        mirror = placement.get("mirror")
        if mirror is not None and not isinstance(mirror, bool):
            raise _fail(path, f"{where}: mirror must be true or false, got {short(mirror)}")
        if mirror:
            ref.mirror()
        rotation = _number(path, f"{where}: rotation", placement.get("rotation"))
        if rotation:
            ref.rotate(rotation)
        x = _number(path, f"{where}: x", placement.get("x"))
        y = _number(path, f"{where}: y", placement.get("y"))
        port_name = placement.get("port")
        if port_name:
            if not isinstance(port_name, str) or port_name not in ref.ports.names():
                raise _fail(path, f"{where}: no port {short(port_name)}")
            px, py = ref.ports[port_name].center
            ref.move(x - px, y - py)
        else:
            ref.move(x, y)

    connections = _mapping(path, "connections", data.get("connections"))
    nets = data.get("nets") or []
    if not isinstance(nets, list):
        raise _fail(path, f"nets must be a list, got {type(nets).__name__}")
    for net in nets:
        if isinstance(net, Mapping) and set(net) == {"p1", "p2"}:
            connections[net["p1"]] = net["p2"]
        elif isinstance(net, list) and len(net) == 2:
            connections[net[0]] = net[1]
        else:
            raise _fail(path, f"a net is a mapping with p1 and p2 or a list of two ports, got {short(net)}")
    for a, b in connections.items():
        _split_ref(path, "connection", a, refs)
        _split_ref(path, "connection", b, refs)
        comp.connections[a] = b

    for port_name, target in _mapping(path, "ports", data.get("ports")).items():
        inst, port = _split_ref(path, f"port {short(port_name)}", target, refs)
        comp.expose_port(str(port_name), refs[inst], port)
    return comp


def build_from_file(path: str, name: str, data: Any) -> Component:
    """The file's cell: its netlist, or the top netlist of its recursive netlist with the others as sub-cells."""
    netlists = read_netlists(path, data)
    if None in netlists:
        return build_from_netlist(path, name, netlists[None])
    top, *_ = netlists
    pdk = get_active_pdk()
    built: dict[str, Component] = {}
    building: list[str] = []

    def resolve(component_name: str, settings: dict) -> Any:
        if component_name not in netlists:
            if component_name not in pdk.cells:
                raise KeyError(component_name)
            return pdk.cells[component_name](**settings)
        if component_name in building:
            chain = " -> ".join([*building[building.index(component_name):], component_name])
            raise _fail(path, f"cell {short(component_name)} contains itself ({short(chain)})")
        netlist = netlists[component_name]
        # A sub-cell's settings are its parameters: only those it declares.
        declared = _mapping(path, f"settings of cell {short(component_name)}", netlist.get("settings"))
        unknown = [k for k in settings if k not in declared]
        if unknown:
            raise TypeError(f"cell {short(component_name)} has no parameter {short(unknown[0])} "
                            f"(parameters: {short(list(declared))})")
        changed = {k: v for k, v in settings.items() if declared[k] != v}
        full_name = cell_name(component_name, changed)
        if full_name not in built:
            building.append(component_name)
            try:
                sub = build_from_netlist(path, full_name, netlist, resolve)
            finally:
                building.pop()
            sub.function_name = component_name
            sub.settings = {**declared, **settings}
            built[full_name] = sub
        return built[full_name]

    building.append(top)
    comp = build_from_netlist(path, name, netlists[top], resolve)
    return comp


# The netlist files whose cells this thread is building, outermost first: a
# file that places a cell of another, which places the first again, never
# finishes.
_files_in_build = threading.local()


@contextlib.contextmanager
def _building(path: str, name: str) -> Iterator[None]:
    stack = _files_in_build.__dict__.setdefault("stack", [])
    seen = [p for p, _ in stack]
    if path in seen:
        cycle = [n for _, n in stack[seen.index(path):]]
        through = ", ".join(short(n) for n in cycle[1:4]) + (f" and {len(cycle) - 4} more" if len(cycle) > 4 else "")
        raise _fail(path, f"the cell hierarchy is recursive: cell {short(cycle[0])} contains itself through {through}")
    stack.append((path, name))
    try:
        yield
    finally:
        stack.pop()


def cell_from_yaml_template(path, name: str) -> Callable[[], Component]:
    """A factory for cell ``name`` that reads the netlist at ``path`` on every call."""
    path = os.path.abspath(os.fspath(path))

    def factory() -> Component:
        with _building(path, factory.__name__):
            return build_from_file(path, factory.__name__, _load(path))

    factory.__name__ = name
    factory.__qualname__ = name
    factory._path = path
    return factory
