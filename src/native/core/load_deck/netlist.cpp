// From deck records to the recursive netlist: port names from the active
// PDK, settings in micrometres, placements from comments, and the placeholder
// ports of deck-defined cells renamed after normalisation.
#include "deck.hpp"

#include "support/builtins.hpp"
#include "support/checks.hpp"

namespace deck {

using namespace pg;

namespace {

bool contains(nb::handle o, nb::handle key) {
    int r = PySequence_Contains(o.ptr(), key.ptr());
    if (r < 0)
        throw_error();
    return r == 1;
}
nb::object call1(nb::handle f, nb::handle a) { return steal(PyObject_CallOneArg(f.ptr(), a.ptr())); }

bool starts_in(nb::handle name) {
    if (PyUnicode_Check(name.ptr()))
        return PyUnicode_GetLength(name.ptr()) >= 2 && PyUnicode_ReadChar(name.ptr(), 0) == 'i' &&
               PyUnicode_ReadChar(name.ptr(), 1) == 'n';
    return truthy(name.attr("startswith")("in"));
}

// While one deck is turned into netlists, the canonical order of a list of
// names is computed once per distinct list: sorting is a pure function of
// the names as long as `natsorted` is natsort's own function (a replaced one
// may count or log its calls, so it is called every time). Port lists
// themselves are still asked from the PDK for every element.
struct SortMemo {
    nb::object natsorted;
    nb::dict results;
};
// Per thread: loads on other threads open and close their scopes in any
// order, while the scopes of one thread nest.
thread_local SortMemo *active_memo = nullptr;

bool genuine_natsorted(nb::handle fn) {
    nb::object natsort = steal(PyImport_ImportModule("natsort"));
    nb::object genuine = getattr_or_null(natsort, "natsorted");
    if (!genuine.is_valid() || !genuine.is(fn) || !PyFunction_Check(fn.ptr()))
        return false;
    nb::object module = getattr_or_null(fn, "__module__");
    return module.is_valid() && module.equal(text("natsort.natsort"));
}

class SortMemoScope {
public:
    explicit SortMemoScope(nb::handle globals) : previous_(active_memo) {
        memo_.natsorted = lookup(globals, "natsorted");
        if (genuine_natsorted(memo_.natsorted))
            active_memo = &memo_;
    }
    ~SortMemoScope() { active_memo = previous_; }
    SortMemoScope(const SortMemoScope &) = delete;
    SortMemoScope &operator=(const SortMemoScope &) = delete;

private:
    SortMemo memo_;
    SortMemo *previous_;
};

nb::object sort_ports_uncached(nb::handle globals, nb::handle ports);

nb::object sort_ports(nb::handle globals, nb::handle ports) {
    SortMemo *memo = active_memo;
    // plain tuples of plain texts only: anything else may behave differently
    // when read twice
    if (!memo || !PyTuple_Check(ports.ptr()) || Py_TYPE(ports.ptr())->tp_iter != PyTuple_Type.tp_iter ||
        !lookup(globals, "natsorted").is(memo->natsorted))
        return sort_ports_uncached(globals, ports);
    nb::object key = steal(PyTuple_GetSlice(ports.ptr(), 0, PyTuple_GET_SIZE(ports.ptr())));
    for (nb::handle p : nb::borrow<nb::tuple>(key))
        if (!PyUnicode_CheckExact(p.ptr()))
            return sort_ports_uncached(globals, ports);
    PyObject *hit = PyDict_GetItemWithError(memo->results.ptr(), key.ptr());
    if (hit)
        return nb::borrow(hit);
    if (PyErr_Occurred())
        throw_error();
    nb::object sorted = sort_ports_uncached(globals, key);
    setitem(memo->results, key, sorted);
    return sorted;
}

nb::object sort_ports_uncached(nb::handle globals, nb::handle ports) {
    nb::list ins, others;
    for (nb::handle p : ports)
        if (starts_in(p))
            ins.append(p);
    for (nb::handle p : ports)
        if (!starts_in(p))
            others.append(p);
    nb::object natsorted = lookup(globals, "natsorted");
    nb::object all = steal(PyNumber_Add(call1(natsorted, ins).ptr(), call1(natsorted, others).ptr()));
    return steal(PySequence_Tuple(all.ptr()));
}

nb::object py_sort_ports(Call &call) { return sort_ports(call.globals(), call[0]); }

nb::object get_ports_from_model(Call &call) {
    nb::object pdk = call.g("get_active_pdk")();
    nb::object models = pdk.attr("models");
    PyObject *model = PyObject_GetItem(models.ptr(), call[0].ptr());
    if (!model) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            throw_error();
        PyErr_Clear();
        return nb::list();
    }
    nb::object m = nb::steal(model);
    nb::object names = call.g("ohmlet").attr("get_ports")(m);
    return sort_ports(call.globals(), names);
}

nb::object get_ports_from_component(Call &call) {
    nb::object pdk = call.g("get_active_pdk")();
    return try_value(
        [&]() -> nb::object {
            nb::object factory = getitem(pdk.attr("cells"), call[0]);
            nb::object component = factory();
            nb::list names;
            for (nb::handle port : component.attr("ports")) {
                nb::object name = port.attr("name");
                names.append(truthy(name) ? name : nb::object(text("")));
            }
            return sort_ports(call.globals(), names);
        },
        [](nb::python_error &) -> nb::object { return nb::list(); });
}

nb::object get_ports(Call &call) {
    nb::object ports = call.g("_get_ports_from_model")(call[0]);
    if (!truthy(ports))
        ports = call.g("_get_ports_from_component")(call[0]);
    return ports;
}

nb::object get_port(nb::handle ports, nb::handle i) {
    PyObject *v = PyObject_GetItem(ports.ptr(), i.ptr());
    if (v)
        return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_IndexError))
        throw_error();
    PyErr_Clear();
    nb::object next = steal(PyNumber_Add(i.ptr(), nb::int_(1).ptr()));
    return concat(text("o"), str(next));
}

