"""explore: the PDK cell graph, its queries and colours, the plot and the cell classification."""

from __future__ import annotations

import inspect
import os
import subprocess
import sys
import typing

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import networkx as nx  # noqa: E402
import pytest  # noqa: E402
from matplotlib.colors import to_rgba_array  # noqa: E402

import lithone as lt  # noqa: E402
import plantegra.core.explore as ex  # noqa: E402

GOOD, COMPOSITE, NO_PORTS, FIXED = "#00ff0033", "#0000ff33", "#ff000033", "#ffff0033"

# What the demo PDK's cells are, as the graph sees them: ports, fixedness and
# the components each one instantiates.
DEMO = {
    "straight": (("o1", "o2"), False, []),
    "bend_euler": (("o1", "o2"), False, []),
    "taper": (("o1", "o2"), False, []),
    "mmi1x2": (("o1", "o2", "o3"), False, []),
    "coupler": (("o1", "o2", "o3", "o4"), False, []),
    "pad": (("e1",), True, []),
    "crossing": (("o1", "o2", "o3", "o4"), True, []),
    "alignment_mark": ((), True, []),
    "pad_array": (("e1", "e2", "e3"), False, ["pad"]),
    "interferometer": (("o1", "o2"), False, ["bend_euler", "mmi1x2", "straight"]),
    "interferometer_chain": (("o1", "o2"), False, ["interferometer", "straight"]),
    "demo_chip": (("o1", "o2", "e1", "e2", "e3"), True,
                  ["alignment_mark", "crossing", "interferometer_chain", "pad_array"]),
}


def demo_subgraph(g: nx.DiGraph) -> nx.DiGraph:
    """The demo cells' part of a graph, so that cells added to the demo PDK later do not matter."""
    return g.subgraph([n for n in g.nodes if n in DEMO])


@pytest.fixture(scope="module")
def demo_graph():
    import demopdk
    import lithone.pdk

    lithone.pdk._ACTIVE = None
    demopdk.get_pdk(fresh=True)
    try:
        return ex.get_pdk_graph()
    finally:
        lithone.pdk._ACTIVE = None


# -- the demo PDK ------------------------------------------------------------------

def test_demo_pdk_graph(demo_graph, capsys):
    g = demo_subgraph(demo_graph)
    assert list(g.nodes) == list(DEMO)
    assert {n: (d["ports"], d["is_fixed"]) for n, d in g.nodes(data=True)} == {
        n: (ports, fixed) for n, (ports, fixed, _) in DEMO.items()}
    assert all(type(d["ports"]) is tuple and type(d["is_fixed"]) is bool for _, d in g.nodes(data=True))
    for name, (_, _, children) in DEMO.items():
        assert list(g.successors(name)) == children, name
    # several levels: the chip holds a chain of interferometers built from leaf cells
    assert nx.shortest_path(g, "demo_chip", "mmi1x2") == ["demo_chip", "interferometer_chain", "interferometer", "mmi1x2"]

    # Every PDK cell is a node, and the bar counts each cell once on standard error.
    capsys.readouterr()
    g2 = ex.get_pdk_graph()
    n = len(lt.get_active_pdk().cells)
    assert set(lt.get_active_pdk().cells) <= set(g2.nodes)
    err = capsys.readouterr().err
    assert f"{n}/{n}" in err and f"{n + 1}/" not in err


