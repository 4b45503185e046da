#include "py.hpp"

#include <cstring>
#include <stdexcept>

namespace pg {

void throw_error() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

void raise(PyObject *type, std::string_view message) {
    PyObject *msg = PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t) message.size());
    if (!msg)
        throw_error();
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
    throw nb::python_error();
}

nb::object steal(PyObject *p) {
    if (!p)
        throw_error();
    return nb::steal(p);
}

nb::object import(const char *name) { return steal(PyImport_ImportModule(name)); }

nb::str str(nb::handle o) { return nb::steal<nb::str>(steal(PyObject_Str(o.ptr())).release()); }

std::string utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data)
        throw_error();
    return std::string(data, (size_t) size);
}

nb::str text(std::string_view s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t) s.size(), "surrogateescape");
    return nb::steal<nb::str>(steal(o).release());
}

nb::str concat(nb::handle a, nb::handle b) {
    return nb::steal<nb::str>(steal(PyUnicode_Concat(a.ptr(), b.ptr())).release());
}

bool is_exact_str(nb::handle o) { return PyUnicode_CheckExact(o.ptr()); }
bool is_str(nb::handle o) { return PyUnicode_Check(o.ptr()); }

static bool tailmatch(nb::handle t, const char *s, int direction) {
    nb::str sub = text(s);
    Py_ssize_t r = PyUnicode_Tailmatch(t.ptr(), sub.ptr(), 0, PY_SSIZE_T_MAX, direction);
    if (r < 0)
        throw_error();
    return r == 1;
}

bool startswith(nb::handle t, const char *prefix) { return tailmatch(t, prefix, -1); }
bool endswith(nb::handle t, const char *suffix) { return tailmatch(t, suffix, 1); }

bool contains(nb::handle t, const char *needle) {
    nb::str sub = text(needle);
    int r = PyUnicode_Contains(t.ptr(), sub.ptr());
    if (r < 0)
        throw_error();
    return r == 1;
}

std::string short_type_name(nb::handle o) {
    const char *name = Py_TYPE(o.ptr())->tp_name;
    std::string_view sv(name);
    // Static types carry their module in tp_name ("pathlib.PosixPath"); the
    // messages users know name the class alone.
    auto dot = sv.rfind('.');
    return std::string(dot == std::string_view::npos ? sv : sv.substr(dot + 1));
}

nb::object getitem(nb::handle o, nb::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

nb::object find_item(nb::handle o, nb::handle key) {
    if (PyDict_CheckExact(o.ptr())) {
        PyObject *v = PyDict_GetItemWithError(o.ptr(), key.ptr());
        if (v)
            return nb::borrow(v);
        if (PyErr_Occurred())
            throw_error();
        return nb::object();
    }
    PyObject *v = PyObject_GetItem(o.ptr(), key.ptr());
    if (v)
        return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError))
        throw_error();
    PyErr_Clear();
    return nb::object();
}

void dict_set(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0)
        throw_error();
}

nb::dict presized_dict(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030D0000
    if (n > 5) // the interpreter's smallest table holds five
        return nb::steal<nb::dict>(steal(_PyDict_NewPresized(n)).release());
#endif
    (void) n;
    return nb::dict();
}

DictShape::DictShape(std::vector<PyObject *> keys) : keys_(std::move(keys)) {
    for (PyObject *key : keys_)
        dict_set(template_, key, Py_None);
    valid_ = (size_t) PyDict_GET_SIZE(template_.ptr()) == keys_.size();
    if (valid_)
        find_values();
}

