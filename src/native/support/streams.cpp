#include "streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "checks.hpp"

namespace pg {

nb::object sys_stream(const char *name) {
    PyObject *s = PySys_GetObject(name); // borrowed, may be NULL
    return s ? nb::borrow(s) : nb::object();
}

void set_sys_stream(const char *name, nb::handle value) {
    if (PySys_SetObject(name, value.ptr()) < 0)
        throw_error();
}

namespace {

void flush(nb::handle stream) {
    if (!stream.is_none() && nb::hasattr(stream, "flush"))
        stream.attr("flush")();
}

// Buffers of native code reach the descriptor they were meant for.
void flush_native() {
    std::cout.flush();
    std::fflush(stdout);
}

} // namespace

void stdout_to_stderr(const std::function<void()> &body) {
    // A missing stream counts as None here, both while the body runs and
    // once standard output is restored.
    nb::object saved_out = sys_stream("stdout");
    nb::object err = sys_stream("stderr");
    if (!saved_out.is_valid())
        saved_out = nb::none();
    if (!err.is_valid())
        err = nb::none();
    flush(saved_out);
    flush_native();
    // Without a descriptor 1 or 2 (a daemon, an embedding host) only the
    // Python stream is redirected.
    // The saved descriptor is no program's business: one that the body starts
    // could write into the document through it, or hold the reader's pipe open.
    int saved_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_fd >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(saved_fd);
        saved_fd = -1;
    }
    try_finally(
        [&] {
            set_sys_stream("stdout", err);
            body();
        },
        [&] {
            flush_native();
            if (saved_fd >= 0) {
                dup2(saved_fd, STDOUT_FILENO);
                close(saved_fd);
            }
            set_sys_stream("stdout", saved_out);
            flush(err);
        });
}

} // namespace pg