nb::object py_get_port(Call &call) { return get_port(call[0], call[1]); }

nb::object map_settings_keys(nb::handle settings, nb::handle keymap) {
    nb::object keys = steal(PySequence_List(settings.ptr()));
    if (PyList_Sort(keys.ptr()) < 0)
        throw_error();
    nb::dict out;
    bool exact = PyDict_CheckExact(keymap.ptr());
    nb::object get = exact ? nb::object() : nb::object();
    for (nb::handle key : keys) {
        nb::object mapped;
        if (exact) {
            PyObject *v = PyDict_GetItemWithError(keymap.ptr(), key.ptr());
            if (!v && PyErr_Occurred())
                throw_error();
            mapped = nb::borrow(v ? v : key.ptr());
        } else {
            mapped = keymap.attr("get")(key, key);
        }
        setitem(out, mapped, getitem(settings, key));
    }
    return out;
}

nb::object convert_um(nb::handle settings) {
    nb::object items = steal(PySequence_List(settings.attr("items")().ptr()));
    for (nb::handle item : items) {
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyFloat_Check(value.ptr()))
            continue;
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        if (PyFloat_CheckExact(value.ptr())) {
            double v = PyFloat_AS_DOUBLE(value.ptr());
            if (0.01 > v && v > 1e-10)
                setitem(settings, key, nb::float_(v * 1e6));
            continue;
        }
        // a float subclass (a numpy scalar, say) compares and scales itself
        nb::object upper = steal(PyObject_RichCompare(nb::float_(0.01).ptr(), value.ptr(), Py_GT));
        if (!truthy(upper))
            continue;
        nb::object lower = steal(PyObject_RichCompare(value.ptr(), nb::float_(1e-10).ptr(), Py_GT));
        if (truthy(lower))
            setitem(settings, key, steal(PyNumber_Multiply(value.ptr(), nb::float_(1e6).ptr())));
    }
    return nb::borrow(settings);
}

nb::object patch_settings(nb::handle settings, nb::handle keymap) {
    return convert_um(map_settings_keys(settings, keymap));
}

