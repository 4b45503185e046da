"""Layout library: PDKs, components, cells and GDS/OASIS input and output."""

from . import read  # noqa: F401
from .cell import cell
from .component import Component, ComponentReference, Port, Ports, import_gds
from .layers import LAYERS
from .pdk import Pdk, get_active_pdk, get_component

__all__ = ["Component", "ComponentReference", "LAYERS", "Pdk", "Port", "Ports", "cell",
           "get_active_pdk", "get_component", "import_gds", "read"]
