"""A small demo PDK ("demo"): waveguide cells on WG (1, 0) and SLAB (2, 0), and their models.

The PDK object is made on first use; ``get_pdk(fresh=True)`` discards project
cells registered into it (tests use this for isolation).
"""

from __future__ import annotations

NAME = "demo"
LAYERS = {"WG": (1, 0), "SLAB": (2, 0), "PAD": (49, 0)}

_pdk = None


def get_pdk(fresh: bool = False):
    global _pdk
    if _pdk is None or fresh:
        import lithone as lt

        from .cells import CELLS
        from .models import MODELS

        _pdk = lt.Pdk(name=NAME, cells=CELLS, models=MODELS, layers=LAYERS)
    return _pdk


def __getattr__(name: str):
    if name == "PDK":
        return get_pdk()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
