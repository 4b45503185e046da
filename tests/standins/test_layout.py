"""Layout library contracts: GDS/OASIS files, netlist cells, cache switch."""

from __future__ import annotations

import json
import signal
import threading

import klayout.db as kdb
import pytest

import cellkern
import lithone as lt
from lithone.port_labels import PORT_LAYER
from lithone.read.from_yaml_template import cell_from_yaml_template
from plantegra.core.netlist import try_get_ports


def _layers(layout: kdb.Layout) -> set[tuple[int, int]]:
    return {(layout.get_info(i).layer, layout.get_info(i).datatype) for i in layout.layer_indexes()}


@pytest.mark.parametrize("suffix", [".gds", ".oas"])
def test_write_and_read_back(tmp_path, suffix):
    comp = lt.get_component("bend_euler", radius=5.0)
    path = comp.write_gds(tmp_path / f"bend{suffix}")
    assert path == str(tmp_path / f"bend{suffix}")

    layout = kdb.Layout()
    layout.read(path)
    assert layout.top_cell().name == "bend_euler_radius5"
    # the drawn layers, and the port labels written beside them
    assert _layers(layout) == {(1, 0), (2, 0), PORT_LAYER}

    back = lt.import_gds(path)
    assert isinstance(back, lt.Component) and isinstance(back, cellkern.KCell)
    assert back.name == comp.name
    assert back.dbbox() == comp.dbbox()


def test_write_gds_without_path_and_empty_component():
    empty = lt.Component()
    assert empty and empty.name.startswith("Unnamed_")
    path = empty.write_gds()
    layout = kdb.Layout()
    layout.read(path)
    assert layout.top_cell().name == empty.name


def test_netlist_cell_places_instances_and_ports(tmp_project):
    factory = cell_from_yaml_template(tmp_project / "pics" / "route.pic.yml", "route")
    comp = factory()
    by_name = {r.name: r for r in comp.references}
    assert [(by_name[n].x, by_name[n].y, by_name[n].rotation) for n in ("s1", "b1", "s2")] == [
        (0.0, 0.0, 0.0), (20.0, 0.0, 0.0), (30.0, 10.0, 90.0)]
    assert try_get_ports(comp) == [
        {"name": "o1", "center": [0.0, 0.0], "orientation": 180.0, "width": 0.5, "layer": [1, 0]},
        {"name": "o2", "center": [30.0, 20.0], "orientation": 90.0, "width": 0.5, "layer": [1, 0]},
    ]
    json.dumps(try_get_ports(comp))
    netlist = comp.get_netlist()
    assert netlist["instances"]["s1"] == {"component": "straight", "settings": {"length": 20, "width": 0.5}}
    assert netlist["connections"] == {"s1,o2": "b1,o1", "b1,o2": "s2,o1"}

    path = comp.write_gds(tmp_project / "route.gds")
    layout = kdb.Layout()
    layout.read(path)
    top = layout.top_cell()
    assert top.name == "route"
    assert sorted(layout.cell(i).name for i in top.each_child_cell()) == [
        "bend_euler", "straight", "straight_length20"]


@pytest.mark.parametrize("text, exc, match", [
    ("instances: {a: nonexistent}\n", ValueError, "unknown component 'nonexistent'"),
    ("instances: {a: straight}\nports: {o1: 'b,o1'}\n", ValueError, "unknown instance 'b'"),
    ("instances: {a: straight}\nconnections: {'a,o9': 'a,o1'}\n", ValueError, "no port 'o9'"),
    ("instances: [unclosed\n", ValueError, "invalid YAML: line 2, column 1"),
    ("instances: {a: {component: straight, settings: {bogus: 1}}}\n", ValueError, "bad settings"),
    # what the reader does not understand is a failure, never a partial cell
    ("- a\n- b\n", ValueError, "a netlist file holds a mapping, got list"),
    ("instance: {a: straight}\n", ValueError, "neither a netlist nor a recursive netlist: the top-level key "
                                               "'instance' is not one of instances, "),
    ("top: {instances: {a: straight}}\nports: {}\n", ValueError, r"mixes netlist keys \(ports\) with cell names"),
    ("instances: [a, b]\n", ValueError, "instances must be a mapping, got list"),
    ("instances: {a: {component: straight, array: 3}}\n", ValueError, "instance 'a': unknown key 'array'"),
    ("instances: {a: straight}\nplacements: {a: {x: 1, dx: 2}}\n", ValueError, "placement of 'a': unknown key 'dx'"),
    ("instances: {a: straight}\nplacements: {a: {x: one}}\n", ValueError, "placement of 'a': x must be a number"),
    ("instances: {a: straight}\nplacements: {a: {mirror: 'no'}}\n", ValueError, "mirror must be true or false"),
    ("instances: {a: straight, b: straight}\nnets: [['a,o2']]\n", ValueError, "a net is a mapping with p1 and p2"),
    ("instances: {a: straight}\nroutes: {r1: {links: {'a,o1': 'a,o2'}}}\n", ValueError, "routes are not supported"),
    # a recursive netlist: sub-cells take only the parameters they declare, and never contain themselves
    ("top: {instances: {a: {component: arm, settings: {width: 1}}}}\narm: {settings: {length: 1}}\n", ValueError,
     "bad settings for 'arm': cell 'arm' has no parameter 'width'"),
    ("top: {instances: {a: loop}}\nloop: {instances: {b: top}}\n", ValueError, r"cell 'top' contains itself \('top "
                                                                                r"-> loop -> top'\)"),
])
def test_bad_netlist_names_the_file(tmp_path, text, exc, match):
    path = tmp_path / "bad.pic.yml"
    path.write_text(text)
    with pytest.raises(exc, match=match) as info:
        cell_from_yaml_template(path, "bad")()
    assert "bad.pic.yml" in str(info.value)