void DictShape::find_values() {
#if !defined(Py_GIL_DISABLED) && !defined(PYPY_VERSION)
    // A copy of the template whose values are objects of their own: the
    // place where the copy's table holds key i and, a pointer on, value i.
    size_t n = keys_.size();
    if (n == 0)
        return;
    std::vector<nb::object> marks;
    nb::object probe = steal(PyDict_Copy(template_.ptr()));
    for (PyObject *key : keys_) {
        marks.push_back(steal(PyObject_CallNoArgs((PyObject *) &PyBaseObject_Type)));
        dict_set(probe, key, marks.back());
    }
    auto *d = (PyDictObject *) probe.ptr();
    // values kept apart from the keys, or keys shared with the template: the
    // values are not the copy's own to write
    if (d->ma_values || !d->ma_keys || d->ma_keys == ((PyDictObject *) template_.ptr())->ma_keys)
        return;
    // the table's size as the dict reports it (its own table counted only
    // when not shared), so the search stays within it
    nb::object sized = steal(PyObject_CallMethod(probe.ptr(), "__sizeof__", nullptr));
    Py_ssize_t bytes = PyLong_AsSsize_t(sized.ptr()) - Py_TYPE(probe.ptr())->tp_basicsize;
    if (bytes < 0) {
        PyErr_Clear();
        return;
    }
    const char *base = (const char *) d->ma_keys;
    auto at = [&](Py_ssize_t off) {
        PyObject *p;
        std::memcpy(&p, base + off, sizeof p);
        return p;
    };
    constexpr Py_ssize_t word = (Py_ssize_t) sizeof(PyObject *);
    for (Py_ssize_t off = word; off + word <= bytes; off += word) {
        if (at(off) != marks[0].ptr() || at(off - word) != keys_[0])
            continue;
        for (Py_ssize_t step : {2 * word, 3 * word}) {
            bool all = true;
            for (size_t i = 1; i < n && all; ++i) {
                Py_ssize_t v = off + (Py_ssize_t) i * step;
                all = v + word <= bytes && at(v) == marks[i].ptr() && at(v - word) == keys_[i];
            }
            if (all) {
                value_at_ = off;
                value_step_ = step;
                return;
            }
        }
    }
#endif
}

nb::dict DictShape::make(PyObject *const *values, size_t n) const {
    if (!valid_ || n != keys_.size())
        throw std::logic_error("DictShape: one value per distinct key");
    nb::dict out = nb::steal<nb::dict>(steal(PyDict_Copy(template_.ptr())).release());
    if (!write_values(out.ptr(), values))
        for (size_t i = 0; i < n; ++i)
            dict_set(out, keys_[i], values[i]);
    return out;
}

bool DictShape::write_values(PyObject *copy, PyObject *const *values) const {
#if !defined(Py_GIL_DISABLED) && !defined(PYPY_VERSION)
    // The copy is new: nothing has looked at it or watches it yet, and its
    // keys and their order stay, so only the values change, where the copy
    // keeps them with its keys. The collector follows it as an insertion
    // would have it followed.
    auto *d = (PyDictObject *) copy;
    if (value_at_ < 0 || d->ma_values || d->ma_keys == ((PyDictObject *) template_.ptr())->ma_keys)
        return false;
    char *base = (char *) d->ma_keys;
    bool track = false;
    for (size_t i = 0; i < keys_.size(); ++i) {
        PyObject *v = values[i], *old;
        char *slot = base + value_at_ + (Py_ssize_t) i * value_step_;
        std::memcpy(&old, slot, sizeof old);
        Py_INCREF(v);
        std::memcpy(slot, &v, sizeof v);
        Py_XDECREF(old);
        track = track || (PyObject_IS_GC(v) && (!PyTuple_CheckExact(v) || PyObject_GC_IsTracked(v)));
    }
    if (track && !PyObject_GC_IsTracked(copy))
        PyObject_GC_Track(copy);
    return true;
#else
    (void) copy;
    (void) values;
    return false;
#endif
}

void setitem(nb::handle o, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0)
        throw_error();
}

bool equals(nb::handle o, const char *s) {
    nb::str b = text(s);
    int r = PyObject_RichCompareBool(o.ptr(), b.ptr(), Py_EQ);
    if (r < 0)
        throw_error();
    return r == 1;
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        throw_error();
    return r == 1;
}

bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0)
        throw_error();
    return r == 1;
}

bool isinstance(nb::handle o, nb::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0)
        throw_error();
    return r == 1;
}

nb::object getattr_or_null(nb::handle o, const char *name) {
    PyObject *r = PyObject_GetAttrString(o.ptr(), name);
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return nb::object();
        }
        throw_error();
    }
    return nb::steal(r);
}

} // namespace pg
