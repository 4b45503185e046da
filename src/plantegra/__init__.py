"""plantegra: layout automation for circuit design with process design kits."""

__version__ = "0.1.0"
