#include "builtins.hpp"

namespace pg::py {

nb::object builtin(const char *name) {
    PyObject *b = PyEval_GetBuiltins();
    PyObject *fn = b ? PyDict_GetItemString(b, name) : nullptr;
    if (!fn)
        raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return nb::borrow(fn);
}

nb::object open(nb::handle path, const char *mode) { return builtin("open")(path, mode); }

nb::object int_(nb::handle value) { return steal(PyNumber_Long(value.ptr())); }

nb::object os_path(const char *fn) { return import("os.path").attr(fn); }

nb::str join(nb::handle a, nb::handle b) { return nb::borrow<nb::str>(os_path("join")(a, b)); }

nb::str abspath(nb::handle path) { return nb::borrow<nb::str>(os_path("abspath")(path)); }

bool isfile(nb::handle path) { return truthy(os_path("isfile")(path)); }

void makedirs(nb::handle path) { import("os").attr("makedirs")(path, "exist_ok"_a = true); }

nb::object read_file(nb::handle path, const char *mode) {
    nb::object f = open(path, mode);
    return with_closing(f, [&] { return nb::object(f.attr("read")()); });
}

} // namespace pg::py
