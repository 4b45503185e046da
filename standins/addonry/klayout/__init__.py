"""Netlist extraction with KLayout."""
