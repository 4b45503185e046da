/*
 * Runs a native callable between a manager's `__enter__` and `__exit__`, handing a Python
 * exception from the body to `__exit__`, whose result decides whether it travels on.
 */
#include "with_block.hpp"

#include <string>

namespace pg {

namespace {

// Special methods are looked up on the type, as the statement does.
nb::object special(nb::handle manager, const char *name) {
    // Found on the type, the method comes back unbound, so callers pass the manager as first
    // argument.
    nb::handle type((PyObject *) Py_TYPE(manager.ptr()));
    nb::object method = getattr_or_null(type, name);
    if (!method.is_valid()) {
        std::string tname = Py_TYPE(manager.ptr())->tp_name;
        raise(PyExc_TypeError, "'" + tname + "' object does not support the context manager protocol");
    }
    return method;
}

} // namespace

void with_block(nb::handle manager, const std::function<void()> &body) {
    nb::object enter = special(manager, "__enter__");
    // Looked up before entering: a manager lacking `__exit__` fails without having been entered.
    nb::object exit = special(manager, "__exit__");
    enter(manager);
    try {
        body();
    } catch (nb::python_error &e) {
        nb::object tb = e.traceback();
        if (!tb.is_valid())
            tb = nb::none();
        nb::object suppressed;
        try {
            suppressed = exit(manager, e.type(), e.value(), tb);
        } catch (nb::python_error &raised) {
            // An exception raised by __exit__ replaces the one in flight and,
            // as in Python, remembers it as its context.
            PyObject *raised_value = raised.value().ptr();
            // Returns a new reference, released below; an existing context is kept. Setting one
            // steals a reference, and an exception is never made its own context.
            PyObject *context = PyException_GetContext(raised_value);
            if (context)
                Py_DECREF(context);
            else if (raised_value != e.value().ptr())
                PyException_SetContext(raised_value, Py_NewRef(e.value().ptr()));
            throw;
        }
        if (truthy(suppressed))
            return;
        throw;
    }
    // Outside the try, so an exception raised here doesn't call `__exit__` a second time.
    exit(manager, nb::none(), nb::none(), nb::none());
}

void require_bound(const nb::object &value, const char *name) {
    if (!value.is_valid())
        raise(PyExc_UnboundLocalError, std::string("cannot access local variable '") + name +
                                           "' where it is not associated with a value");
}

} // namespace pg