def test_demo_pdk_queries_and_colours(demo_graph):
    g = demo_graph
    assert set(ex.find_without_ports(g)) >= {"pad", "alignment_mark"}
    assert set(DEMO) & set(ex.find_composite(g)) == {"pad_array", "interferometer", "interferometer_chain", "demo_chip"}
    assert set(DEMO) & set(ex.find_fixed(g)) == {"pad", "crossing", "alignment_mark", "demo_chip"}
    assert "pad_array" in ex.find_good_sinks(g)  # its only child has one port
    assert "crossing" in ex.find_good_sinks(g)

    colours = dict(zip(g.nodes, ex.get_node_colors(g)))
    assert {n: colours[n] for n in DEMO} == {
        "straight": GOOD, "bend_euler": GOOD, "taper": GOOD, "mmi1x2": GOOD, "coupler": GOOD,
        "pad": NO_PORTS, "crossing": FIXED, "alignment_mark": NO_PORTS, "pad_array": GOOD,
        "interferometer": COMPOSITE, "interferometer_chain": COMPOSITE, "demo_chip": COMPOSITE}
    upward = dict(zip(g.nodes, ex.get_node_colors(g, reverse=True)))
    assert {n for n in DEMO if upward[n] == GOOD} == {"taper", "coupler"}
    assert upward["demo_chip"] == FIXED and upward["straight"] == COMPOSITE

    # With its default direction it gives the bottom of the hierarchy.
    bottom = [n for n in ex.get_top_level_cells(g) if n in DEMO]
    assert bottom == ["straight", "bend_euler", "taper", "mmi1x2", "coupler", "pad_array"]
    assert [n for n in ex.get_top_level_cells(g, no_fixed=False) if n in DEMO] == [
        "straight", "bend_euler", "taper", "mmi1x2", "coupler", "crossing", "pad_array"]
    assert [n for n in ex.get_top_level_cells(g, reverse=True) if n in DEMO] == ["taper", "coupler"]
    assert [n for n in ex.get_top_level_cells(g, False, True) if n in DEMO] == ["taper", "coupler", "demo_chip"]


def test_demo_pdk_classification():
    import demopdk

    pdk = demopdk.get_pdk()
    pcells, fcells, ocells = ex.classify_cells(pdk=pdk)
    assert [n for n in pcells if n in DEMO] == ["straight", "bend_euler", "taper", "mmi1x2", "coupler",
                                               "pad_array", "interferometer", "interferometer_chain"]
    assert [n for n in fcells if n in DEMO] == ["crossing", "demo_chip"]
    assert [n for n in ocells if n in DEMO] == ["pad", "alignment_mark"]
    assert sorted([*pcells, *fcells, *ocells]) == sorted(pdk.cells)
    assert all(d[n] is pdk.cells[n] for d in (pcells, fcells, ocells) for n in d)


def test_plot_pdk_relations(demo_graph, tmp_path, monkeypatch):
    monkeypatch.setattr(ex, "get_pdk_graph", lambda: demo_graph)
    before = plt.get_fignums()
    try:
        assert ex.plot_pdk_relations() is None
        fig = plt.gcf()
        assert plt.get_fignums() == [*before, fig.number]
        assert tuple(fig.get_size_inches()) == (10.0, 10.0)
        ax = fig.axes[0]
        nodes = [c for c in ax.collections if len(c.get_offsets()) == demo_graph.number_of_nodes()]
        assert len(nodes) == 1
        assert (nodes[0].get_facecolors() == to_rgba_array(ex.get_node_colors(demo_graph))).all()
        assert list(nodes[0].get_sizes()) == [1000]
        # placed where Graphviz's circular layout puts them, labelled with their names
        circo = nx.nx_agraph.graphviz_layout(demo_graph, prog="circo")
        assert [tuple(xy) for xy in nodes[0].get_offsets()] == [pytest.approx(circo[n]) for n in demo_graph.nodes]
        assert {t.get_text(): pytest.approx(t.get_position()) for t in ax.texts} == circo
        assert {t.get_fontsize() for t in ax.texts} == {6}
        assert len(ax.patches) == demo_graph.number_of_edges()  # one arrow per edge
        out = tmp_path / "relations.png"
        fig.savefig(out)
        assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    finally:
        plt.close("all")


def test_plot_without_graphviz_interface_makes_no_figure(demo_graph, monkeypatch):
    built = []
    monkeypatch.setattr(ex, "get_pdk_graph", lambda: built.append(1) or demo_graph)
    monkeypatch.setitem(sys.modules, "pygraphviz", None)  # as if it were not installed
    before = plt.get_fignums()
    with pytest.raises(ImportError):
        ex.plot_pdk_relations()
    assert built == [1] and plt.get_fignums() == before


def test_import_fails_with_a_missing_library():
    code = "import sys; sys.modules['natsort'] = None; import plantegra.core.explore"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "MPLBACKEND": "Agg"})
    assert run.returncode == 1
    assert run.stderr.strip().splitlines()[-1] == "ModuleNotFoundError: import of natsort halted; None in sys.modules"


# -- the graph on a hand-made PDK ----------------------------------------------------

class Port:
    def __init__(self, name):
        self.name = name


class Comp:
    def __init__(self, netlist=None, ports=("o1", "o2")):
        self.netlist = netlist if netlist is not None else {}
        self.ports = [Port(p) for p in ports]

    def get_netlist(self):
        if isinstance(self.netlist, Exception):
            raise self.netlist
        return self.netlist