// `work`: the allowance of the deck whose comments are read, if any.
nb::object parse_location_comment(nb::handle globals, nb::handle comment, WorkAllowance *work = nullptr) {
    std::string c = to_utf8(comment);
    if (work)
        work->grow(c.size());
    static constexpr std::string_view marker = "location=";
    auto at = c.find(marker);
    if (at == std::string::npos)
        return nb::none();
    if (c.find(marker, at + marker.size()) != std::string::npos)
        raise_unpack_too_many(2);
    std::string_view loc = std::string_view(c).substr(at + marker.size());
    loc = loc.substr(0, loc.find(' '));
    std::string location;
    for (const char *p = loc.data(), *e = loc.data() + loc.size(); p < e;) {
        size_t n = space_at(p, e);
        if (n) {
            p += n;
            continue;
        }
        location.push_back(*p++);
    }
    std::string port = "()";
    auto sep = location.find(")(");
    if (sep != std::string::npos) {
        if (location.find(")(", sep + 2) != std::string::npos)
            raise_unpack_too_many(2);
        port = location.substr(0, sep);
        location = location.substr(sep + 2);
    }
    auto trim = [](std::string &s) {
        size_t b = s.find_first_not_of('(');
        s = b == std::string::npos ? std::string() : s.substr(b);
        size_t e = s.find_last_not_of(')');
        s = e == std::string::npos ? std::string() : s.substr(0, e + 1);
    };
    trim(port);
    trim(location);
    std::vector<std::string_view> pieces;
    std::string_view rest(location);
    while (true) {
        auto comma = rest.find(',');
        pieces.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    // the pieces are read one by one, as an unpacking would pull them
    std::vector<nb::object> values;
    Names none{};
    none.work = work;
    for (size_t i = 0; i < pieces.size() && i < 4; ++i)
        values.push_back(parse_value(globals, pieces[i], none));
    if (pieces.size() < 3)
        raise_unpack_too_few(pieces.size());
    if (pieces.size() > 3)
        raise_unpack_too_many(3);
    nb::dict placement;
    placement["x"] = values[0];
    placement["y"] = values[1];
    placement["rotation"] = values[2];
    if (!port.empty())
        placement["port"] = from_utf8(port);
    return placement;
}

std::pair<nb::object, nb::object> split_ref(nb::handle ref) {
    nb::object parts = ref.attr("split")(",");
    size_t n = nb::len(parts);
    if (n > 2)
        raise_unpack_too_many(2);
    if (n < 2)
        raise_unpack_too_few(n);
    return {parts[0], parts[1]};
}

void patch_ports(nb::handle netlist) {
    nb::dict port_mapping;
    for (nb::handle name : netlist) {
        nb::object net = getitem(netlist, name);
        nb::dict mapping;
        size_t i = 0;
        for (nb::handle key : getitem(net, text("ports")))
            mapping[concat(text("o"), str(nb::int_(++i)))] = key;
        setitem(port_mapping, name, mapping);
    }
    for (nb::handle name : netlist) {
        nb::object net = getitem(netlist, name);
        nb::object instances = getitem(net, text("instances"));
        auto resolve = [&](nb::handle inst, nb::handle port) -> nb::object {
            nb::object entry = instances.attr("get")(inst, nb::dict());
            nb::object component = entry.attr("get")("component", "");
            PyObject *m = PyDict_GetItemWithError(port_mapping.ptr(), component.ptr());
            if (!m) {
                if (PyErr_Occurred())
                    throw_error();
                return nb::borrow(port);
            }
            PyObject *p = PyDict_GetItemWithError(m, port.ptr());
            if (!p) {
                if (PyErr_Occurred())
                    throw_error();
                return nb::borrow(port);
            }
            return nb::borrow(p);
        };
        auto join = [](nb::handle a, nb::handle b) { return concat(concat(a, text(",")), b); };
        nb::dict connections;
        nb::object old = getitem(net, text("connections"));
        for (nb::handle ip1 : old) {
            nb::object ip2 = getitem(old, ip1);
            auto [i1, p1] = split_ref(ip1);
            auto [i2, p2] = split_ref(ip2);
            nb::object r1 = resolve(i1, p1);
            nb::object r2 = resolve(i2, p2);
            setitem(connections, join(i1, r1), join(i2, r2));
        }
        nb::dict ports;
        nb::object old_ports = getitem(net, text("ports"));
        for (nb::handle p : old_ports) {
            auto [i1, p1] = split_ref(getitem(old_ports, p));
            setitem(ports, p, join(i1, resolve(i1, p1)));
        }
        setitem(net, text("connections"), connections);
        setitem(net, text("ports"), ports);
    }
}

nb::object netlist_from_subckt(nb::handle globals, nb::handle ir, nb::handle subckt, nb::handle keymap,
                               nb::handle comments_in, WorkAllowance *work = nullptr) {
    nb::object comments = truthy(comments_in) ? nb::borrow(comments_in) : nb::object(nb::dict());
    nb::dict cell_ports, pending, instances, placements;
    nb::object sub_ports = subckt.attr("ports");
    // membership by text equality, once per cell rather than once per node
    nb::object port_set = steal(PySet_New(sub_ports.ptr()));
    nb::object get_ports_fn = lookup(globals, "_get_ports");
    nb::str comma = text(",");
    for (nb::handle id : subckt.attr("children_ids")) {
        nb::object item = getitem(ir, id);
        nb::object component = item.attr("component");
        nb::object item_ports = call1(get_ports_fn, component);
        nb::object name = item.attr("name");
        nb::dict inst;
        inst["component"] = component;
        inst["settings"] = patch_settings(item.attr("settings"), keymap);
        setitem(instances, name, inst);
        if (contains(comments, id)) {
            nb::object placement = parse_location_comment(globals, getitem(comments, id), work);
            if (!placement.is_none())
                setitem(placements, name, placement);
        }
        Py_ssize_t i = 0;
        for (nb::handle node : item.attr("ports")) {
            nb::object port = get_port(item_ports, nb::int_(i++));
            nb::object ref = concat(concat(name, comma), port);
            if (contains(port_set, node)) {
                setitem(cell_ports, node, ref);
            } else {
                PyObject *members = PyDict_GetItemWithError(pending.ptr(), node.ptr());
                if (!members) {
                    if (PyErr_Occurred())
                        throw_error();
                    nb::list fresh;
                    setitem(pending, node, fresh);
                    members = fresh.ptr();
                }
                if (PyList_Append(members, ref.ptr()) < 0)
                    throw_error();
            }
        }
    }
    nb::dict connections;
    for (auto [net, members] : pending) {
        size_t n = nb::len(members);
        if (n == 1) {
            setitem(cell_ports, net, members[0]);
        } else if (n == 2) {
            setitem(connections, members[0], members[1]);
        } else {
            nb::object msg = steal(PyUnicode_FromFormat(
                "Net '%U' is connected to more than two ports: %R. This is currently not supported.",
                str(net).ptr(), members.ptr()));
            PyErr_SetObject(lookup(globals, "ParseError").ptr(), msg.ptr());
            throw_error();
        }
    }
    nb::dict out;
    out["instances"] = instances;
    out["connections"] = connections;
    out["ports"] = cell_ports;
    out["settings"] = patch_settings(subckt.attr("settings"), keymap);
    out["placements"] = placements;
    return out;
}

nb::object recursive_netlist_from_ir(nb::handle globals, nb::handle ir, nb::handle keymap, nb::handle comments_in) {
    nb::object comments = truthy(comments_in) ? nb::borrow(comments_in) : nb::object(nb::dict());
    SortMemoScope memo(globals);
    nb::object subckt_cls = lookup(globals, "Subckt");
    nb::dict nets;
    WorkAllowance work;
    nb::object records = steal(PySequence_List(ir.attr("values")().ptr()));
    for (nb::handle rec : records) {
        if (!pg::isinstance(rec, subckt_cls))
            continue;
        if (!truthy(rec.attr("children_ids")))
            continue;
        setitem(nets, rec.attr("component"), netlist_from_subckt(globals, ir, rec, keymap, comments, &work));
    }
    nb::object dumped = lookup(globals, "ohmlet").attr("netlist")(nets).attr("model_dump")();
    patch_ports(dumped);
    nb::object names = steal(PySequence_List(dumped.ptr()));
    for (nb::handle name : names)
        setitem(getitem(dumped, name), text("placements"), getitem(getitem(nets, name), text("placements")));
    if (PyList_Reverse(names.ptr()) < 0)
        throw_error();
    nb::dict out;
    for (nb::handle name : names)
        setitem(out, name, getitem(dumped, name));
    return out;
}

} // namespace

