// Small helpers over the Python C API and nanobind's object wrappers.
//
// The deliverables raise Python exceptions by setting the error indicator and
// throwing nb::python_error; the function objects of function.hpp turn that
// back into a Python exception at the boundary.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pg {

namespace nb = nanobind;
using namespace nb::literals;

// Throws the Python exception that is currently set.
[[noreturn]] void throw_error();

// Sets `type` with `message` and throws it.
[[noreturn]] void raise(PyObject *type, std::string_view message);
// The same with any object as the exception's value: a message already made
// as a str, or an instance of `type` itself.
[[noreturn]] void raise(nb::handle type, nb::handle value);
// Raises `error`, an exception instance, as `raise error from cause`.
[[noreturn]] void raise_from(nb::handle error, nb::handle cause);

// Steals a new reference from a C API call, throwing on NULL.
nb::object steal(PyObject *p);

// import_module(name): sys.modules first, like an import statement.
nb::object import(const char *name);

// Text helpers.
nb::str str(nb::handle o);                    // str(o)
std::string utf8(nb::handle text);            // a str's UTF-8 bytes
nb::str text(std::string_view s);             // new str from UTF-8
nb::str concat(nb::handle a, nb::handle b);   // a + b for two str
bool is_exact_str(nb::handle o);
bool is_str(nb::handle o);
bool startswith(nb::handle text, const char *prefix);
bool endswith(nb::handle text, const char *suffix);
bool contains(nb::handle text, const char *needle);

// Text from outside (a network peer, a file) made safe to show on a
// console: control characters (C0, DEL, C1), the line and paragraph
// separators (U+2028, U+2029), the bidirectional controls (U+202A to U+202E,
// U+2066 to U+2069) and lone surrogates become escapes as repr writes them
// (\n, \x1b, \u2028, \udcff), so the text stays on one line, reads in the
// order it is written and cannot steer the terminal; beyond `max_chars`
// characters it is cut and ends in "...". A negative `max_chars` sets no
// bound.
nb::str printable(nb::handle text, Py_ssize_t max_chars = -1);

// The short type name of an object, as Python's error messages give it.
std::string short_type_name(nb::handle o);

// The builtin types, for annotations, defaults and isinstance tests.
inline nb::object str_type() { return nb::borrow((PyObject *) &PyUnicode_Type); }
inline nb::object bool_type() { return nb::borrow((PyObject *) &PyBool_Type); }
inline nb::object bytes_type() { return nb::borrow((PyObject *) &PyBytes_Type); }
inline nb::object int_type() { return nb::borrow((PyObject *) &PyLong_Type); }

// o[key], o[key] = value, and o == text, raising what the object raises.
nb::object getitem(nb::handle o, nb::handle key);
void setitem(nb::handle o, nb::handle key, nb::handle value);
// o[key], or an invalid object when o lacks the key (its KeyError is
// cleared); a plain dict is read without raising at all.
nb::object find_item(nb::handle o, nb::handle key);
bool equals(nb::handle o, const char *text);
// `item in container`, with the container's own __contains__.
bool contains(nb::handle container, nb::handle item);

// dict[key] = value for a plain dict, raising what the insertion raises.
void dict_set(nb::handle dict, nb::handle key, nb::handle value);

// Many dicts of the same few distinct keys, in one order: each is a copy of
// a template holding the keys, whose values are then set. Copying the
// template takes its table of keys whole, and setting a key it holds
// replaces a value without growing the table.
class DictShape {
public:
    explicit DictShape(std::initializer_list<PyObject *> keys) : DictShape(std::vector<PyObject *>(keys)) {}
    // borrowed; when two of them are equal, the shape is not valid()
    explicit DictShape(std::vector<PyObject *> keys);
    DictShape(const DictShape &) = delete;
    DictShape &operator=(const DictShape &) = delete;
    // A new dict of the keys, in order, with these values, one per key.
    nb::dict make(std::initializer_list<PyObject *> values) const { return make(values.begin(), values.size()); }
    nb::dict make(PyObject *const *values, size_t n) const;
    const std::vector<PyObject *> &keys() const { return keys_; }
    bool valid() const { return valid_; }

private:
    nb::dict template_;
    std::vector<PyObject *> keys_;
    bool valid_ = false;
};

// The number of bits of abs(v) for an int, as int.bit_length() gives it.
long long bit_length(nb::handle v);

// Truth value, raising what __bool__ raises.
bool truthy(nb::handle o);

// isinstance(o, cls), raising what the check raises.
bool isinstance(nb::handle o, nb::handle cls);

// getattr(o, name, None) that swallows nothing: returns an invalid object
// when the attribute is missing (AttributeError), re-raises anything else.
nb::object getattr_or_null(nb::handle o, const char *name);

// A Python int as a C long; raises the interpreter's error (OverflowError,
// TypeError) as a C++ exception.
long as_long(nb::handle value);

// The flag `name` of the os module `os` (O_CLOEXEC, O_NOFOLLOW...), or 0 where
// this platform has none.
long os_flag(nb::handle os, const char *name);

// One level of native code that may recurse through Python calls, as
// Py_EnterRecursiveCall and Py_LeaveRecursiveCall mark it: on entering, false
// with RecursionError set when it goes too deep. Besides the interpreter's
// own check, the native levels on this thread are held to the recursion
// limit (sys.getrecursionlimit()): from Python 3.12 on, the interpreter
// counts C levels against a fixed limit of its own, and on 3.13 that limit
// (10,000) lets a chain of native calls overflow the C stack before it.
bool enter_native_level(const char *where);
void leave_native_level();

} // namespace pg
