// How the cells of the active PDK are built from one another: the cell graph
// (a networkx DiGraph with an edge from each cell to every component its
// netlist instantiates), questions about that graph, the colour of each node,
// a drawing of the graph and a classification of a PDK's cells.
//
// Every function reaches the others and its libraries through the module
// namespace at call time, so callers may replace any of them.
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/unpack.hpp"

namespace {

using namespace pg;

nb::object none() { return nb::none(); }

// PyObject_Length signals failure with -1 and a Python exception set, so the negative value is
// turned into a throw here and callers can compare the result as a plain count. None has no length
// and therefore raises.
Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0)
        throw_error();
    return n;
}

// The comparison runs on Python objects, so a may be whatever a replaced helper or the graph
// library returns, so long as it compares with an int. A result of -1 means the comparison itself
// raised.
bool compare(nb::handle a, long b, int op) {
    nb::object other = steal(PyLong_FromLong(b));
    int r = PyObject_RichCompareBool(a.ptr(), other.ptr(), op);
    if (r < 0)
        throw_error();
    return r == 1;
}

nb::object natsorted(Call &call, nb::handle items) { return call.g("natsorted")(items); }

// -- lookups -------------------------------------------------------------------

nb::object num_args(Call &call) {
    // The count comes from the signature, so parameters with defaults count too, and *args or
    // **kwargs add one each. A callable that inspect cannot describe raises here.
    nb::object signature = call.g("inspect").attr("signature")(call[0]);
    return nb::int_(length(signature.attr("parameters")));
}

nb::object get_f(Call &call) {
    // The lookup gives None for a name the PDK does not hold, which _is_fixed relies on to treat
    // such a cell as fixed.
    return call.g("lt").attr("get_active_pdk")().attr("cells").attr("get")(call[0], none());
}

nb::object get_c(Call &call) {
    nb::handle name = call[0];
    // A name that cannot be built is a missing component, not a failed analysis.
    return try_value([&] { return nb::object(call.g("lt").attr("get_component")(name)); },
                     [](nb::python_error &) { return none(); });
}

nb::object get_net(Call &call) {
    nb::object c = call.g("_get_c")(call[0]);
    if (c.is_none())
        return nb::dict();
    // A cell that builds but whose netlist extraction raises is read as having no instances, so it
    // stays in the graph as a node without outgoing edges.
    nb::object net = try_value([&] { return nb::object(c.attr("get_netlist")()); },
                               [](nb::python_error &) { return nb::object(nb::dict()); });
    // None passes through as the layout library's "no netlist", which the
    // graph reads as empty; anything else outside the dict family is no
    // netlist at all.
    if (net.is_none() || PyDict_Check(net.ptr()))
        return net;
    return nb::dict();
}

nb::object get_port_names(Call &call) {
    nb::object c = call.g("_get_c")(call[0]);
    if (c.is_none() || !truthy(c))
        return nb::tuple();
    nb::list names;
    nb::object empty = text("");
    for (nb::handle port : nb::iter(c.attr("ports"))) {
        nb::object name = port.attr("name");
        // An unnamed port is kept as an empty string, because find_without_ports goes by the
        // length of this tuple: two unnamed ports must still count as two.
        names.append(truthy(name) ? name : empty);
    }
    return nb::tuple(names);
}

// A cell counts as fixed when it cannot be built, when the PDK has no function of that name, or
// when that function takes fewer than two parameters.
nb::object is_fixed(Call &call) {
    nb::handle name = call[0];
    nb::object c = call.g("_get_c")(name);
    if (c.is_none() || !truthy(c))
        return nb::bool_(true);
    nb::object f = call.g("_get_f")(name);
    if (f.is_none() || !truthy(f))
        return nb::bool_(true);
    // Zero or one parameter passes as fixed, and two or more do not. classify_cells draws its line
    // elsewhere, at more than zero parameters.
    return nb::bool_(compare(call.g("num_args")(f), 2, Py_LT));
}

// -- the graph -----------------------------------------------------------------

