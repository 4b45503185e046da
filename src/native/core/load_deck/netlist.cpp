// From deck records to the recursive netlist: port names from the active
// PDK, settings in micrometres, placements from comments, and the placeholder
// ports of deck-defined cells renamed after normalisation.
#include "deck.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "support/builtins.hpp"
#include "support/checks.hpp"

namespace deck {

using namespace pg;

// The module's own port helpers, held for the whole process: while the
// module namespace still binds these very objects, the netlist builder runs
// their work inline instead of calling them through the interpreter.
namespace {
PyObject *own_get_ports = nullptr;
PyObject *own_get_ports_from_model = nullptr;
PyObject *own_get_ports_from_component = nullptr;
PyObject *own_recursive_netlist_from_ir = nullptr;
PyObject *own_load_deck_into_ir = nullptr;
PyObject *own_subckt = nullptr;
PyObject *own_conn = nullptr;
} // namespace

void remember_own_functions(nb::handle module_dict) {
    auto keep = [&](const char *name) { return Py_NewRef(lookup(module_dict, name).ptr()); };
    own_get_ports = keep("_get_ports");
    own_get_ports_from_model = keep("_get_ports_from_model");
    own_get_ports_from_component = keep("_get_ports_from_component");
    own_recursive_netlist_from_ir = keep("_recursive_netlist_from_ir");
    own_load_deck_into_ir = keep("_load_deck_into_ir");
    own_subckt = keep("Subckt");
    own_conn = keep("Conn");
}

bool is_own_reader(nb::handle fn) { return fn.ptr() == own_load_deck_into_ir; }

const Keys &keys() {
    static const Keys k = [] {
        auto in = [](const char *s) {
            PyObject *o = PyUnicode_InternFromString(s);
            if (!o)
                throw_error();
            return o;
        };
        return Keys{in("component"), in("settings"), in("instances"), in("connections"), in("ports"),
                    in("placements"), in("x"), in("y"), in("rotation"), in("port"), in("models"), in("cells"),
                    in("name"), in("children_ids"), in("get_ports"), in("get_active_pdk"), in("ohmlet"),
                    in("natsorted"), in("_get_ports"), in("_get_ports_from_model"),
                    in("_get_ports_from_component"), in(","), in("netlist"), in("_recursive_netlist_from_ir")};
    }();
    return k;
}

namespace {

nb::object attr(nb::handle o, PyObject *name) { return steal(PyObject_GetAttr(o.ptr(), name)); }

// A module-level name (or a builtin) by an interned key; NameError if missing.
// The names used for every element are looked up for each one: cell code
// may bind them again while a deck is read, and later elements see that.
nb::object global(nb::handle globals, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(globals.ptr(), key);
    if (v)
        return nb::borrow(v);
    if (PyErr_Occurred())
        throw_error();
    return lookup(globals, PyUnicode_AsUTF8(key));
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
    // the names last asked for and their order: a model usually reports the
    // same name objects for each of its instances
    nb::object last_names, last_sorted;
};

// Whether two tuples hold the same objects, in order.
bool same_items(PyObject *a, PyObject *b) {
    Py_ssize_t n = PyTuple_GET_SIZE(a);
    if (PyTuple_GET_SIZE(b) != n)
        return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i))
            return false;
    return true;
}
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
        !global(globals, keys().natsorted).is(memo->natsorted))
        return sort_ports_uncached(globals, ports);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(ports.ptr()); i < n; ++i)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(ports.ptr(), i)))
            return sort_ports_uncached(globals, ports);
    // the same texts as last time are an equal key: no hashing needed
    if (memo->last_names.is_valid() && same_items(memo->last_names.ptr(), ports.ptr()))
        return memo->last_sorted;
    // a tuple subclass may hash or compare in its own way: key on a plain copy
    PyTypeObject *tp = Py_TYPE(ports.ptr());
    nb::object key = tp->tp_hash == PyTuple_Type.tp_hash && tp->tp_richcompare == PyTuple_Type.tp_richcompare
                         ? nb::borrow(ports)
                         : steal(PyTuple_GetSlice(ports.ptr(), 0, PyTuple_GET_SIZE(ports.ptr())));
    PyObject *hit = PyDict_GetItemWithError(memo->results.ptr(), key.ptr());
    nb::object sorted;
    if (hit) {
        sorted = nb::borrow(hit);
    } else {
        if (PyErr_Occurred())
            throw_error();
        sorted = sort_ports_uncached(globals, key);
        setitem(memo->results, key, sorted);
    }
    memo->last_names = key;
    memo->last_sorted = sorted;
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

nb::object active_pdk(nb::handle globals) {
    return steal(PyObject_CallNoArgs(global(globals, keys().get_active_pdk).ptr()));
}

nb::object ports_from_model(nb::handle globals, nb::handle component) {
    nb::object models = attr(active_pdk(globals), keys().models);
    nb::object model = find_item(models, component);
    if (!model.is_valid())
        return nb::list();
    nb::object get = attr(global(globals, keys().ohmlet), keys().get_ports);
    nb::object names = steal(PyObject_CallOneArg(get.ptr(), model.ptr()));
    return sort_ports(globals, names);
}

nb::object ports_from_component(nb::handle globals, nb::handle component) {
    nb::object pdk = active_pdk(globals);
    return try_value(
        [&]() -> nb::object {
            nb::object cells = attr(pdk, keys().cells);
            // a cell the PDK does not have is the usual miss: no exception for it
            nb::object factory = find_item(cells, component);
            if (!factory.is_valid())
                return nb::list();
            nb::object built = steal(PyObject_CallNoArgs(factory.ptr()));
            nb::list names;
            for (nb::handle port : attr(built, keys().ports)) {
                nb::object name = attr(port, keys().name);
                names.append(truthy(name) ? name : nb::object(text("")));
            }
            return sort_ports(globals, names);
        },
        [](nb::python_error &) -> nb::object { return nb::list(); });
}

