/*
 * Wraps a C++ callable as a Python iterator that calls it once for each step. The object owns the
 * callable through its next pointer, and a null pointer means that the iterator is finished:
 * it_next drops the callable after a step that gives no item, whether it ended or raised.
 */
#include "iterator.hpp"

namespace pg {

namespace {

struct IteratorObject {
    PyObject_HEAD
    std::function<nb::object()> *next;
};

PyObject *it_iter(PyObject *self) { return Py_NewRef(self); }

PyObject *it_next(PyObject *self) {
    auto *it = (IteratorObject *) self;
    // Null without an exception set is how tp_iternext reports the end, so a finished iterator
    // just keeps ending.
    if (!it->next)
        return nullptr;
    // The step may pull from another iterator that calls back into Python.
    if (!enter_native_level(" while iterating"))
        return nullptr;
    PyObject *result = nullptr;
    try {
        nb::object r = (*it->next)();
        if (r.is_valid())
            result = r.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    leave_native_level();
    if (!result) {
        auto *f = it->next;
        // Cleared before the delete, because destroying the callable may release Python objects
        // whose finalisers reach this iterator again.
        it->next = nullptr;
        delete f;
    }
    return result;
}

void it_dealloc(PyObject *self) {
    auto *it = (IteratorObject *) self;
    PyTypeObject *tp = Py_TYPE(self);
    auto *f = it->next;
    it->next = nullptr;
    delete f;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot it_slots[] = {
    {Py_tp_iter, (void *) it_iter},
    {Py_tp_iternext, (void *) it_next},
    {Py_tp_dealloc, (void *) it_dealloc},
    {0, nullptr},
};

PyType_Spec it_spec = {"plantegra.native_iterator", sizeof(IteratorObject), 0, Py_TPFLAGS_DEFAULT, it_slots};

PyTypeObject *iterator_type() {
    static PyTypeObject *type = nullptr;
    if (!type) {
        type = (PyTypeObject *) PyType_FromSpec(&it_spec);
        if (!type)
            throw_error();
    }
    return type;
}

} // namespace

nb::object make_iterator(std::function<nb::object()> next) {
    PyTypeObject *tp = iterator_type();
    auto *it = PyObject_New(IteratorObject, tp);
    if (!it)
        throw_error();
    // Null first, so that it_dealloc has a valid pointer to delete if the allocation below throws.
    it->next = nullptr;
    nb::object self = nb::steal((PyObject *) it);
    it->next = new std::function<nb::object()>(std::move(next));
    return self;
}

} // namespace pg
