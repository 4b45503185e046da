"""JSON Schema (draft 2020-12) of ``.pic.yml`` netlists, for editors and validators."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

DRAFT = "https://json-schema.org/draft/2020-12/schema"
_REF_PATTERN = r"^[^,\s]+,[^,\s]+$"


def _known_components(netlist: Any) -> list[str]:
    names: list[str] = []
    try:
        from plantegra.core.shared import get_active_pdk

        names.extend(str(n) for n in get_active_pdk().cells)
    except Exception:
        pass  # a schema without the PDK's names is still useful
    if isinstance(netlist, Mapping) and isinstance(netlist.get("instances"), Mapping):
        for inst in netlist["instances"].values():
            name = inst.get("component") if isinstance(inst, Mapping) else inst
            if isinstance(name, str):
                names.append(name)
    return list(dict.fromkeys(names))


def get_netlist_schema(netlist: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """Schema of a netlist file; ``None`` (an empty file) gets the general schema."""
    components = _known_components(netlist)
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