nb::object get_ports_from_model(Call &call) { return ports_from_model(call.globals(), call[0]); }
nb::object get_ports_from_component(Call &call) { return ports_from_component(call.globals(), call[0]); }

// _get_ports, with the module's own helpers run inline while it binds them.
nb::object ports_of(nb::handle globals, nb::handle component) {
    nb::object from_model = global(globals, keys().u_get_ports_from_model);
    nb::object ports = from_model.ptr() == own_get_ports_from_model
                           ? ports_from_model(globals, component)
                           : steal(PyObject_CallOneArg(from_model.ptr(), component.ptr()));
    if (truthy(ports))
        return ports;
    nb::object from_component = global(globals, keys().u_get_ports_from_component);
    return from_component.ptr() == own_get_ports_from_component
               ? ports_from_component(globals, component)
               : steal(PyObject_CallOneArg(from_component.ptr(), component.ptr()));
}

nb::object get_ports(Call &call) { return ports_of(call.globals(), call[0]); }

nb::object placeholder(Py_ssize_t i) {
    // the first ones are made once: every node of a deck's own cell has one
    static PyObject *made[64] = {};
    if (i >= 0 && i < 64) {
        if (!made[i])
            made[i] = steal(PyUnicode_FromFormat("o%zd", i + 1)).release().ptr();
        return nb::borrow(made[i]);
    }
    return steal(PyUnicode_FromFormat("o%zd", i + 1));
}

nb::object get_port(nb::handle ports, Py_ssize_t i) {
    PyObject *p = ports.ptr();
    // plain sequences are read in place; a short list is the usual case of a
    // placeholder, so it must not cost an exception
    if (PyTuple_CheckExact(p))
        return i < PyTuple_GET_SIZE(p) ? nb::borrow(PyTuple_GET_ITEM(p, i)) : placeholder(i);
    if (PyList_CheckExact(p))
        return i < PyList_GET_SIZE(p) ? nb::borrow(PyList_GET_ITEM(p, i)) : placeholder(i);
    nb::object index = steal(PyLong_FromSsize_t(i));
    PyObject *v = PyObject_GetItem(p, index.ptr());
    if (v)
        return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_IndexError))
        throw_error();
    PyErr_Clear();
    return placeholder(i);
}

nb::object py_get_port(Call &call) {
    nb::handle i = call[1];
    if (PyLong_CheckExact(i.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (!overflow && v >= 0)
            return get_port(call[0], (Py_ssize_t) v);
    }
    // negative or odd indices: the sequence's own indexing decides
    PyObject *v = PyObject_GetItem(call[0].ptr(), i.ptr());
    if (v)
        return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_IndexError))
        throw_error();
    PyErr_Clear();
    nb::object next = steal(PyNumber_Add(i.ptr(), nb::int_(1).ptr()));
    return concat(text("o"), str(next));
}

nb::object map_settings_keys(nb::handle settings, nb::handle keymap) {
    nb::object keys_list = steal(PySequence_List(settings.ptr()));
    if (PyList_Sort(keys_list.ptr()) < 0)
        throw_error();
    nb::dict out;
    bool exact = PyDict_CheckExact(keymap.ptr());
    bool plain = PyDict_CheckExact(settings.ptr());
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(keys_list.ptr()); i < n; ++i) {
        nb::handle key = PyList_GET_ITEM(keys_list.ptr(), i);
        nb::object mapped;
        if (exact) {
            PyObject *v = PyDict_GetItemWithError(keymap.ptr(), key.ptr());
            if (!v && PyErr_Occurred())
                throw_error();
            mapped = nb::borrow(v ? v : key.ptr());
        } else {
            mapped = keymap.attr("get")(key, key);
        }
        nb::object value;
        if (plain) {
            PyObject *v = PyDict_GetItemWithError(settings.ptr(), key.ptr());
            if (!v) {
                if (!PyErr_Occurred())
                    raise(PyExc_KeyError, key);
                throw_error();
            }
            value = nb::borrow(v);
        } else {
            value = getitem(settings, key);
        }
        if (PyDict_SetItem(out.ptr(), mapped.ptr(), value.ptr()) < 0)
            throw_error();
    }
    return out;
}

bool in_um_range(double v) { return 0.01 > v && v > 1e-10; }

nb::object convert_um(nb::handle settings) {
    bool exact_done = false; // exact floats already scaled in the fast walk
    if (PyDict_CheckExact(settings.ptr())) {
        exact_done = true;
        // values of existing keys may be replaced while a dict is walked
        bool subclass_seen = false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(settings.ptr(), &pos, &key, &value)) {
            if (PyFloat_CheckExact(value)) {
                double v = PyFloat_AS_DOUBLE(value);
                if (in_um_range(v)) {
                    nb::object scaled = steal(PyFloat_FromDouble(v * 1e6));
                    if (PyDict_SetItem(settings.ptr(), key, scaled.ptr()) < 0)
                        throw_error();
                }
            } else if (PyFloat_Check(value)) {
                subclass_seen = true;
            }
        }
        if (!subclass_seen)
            return nb::borrow(settings);
    }
    nb::object items = steal(PySequence_List(settings.attr("items")().ptr()));
    for (nb::handle item : items) {
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyFloat_Check(value.ptr()))
            continue;
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        if (PyFloat_CheckExact(value.ptr())) {
            double v = PyFloat_AS_DOUBLE(value.ptr());
            if (!exact_done && in_um_range(v))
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

} // namespace

