#include "with_block.hpp"

namespace pg {

void with(nb::handle cm, const std::function<void()> &body) {
    nb::handle type = nb::handle((PyObject *) Py_TYPE(cm.ptr()));
    // Like the statement, look both methods up on the type before entering.
    nb::object enter = getattr_or_null(type, "__enter__");
    nb::object exit = getattr_or_null(type, "__exit__");
    if (!enter.is_valid() || !exit.is_valid())
        raise(PyExc_TypeError, "'" + short_type_name(cm) +
                                   "' object does not support the context manager protocol");
    enter(cm);
    try {
        body();
    } catch (nb::python_error &e) {
        bool swallow = false;
        try {
            nb::object tb = e.traceback();
            swallow = truthy(exit(cm, e.type(), e.value(), tb.is_valid() ? tb : nb::none()));
        } catch (nb::python_error &raised) {
            // The new exception happened while handling the body's one.
            if (raised.value().ptr() != e.value().ptr())
                PyException_SetContext(raised.value().ptr(), e.value().inc_ref().ptr());
            throw;
        }
        if (!swallow)
            throw;
        return;
    }
    exit(cm, nb::none(), nb::none(), nb::none());
}

} // namespace pg