// The component names that a netlist instantiates, in natural order. A
// netlist or an "instances" entry that is None stands for a cell built from
// nothing.
nb::list instantiated(Call &call, nb::handle net) {
    // The set folds repeated instances together: three instances of one component give one name,
    // hence one edge. An unhashable component value raises.
    nb::object components = steal(PySet_New(nullptr));
    nb::object instances = net.is_none() ? none() : net.attr("get")("instances", nb::dict());
    if (!instances.is_none()) {
        for (nb::handle value : nb::iter(instances.attr("values")())) {
            // An instance entry may be the component name itself or a mapping with a "component"
            // key. A mapping without that key yields an empty name, which the loop below drops.
            nb::object component = is_str(value) ? nb::borrow(value) : nb::object(value.attr("get")("component", ""));
            if (PySet_Add(components.ptr(), component.ptr()) < 0)
                throw_error();
        }
    }
    nb::list names;
    // Sorting also removes the arbitrary order of the set, so nodes and edges enter the graph in
    // the same order on each run. Natural order puts "c2" before "c10".
    for (nb::handle name : nb::iter(natsorted(call, components)))
        if (truthy(name))
            names.append(name);
    return names;
}

// Stores on the node the two attributes that find_without_ports and find_fixed read back later.
// Adding a node that is already present updates its attributes and keeps its place in the node
// order.
void add_node(Call &call, nb::handle g, nb::handle name) {
    nb::object ports = call.g("_get_port_names")(name);
    nb::object fixed = call.g("_is_fixed")(name);
    g.attr("add_node")(name, "ports"_a = ports, "is_fixed"_a = fixed);
}

nb::object get_pdk_graph(Call &call) {
    nb::object g = call.g("nx").attr("DiGraph")();
    nb::object pdk = call.g("lt").attr("get_active_pdk")();
    // The names are copied into a list first, so that building cells cannot disturb the iteration
    // if it changes the PDK's cells.
    nb::object names = steal(PySequence_List(pdk.attr("cells").ptr()));
    nb::object bar = call.g("tqdm")(names);
    for (nb::handle name : nb::iter(bar)) {
        // A cell that cannot be built gets no turn of its own, but it can still enter the graph as
        // a component of another cell. It then has an empty ports tuple and is_fixed set to true.
        if (call.g("_get_c")(name).is_none())
            continue;
        nb::list components = instantiated(call, call.g("_get_net")(name));
        add_node(call, g, name);
        for (nb::handle component : components) {
            // The component is added with its attributes before the edge. add_edge alone would
            // create a bare node, and find_without_ports would then fail on its missing ports.
            add_node(call, g, component);
            g.attr("add_edge")(name, component);
        }
    }
    return g;
}

// -- queries -------------------------------------------------------------------

template <class Keep> nb::object nodes_with_data(Call &call, nb::handle g, Keep keep) {
    nb::list found;
    for (nb::handle pair : nb::iter(g.attr("nodes")("data"_a = true))) {
        auto node_data = unpack(pair, 2);
        if (keep(node_data[1]))
            found.append(node_data[0]);
    }
    return natsorted(call, found);
}

// Edges run from a cell to its components, so an out-degree of zero means the cell instantiates
// nothing. On a reversed graph it means that no other cell uses it.
nb::object nodes_by_out_degree(Call &call, nb::handle g, bool sinks) {
    nb::list found;
    for (nb::handle node : nb::iter(g.attr("nodes")()))
        if (compare(g.attr("out_degree")(node), 0, sinks ? Py_EQ : Py_NE))
            found.append(node);
    return natsorted(call, found);
}

nb::object find_without_ports(Call &call) {
    // The limit is two, so a cell with a single port is reported along with those that have none.
    // A node lacking the "ports" attribute raises, since None has no length.
    return nodes_with_data(call, call[0], [](nb::handle data) { return length(data.attr("get")("ports")) < 2; });
}

// Isolates have neither incoming nor outgoing edges, so these nodes are also among the results of
// find_sinks.
nb::object find_unconnected(Call &call) { return natsorted(call, call.g("nx").attr("isolates")(call[0])); }

nb::object find_sinks(Call &call) { return nodes_by_out_degree(call, call[0], true); }