nb::object patch_setting_items(std::vector<std::pair<PyObject *, PyObject *>> &items, nb::handle keymap) {
    SettingsScratch scratch;
    patch_setting_pairs(items, keymap, scratch);
    return settings_dict(scratch.keys.data(), scratch.values.data(), scratch.keys.size(), nullptr);
}

void patch_setting_pairs(std::vector<std::pair<PyObject *, PyObject *>> &items, nb::handle keymap,
                         SettingsScratch &scratch) {
    // text keys: code-point order, as sorted() gives it; equal keys keep
    // their order, so the later one's value stays. The usual handful of
    // items is sorted by insertion, without allocation.
    auto less = [](PyObject *a, PyObject *b) {
        if (a == b)
            return false;
        if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
            // one byte a character (ASCII, Latin-1): code-point order is byte order
            Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
            int c = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t) std::min(la, lb));
            return c < 0 || (c == 0 && la < lb);
        }
        return PyUnicode_Compare(a, b) < 0;
    };
    if (items.size() > 16) {
        std::stable_sort(items.begin(), items.end(),
                         [&](const auto &a, const auto &b) { return less(a.first, b.first); });
    } else {
        for (size_t i = 1; i < items.size(); ++i) {
            auto item = items[i];
            size_t j = i;
            for (; j > 0 && less(item.first, items[j - 1].first); --j)
                items[j] = items[j - 1];
            items[j] = item;
        }
    }
    SharedFloats *floats = SharedFloats::active();
    bool keymap_empty = PyDict_GET_SIZE(keymap.ptr()) == 0;
    // the final keys and values, in order (a scaled value is held here)
    std::vector<PyObject *> &keys = scratch.keys, &values = scratch.values;
    std::vector<nb::object> &held = scratch.held;
    keys.clear();
    values.clear();
    held.clear();
    for (auto [k, v] : items) {
        PyObject *mapped = k;
        if (!keymap_empty) {
            mapped = PyDict_GetItemWithError(keymap.ptr(), k);
            if (!mapped) {
                if (PyErr_Occurred())
                    throw_error();
                mapped = k;
            }
        }
        if (PyFloat_CheckExact(v) && in_um_range(PyFloat_AS_DOUBLE(v))) {
            held.push_back(SharedFloats::number(floats, PyFloat_AS_DOUBLE(v) * 1e6));
            v = held.back().ptr();
        }
        keys.push_back(mapped);
        values.push_back(v);
    }
}

nb::object settings_dict(PyObject *const *keys, PyObject *const *values, size_t n, SettingsShapes *shapes) {
    if (shapes)
        if (const DictShape *shape = shapes->find(keys, n))
            return shape->make(values, n);
    nb::dict out;
    for (size_t i = 0; i < n; ++i)
        dict_set(out, keys[i], values[i]);
    return out;
}

const DictShape *SettingsShapes::find(PyObject *const *keys, size_t n) {
    if (n == 0 || n > max_keys)
        return nullptr;
    auto same = [&](const std::vector<PyObject *> &known) {
        return known.size() == n && std::equal(known.begin(), known.end(), keys);
    };
    for (size_t i = shapes_.size(); i-- > 0;)
        if (same(shapes_[i]->keys()))
            return shapes_[i].get();
    if (same(refused_))
        return nullptr;
    if (!same(missed_)) {
        missed_.assign(keys, keys + n);
        return nullptr;
    }
    missed_.clear();
    auto shape = std::make_unique<DictShape>(std::vector<PyObject *>(keys, keys + n));
    if (!shape->valid()) {
        refused_.assign(keys, keys + n); // two keys of one text: the dict is made key by key
        return nullptr;
    }
    if (shapes_.size() == kept)
        shapes_.erase(shapes_.begin());
    shapes_.push_back(std::move(shape));
    return shapes_.back().get();
}

namespace {

// The usual settings (a plain dict with text keys and no float subclass among
// the values, a plain dict as keymap) sorted, mapped and scaled in one pass
// into the new dict; invalid when anything else needs the general steps.
nb::object patch_plain_settings(nb::handle settings, nb::handle keymap) {
    if (!PyDict_CheckExact(settings.ptr()) || !PyDict_CheckExact(keymap.ptr()))
        return {};
    Py_ssize_t n = PyDict_GET_SIZE(settings.ptr());
    std::vector<std::pair<PyObject *, PyObject *>> items;
    items.reserve((size_t) n);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(settings.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || (PyFloat_Check(value) && !PyFloat_CheckExact(value)))
            return {};
        items.emplace_back(key, value);
    }
    return patch_setting_items(items, keymap);
}

nb::object patch_settings(nb::handle settings, nb::handle keymap) {
    nb::object plain = patch_plain_settings(settings, keymap);
    return plain.is_valid() ? plain : convert_um(map_settings_keys(settings, keymap));
}

} // namespace

