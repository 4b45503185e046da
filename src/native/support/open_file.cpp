#include "open_file.hpp"

#include "checks.hpp"

#include <cstring>

namespace pg {

namespace {

bool is_regular(nb::handle status) {
    return truthy(import("stat").attr("S_ISREG")(status.attr("st_mode")));
}

// Closes `fd` (a Python int) after a failure, which is then raised as it
// was, not replaced by a failure of the close.
void close_quietly(nb::handle os, nb::handle fd) {
    try {
        os.attr("close")(fd);
    } catch (nb::python_error &) {
    }
}

} // namespace

nb::object file_from_descriptor(int fd, const char *mode, nb::handle name) {
    bool writing = std::strchr(mode, 'w') != nullptr;
    bool binary = std::strchr(mode, 'b') != nullptr;
    nb::object io, raw;
    try {
        io = import("io");
        // FileIO given a descriptor leaves it open when it fails.
        raw = io.attr("FileIO")(fd, writing ? "w" : "r");
    } catch (abi::__forced_unwind &) {
        on_forced_unwind();
        throw;
    } catch (...) {
        close_quietly(import("os"), nb::int_(fd));
        throw;
    }
    // From here on the descriptor is the raw file's: closing that closes it.
    try {
        // the attribute that FileIO sets itself when it opens a path
        if (name.is_valid())
            nb::setattr(raw, "name", name);
        nb::object buffered = io.attr(writing ? "BufferedWriter" : "BufferedReader")(raw);
        return binary ? buffered : nb::object(io.attr("TextIOWrapper")(buffered));
    } catch (abi::__forced_unwind &) {
        on_forced_unwind();
        throw;
    } catch (...) {
        try {
            raw.attr("close")();
        } catch (nb::python_error &) {
        }
        throw;
    }
}

RegularFile open_regular(nb::handle path, const char *mode) {
    nb::object os = import("os");
    nb::object name = os.attr("fspath")(path);
    RegularFile result;
    // Looked at first: some devices act on being opened.
    if (!is_regular(os.attr("stat")(path)))
        return result;
    long flags = os_flag(os, "O_RDONLY") | os_flag(os, "O_NONBLOCK") | os_flag(os, "O_NOCTTY") |
                 os_flag(os, "O_CLOEXEC");
    nb::object fd = os.attr("open")(path, flags);
    try {
        nb::object status = os.attr("fstat")(fd);
        if (!is_regular(status)) {
            os.attr("close")(fd);
            return result;
        }
        os.attr("set_blocking")(fd, true);
        result.size = PyLong_AsLongLong(status.attr("st_size").ptr());
        if (result.size == -1 && PyErr_Occurred())
            throw_error();
    } catch (abi::__forced_unwind &) {
        on_forced_unwind();
        throw;
    } catch (...) {
        close_quietly(os, fd);
        throw;
    }
    result.file = file_from_descriptor((int) as_long(fd), mode, name);
    return result;
}

} // namespace pg
