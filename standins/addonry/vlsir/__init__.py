"""KLayout netlists as VLSIR packages, and their export as SPICE text."""

from __future__ import annotations

import io
import re
from typing import IO

import klayout.db as kdb
import vlsir.circuit_pb2 as vckt
import vlsir.utils_pb2 as vutils
import vlsirtools

_NOT_NAME = re.compile(r"[^A-Za-z0-9_]")


def _name(text: str, prefix: str) -> str:
    """A name every SPICE dialect reads: letters, digits and "_", starting with a letter."""
    clean = _NOT_NAME.sub("_", text or "")
    if not clean or not clean[0].isalpha():
        clean = prefix + "_" + clean.lstrip("_") if clean else prefix
    return clean


def _net_name(net: kdb.Net) -> str:
    return _name(net.expanded_name(), "n")


def _unique(name: str, taken: set[str]) -> str:
    """``name``, or ``name_2``, ``name_3``... when taken; compared without case as SPICE does."""
    candidate, k = name, 1
    while candidate.lower() in taken:
        k += 1
        candidate = f"{name}_{k}"
    taken.add(candidate.lower())
    return candidate


def kdb_vlsir(netlist: kdb.Netlist, domain: str) -> vckt.Package:
    """One module per circuit, children before parents; pins become ports.

    Names are made unique within their scope (modules in the package, signals
    and instances in a module) after they are reduced to SPICE characters:
    several nets of a layout often carry one label, and two names may differ
    only in characters or letter case that SPICE does not keep apart. The
    second and later get a suffix ``_2``, ``_3``...; pin nets are named
    first, so ports keep their labels where they can.
    """
    pkg = vckt.Package(domain=domain)
    module_names: set[str] = set()
    module_of: dict[str, str] = {}
    port_names: dict[str, dict[int, str]] = {}
    for circuit in netlist.each_circuit_bottom_up():
        module = vckt.Module(name=_unique(_name(circuit.name, "cell"), module_names))
        module_of[circuit.name] = module.name
        # Net objects carry no identity of their own; nets are told apart by
        # their position, and pins find theirs through the net's pin lists.
        nets = list(circuit.each_net())
        pin_net: dict[int, int] = {}
        sub_net: dict[tuple[int, int], int] = {}
        for k, net in enumerate(nets):
            for ref in net.each_pin():
                pin_net[ref.pin_id()] = k
            for ref in net.each_subcircuit_pin():
                sub_net[(ref.subcircuit().id(), ref.pin_id())] = k
        pins = list(circuit.each_pin())
        taken: set[str] = set()
        names: dict[int, str] = {}
        for k in [pin_net[p.id()] for p in pins if p.id() in pin_net] + list(range(len(nets))):
            if k not in names:
                names[k] = _unique(_net_name(nets[k]), taken)
        for k in range(len(nets)):
            module.signals.append(vckt.Signal(name=names[k], width=1))
        ports: dict[int, str] = {}
        for pin in pins:
            k = pin_net.get(pin.id())
            # A pin list names each signal once; a second pin on the same
            # net adds nothing a caller could connect differently.
            if k is None or names[k] in ports.values():
                continue
            ports[pin.id()] = names[k]
            module.ports.append(vckt.Port(signal=names[k], direction=vckt.Port.Direction.INOUT))
        port_names[circuit.name] = ports
        instance_names: set[str] = set()
        for sub in circuit.each_subcircuit():
            child = sub.circuit_ref()
            iname = _unique(_name(sub.expanded_name(), "x"), instance_names)
            inst = vckt.Instance(name=iname, module=vutils.Reference(local=module_of[child.name]))
            for pin_id, port in port_names[child.name].items():
                k = sub_net.get((sub.id(), pin_id))
                if k is None:
                    # Every port of an instance needs a signal: an unconnected
                    # one gets its own.
                    signal = _unique(f"{iname}_{port}", taken)
                    module.signals.append(vckt.Signal(name=signal, width=1))
                else:
                    signal = names[k]
                target = vckt.ConnectionTarget(sig=signal)
                inst.connections.append(vckt.Connection(portname=port, target=target))
            module.instances.append(inst)
        pkg.modules.append(module)
    return pkg


# In the "*"-comment dialects a continuation line holding only a comment
# (what the exporter writes for an instance without ports) would hand the
# comment's words to the instance as nodes; a comment line of its own is
# skipped by the reader and keeps the instance whole.
_STAR_DIALECTS = ("spice", "ngspice")
_CONTINUED_COMMENT = re.compile(r"^[ \t]*\+[ \t]*(\*.*)$", re.MULTILINE)


def export_netlist(pkg: vckt.Package, dest: IO[str], fmt: str = "spectre"):
    """Write ``pkg`` as netlist text of dialect ``fmt`` into ``dest``."""
    if getattr(fmt, "value", fmt) not in _STAR_DIALECTS:
        return vlsirtools.netlist(pkg, dest=dest, fmt=fmt)
    buffer = io.StringIO()
    result = vlsirtools.netlist(pkg, dest=buffer, fmt=fmt)
    dest.write(_CONTINUED_COMMENT.sub(r"\1", buffer.getvalue()))
    return result
