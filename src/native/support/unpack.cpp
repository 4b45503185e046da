/*
 * Takes exactly n items from an iterable, raising ValueError when there are fewer or more.
 */
#include "unpack.hpp"

#include <string>

namespace pg {

std::vector<nb::object> unpack(nb::handle iterable, size_t n) {
    nb::object it = steal(PyObject_GetIter(iterable.ptr()));
    std::vector<nb::object> out;
    out.reserve(n);
    while (out.size() < n) {
        PyObject *item = PyIter_Next(it.ptr());
        // NULL means either exhaustion or an error raised by the iterator; only the error
        // indicator tells them apart.
        if (!item) {
            if (PyErr_Occurred())
                throw_error();
            raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                        std::to_string(out.size()) + ")");
        }
        out.push_back(nb::steal(item));
    }
    // One further item is enough to prove an excess, so an endless iterator still stops after n +
    // 1 steps.
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    if (PyErr_Occurred())
        throw_error();
    return out;
}

} // namespace pg
