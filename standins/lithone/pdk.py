"""Process design kits and the one active PDK of the process."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any

_ACTIVE: "Pdk | None" = None


class Pdk:
    """A named set of cell factories and simulation models."""

    def __init__(self, name: str, cells: Mapping[str, Callable] | None = None,
                 models: Mapping[str, Callable] | None = None,
                 layers: Mapping[str, tuple[int, int]] | None = None) -> None:
        self.name = name
        self.cells: dict[str, Callable] = dict(cells or {})
        self.models: dict[str, Callable] = dict(models or {})
        self.layers: dict[str, tuple[int, int]] = dict(layers or {})

    def register_cells(self, **factories: Callable) -> None:
        """Add factories by name; a factory of the same name is replaced in place."""
        for name, factory in factories.items():
            if not callable(factory):
                raise TypeError(f"cell {name!r}: a factory must be callable, got {type(factory).__name__}")
            self.cells[name] = factory

    def get_component(self, name, **settings: Any):
        """Build a cell by name (with optional settings); a component passes through."""
        from .component import Component

        if isinstance(name, Component):
            return name
        if isinstance(name, Mapping):
            settings = {**dict(name.get("settings") or {}), **settings}
            name = name["component"]
        try:
            factory = self.cells[name]
        except KeyError:
            raise ValueError(f"cell {name!r} not found in PDK {self.name!r}; "
                             f"available cells: {list(self.cells)}") from None
        return factory(**settings)

    def activate(self) -> "Pdk":
        global _ACTIVE
        _ACTIVE = self
        return self

    def __repr__(self) -> str:
        return f"Pdk(name={self.name!r}, cells={len(self.cells)}, models={len(self.models)})"


def get_active_pdk() -> Pdk:
    """The active PDK; when none was activated yet, the demo PDK becomes active."""
    if _ACTIVE is None:
        import demopdk

        demopdk.get_pdk().activate()
    return _ACTIVE


def get_component(name, **settings: Any):
    return get_active_pdk().get_component(name, **settings)
