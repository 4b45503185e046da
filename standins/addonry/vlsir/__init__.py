"""KLayout netlists as VLSIR packages, and their export as SPICE text."""

from __future__ import annotations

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


def kdb_vlsir(netlist: kdb.Netlist, domain: str) -> vckt.Package:
    """One module per circuit, children before parents; pins become ports."""
    pkg = vckt.Package(domain=domain)
    for circuit in netlist.each_circuit_bottom_up():
        module = vckt.Module(name=_name(circuit.name, "cell"))
        for net in circuit.each_net():
            module.signals.append(vckt.Signal(name=_net_name(net), width=1))
        for pin in circuit.each_pin():
            net = circuit.net_for_pin(pin)
            if net is None:
                continue
            module.ports.append(vckt.Port(signal=_net_name(net), direction=vckt.Port.Direction.INOUT))
        for sub in circuit.each_subcircuit():
            child = sub.circuit_ref()
            inst = vckt.Instance(name=_name(sub.expanded_name(), "x"),
                                 module=vutils.Reference(local=_name(child.name, "cell")))
            for pin in child.each_pin():
                net = sub.net_for_pin(pin.id())
                if net is None:
                    continue
                target = vckt.ConnectionTarget(sig=_net_name(net))
                port = _net_name(child.net_for_pin(pin))
                inst.connections.append(vckt.Connection(portname=port, target=target))
            module.instances.append(inst)
        pkg.modules.append(module)
    return pkg


def export_netlist(pkg: vckt.Package, dest: IO[str], fmt: str = "spectre"):
    """Write ``pkg`` as netlist text of dialect ``fmt`` into ``dest``."""
    return vlsirtools.netlist(pkg, dest=dest, fmt=fmt)
