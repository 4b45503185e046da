/*
 * Refuses arguments of the wrong exact type, marks exceptions, and decides how a thread ends when
 * it is unwound by force. The type checks share one TypeError message, built in refuse. The hooks
 * gathered by add_abrupt_end_hook are state shared between threads behind a mutex;
 * on_forced_unwind runs them before it parks a thread that has lost the interpreter.
 */
#include "checks.hpp"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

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

namespace {

std::mutex abrupt_end_hooks_mutex;
std::vector<void (*)()> &abrupt_end_hooks() {
    static auto *hooks = new std::vector<void (*)()>; // never destroyed: parked threads outlive exit handlers
    return *hooks;
}

} // namespace

void add_abrupt_end_hook(void (*hook)()) {
    std::lock_guard lock(abrupt_end_hooks_mutex);
    abrupt_end_hooks().push_back(hook);
}

void run_abrupt_end_hooks() {
    // The lock is held while the hooks run, in the order they were added. A hook that adds another
    // or runs the list again would deadlock, as the mutex is not recursive.
    std::lock_guard lock(abrupt_end_hooks_mutex);
    for (auto hook : abrupt_end_hooks())
        hook();
}

void on_forced_unwind() {
    if (holds_interpreter())
        return;
    run_abrupt_end_hooks();
    // pause returns once a signal handler has run, so the loop puts the thread back to sleep.
    for (;;)
        ::pause();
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
    // Presence alone counts: a mark whose value is None also keeps later ones out.
    if (PyObject_HasAttrString(error, name))
        return;
    if (PyObject_SetAttrString(error, name, value.ptr()) < 0)
        PyErr_Clear(); // an exception that takes no attributes is shown unmarked
}

} // namespace pg