class Falsy(Comp):
    def __bool__(self):
        return False


class NetDict(dict):
    pass


def factory(comp, nargs=2):
    """A factory with ``nargs`` parameters (all defaulted) that returns ``comp``."""
    def f(a=1, b=2, c=3):
        return comp() if callable(comp) else comp
    params = list(inspect.signature(f).parameters.values())[:nargs]
    f.__signature__ = inspect.Signature(params)
    return f


@pytest.fixture
def use_pdk():
    def _use(**cells):
        return lt.Pdk(name="hand", cells=cells).activate()
    return _use


def none_netlist():
    c = Comp()
    c.netlist = None
    return c


@pytest.mark.parametrize("netlist, children", [
    ({}, []),
    ({"instances": {}}, []),
    ({"instances": {"a": "leaf", "b": {"component": "leaf", "settings": {}}}}, ["leaf"]),
    ({"instances": {"a": {"settings": {}}, "b": {"component": ""}}}, []),
    ({"instances": {"a": "m10", "b": {"component": "m2"}, "c": "m1"}}, ["m1", "m2", "m10"]),
    ({"instances": None}, []),                                  # counts as an empty netlist
    (None, []),                                                 # so does no netlist at all
    (NetDict(instances={"a": "leaf"}), ["leaf"]),               # a dict subclass is a netlist
    (RuntimeError("no netlist"), []),
    (["not", "a", "netlist"], []),
])
def test_instances_become_edges(use_pdk, netlist, children):
    top = Comp(netlist) if netlist is not None else none_netlist()
    use_pdk(top=factory(top), leaf=factory(Comp()), m1=factory(Comp()), m2=factory(Comp()), m10=factory(Comp()))
    g = ex.get_pdk_graph()
    order = ["top", *children] + [n for n in ("leaf", "m1", "m2", "m10") if n not in children]
    assert list(g.nodes) == order
    assert list(g.successors("top")) == children
    assert g.number_of_edges() == len(children)


def test_nodes_of_unbuildable_names_ports_and_fixedness(use_pdk):
    def broken(a=1, b=2):
        raise ValueError("cannot build")

    def kw_only(a=1, **kw):
        return Comp(ports=("o1", None, ""))

    use_pdk(
        top=factory(Comp({"instances": {"x": "ghost", "y": "broken", "z": "top"}})),
        broken=broken,
        one=factory(Comp(), nargs=1),
        none=factory(None),
        falsy=factory(Falsy(ports=("o1", "o2", "o3"))),
        kw=kw_only,
    )
    g = ex.get_pdk_graph()
    assert list(g.nodes) == ["top", "broken", "ghost", "one", "falsy", "kw"]  # "none" yields no component
    assert dict(g.nodes(data=True)) == {
        "top": {"ports": ("o1", "o2"), "is_fixed": False},
        "broken": {"ports": (), "is_fixed": True},
        "ghost": {"ports": (), "is_fixed": True},
        "one": {"ports": ("o1", "o2"), "is_fixed": True},
        "falsy": {"ports": (), "is_fixed": True},
        "kw": {"ports": ("o1", "", ""), "is_fixed": False},
    }
    assert list(g.edges) == [("top", "broken"), ("top", "ghost"), ("top", "top")]  # "top" instantiates itself


def test_graph_failures_that_end_the_call(use_pdk):
    use_pdk(top=factory(Comp({"instances": {"a": {"component": ["unhashable"]}}})))
    with pytest.raises(TypeError):
        ex.get_pdk_graph()
    use_pdk(top=factory(Comp({"instances": {"a": 7}})))
    with pytest.raises(AttributeError):
        ex.get_pdk_graph()


def test_empty_pdk(use_pdk, capsys):
    use_pdk()
    g = ex.get_pdk_graph()
    assert isinstance(g, nx.DiGraph) and len(g) == 0
    assert "0it" in capsys.readouterr().err
    assert ex.classify_cells(lt.get_active_pdk()) == ({}, {}, {})
    for query in (ex.find_without_ports, ex.find_unconnected, ex.find_sinks, ex.find_fixed,
                  ex.find_composite, ex.find_good_sinks, ex.get_node_colors, ex.get_top_level_cells):
        assert query(g) == []


