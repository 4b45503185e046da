#include "atomic_file.hpp"

#include <random>
#include <string>

namespace pg {

namespace {

long as_long(nb::handle value) {
    long v = PyLong_AsLong(value.ptr());
    if (v == -1 && PyErr_Occurred())
        throw_error();
    return v;
}

std::string random_tag() {
    static const char digits[] = "0123456789abcdef";
    std::random_device device;
    std::uint64_t bits = ((std::uint64_t) device() << 32) ^ device();
    std::string tag;
    for (int i = 0; i < 12; ++i, bits >>= 4)
        tag += digits[bits & 0xf];
    return tag;
}

long os_flag(nb::handle os, const char *name) {
    nb::object value = getattr_or_null(os, name);
    return value.is_valid() ? as_long(value) : 0;
}

} // namespace

void write_text_atomic(nb::handle path, nb::handle content, int mode) {
    nb::object os = import("os");
    nb::object ospath = os.attr("path");
    nb::object target = ospath.attr("abspath")(path);
    nb::object folder = ospath.attr("dirname")(target);
    // Keep the temporary name within the file-name length limit.
    nb::object base = ospath.attr("basename")(target)[nb::slice(nb::none(), nb::int_(100), nb::none())];

    int keep_mode = -1;
    if (mode < 0) {
        try {
            nb::object st = os.attr("stat")(target);
            keep_mode = as_long(st.attr("st_mode")) & 07777;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileNotFoundError))
                throw;
        }
    }
    long flags = os_flag(os, "O_WRONLY") | os_flag(os, "O_CREAT") | os_flag(os, "O_EXCL") |
                 os_flag(os, "O_NOFOLLOW") | os_flag(os, "O_CLOEXEC");
    int create_mode = mode < 0 ? 0666 : mode;

    nb::object tmp, fd;
    for (int attempt = 0; !fd.is_valid(); ++attempt) {
        std::string suffix = ".";
        suffix += random_tag();
        suffix += ".tmp";
        tmp = ospath.attr("join")(folder, concat(concat(text("."), base), text(suffix)));
        try {
            fd = os.attr("open")(tmp, flags, create_mode);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 100)
                throw;
        }
    }

    nb::object file;
    try {
        file = os.attr("fdopen")(fd, "w");
    } catch (...) {
        os.attr("close")(fd);
        os.attr("unlink")(tmp);
        throw;
    }
    try {
        file.attr("write")(content);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        nb::object f = file;
        file = nb::object();
        f.attr("close")();
        if (keep_mode >= 0)
            os.attr("chmod")(tmp, keep_mode);
        os.attr("replace")(tmp, target);
    } catch (...) {
        try {
            if (file.is_valid())
                file.attr("close")();
        } catch (nb::python_error &) {
        }
        try {
            os.attr("unlink")(tmp);
        } catch (nb::python_error &) {
        }
        throw;
    }
}

} // namespace pg