namespace {

// "(" and ")" runs at both ends of a location part go.
std::string_view trim_brackets(std::string_view s) {
    size_t b = s.find_first_not_of('(');
    if (b == std::string_view::npos)
        return {};
    s.remove_prefix(b);
    size_t e = s.find_last_not_of(')');
    return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

constexpr std::string_view location_marker = "location=";

// The usual location, "(x,y,rotation)" of three plain numbers up to the
// next blank, and no second "location=" after it: read at once.
bool usual_location(std::string_view rest, Location &out) {
    if (rest.size() < 7 || rest[0] != '(')
        return false;
    size_t end = place_of(rest, ' ');
    std::string_view inner = rest.substr(1, end - 1);
    if (inner.empty() || inner.back() != ')')
        return false;
    inner.remove_suffix(1);
    size_t first = place_of(inner, ',');
    if (first == inner.size())
        return false;
    std::string_view tail = inner.substr(first + 1);
    size_t second = place_of(tail, ',');
    if (second == tail.size() || !quick_decimal(inner.substr(0, first), out.numbers[0]) ||
        !quick_decimal(tail.substr(0, second), out.numbers[1]) ||
        !quick_decimal(tail.substr(second + 1), out.numbers[2]))
        return false;
    if (end < rest.size() && rest.substr(end).find(location_marker) != std::string_view::npos)
        return false;
    out.kind = Location::Plain;
    return true;
}

} // namespace

Location read_location(std::string_view c) {
    Location out;
    auto at = c.find(location_marker);
    if (at == std::string_view::npos)
        return out; // no location
    std::string_view rest = c.substr(at + location_marker.size());
    if (usual_location(rest, out))
        return out;
    out = Location{};
    out.kind = Location::Other;
    if (rest.find(location_marker) != std::string_view::npos)
        return out;
    std::string_view loc = rest.substr(0, rest.find(' '));
    for (char ch : loc)
        if ((unsigned char) ch <= 0x20 || (unsigned char) ch >= 0x80)
            return out; // white space to drop, or other characters
    std::string_view port;
    auto sep = loc.find(")(");
    if (sep != std::string_view::npos) {
        if (loc.find(")(", sep + 2) != std::string_view::npos)
            return out;
        port = loc.substr(0, sep);
        loc = loc.substr(sep + 2);
    }
    port = trim_brackets(port);
    loc = trim_brackets(loc);
    for (int i = 0; i < 3; ++i) {
        size_t comma = place_of(loc, ',');
        if ((i < 2) == (comma == loc.size()))
            return out; // not three values
        if (!parse_float(loc.substr(0, comma), out.numbers[i]))
            return out;
        loc.remove_prefix(std::min(comma + 1, loc.size()));
    }
    out.port = port;
    out.kind = Location::Plain;
    return out;
}

nb::object placement_of(const Location &loc) {
    const Keys &k = keys();
    static const DictShape &shape = *new DictShape{k.x, k.y, k.rotation}; // lives as long as the module
    SharedFloats *floats = SharedFloats::active();
    nb::object x = SharedFloats::number(floats, loc.numbers[0]), y = SharedFloats::number(floats, loc.numbers[1]),
               rotation = SharedFloats::number(floats, loc.numbers[2]);
    nb::dict placement = shape.make({x.ptr(), y.ptr(), rotation.ptr()});
    if (!loc.port.empty())
        dict_set(placement, k.port, from_utf8(loc.port));
    return placement;
}

nb::object parse_location_text(nb::handle globals, std::string_view c, WorkAllowance *work) {
    Location quick = read_location(c);
    if (quick.kind == Location::None)
        return nb::none();
    if (quick.kind == Location::Plain)
        return placement_of(quick);
    auto at = c.find(location_marker);
    if (at == std::string_view::npos)
        return nb::none();
    if (c.find(location_marker, at + location_marker.size()) != std::string_view::npos)
        raise_unpack_too_many(2);
    std::string_view loc = c.substr(at + location_marker.size());
    loc = loc.substr(0, loc.find(' '));
    // whitespace other than blanks is dropped; a copy only when there is some
    // (printable ASCII holds none)
    std::string without_space;
    std::string_view location = loc;
    bool plain = true;
    for (char ch : loc)
        plain = plain && (unsigned char) ch > 0x20 && (unsigned char) ch < 0x80;
    for (const char *p = loc.data(), *e = loc.data() + loc.size(); !plain && p < e; ++p) {
        if (space_at(p, e)) {
            for (const char *q = loc.data(); q < e;) {
                size_t n = space_at(q, e);
                if (n) {
                    q += n;
                    continue;
                }
                without_space.push_back(*q++);
            }
            location = without_space;
            break;
        }
    }
    std::string_view port = "()";
    auto sep = location.find(")(");
    if (sep != std::string_view::npos) {
        if (location.find(")(", sep + 2) != std::string_view::npos)
            raise_unpack_too_many(2);
        port = location.substr(0, sep);
        location = location.substr(sep + 2);
    }
    port = trim_brackets(port);
    location = trim_brackets(location);
    // x, y, rotation: read one by one, as an unpacking would pull them, so
    // a fourth piece is read (and may warn) before the count is refused
    constexpr size_t kept = 4;
    std::string_view pieces[kept];
    size_t count = 0;
    for (std::string_view rest = location;; ++count) {
        auto comma = rest.find(',');
        if (count < kept)
            pieces[count] = rest.substr(0, comma);
        if (comma == std::string_view::npos) {
            ++count;
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    nb::object values[kept];
    Names none{};
    none.work = work;
    SharedFloats *floats = SharedFloats::active();
    for (size_t i = 0; i < count && i < kept; ++i) {
        double number;
        // a plain number reads the same through the value grammar
        values[i] = parse_float(pieces[i], number)
                        ? SharedFloats::number(floats, number)
                        : SharedFloats::share(floats, parse_value(globals, pieces[i], none));
    }
    if (count < 3)
        raise_unpack_too_few(count);
    if (count > 3)
        raise_unpack_too_many(3);
    const Keys &k = keys();
    static const DictShape &shape = *new DictShape{k.x, k.y, k.rotation}; // lives as long as the module
    nb::dict placement = shape.make({values[0].ptr(), values[1].ptr(), values[2].ptr()});
    if (!port.empty())
        dict_set(placement, k.port, from_utf8(port));
    return placement;
}

namespace {

// `work`: the allowance of the deck whose comments are read, if any.
nb::object parse_location_comment(nb::handle globals, nb::handle comment, WorkAllowance *work = nullptr) {
    // the text's own UTF-8 form when it has one; a copy only for lone surrogates
    std::string copy;
    std::string_view c;
    Py_ssize_t size = 0;
    const char *data = PyUnicode_Check(comment.ptr()) ? PyUnicode_AsUTF8AndSize(comment.ptr(), &size) : nullptr;
    if (data) {
        c = std::string_view(data, (size_t) size);
    } else {
        PyErr_Clear();
        copy = to_utf8(comment);
        c = copy;
    }
    return parse_location_text(globals, c, work);
}

// "<instance>,<port>": one allocation for plain texts.
nb::object join_ref(nb::handle a, nb::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (!PyUnicode_CheckExact(x) || !PyUnicode_CheckExact(y))
        return concat(concat(a, nb::handle(keys().comma)), b);
    Py_ssize_t la = PyUnicode_GET_LENGTH(x), lb = PyUnicode_GET_LENGTH(y);
    Py_UCS4 top = std::max<Py_UCS4>(std::max(PyUnicode_MAX_CHAR_VALUE(x), PyUnicode_MAX_CHAR_VALUE(y)), 127);
    nb::object out = steal(PyUnicode_New(la + 1 + lb, top));
    if (PyUnicode_KIND(x) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(y) == PyUnicode_1BYTE_KIND) {
        // one byte a character on all three sides: the bytes are copied as they are
        auto *data = (Py_UCS1 *) PyUnicode_DATA(out.ptr());
        std::memcpy(data, PyUnicode_DATA(x), (size_t) la);
        data[la] = ',';
        std::memcpy(data + la + 1, PyUnicode_DATA(y), (size_t) lb);
        return out;
    }
    if (PyUnicode_CopyCharacters(out.ptr(), 0, x, 0, la) < 0 || PyUnicode_WriteChar(out.ptr(), la, ',') < 0 ||
        PyUnicode_CopyCharacters(out.ptr(), la + 1, y, 0, lb) < 0)
        throw_error();
    return out;
}

std::pair<nb::object, nb::object> split_ref(nb::handle ref) {
    if (PyUnicode_CheckExact(ref.ptr())) {
        // the common case, one comma, without the list that split() makes
        Py_ssize_t n = PyUnicode_GET_LENGTH(ref.ptr());
        Py_ssize_t at = PyUnicode_FindChar(ref.ptr(), ',', 0, n, 1);
        if (at == -2)
            throw_error();
        if (at >= 0 && PyUnicode_FindChar(ref.ptr(), ',', at + 1, n, 1) == -1)
            return {steal(PyUnicode_Substring(ref.ptr(), 0, at)), steal(PyUnicode_Substring(ref.ptr(), at + 1, n))};
    }
    nb::object parts = ref.attr("split")(",");
    size_t n = nb::len(parts);
    if (n > 2)
        raise_unpack_too_many(2);
    if (n < 2)
        raise_unpack_too_few(n);
    return {parts[0], parts[1]};
}

// The final names of the placeholder ports of the deck's own cells: cell
// name -> {"o<i>": the cell's i-th port}.
nb::dict port_renames(nb::handle netlist) {
    nb::dict renames;
    for (nb::handle name : netlist) {
        nb::object net = getitem(netlist, name);
        nb::dict mapping;
        Py_ssize_t i = 0;
        for (nb::handle key : getitem(net, nb::handle(keys().ports)))
            setitem(mapping, placeholder(i++), key);
        setitem(renames, name, mapping);
    }
    return renames;
}

// The references "<instance>,<port>" of one cell's connections and ports,
// with the placeholder ports of instances of the deck's own cells renamed.
//
// Most references name an instance of a cell whose ports keep their names
// (any PDK cell). The fast path finds those by the instance name's bytes,
// without taking the text apart, and leaves a cell with no instance to
// rename as it is; instances of the deck's own cells, and anything unusual,
// take the full way.
class CellRefs {
public:
    CellRefs(nb::handle instances, nb::handle renames, nb::handle empty)
        : instances_(instances), renames_(renames), empty_(empty),
          plain_instances_(PyDict_CheckExact(instances.ptr())) {
        quick_ = plain_instances_ && !contains(renames_, empty_) && find_renaming();
    }

    // The fast path: true when the cell keeps its connections and ports as
    // they are, every reference being one the full way would leave alone.
    bool all_kept(nb::handle net) {
        if (!quick_ || !renaming_.empty())
            return false;
        nb::object connections = getitem(net, nb::handle(keys().connections));
        nb::object ports = getitem(net, nb::handle(keys().ports));
        return PyDict_CheckExact(connections.ptr()) && PyDict_CheckExact(ports.ptr()) &&
               all_unchanged(connections, true) && all_unchanged(ports, false);
    }

    // The length of the cell's references as they stand (placeholder port
    // names, "X1,o1", for instances of the deck's own cells).
    static long long length(nb::handle net) {
        long long total = 0;
        each_ref(net, [&](PyObject *ref) {
            if (PyUnicode_Check(ref))
                total += PyUnicode_GET_LENGTH(ref);
        });
        return total;
    }

    // What the cell's references will print once rewritten (references
    // that are not plain texts in plain dicts are left to the rewrite).
    long long printed_after(nb::handle net) {
        long long total = 0;
        if (!plain_instances_)
            return total; // its look-ups may run code: only the rewrite makes them
        auto add = [&](PyObject *ref) {
            if (!PyUnicode_CheckExact(ref))
                return;
            if (unchanged(ref)) {
                total += printed_size(ref, 0);
                return;
            }
            Py_ssize_t n = PyUnicode_GET_LENGTH(ref);
            Py_ssize_t at = PyUnicode_FindChar(ref, ',', 0, n, 1);
            if (at == -2)
                throw_error();
            if (at < 0 || PyUnicode_FindChar(ref, ',', at + 1, n, 1) != -1)
                return; // the rewrite reports it
            auto [inst, port] = split_ref(ref);
            total += printed_ref_size(inst, resolve(inst, port));
        };
        each_ref(net, add);
        return total;
    }

    // The full way: new connections and ports for the cell.
    void rewrite(nb::handle net) {
        nb::dict connections;
        nb::object old = getitem(net, nb::handle(keys().connections));
        if (PyDict_CheckExact(old.ptr())) {
            Py_ssize_t pos = 0;
            PyObject *ip1, *ip2;
            while (PyDict_Next(old.ptr(), &pos, &ip1, &ip2))
                connect(connections, ip1, ip2);
        } else {
            for (nb::handle ip1 : old)
                connect(connections, ip1, getitem(old, ip1));
        }
        nb::dict ports;
        nb::object old_ports = getitem(net, nb::handle(keys().ports));
        for (nb::handle p : old_ports) {
            nb::object ref = getitem(old_ports, p);
            setitem(ports, p, patched(ref));
        }
        setitem(net, nb::handle(keys().connections), connections);
        setitem(net, nb::handle(keys().ports), ports);
    }

private:
    // Calls `fn` for each reference of a cell held in plain dicts: the keys
    // and values of its connections, the values of its ports.
    template <class Fn> static void each_ref(nb::handle net, Fn &&fn) {
        nb::object connections = getitem(net, nb::handle(keys().connections));
        nb::object ports = getitem(net, nb::handle(keys().ports));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (PyDict_CheckExact(connections.ptr()))
            while (PyDict_Next(connections.ptr(), &pos, &key, &value))
                fn(key), fn(value);
        pos = 0;
        if (PyDict_CheckExact(ports.ptr()))
            while (PyDict_Next(ports.ptr(), &pos, &key, &value))
                fn(value);
    }

    // The instance names whose cell renames ports, by their UTF-8 bytes;
    // false when an instance or its entry is anything but plain.
    bool find_renaming() {
        Py_ssize_t pos = 0;
        PyObject *inst, *entry;
        // instances of one component follow each other: its answer is kept
        PyObject *last_component = nullptr;
        bool last_renames = false;
        while (PyDict_Next(instances_.ptr(), &pos, &inst, &entry)) {
            const char *bytes = nullptr;
            Py_ssize_t size = 0;
            if (!PyUnicode_CheckExact(inst) || !PyDict_CheckExact(entry) ||
                !(bytes = PyUnicode_AsUTF8AndSize(inst, &size))) {
                PyErr_Clear();
                return false;
            }
            nb::object component = find_item(entry, nb::handle(keys().component));
            if (!component.is_valid())
                component = nb::borrow(empty_);
            if (!PyUnicode_CheckExact(component.ptr()))
                return false;
            if (component.ptr() != last_component) {
                last_component = component.ptr();
                last_renames = contains(renames_, component);
            }
            if (last_renames)
                renaming_.emplace(bytes, (size_t) size);
        }
        return true;
    }

    // Whether the full way would leave this reference as it is, as the fast
    // path can tell.
    bool unchanged(nb::handle ref) const {
        if (!quick_ || !PyUnicode_CheckExact(ref.ptr()))
            return false;
        Py_ssize_t size = 0;
        const char *bytes = PyUnicode_AsUTF8AndSize(ref.ptr(), &size);
        if (!bytes) {
            PyErr_Clear();
            return false;
        }
        std::string_view r(bytes, (size_t) size);
        size_t comma = r.find(',');
        if (comma == std::string_view::npos || r.find(',', comma + 1) != std::string_view::npos)
            return false; // the full way reports it
        return renaming_.empty() || !renaming_.count(r.substr(0, comma));
    }

    bool all_unchanged(nb::handle refs, bool keys_too) const {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(refs.ptr(), &pos, &key, &value))
            if ((keys_too && !unchanged(key)) || !unchanged(value))
                return false;
        return true;
    }

    nb::object component_of(nb::handle inst) {
        if (plain_instances_) {
            nb::object entry = find_item(instances_, inst);
            if (!entry.is_valid())
                return nb::borrow(empty_);
            if (PyDict_CheckExact(entry.ptr())) {
                nb::object c = find_item(entry, nb::handle(keys().component));
                return c.is_valid() ? c : nb::borrow(empty_);
            }
            return entry.attr("get")("component", "");
        }
        nb::object entry = instances_.attr("get")(inst, nb::dict());
        return entry.attr("get")("component", "");
    }

    // The final name of an instance's port.
    nb::object resolve(nb::handle inst, nb::handle port) {
        nb::object component = component_of(inst);
        PyObject *m = PyDict_GetItemWithError(renames_.ptr(), component.ptr());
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
    }

    // A reference whose port keeps its name is the same text: the plain text
    // is kept rather than made again.
    static nb::object rejoin(nb::handle ref, nb::handle inst, nb::handle port, nb::handle renamed) {
        if (renamed.is(port) && PyUnicode_CheckExact(ref.ptr()))
            return nb::borrow(ref);
        return join_ref(inst, renamed);
    }

    nb::object patched(nb::handle ref) {
        if (unchanged(ref))
            return nb::borrow(ref);
        auto [inst, port] = split_ref(ref);
        return rejoin(ref, inst, port, resolve(inst, port));
    }

    void connect(nb::handle connections, nb::handle ip1, nb::handle ip2) {
        if (unchanged(ip1) && unchanged(ip2)) {
            setitem(connections, ip1, ip2);
            return;
        }
        auto [i1, p1] = split_ref(ip1);
        auto [i2, p2] = split_ref(ip2);
        nb::object r1 = resolve(i1, p1);
        nb::object r2 = resolve(i2, p2);
        nb::object a = rejoin(ip1, i1, p1, r1);
        setitem(connections, a, rejoin(ip2, i2, p2, r2));
    }

    nb::handle instances_, renames_, empty_;
    bool plain_instances_, quick_ = false;
    std::unordered_set<std::string_view> renaming_;
};

// What the references of connections and ports may print once the ports of
// the deck's own cells are named: a fixed part plus a share of their length
// as they stand. A port name is written out again in every reference to it,
// so long port names of a cell placed many times would otherwise turn a
// small deck into a netlist of gigabytes; ordinary names stay far below.
constexpr long long refs_base = 16'000'000, refs_per_char = 16;

void patch_ports(nb::handle netlist) {
    nb::dict renames = port_renames(netlist);
    nb::str empty = text("");
    struct Cell {
        nb::object net, instances;
        std::unique_ptr<CellRefs> refs;
    };
    // every cell is measured before any is rewritten: the deck is kept or
    // refused whole
    std::vector<Cell> rewritten;
    long long before = 0, after = 0;
    for (nb::handle name : netlist) {
        nb::object net = getitem(netlist, name);
        nb::object instances = getitem(net, nb::handle(keys().instances));
        auto refs = std::make_unique<CellRefs>(instances, renames, empty);
        before += CellRefs::length(net);
        if (!refs->all_kept(net)) {
            after += refs->printed_after(net);
            rewritten.push_back(Cell{std::move(net), std::move(instances), std::move(refs)});
        }
    }
    long long bound = refs_base + refs_per_char * before;
    if (after > bound)
        refuse_deck("its connections and ports would print " + megabytes(after) +
                    " once the ports of its own cells are named, more than the bound of " + megabytes(refs_base) +
                    " plus " + std::to_string(refs_per_char) + " bytes for each character of them as placed (" +
                    std::to_string(before) + ")");
    for (Cell &cell : rewritten)
        cell.refs->rewrite(cell.net);
}

nb::object item_of(nb::handle ir, nb::handle id) {
    if (PyDict_CheckExact(ir.ptr())) {
        PyObject *v = PyDict_GetItemWithError(ir.ptr(), id.ptr());
        if (v)
            return nb::borrow(v);
        if (!PyErr_Occurred())
            raise(PyExc_KeyError, id);
        throw_error();
    }
    return getitem(ir, id);
}

// The comment of a line id, or an invalid object when it has none.
nb::object comment_of(nb::handle comments, nb::handle id) {
    if (PyDict_CheckExact(comments.ptr()))
        return find_item(comments, id);
    return contains(comments, id) ? getitem(comments, id) : nb::object();
}

// With `consume`, each element's record and comment leave the deck IR and
// the comment mapping (plain dicts that the caller owns) once they are used.
nb::object netlist_from_subckt(nb::handle globals, nb::handle ir, nb::handle subckt, nb::handle keymap,
                               nb::handle comments_in, bool consume = false, WorkAllowance *work = nullptr) {
    const Keys &k = keys();
    nb::object comments = truthy(comments_in) ? nb::borrow(comments_in) : nb::object(nb::dict());
    nb::dict cell_ports, pending, instances, placements;
    nb::object sub_ports = attr(subckt, k.ports);
    // membership by text equality, once per cell rather than once per node
    nb::object port_set = steal(PySet_New(sub_ports.ptr()));
    nb::object get_ports_fn = global(globals, k.u_get_ports);
    bool own_ports = get_ports_fn.ptr() == own_get_ports;
    for (nb::handle id : attr(subckt, k.children_ids)) {
        nb::object item = item_of(ir, id);
        nb::object component = attr(item, k.component);
        nb::object item_ports = own_ports ? ports_of(globals, component) : call1(get_ports_fn, component);
        nb::object name = attr(item, k.name);
        nb::dict inst;
        dict_set(inst, k.component, component);
        dict_set(inst, k.settings, patch_settings(attr(item, k.settings), keymap));
        setitem(instances, name, inst);
        nb::object comment = comment_of(comments, id);
        if (comment.is_valid()) {
            nb::object placement = parse_location_comment(globals, comment, work);
            if (!placement.is_none())
                setitem(placements, name, placement);
        }
        if (consume) {
            if (PyDict_DelItem(ir.ptr(), id.ptr()) < 0)
                throw_error();
            if (comment.is_valid() && PyDict_DelItem(comments.ptr(), id.ptr()) < 0)
                throw_error();
        }
        Py_ssize_t i = 0;
        for (nb::handle node : attr(item, k.ports)) {
            nb::object ref = join_ref(name, get_port(item_ports, i++));
            int member = PySet_Contains(port_set.ptr(), node.ptr());
            if (member < 0)
                throw_error();
            if (member) {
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
            raise_overloaded_net(globals, str(net), members);
        }
    }
    return cell_netlist(instances, connections, cell_ports, patch_settings(attr(subckt, k.settings), keymap),
                        placements);
}

// The UTF-8 length of the comments of a deck's lines, as the parser gives
// them (a mapping of the caller's own type is not read ahead: its look-ups
// might run code).
size_t comment_bytes(nb::handle comments) {
    if (!PyDict_CheckExact(comments.ptr()))
        return 0;
    size_t total = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(comments.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(value))
            continue;
        Py_ssize_t size = 0;
        if (PyUnicode_AsUTF8AndSize(value, &size)) {
            total += (size_t) size;
        } else {
            PyErr_Clear();
            total += to_utf8(value).size();
        }
    }
    return total;
}

// Builds the cells' netlists and normalises them. The deck IR and the
// comments come in owned: the last references to them are dropped before
// the normaliser runs, so a large deck's records are gone by the time it
// makes its copies.
nb::object recursive_netlist(nb::handle globals, nb::object ir, nb::handle keymap, nb::object comments_in,
                             bool consume = false) {
    return normalised_netlists(globals, [&](nb::dict &nets, WorkAllowance &work) {
        const Keys &k = keys();
        nb::object comments = truthy(comments_in) ? std::move(comments_in) : nb::object(nb::dict());
        comments_in = nb::object();
        work.expect(comment_bytes(comments), comments_measure);
        nb::object subckt_cls = lookup(globals, "Subckt");
        {
            // the blocks first: an element's record may be gone once its cell is built
            nb::list blocks;
            {
                nb::object records = steal(PySequence_List(ir.attr("values")().ptr()));
                for (nb::handle rec : records)
                    if (pg::isinstance(rec, subckt_cls))
                        blocks.append(rec);
            }
            consume = consume && PyDict_CheckExact(ir.ptr()) && PyDict_CheckExact(comments.ptr());
            for (nb::handle rec : blocks) {
                if (!truthy(attr(rec, k.children_ids)))
                    continue;
                setitem(nets, attr(rec, k.component),
                        netlist_from_subckt(globals, ir, rec, keymap, comments, consume, &work));
            }
        }
        ir = nb::object();
        comments = nb::object();
    });
}

nb::object recursive_netlist_from_ir(nb::handle globals, nb::handle ir, nb::handle keymap, nb::handle comments_in) {
    return recursive_netlist(globals, nb::borrow(ir), keymap, nb::borrow(comments_in));
}

} // namespace

// The collector is paused throughout: the netlists hold no cycles, and
// collecting while hundreds of thousands of containers are made only walks
// them again and again.
nb::object normalised_netlists(nb::handle globals,
                               const std::function<void(nb::dict &nets, WorkAllowance &work)> &build) {
    nb::object result;
    int was_enabled = PyGC_Disable();
    try_finally(
        [&] {
            const Keys &k = keys();
            SortMemoScope memo(globals);
            std::optional<SharedFloats> floats; // the reader's own, when it has one
            if (!SharedFloats::active())
                floats.emplace();
            nb::dict nets;
            {
                WorkAllowance work;
                build(nets, work);
            }
            nb::object normalised = attr(lookup(globals, "ohmlet"), keys().netlist)(nets);
            // what the cell builder placed, kept past the normaliser's copies
            nb::dict placed;
            for (auto [name, net] : nets)
                setitem(placed, name, getitem(net, nb::handle(k.placements)));
            nets = nb::dict();
            nb::object dumped = normalised.attr("model_dump")();
            normalised = nb::object();
            // the placements go back first, while the normaliser's copies
            // of them, freed here, are fresh; the port patch reads none
            nb::object names = steal(PySequence_List(dumped.ptr()));
            for (nb::handle name : names)
                setitem(getitem(dumped, name), nb::handle(k.placements), getitem(placed, name));
            patch_ports(dumped);
            if (PyList_Reverse(names.ptr()) < 0)
                throw_error();
            nb::dict out;
            for (nb::handle name : names)
                setitem(out, name, getitem(dumped, name));
            result = std::move(out);
        },
        [&] {
            if (was_enabled)
                PyGC_Enable();
        });
    return result;
}

bool direct_allowed(nb::handle globals) {
    auto own = [&](PyObject *key, PyObject *mine) {
        PyObject *v = PyDict_GetItemWithError(globals.ptr(), key);
        if (!v && PyErr_Occurred())
            throw_error();
        return v == mine;
    };
    static PyObject *subckt = PyUnicode_InternFromString("Subckt");
    static PyObject *conn = PyUnicode_InternFromString("Conn");
    static PyObject *reader = PyUnicode_InternFromString("_load_deck_into_ir");
    return own(keys().u_recursive_netlist_from_ir, own_recursive_netlist_from_ir) &&
           own(reader, own_load_deck_into_ir) && own(subckt, own_subckt) && own(conn, own_conn);
}

nb::object module_global(nb::handle globals, PyObject *key) { return global(globals, key); }

bool is_own_get_ports(nb::handle fn) { return fn.ptr() == own_get_ports; }

nb::object element_ports(nb::handle globals, nb::handle get_ports_fn, nb::handle component) {
    return get_ports_fn.ptr() == own_get_ports ? ports_of(globals, component) : call1(get_ports_fn, component);
}

nb::object port_at(nb::handle ports, Py_ssize_t i) { return get_port(ports, i); }

nb::object instance_port(nb::handle instance, nb::handle port) { return join_ref(instance, port); }

nb::object settings_patched(nb::handle settings, nb::handle keymap) { return patch_settings(settings, keymap); }


nb::object netlists_from_owned_ir(nb::handle globals, nb::object ir, nb::handle keymap, nb::object comments,
                                  bool from_own_reader) {
    nb::object fn = global(globals, keys().u_recursive_netlist_from_ir);
    // Records that the module's own reader made are referenced from nowhere
    // else, and each belongs to one block: they can go as they are used.
    if (fn.ptr() == own_recursive_netlist_from_ir)
        return recursive_netlist(globals, std::move(ir), keymap, std::move(comments), from_own_reader);
    nb::object args = nb::make_tuple(ir, keymap, comments);
    ir = nb::object();
    comments = nb::object();
    return steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
}

void raise_overloaded_net(nb::handle globals, nb::handle net, nb::handle members) {
    nb::object msg = steal(PyUnicode_FromFormat(
        "Net '%U' is connected to more than two ports: %R. This is currently not supported.", net.ptr(),
        members.ptr()));
    raise(lookup(globals, "ParseError"), msg);
}

nb::object cell_netlist(nb::handle instances, nb::handle connections, nb::handle ports, nb::handle settings,
                        nb::handle placements) {
    const Keys &k = keys();
    nb::dict out;
    dict_set(out, k.instances, instances);
    dict_set(out, k.connections, connections);
    dict_set(out, k.ports, ports);
    dict_set(out, k.settings, settings);
    dict_set(out, k.placements, placements);
    return out;
}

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