def test_lookups(use_pdk):
    made = Comp({"instances": {}})
    use_pdk(a=factory(made), none=factory(None), falsy=factory(Falsy()), net=factory(Comp(NetDict(x=1))),
            no_net=factory(none_netlist()), bad_net=factory(Comp(("instances",))))
    assert ex._get_f("a") is lt.get_active_pdk().cells["a"] and ex._get_f(name="missing") is None
    assert ex._get_c("a") is made and ex._get_c("missing") is None and ex._get_c("none") is None
    assert ex._get_net("falsy") == {} and ex._get_net("missing") == {} and ex._get_net("bad_net") == {}
    assert ex._get_net("a") is made.netlist
    assert type(ex._get_net("net")) is NetDict
    assert ex._get_net("no_net") is None  # handed on as the library gave it; the graph reads it as empty
    assert ex._get_port_names("falsy") == () and ex._get_port_names("a") == ("o1", "o2")
    assert [ex._is_fixed(n) for n in ("a", "none", "falsy", "missing")] == [False, True, True, True]
    assert [ex.num_args(f) for f in (lambda: 0, lambda a: 0, lambda *a, **k: 0, lambda a, /, b=1, *, c: 0)] == [0, 1, 2, 3]
    with pytest.raises((ValueError, TypeError)):
        ex.num_args(object())


def test_module_functions_are_looked_up_at_call_time(use_pdk, monkeypatch):
    use_pdk(a=factory(Comp()), b=factory(Comp()))
    monkeypatch.setattr(ex, "_get_net", lambda name: {"instances": {"x": "b"}} if name == "a" else None)
    monkeypatch.setattr(ex, "_is_fixed", lambda name: name == "b")
    g = ex.get_pdk_graph()
    assert list(g.edges) == [("a", "b")] and g.nodes["b"]["is_fixed"] is True
    monkeypatch.setattr(ex, "find_fixed", lambda g: [])
    assert ex.get_node_colors(g) == [COMPOSITE, GOOD]


def test_every_lookup_builds_anew(use_pdk):
    # Nothing is cached between lookups: a cell is built by each of the four
    # lookups, and once more by two of them for every cell that instantiates it.
    built = []

    def counted(name, comp):
        def f(a=1, b=2):
            built.append(name)
            return comp
        return f

    use_pdk(top=counted("top", Comp({"instances": {"x": "leaf", "y": {"component": "leaf"}}})),
            leaf=counted("leaf", Comp()))
    ex.get_pdk_graph()
    assert {n: built.count(n) for n in set(built)} == {"top": 4, "leaf": 6}


def test_module_surface():
    names = ["num_args", "get_pdk_graph", "_get_f", "_get_c", "_get_net", "_get_port_names", "_is_fixed",
             "find_without_ports", "find_unconnected", "find_sinks", "find_fixed", "find_composite",
             "find_good_sinks", "get_node_colors", "get_top_level_cells", "plot_pdk_relations", "classify_cells"]
    assert all(callable(getattr(ex, n)) for n in names)
    assert ex.lt is lt and ex.nx is nx and ex.plt is plt and ex.inspect is inspect and ex.Callable is typing.Callable
    assert {n: getattr(ex, n).__annotations__.get("return") for n in ("_get_f", "_get_c", "_get_net", "_get_port_names")} == {
        "_get_f": "Callable[..., lt.Component] | None", "_get_c": "lt.Component | None",
        "_get_net": "dict", "_get_port_names": "tuple[str, ...]"}
    assert ex.classify_cells.__doc__ == "Classify cells." and ex.classify_cells.__annotations__ == {"pdk": "lt.Pdk"}
    assert all(getattr(ex, n).__doc__ is None for n in names if n != "classify_cells")
    assert str(inspect.signature(ex.get_node_colors)) == (
        "(g, reverse=False, good_color='#00ff0033', composite_color='#0000ff33', "
        "no_ports_color='#ff000033', is_fixed_color='#ffff0033')")
    assert str(inspect.signature(ex.get_top_level_cells)) == "(g, no_fixed=True, reverse=False)"
    with pytest.raises(TypeError):
        ex.plot_pdk_relations(1)
    with pytest.raises(TypeError):
        ex.classify_cells()


# -- queries and colours on hand-made graphs -------------------------------------------