def test_cell_names_follow_settings_and_cache_switch():
    assert lt.get_component("straight").name == "straight"
    assert lt.get_component("straight", length=2.5).name == "straight_length2p5"
    assert lt.get_component("straight") is lt.get_component("straight")
    cellkern.conf.config.cell_layout_cache = False
    assert lt.get_component("straight") is not lt.get_component("straight")


def test_to_3d_extrudes_each_layer():
    scene = lt.get_component("straight").to_3d()
    assert list(scene.geometry) == ["straight"]
    # one closed solid per layer: the waveguide (0.22 thick) and its slab (0.09)
    solids = sorted(scene.geometry["straight"].split(only_watertight=False), key=lambda m: m.volume)
    assert [m.is_watertight for m in solids] == [True, True]
    assert solids[0].volume == pytest.approx(10.0 * 0.5 * 0.22)
    assert solids[1].volume == pytest.approx(10.0 * 4.5 * 0.09)


def test_to_3d_places_each_cell_once_per_instance():
    one = lt.get_component("straight").to_3d().to_geometry().volume
    top = lt.Component("three")
    top.add_ref(lt.get_component("straight"), "a")
    top.add_ref(lt.get_component("straight"), "b").rotate(90).move(20, 0)
    top.add_ref(lt.get_component("straight"), "c").mirror().move(0, 30)
    mesh = top.to_3d().to_geometry()
    # a mirrored copy keeps its faces outward: volumes add up instead of cancelling
    assert mesh.volume == pytest.approx(3 * one)
    expected = top.dbbox()
    assert mesh.bounds[0][:2] == pytest.approx([expected.left, expected.bottom])
    assert mesh.bounds[1][:2] == pytest.approx([expected.right, expected.top])


class _Stopped(KeyboardInterrupt):
    pass


class _InterruptedLayout:
    """A layout whose write is cut short by two signals that arrive together (SIGTERM, then Ctrl-C)."""

    def write(self, target, options):
        with open(target, "wb") as part:
            part.write(b"\0" * 1000)
        both = {signal.SIGINT, signal.SIGUSR1}
        signal.pthread_sigmask(signal.SIG_BLOCK, both)
        for signum in both:
            signal.pthread_kill(threading.get_ident(), signum)
        # Ctrl-C's interrupt is raised here; the other signal's on the way out, at the interpreter's next check
        signal.pthread_sigmask(signal.SIG_UNBLOCK, both)


def _stopped(signum, frame):
    raise _Stopped


def test_a_second_signal_does_not_keep_the_temporary_file(tmp_path, monkeypatch):
    comp = lt.get_component("bend_euler", radius=5.0)
    monkeypatch.setattr(comp, "_layout_to_write", lambda: _InterruptedLayout())
    previous = signal.signal(signal.SIGUSR1, _stopped), signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            comp.write_gds(tmp_path / "bend.gds")
    finally:
        signal.signal(signal.SIGUSR1, previous[0])
        signal.signal(signal.SIGINT, previous[1])
    assert type(info.value) is KeyboardInterrupt
    assert list(tmp_path.iterdir()) == []
