"""Layer names shared by the library and the PDKs."""

LAYERS: dict[str, tuple[int, int]] = {
    "WG": (1, 0),
    "SLAB": (2, 0),
    "HEATER": (47, 0),
    "M1": (41, 0),
    "PAD": (49, 0),
    "TEXT": (66, 0),
}


def resolve_layer(layer):
    """A layer given by name becomes its (layer, datatype); anything else passes through."""
    if isinstance(layer, str):
        try:
            return LAYERS[layer.upper()]
        except KeyError:
            raise ValueError(f"unknown layer {layer!r}; known layers: {sorted(LAYERS)}") from None
    return layer
