"""SVG drawings of components: one filled path per polygon, coloured by layer."""

from __future__ import annotations

from html import escape

_PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"]
_KNOWN = {(1, 0): "#1f77b4", (2, 0): "#aec7e8", (49, 0): "#ffbf00", (41, 0): "#d62728", (47, 0): "#ff7f0e"}


def _colour(layer: tuple[int, int], i: int) -> str:
    return _KNOWN.get(layer, _PALETTE[i % len(_PALETTE)])


def draw_vector(comp, width: int = 800, height: int = 600) -> str:
    """SVG text of ``comp``'s polygons with a view box fitted around them."""
    polygons = comp.get_polygons()
    xs = [x for polys in polygons.values() for poly in polys for x, _ in poly]
    ys = [y for polys in polygons.values() for poly in polys for _, y in poly]
    if xs:
        x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
    else:
        x0, x1, y0, y1 = -1.0, 1.0, -1.0, 1.0
    pad = 0.05 * max(x1 - x0, y1 - y0, 1e-3)
    x0, y0, x1, y1 = x0 - pad, y0 - pad, x1 + pad, y1 + pad
    lines = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="{x0:g} {-y1:g} {x1 - x0:g} {y1 - y0:g}">',
        f"<title>{escape(str(comp.name))}</title>",
    ]
    # Upper layers are drawn last so waveguides sit on top of their cladding.
    for i, layer in enumerate(sorted(polygons, key=lambda l: (l != (2, 0), l))):
        lines.append(f'<g id="layer_{layer[0]}_{layer[1]}" fill="{_colour(layer, i)}" '
                     f'fill-opacity="0.7" stroke="none">')
        for poly in polygons[layer]:
            d = "M" + " L".join(f"{x:g},{-y:g}" for x, y in poly) + " Z"
            lines.append(f'<path d="{d}"/>')
        lines.append("</g>")
    lines.append("</svg>")
    return "\n".join(lines) + "\n"
