// load_deck's own way from a deck text to the recursive netlist: the parser
// keeps blocks and elements as plain structs (see DirectDeck), and the cells
// are built from those, with the same look-ups, in the same order, as from
// Subckt and Conn records.
#include "deck.hpp"

#include <array>

#include "support/builtins.hpp"
#include "support/checks.hpp"

namespace deck {

using namespace pg;

namespace {

// The element references met on one net, in order.
struct Net {
    nb::object first, second;
    std::vector<nb::object> more;
    size_t count = 0;
};

// The references "<instance>,<port>" made before, by the element name's
// place among the deck's names (see DirectElement::name_id) and the node's
// position: a block's element names come back in the next blocks, with the
// same port names, and the names are met in much the same order each time.
// A reference is taken only for the very port object it was made with,
// which the table holds on to.
class Refs {
public:
    Refs() = default;
    Refs(const Refs &) = delete;
    Refs &operator=(const Refs &) = delete;
    ~Refs() {
        for (auto &name : by_name_)
            for (Slot &s : name)
                s.clear();
    }
    nb::object get(uint32_t name_id, uint32_t node, nb::handle name, nb::handle port) {
        if (name_id == Interner::no_index || node >= nodes || !PyUnicode_CheckExact(port.ptr()) ||
            !PyUnicode_CheckExact(name.ptr()))
            return instance_port(name, port);
        if (name_id >= by_name_.size())
            by_name_.resize(std::max<size_t>(2 * by_name_.size(), name_id + 1));
        Slot &s = by_name_[name_id][node];
        if (s.port == port.ptr())
            return nb::borrow(s.ref);
        nb::object ref = instance_port(name, port);
        s.clear();
        s = Slot{port.inc_ref().ptr(), ref.inc_ref().ptr()};
        return ref;
    }

private:
    static constexpr uint32_t nodes = 4;
    struct Slot {
        PyObject *port = nullptr, *ref = nullptr; // owned
        void clear() {
            Py_XDECREF(port);
            Py_XDECREF(ref);
            port = ref = nullptr;
        }
    };
    std::vector<std::array<Slot, nodes>> by_name_;
};

// Whether the port names of an element can be read later exactly as now,
// without running any code: a tuple (a list is copied into one) whose first
// `nodes` names, as far as it has them, are plain texts.
bool texts_of(nb::object &ports, uint32_t nodes) {
    if (PyList_CheckExact(ports.ptr()))
        ports = steal(PyList_AsTuple(ports.ptr()));
    if (!PyTuple_CheckExact(ports.ptr()))
        return false;
    Py_ssize_t n = std::min<Py_ssize_t>(PyTuple_GET_SIZE(ports.ptr()), nodes);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(ports.ptr(), i)))
            return false;
    return true;
}