void def_netlist(std::vector<FunctionSpec> &out) {
    out.push_back({.name = "_recursive_netlist_from_ir",
                   .params = {arg("ir"), arg("settings_keymap"), opt("comments", nb::none())},
                   .impl = [](Call &c) { return recursive_netlist_from_ir(c.globals(), c[0], c[1], c[2]); }});
    out.push_back({.name = "_netlist_from_subckt",
                   .params = {arg("ir"), arg("subckt"), arg("settings_keymap"), opt("comments", nb::none())},
                   .impl = [](Call &c) { return netlist_from_subckt(c.globals(), c[0], c[1], c[2], c[3]); }});
    out.push_back({.name = "_get_ports_from_model", .params = {arg("component")}, .impl = get_ports_from_model});
    out.push_back(
        {.name = "_get_ports_from_component", .params = {arg("component")}, .impl = get_ports_from_component});
    out.push_back({.name = "_get_ports", .params = {arg("component")}, .impl = get_ports});
    out.push_back({.name = "_sort_ports", .params = {arg("ports")}, .impl = py_sort_ports});
    out.push_back({.name = "_get_port", .params = {arg("ports"), arg("i")}, .impl = py_get_port});
    out.push_back({.name = "_map_settings_keys",
                   .params = {arg("settings"), arg("settings_keymap")},
                   .impl = [](Call &c) { return map_settings_keys(c[0], c[1]); }});
    out.push_back({.name = "_convert_um", .params = {arg("settings")}, .impl = [](Call &c) { return convert_um(c[0]); }});
    out.push_back({.name = "_patch_settings",
                   .params = {arg("settings"), arg("settings_keymap")},
                   .impl = [](Call &c) { return patch_settings(c[0], c[1]); }});
    out.push_back({.name = "_parse_location_comment",
                   .params = {arg("comment")},
                   .impl = [](Call &c) { return parse_location_comment(c.globals(), c[0]); }});
    out.push_back({.name = "_patch_ports", .params = {arg("netlist")}, .impl = [](Call &c) {
                       patch_ports(c[0]);
                       return nb::none();
                   }});
}

} // namespace deck
