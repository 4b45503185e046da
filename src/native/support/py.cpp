/*
 * Turns Python C API calls that report failure by NULL, -1 or the error indicator into calls that
 * throw. Failures end in throw_error, often by way of steal, which also takes ownership of a new
 * reference. Where a missing key or attribute is an ordinary answer, the result is an invalid
 * object and the pending error is cleared. The depth counter at the end is state per thread:
 * enter_native_level raises it and leave_native_level lowers it, so calls must come in pairs.
 */
#include "py.hpp"

#include <bit>
#include <stdexcept>

namespace pg {

// nb::python_error takes over the pending error when it is constructed, so one must be set by
// then; a call that failed without setting any is reported as SystemError.
void throw_error() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

void raise(PyObject *type, std::string_view message) {
    // A message that is not valid UTF-8 makes steal throw the decoding error in place of `type`.
    raise(nb::handle(type), steal(PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t) message.size())));
}

void raise(nb::handle type, nb::handle value) {
    PyErr_SetObject(type.ptr(), value.ptr());
    throw nb::python_error();
}

void raise_from(nb::handle error, nb::handle cause) {
    // PyException_SetCause steals its reference, while `cause` is only borrowed here, hence the
    // new one.
    PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
    raise(error.type(), error);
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
    // Bytes that are not UTF-8 do not fail: 0xff becomes the lone surrogate U+DCFF. utf8() encodes
    // strictly and raises on such a str.
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t) s.size(), "surrogateescape");
    return nb::steal<nb::str>(steal(o).release());
}

nb::str concat(nb::handle a, nb::handle b) {
    return nb::steal<nb::str>(steal(PyUnicode_Concat(a.ptr(), b.ptr())).release());
}

bool is_exact_str(nb::handle o) { return PyUnicode_CheckExact(o.ptr()); }
bool is_str(nb::handle o) { return PyUnicode_Check(o.ptr()); }

// A `direction` of -1 compares at the start and 1 at the end; the range from 0 to PY_SSIZE_T_MAX
// covers the whole string.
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

nb::str printable(nb::handle t, Py_ssize_t max_chars) {
    Py_ssize_t n = PyUnicode_GetLength(t.ptr());
    if (n < 0)
        throw_error();
    // The bound counts characters read, not written: with a bound of 3, "a", newline, "bcd" gives
    // a, \n, b and the dots, seven characters in all.
    bool cut = max_chars >= 0 && n > max_chars;
    if (cut)
        n = max_chars;
    std::u32string out;
    out.reserve((size_t) n);
    static const char hex[] = "0123456789abcdef";
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(t.ptr(), i);
        if (c == (Py_UCS4) -1 && PyErr_Occurred())
            throw_error();
        bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
        // the line and paragraph separators, the bidirectional controls and lone surrogates: \uXXXX
        bool unicode = (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || (c >= 0xd800 && c <= 0xdfff);
        if (!control && !unicode) {
            out.push_back(c);
            continue;
        }
        out.push_back(U'\\');
        if (c == U'\n' || c == U'\r' || c == U'\t') {
            out.push_back(c == U'\n' ? U'n' : c == U'\r' ? U'r' : U't');
            continue;
        }
        int digits = unicode ? 4 : 2;
        out.push_back(unicode ? U'u' : U'x');
        // Writes the hex digits from the highest down: for 0x1b, shift 4 gives 1 and shift 0 gives
        // b; for U+2028 the shifts 12, 8, 4 and 0 give 2, 0, 2, 8.
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            out.push_back((char32_t) hex[(c >> shift) & 0xf]);
    }
    if (cut)
        out.append(U"...");
    PyObject *o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t) out.size());
    return nb::steal<nb::str>(steal(o).release());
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
        // The reference is borrowed, unlike the one PyObject_GetItem returns below, so it is
        // borrowed here and stolen there. NULL means a missing key only if no error is set, as
        // hashing or comparing the key may raise.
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

DictShape::DictShape(std::vector<PyObject *> keys) : keys_(std::move(keys)) {
    for (PyObject *key : keys_)
        dict_set(template_, key, Py_None);
    // Equal keys collapse into one entry, so two equal keys leave a size of 1 against 2 and the
    // shape invalid. In a valid shape the template's own references keep alive the keys that keys_
    // holds as bare pointers.
    valid_ = (size_t) PyDict_GET_SIZE(template_.ptr()) == keys_.size();
}

nb::dict DictShape::make(PyObject *const *values, size_t n) const {
    if (!valid_ || n != keys_.size())
        throw std::logic_error("DictShape: one value per distinct key");
    // The copy keeps the template's key order, and replacing the None values does not change it.
    // If an insertion throws, `out` releases the partly filled dict.
    nb::dict out = nb::steal<nb::dict>(steal(PyDict_Copy(template_.ptr())).release());
    for (size_t i = 0; i < n; ++i)
        dict_set(out, keys_[i], values[i]);
    return out;
}

long long bit_length(nb::handle v) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // On overflow the call also returns -1 but sets no error, so only the error indicator marks a
    // failure.
    if (small == -1 && PyErr_Occurred())
        throw_error();
    if (!overflow) {
        // Negating in unsigned arithmetic keeps the smallest long long defined, where a signed
        // negation would overflow. For example, -5 gives 5 and so 3 bits, and 0 gives 0.
        unsigned long long magnitude = small < 0 ? 0ULL - (unsigned long long) small : (unsigned long long) small;
        return (long long) std::bit_width(magnitude);
    }
    nb::object bits = steal(PyObject_CallMethod(v.ptr(), "bit_length", nullptr));
    long long out = PyLong_AsLongLong(bits.ptr());
    if (out == -1 && PyErr_Occurred())
        throw_error();
    return out;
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

long as_long(nb::handle value) {
    long v = PyLong_AsLong(value.ptr());
    if (v == -1 && PyErr_Occurred())
        throw_error();
    return v;
}

// A missing flag yields 0, which leaves a mask unchanged when it is or-ed in.
long os_flag(nb::handle os, const char *name) {
    nb::object value = getattr_or_null(os, name);
    return value.is_valid() ? as_long(value) : 0;
}

namespace {
// Each thread has its own C stack, so each counts its own levels.
thread_local int native_depth = 0;
}

// `where` is appended directly to the message, so it needs its own leading space. When this
// returns false, neither counter stays raised, so leave_native_level must be called only after a
// true result.
bool enter_native_level(const char *where) {
    if (native_depth >= Py_GetRecursionLimit()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return false;
    }
    if (Py_EnterRecursiveCall(where))
        return false;
    ++native_depth;
    return true;
}

void leave_native_level() {
    --native_depth;
    Py_LeaveRecursiveCall();
}

} // namespace pg
