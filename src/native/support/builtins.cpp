/*
 * Reaches Python's builtins and os.path from native code by looking them up at each call, so a
 * replacement made at run time is honoured. The path helpers go through os_path, which prefers the
 * os bound in the given globals and falls back to importing the module. read_file builds on open
 * and with_closing.
 */
#include "builtins.hpp"

namespace pg::py {

nb::object builtin(const char *name) {
    PyObject *b = PyEval_GetBuiltins();
    PyObject *fn = b ? PyDict_GetItemString(b, name) : nullptr;
    if (!fn)
        raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return nb::borrow(fn);
}

nb::object standard_error() {
    PyObject *err = PySys_GetObject("stderr"); // borrowed, may be NULL
    return err && err != Py_None ? nb::borrow(err) : nb::object();
}

nb::object open(nb::handle path, const char *mode) { return builtin("open")(path, mode); }

// Converts as int(value) does, but without a builtin lookup: "12" gives 12 and 3.9 gives 3.
nb::object int_(nb::handle value) { return steal(PyNumber_Long(value.ptr())); }

nb::object os_path(nb::handle globals) {
    nb::object os = globals.is_valid() ? find_item(globals, nb::str("os")) : nb::object();
    return (os.is_valid() ? os : import("os")).attr("path");
}

nb::str join(nb::handle globals, std::initializer_list<nb::handle> parts) {
    nb::object fn = os_path(globals).attr("join");
    nb::tuple args = nb::steal<nb::tuple>(steal(PyTuple_New((Py_ssize_t) parts.size())).release());
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, so each borrowed part gets a new one; otherwise
    // freeing the tuple would drop references the callers still own.
    for (nb::handle p : parts)
        PyTuple_SET_ITEM(args.ptr(), i++, Py_NewRef(p.ptr()));
    return nb::borrow<nb::str>(steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr)));
}

nb::str dirname(nb::handle globals, nb::handle path) {
    return nb::borrow<nb::str>(os_path(globals).attr("dirname")(path));
}

nb::str abspath(nb::handle globals, nb::handle path) {
    return nb::borrow<nb::str>(os_path(globals).attr("abspath")(path));
}

bool exists(nb::handle globals, nb::handle path) { return truthy(os_path(globals).attr("exists")(path)); }

bool isfile(nb::handle globals, nb::handle path) { return truthy(os_path(globals).attr("isfile")(path)); }

// Takes no globals, so an os replaced in a module is not consulted here.
void makedirs(nb::handle path) { import("os").attr("makedirs")(path, "exist_ok"_a = true); }

nb::object read_file(nb::handle path, const char *mode) {
    nb::object f = open(path, mode);
    return with_closing(f, [&] { return nb::object(f.attr("read")()); });
}

} // namespace pg::py
