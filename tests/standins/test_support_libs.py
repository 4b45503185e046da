"""Circuit helpers, netlist schema, SVG drawing, messages and the viewer fixture."""

from __future__ import annotations

import json
import sys
import xml.etree.ElementTree as ET

import jsonschema
import pytest
import websocket
import yaml

import lithone as lt
import ohmlet
from plantegra.core.draw_vector import draw_vector
from plantegra.core.schema import get_netlist_schema
from plantegra.models import ErrorMessage, ShowMessage


def test_netlist_function_and_submodule_coexist():
    from ohmlet.netlist import _nets_to_connections

    assert callable(ohmlet.netlist)
    assert sys.modules["ohmlet.netlist"].__name__ == "ohmlet.netlist"
    folded = _nets_to_connections([{"p1": "a,o2", "p2": "b,o1"}, ["b,o2", "c,o1"]], {"x,o1": "y,o1"})
    assert list(folded.items()) == [("x,o1", "y,o1"), ("a,o2", "b,o1"), ("b,o2", "c,o1")]

    dump = ohmlet.netlist({"top": {"instances": {"i1": "straight"}, "ports": {"z": "i1,o2", "a": "i1,o1"}},
                           "leaf": {"instances": {}}}).model_dump()
    assert list(dump) == ["top", "leaf"]
    assert dump["top"]["instances"] == {"i1": {"component": "straight", "settings": {}}}
    assert list(dump["top"]["ports"]) == ["z", "a"]
    dump["top"]["placements"] = {"i1": {"x": 1}}
    json.dumps(dump)


def test_normalised_netlist_is_its_own_copy():
    shared = [1.0, {"deep": [2]}]
    data = {"instances": {"i1": {"component": "straight", "settings": {"a": shared, "b": shared}}},
            "placements": {"i1": {"x": 1.0}}, "settings": {"s": shared}}
    net = ohmlet.netlist(data)
    shared[1]["deep"].append(3)  # the caller's data changes after normalisation
    first, second = net.model_dump(), net.model_dump()
    assert first == second
    settings = first["instances"]["i1"]["settings"]
    assert settings["a"] == [1.0, {"deep": [2]}] and settings["a"] is settings["b"]  # shared stays shared
    first["placements"]["i1"]["x"] = 9.0
    assert net.model_dump()["placements"] == {"i1": {"x": 1.0}}


@pytest.mark.parametrize("value", ["cyclic", "unpicklable"])
def test_normalised_netlist_copies_any_value(value):
    if value == "cyclic":
        setting: list = []
        setting.append(setting)
    else:
        setting = [lambda: 1]
    dumped = ohmlet.netlist({"instances": {"i": {"component": "s", "settings": {"v": setting}}}}).model_dump()
    copy = dumped["instances"]["i"]["settings"]["v"]
    assert copy is not setting
    assert copy[0] is (copy if value == "cyclic" else setting[0])


@pytest.mark.parametrize("nets", [[{"p1": "a,o1"}], [["a,o1"]], ["a,o1"], [{"p1": "a", "p2": "b,o1"}]])
def test_malformed_net_is_refused(nets):
    from ohmlet.netlist import _nets_to_connections

    with pytest.raises(ValueError, match="net 0"):
        _nets_to_connections(nets, {})


def test_model_ports_are_reiterable():
    ports = ohmlet.get_ports(lt.get_active_pdk().models["coupler"])
    assert list(ports) == list(ports) == ["o1", "o2", "o3", "o4"]


def test_schema_validates_project_netlists(tmp_project):
    for path in sorted((tmp_project / "pics").rglob("*.pic.yml")):
        netlist = yaml.safe_load(path.read_text())
        schema = json.loads(json.dumps(get_netlist_schema(netlist)))
        jsonschema.Draft202012Validator.check_schema(schema)
        jsonschema.validate(netlist, schema)
    schema = get_netlist_schema(None)
    jsonschema.validate(None, schema)
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate({"connections": {"a,o1": "not a reference"}}, schema)


@pytest.mark.parametrize("name", ["coupler", None])
def test_svg_is_wellformed(name):
    comp = lt.get_component(name) if name else lt.Component()
    root = ET.fromstring(draw_vector(comp, 200, 100))
    assert root.get("width") == "200" and root.get("viewBox")
    assert len(root.findall(".//{http://www.w3.org/2000/svg}path")) == (3 if name else 0)  # two arms and their cladding


def test_messages_serialise_by_keyword():
    show = json.loads(ShowMessage(mime="plain", content="hi").model_dump_json())
    error = json.loads(ErrorMessage(category="BUILD_FAILURE", message="m", path="/p").model_dump_json())
    assert (show["mime"], show["content"]) == ("plain", "hi")
    assert (error["category"], error["message"], error["path"]) == ("BUILD_FAILURE", "m", "/p")


def test_viewer_records_frames(viewer):
    for text in ("first", "second"):
        conn = websocket.create_connection(viewer.url)
        conn.send(text)
        conn.close()
    assert sorted(viewer.wait_for(2)) == ["first", "second"]  # two connections: any order
    assert viewer.connections == 2
