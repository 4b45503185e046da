#include "checks.hpp"

#include <string>

namespace pg {

static void refuse(nb::handle value, const char *name, const char *expected) {
    raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                               ", got " + short_type_name(value) + ")");
}

void require_str(nb::handle value, const char *name) {
    if (!PyUnicode_CheckExact(value.ptr()))
        refuse(value, name, "str");
}

void require_int(nb::handle value, const char *name) {
    if (!PyLong_CheckExact(value.ptr()))
        refuse(value, name, "int");
}

nb::object str_or_none(nb::handle value, const char *name) {
    if (!value.is_none())
        require_str(value, name);
    return nb::borrow(value);
}

bool on_main_thread() {
    nb::object threading = import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

void require_bytes(nb::handle value, const char *name) {
    if (!PyBytes_CheckExact(value.ptr()))
        refuse(value, name, "bytes");
}

void mark_exception(nb::python_error &e, const char *name, nb::handle value) {
    PyObject *error = e.value().ptr();
    if (PyObject_HasAttrString(error, name))
        return;
    if (PyObject_SetAttrString(error, name, value.ptr()) < 0)
        PyErr_Clear(); // an exception that takes no attributes is shown unmarked
}

} // namespace pg