nb::object find_fixed(Call &call) {
    return nodes_with_data(call, call[0], [](nb::handle data) { return truthy(data.attr("get")("is_fixed")); });
}

nb::object find_composite(Call &call) { return nodes_by_out_degree(call, call[0], false); }

// Removing the nodes with fewer than two ports also removes their edges, which can create new
// sinks. If A instantiates just B and B has one port, A is a good sink here although find_sinks on
// the full graph leaves it out. The work is done on a copy, so the caller's graph keeps its nodes.
nb::object find_good_sinks(Call &call) {
    nb::object g = call[0].attr("copy")();
    g.attr("remove_nodes_from")(call.g("find_without_ports")(g));
    return call.g("find_sinks")(g);
}

// -- colours -------------------------------------------------------------------

nb::object get_node_colors(Call &call) {
    nb::handle g = call[0];
    // Reversing affects the classification alone; the colours still follow the node order of g.
    // For A instantiating B, both with two ports, B is the good sink by default and A is the good
    // sink when reversed.
    nb::object classified = truthy(call[1]) ? nb::object(g.attr("copy")().attr("reverse")()) : nb::borrow(g);
    nb::object without_ports = call.g("find_without_ports")(classified);
    nb::object good_sinks = call.g("find_good_sinks")(classified);
    nb::object fixed = call.g("find_fixed")(classified);
    nb::handle good = call[2], composite = call[3], no_ports = call[4], fixed_color = call[5];
    nb::list colors;
    // The list holds one colour per node in the order of g.nodes, which both the drawing and
    // get_top_level_cells depend on to match colours to nodes.
    for (nb::handle node : nb::iter(g.attr("nodes"))) {
        if (contains(without_ports, node))
            colors.append(no_ports);
        else if (contains(good_sinks, node))
            colors.append(contains(fixed, node) ? fixed_color : good);
        else
            colors.append(composite);
    }
    return colors;
}

// With the default direction these are the cells at the bottom of the
// hierarchy, in spite of the name; reverse=True gives the top.
nb::object get_top_level_cells(Call &call) {
    nb::handle g = call[0];
    nb::object green = text("green"), red = text("red");
    // The colours serve as marks here: green is kept and red is dropped. With no_fixed set, fixed
    // good sinks are marked red and so left out; otherwise they share green with the rest.
    nb::object fixed_color = truthy(call[1]) ? red : green;
    nb::object colors = call.g("get_node_colors")(g, "reverse"_a = call[2], "good_color"_a = green,
                                                  "composite_color"_a = red, "no_ports_color"_a = red,
                                                  "is_fixed_color"_a = fixed_color);
    nb::list cells;
    nb::object color_it = steal(PyObject_GetIter(colors.ptr()));
    for (nb::handle node : nb::iter(g.attr("nodes"))) {
        // PyIter_Next returns null both at the end and on failure, so the error indicator must be
        // checked to tell them apart. If the colours run out first, the remaining nodes are
        // skipped. A colour that is returned is a new reference, which nb::steal below takes over.
        PyObject *color = PyIter_Next(color_it.ptr());
        if (!color) {
            if (PyErr_Occurred())
                throw_error();
            break;
        }
        if (equals(nb::steal(color), "green"))
            cells.append(node);
    }
    return cells;
}

// -- drawing and classification --------------------------------------------------

nb::object plot_pdk_relations(Call &call) {
    nb::object g = call.g("get_pdk_graph")();
    // The colours are taken from the same graph that is drawn, without changing it in between, so
    // their order matches the nodes that draw visits.
    nb::object colors = call.g("get_node_colors")(g);
    nb::object nx = call.g("nx");
    nb::object pos = nx.attr("nx_agraph").attr("graphviz_layout")(g, "prog"_a = "circo");
    // The figure is opened before drawing because draw, given no axes, uses the current figure.
    call.g("plt").attr("figure")("figsize"_a = nb::make_tuple(10, 10));
    nx.attr("draw")(g, pos, "with_labels"_a = true, "node_color"_a = colors, "node_size"_a = 1000,
                    "font_size"_a = 6, "arrows"_a = true);
    return none();
}

