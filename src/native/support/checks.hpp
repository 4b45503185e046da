// Argument checks and exception handling shared by the deliverables.
#pragma once

#include <cxxabi.h>

#include "py.hpp"

namespace pg {

// A parameter declared as text takes a str and nothing else: None, a str
// subclass or a path object is refused before any work is done.
void require_str(nb::handle value, const char *name);

// Same rule for int parameters: a bool is refused too.
void require_int(nb::handle value, const char *name);

// Same rule for bytes parameters.
void require_bytes(nb::handle value, const char *name);

// A default for a text parameter, taken from the settings when a module
// loads: text or None; returns it.
nb::object str_or_none(nb::handle value, const char *name);

// Gives an exception on its way out the attribute `name` (where in the
// user's input it arose, for the command line to show), unless a step
// nearer to the fault gave it one first.
void mark_exception(nb::python_error &e, const char *name, nb::handle value);

// Whether the running thread holds the interpreter. Native code always does
// while it runs, except on one path: a thread that the interpreter lets go of
// once it finalises (a daemon thread, the watcher's observer) is ended from
// inside whatever call it was making, by a forced unwind
// (abi::__forced_unwind) through every native frame on its stack, with no
// thread state.
inline bool holds_interpreter() { return PyGILState_Check() == 1; }

// Where a forced unwind reaches a handler of ours. With the thread state
// gone, unwinding further would drop references in every native frame on the
// way out, which the finalising interpreter may already have freed: the
// thread ends its work here instead, touching nothing of the interpreter,
// and the process ends without it (as the interpreter itself ends such a
// thread from Python 3.14 on). A thread still holding the interpreter (a
// cancellation from native code) goes on unwinding: the caller rethrows.
// Either way, no clean-up of Python state runs.
void on_forced_unwind();
// Work to do just before a thread ends there, or the process ends at once
// (exit_now): plain system calls only, no Python (the build step marks an
// abandoned build). Each module keeps its own.
void add_abrupt_end_hook(void (*hook)());
void run_abrupt_end_hooks();

// Marks an exception as the one being handled for as long as it lives, as an
// except or finally clause does, so that an exception raised meanwhile keeps
// it as its __context__ instead of losing it. Restoring cannot fail, and
// puts back the exception that was being handled before, as sys.exception()
// saw it (None when there was none).
class HandlingScope {
public:
    explicit HandlingScope(nb::handle exception) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exception.ptr());
    }
    ~HandlingScope() {
        // A thread unwound without its thread state (see on_forced_unwind) leaves
        // the interpreter alone.
        if (!holds_interpreter())
            return;
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandlingScope(const HandlingScope &) = delete;
    HandlingScope &operator=(const HandlingScope &) = delete;

private:
    PyObject *previous_;
};

// Runs `body`; an exception derived from Exception is handed to `handler`,
// while KeyboardInterrupt, SystemExit and other BaseExceptions propagate.
template <class Body, class Handler> void try_except(Body &&body, Handler &&handler) {
    try {
        body();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        HandlingScope handling(e.value());
        handler(e);
    }
}

// Whether the running thread is the interpreter's main thread, the only one
// that a Ctrl-C interrupts.
bool on_main_thread();

// Runs `body` as project code: any exception it raises, SystemExit
// included, is handed to `handler` as that code's failure. Only
// KeyboardInterrupt on the main thread, the user's request to stop,
// propagates: on any other thread (the watcher's observer) no Ctrl-C ever
// arrives, so an interrupt there was raised by the code itself.
template <class Body, class Handler> void try_except_all_but_interrupt(Body &&body, Handler &&handler) {
    try {
        body();
    } catch (abi::__forced_unwind &) {
        on_forced_unwind();
        throw;
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_KeyboardInterrupt) && on_main_thread())
            throw;
        HandlingScope handling(e.value());
        handler(e);
    }
}

// Like try_except, for a body that yields a value.
template <class Body, class Handler> nb::object try_value(Body &&body, Handler &&handler) {
    try {
        return body();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        HandlingScope handling(e.value());
        return handler(e);
    }
}

// Runs `body`, then `cleanup` whether or not `body` raised. The clean-up runs
// outside any destructor, so an exception it raises replaces the one in
// flight instead of terminating the process. A forced unwind skips it.
template <class Body, class Cleanup> void try_finally(Body &&body, Cleanup &&cleanup) {
    try {
        body();
    } catch (abi::__forced_unwind &) {
        on_forced_unwind();
        throw;
    } catch (nb::python_error &e) {
        {
            HandlingScope handling(e.value());
            cleanup();
        }
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

} // namespace pg
