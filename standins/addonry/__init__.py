"""Plug-in package: netlist extraction from layout files and SPICE export."""