// Sorts cells by calling each one without arguments. Two or more ports put it in the first dict if
// its function has parameters, or in the second if it has none; the remaining cells go in the
// third.
nb::object classify_cells(Call &call) {
    nb::dict pcells, fcells, ocells;
    for (nb::handle item : nb::iter(call[0].attr("cells").attr("items")())) {
        auto name_f = unpack(item, 2);
        nb::handle name = name_f[0], f = name_f[1];
        // This runs outside the guarded block, so a function whose signature cannot be read ends
        // the whole classification.
        bool has_args = compare(call.g("num_args")(f), 0, Py_GT);
        // The count stays at -1 unless the block below finishes. A function with required
        // parameters, or a port whose name cannot be read, thus lands in the third dict together
        // with cells of zero or one port.
        Py_ssize_t ports = -1;
        try_except(
            [&] {
                nb::object c = f();
                nb::list names;
                for (nb::handle p : nb::iter(c.attr("ports")))
                    names.append(p.attr("name"));
                ports = length(names);
            },
            [](nb::python_error &) {});
        if (ports > 1)
            (has_args ? pcells : fcells)[name] = f;
        else
            ocells[name] = f;
    }
    return nb::make_tuple(pcells, fcells, ocells);
}

} // namespace

// The names bound here are the ones the functions above look up as strings through call.g, so a
// renamed import or function shows up at call time and not when compiling.
PG_MODULE(explore, m) {
    m.import_as("inspect", "inspect");
    m.from_import("typing", {"Callable"});
    m.import_as("lithone", "lt");
    m.import_as("matplotlib.pyplot", "plt");
    m.import_as("networkx", "nx");
    m.from_import("natsort", {"natsorted"});
    m.from_import("tqdm", {"tqdm"});

    m.def({.name = "num_args", .params = {arg("f")}, .impl = num_args});
    m.def({.name = "get_pdk_graph", .impl = get_pdk_graph});
    m.def({.name = "_get_f",
           .params = {arg("name")},
           .return_annotation = text("Callable[..., lt.Component] | None"),
           .impl = get_f});
    m.def({.name = "_get_c", .params = {arg("name")}, .return_annotation = text("lt.Component | None"), .impl = get_c});
    m.def({.name = "_get_net", .params = {arg("name")}, .return_annotation = text("dict"), .impl = get_net});
    m.def({.name = "_get_port_names",
           .params = {arg("name")},
           .return_annotation = text("tuple[str, ...]"),
           .impl = get_port_names});
    m.def({.name = "_is_fixed", .params = {arg("name")}, .impl = is_fixed});

    m.def({.name = "find_without_ports", .params = {arg("g")}, .impl = find_without_ports});
    m.def({.name = "find_unconnected", .params = {arg("g")}, .impl = find_unconnected});
    m.def({.name = "find_sinks", .params = {arg("g")}, .impl = find_sinks});
    m.def({.name = "find_fixed", .params = {arg("g")}, .impl = find_fixed});
    m.def({.name = "find_composite", .params = {arg("g")}, .impl = find_composite});
    m.def({.name = "find_good_sinks", .params = {arg("g")}, .impl = find_good_sinks});
    // The order of the parameters fixes the call[0] to call[5] indices in get_node_colors, so a
    // new parameter in the middle shifts the meaning of those after it.
    m.def({.name = "get_node_colors",
           .params = {arg("g"), opt("reverse", nb::bool_(false)), opt("good_color", text("#00ff0033")),
                      opt("composite_color", text("#0000ff33")), opt("no_ports_color", text("#ff000033")),
                      opt("is_fixed_color", text("#ffff0033"))},
           .impl = get_node_colors});
    m.def({.name = "get_top_level_cells",
           .params = {arg("g"), opt("no_fixed", nb::bool_(true)), opt("reverse", nb::bool_(false))},
           .impl = get_top_level_cells});

    m.def({.name = "plot_pdk_relations", .impl = plot_pdk_relations});
    m.def({.name = "classify_cells", .params = {arg("pdk", text("lt.Pdk"))}, .doc = "Classify cells.", .impl = classify_cells});
}
