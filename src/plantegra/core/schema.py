"""JSON Schema (draft 2020-12) of ``.pic.yml`` netlists, for editors and validators."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

DRAFT = "https://json-schema.org/draft/2020-12/schema"
_REF_PATTERN = r"^[^,\s]+,[^,\s]+$"


def _known_components() -> list[str]:
    # The active PDK's cells, the project's own registered among them: the
    # names an instance may use. Never the names the file itself uses, or a
    # misspelt component would pass.
    try:
        from plantegra.core.shared import get_active_pdk

        return list(dict.fromkeys(str(n) for n in get_active_pdk().cells))
    except Exception:
        return []  # a schema without the PDK's names is still useful


def get_netlist_schema(netlist: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """Schema of a netlist file; ``None`` (an empty file) gets the general schema."""
    components = _known_components()
    component = {"type": "string", "description": "Name of the cell this instance places."}
    if components:
        component["enum"] = components
    ref = {"type": "string", "pattern": _REF_PATTERN, "description": "'instance,port'"}
    number = {"type": "number"}
    instance = {
        "oneOf": [
            component,
            {
                "type": "object",
                "properties": {
                    "component": component,
                    "settings": {"type": ["object", "null"]},
                    "info": {"type": ["object", "null"]},
                },
                "required": ["component"],
            },
        ]
    }
    placement = {
        "type": ["object", "null"],
        "properties": {
            "x": number, "y": number, "rotation": number,
            "mirror": {"type": ["boolean", "null"]},
            "port": {"type": ["string", "null"]},
        },
        "additionalProperties": False,
    }
    net = {
        "oneOf": [
            {"type": "object", "properties": {"p1": ref, "p2": ref}, "required": ["p1", "p2"]},
            {"type": "array", "items": ref, "minItems": 2, "maxItems": 2},
        ]
    }
    return {
        "$schema": DRAFT,
        "title": "pic.yml netlist",
        "type": ["object", "null"],
        "properties": {
            "name": {"type": "string"},
            "pdk": {"type": "string"},
            "info": {"type": ["object", "null"]},
            "instances": {"type": ["object", "null"], "additionalProperties": instance},
            "placements": {"type": ["object", "null"], "additionalProperties": placement},
            "connections": {"type": ["object", "null"], "additionalProperties": ref,
                            "propertyNames": {"pattern": _REF_PATTERN}},
            "routes": {"type": ["object", "null"]},
            "nets": {"type": ["array", "null"], "items": net},
            "ports": {"type": ["object", "null"], "additionalProperties": ref},
            "settings": {"type": ["object", "null"]},
            "schematic": {"type": ["object", "null"]},
        },
        # Tools add their own top-level keys; only the known ones are checked.
        "additionalProperties": True,
    }