def graph(nodes, edges=()):
    """nodes: name -> (number of ports, fixed)."""
    g = nx.DiGraph()
    for name, (ports, fixed) in nodes.items():
        g.add_node(name, ports=tuple(f"o{i}" for i in range(ports)), is_fixed=fixed)
    g.add_edges_from(edges)
    return g


def test_queries_order_and_criteria():
    g = graph({"m10": (2, False), "m2": (1, True), "top": (3, False), "child": (1, False),
               "loop": (2, False), "alone": (0, False)},
              [("top", "child"), ("loop", "loop")])
    assert ex.find_sinks(g) == ["alone", "child", "m2", "m10"]
    assert ex.find_composite(g) == ["loop", "top"]
    assert ex.find_unconnected(g) == ["alone", "m2", "m10"]
    assert ex.find_without_ports(g) == ["alone", "child", "m2"]
    assert ex.find_fixed(g) == ["m2"]
    # a 3-port cell whose only child has one port is a good end point
    assert ex.find_good_sinks(g) == ["m10", "top"]
    assert ex.get_node_colors(g) == [GOOD, NO_PORTS, GOOD, NO_PORTS, COMPOSITE, NO_PORTS]
    assert ex.get_node_colors(g, True, 1, 2, 3, 4) == [1, 3, 1, 3, 2, 3]


@pytest.mark.parametrize("reverse, colours", [
    (False, [COMPOSITE, COMPOSITE, GOOD, FIXED, COMPOSITE]),
    (None, [COMPOSITE, COMPOSITE, GOOD, FIXED, COMPOSITE]),
    (True, [GOOD, COMPOSITE, COMPOSITE, COMPOSITE, FIXED]),
    (1, [GOOD, COMPOSITE, COMPOSITE, COMPOSITE, FIXED]),
])
def test_colours_by_direction(reverse, colours):
    # top -> middle -> leaf, beside a fixed leaf used by a fixed composite
    g = graph({"top": (2, False), "middle": (2, False), "leaf": (2, False), "fixed_leaf": (2, True),
               "fixed_top": (2, True)},
              [("top", "middle"), ("middle", "leaf"), ("fixed_top", "fixed_leaf")])
    edges = list(g.edges)
    assert ex.get_node_colors(g, reverse=reverse) == colours
    assert list(g.edges) == edges  # the caller's graph is left alone
    good = [n for n, c in zip(g.nodes, colours) if c == GOOD]
    fixed = [n for n, c in zip(g.nodes, colours) if c == FIXED]
    assert ex.get_top_level_cells(g, reverse=reverse) == good
    assert ex.get_top_level_cells(g, no_fixed=False, reverse=reverse) == [n for n in g.nodes if n in good + fixed]


def test_queries_leave_the_graph_alone_and_need_ports():
    g = graph({"a": (2, False), "b": (1, False)}, [("a", "b")])
    ex.find_good_sinks(g)
    ex.get_node_colors(g, reverse=True)
    assert list(g.nodes) == ["a", "b"] and list(g.edges) == [("a", "b")]
    g.add_node("c")
    assert ex.find_fixed(g) == []  # no is_fixed: not fixed
    with pytest.raises(TypeError):
        ex.find_without_ports(g)
    with pytest.raises(TypeError):
        ex.get_top_level_cells(g)


# -- classification on a hand-made PDK ---------------------------------------------------

def test_classification_rules():
    def required(x):
        return Comp()

    def raises():
        raise RuntimeError("cannot build")

    def nameless():
        c = Comp()
        del c.ports[0].name
        return c

    cells = {
        "p2": factory(Comp(ports=("a", "b")), nargs=3),
        "p1": factory(Comp(ports=("a",)), nargs=1),
        "f3": factory(Comp(ports=("a", "b", "c")), nargs=0),
        "f_none_names": factory(Comp(ports=(None, None)), nargs=0),
        "required": required,
        "nameless": nameless,
        "raises": raises,
        "none": factory(None, nargs=1),
    }
    pcells, fcells, ocells = ex.classify_cells(lt.Pdk(name="x", cells=cells))
    assert (list(pcells), list(fcells), list(ocells)) == (
        ["p2"], ["f3", "f_none_names"], ["p1", "required", "nameless", "raises", "none"])
    assert ocells["required"] is required

    def unreadable():
        pass
    unreadable.__signature__ = 42
    with pytest.raises(TypeError):
        ex.classify_cells(lt.Pdk(name="x", cells={"u": unreadable}))