nb::object netlist_from_block(nb::handle globals, DirectBlock &block, DirectDeck &deck, nb::handle keymap,
                              WorkAllowance &work, Refs &refs) {
    const Keys &k = keys();
    nb::dict cell_ports, instances, placements;
    std::vector<Net> pending(block.codes.nets());
    nb::object get_ports_fn = module_global(globals, k.u_get_ports);
    std::string_view comments(deck.comments);
    // What the cell builder does for one element once its port names are known.
    auto build = [&](DirectElement &el, nb::handle item_ports, const Location &loc) {
        static const DictShape &shape = *new DictShape{k.component, k.settings}; // lives as long as the module
        nb::object settings = el.raw ? settings_patched(el.settings, keymap)
                                     : settings_dict(block.setting_keys.data() + el.settings_at,
                                                     block.setting_values.data() + el.settings_at,
                                                     el.settings_count, &deck.shapes);
        dict_set(instances, el.name, shape.make({el.component.ptr(), settings.ptr()}));
        if (el.comment_size) {
            nb::object placement;
            try {
                placement = loc.kind == Location::Plain
                                ? placement_of(loc)
                                : parse_location_text(globals, comments.substr(el.comment_at, el.comment_size), &work);
            } catch (nb::python_error &e) {
                mark_exception(e, "input_line", nb::int_((long) el.line));
                throw;
            }
            if (!placement.is_none())
                dict_set(placements, el.name, placement);
        }
        for (uint32_t i = 0; i < el.nodes; ++i) {
            int32_t code = block.nodes[el.first_node + i];
            nb::object ref = refs.get(el.name_id, i, el.name, port_at(item_ports, (Py_ssize_t) i));
            if (code < 0) {
                dict_set(cell_ports, block.ports[(size_t) (-1 - code)], ref);
                continue;
            }
            Net &net = pending[(size_t) code];
            if (net.count == 0)
                net.first = std::move(ref);
            else if (net.count == 1)
                net.second = std::move(ref);
            else
                net.more.push_back(std::move(ref));
            ++net.count;
        }
    };
    // The port look-ups of consecutive elements are made one after the
    // other, and those elements built after them, while building them runs
    // no code but the reader's own (the usual settings, a location of plain
    // numbers, port names held in a tuple of texts): the outside calls keep
    // their order, and the interpreter and the builder each stay warm. An
    // element whose building may call out, warn or fail is built right
    // after its own look-up, as the records way does.
    std::vector<nb::object> fetched;
    std::vector<Location> locations;
    for (size_t i = 0, n = block.elements.size(); i < n;) {
        size_t first = i;
        fetched.clear();
        locations.clear();
        while (i < n) {
            DirectElement &el = block.elements[i++];
            nb::object item_ports = element_ports(globals, get_ports_fn, el.component);
            Location loc;
            if (el.comment_size)
                loc = read_location(comments.substr(el.comment_at, el.comment_size));
            bool quiet = !el.raw && loc.kind != Location::Other && texts_of(item_ports, el.nodes);
            fetched.push_back(std::move(item_ports));
            locations.push_back(loc);
            if (!quiet)
                break;
        }
        for (size_t j = first; j < i; ++j)
            build(block.elements[j], fetched[j - first], locations[j - first]);
    }
    nb::dict connections;
    for (size_t n = 0; n < pending.size(); ++n) {
        Net &net = pending[n];
        if (net.count == 1) {
            dict_set(cell_ports, from_utf8(block.codes.net(n)), net.first);
        } else if (net.count == 2) {
            dict_set(connections, net.first, net.second);
        } else if (net.count > 2) {
            nb::list members;
            members.append(net.first);
            members.append(net.second);
            for (auto &m : net.more)
                members.append(m);
            raise_overloaded_net(globals, from_utf8(block.codes.net(n)), members);
        }
    }
    return cell_netlist(instances, connections, cell_ports, settings_patched(block.settings, keymap), placements);
}

// A key map whose look-ups run no code of the caller's: they may then be made
// while the deck is read rather than while its cells are built.
bool plain_keymap(nb::handle keymap) {
    if (!PyDict_CheckExact(keymap.ptr()))
        return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(keymap.ptr(), &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value))
            return false;
    return true;
}

} // namespace

nb::object load_direct(nb::handle globals, nb::handle content, nb::handle keymap, nb::handle component_map,
                       nb::handle kwargs) {
    DirectDeck deck;
    SharedFloats floats;
    // a component map of the caller's own type may run code while the deck
    // is read: the key map is then looked up when the cells are built, as
    // the records are
    if (PyDict_CheckExact(component_map.ptr()) && plain_keymap(keymap))
        deck.keymap = keymap;
    {
        Parser parser(globals, component_map, kwargs, &deck);
        read_text(content, parser);
        parser.finish();
    }
    return normalised_netlists(globals, [&](nb::dict &nets, WorkAllowance &work) {
        work.expect(deck.comment_bytes, comments_measure);
        Refs refs;
        for (auto &block : deck.closed) {
            setitem(nets, block->component, netlist_from_block(globals, *block, deck, keymap, work, refs));
            block.reset(); // its objects live on in the netlist only
        }
        deck.closed.clear();
        std::string().swap(deck.comments);
    });
}

} // namespace deck
