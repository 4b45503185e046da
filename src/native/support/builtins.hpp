// Python's own print, open, int and os.path, for the places where their exact
// behaviour matters: print writes to whatever sys.stdout is at that moment,
// open uses the platform's default encoding and newline handling, and
// os.path normalises paths the way users see them elsewhere.
#pragma once

#include "checks.hpp"
#include "py.hpp"

#include <initializer_list>

namespace pg::py {

// A builtin looked up now; NameError when it has been removed.
nb::object builtin(const char *name);

// print(*args) with print's defaults; keyword arguments such as end= or
// file= can be added through nanobind's "name"_a = value syntax.
template <class... Args> void print(Args &&...args) {
    builtin("print")(std::forward<Args>(args)...);
}

// sys.stderr as it is now, or an invalid object when the process has none
// (None, or missing: started with descriptor 2 closed, or an embedding host).
nb::object standard_error();

// print(*args, file=sys.stderr), dropped when there is no standard error:
// print(file=None) would write to standard output instead, into the
// document or data a command prints there.
template <class... Args> void print_to_stderr(Args &&...args) {
    nb::object err = standard_error();
    if (err.is_valid())
        print(std::forward<Args>(args)..., "file"_a = err);
}

nb::object open(nb::handle path, const char *mode);
nb::object int_(nb::handle value);

// os.path as a module's code sees it at this moment: `os.path` of the
// module's global `os` (which a caller may have replaced), or of the os
// module when the module binds none (or the code belongs to no module, with
// no `globals`). Every use of os.path goes through it.
nb::object os_path(nb::handle globals = nb::handle());
nb::str join(nb::handle globals, std::initializer_list<nb::handle> parts); // os.path.join(*parts)
nb::str dirname(nb::handle globals, nb::handle path);
nb::str abspath(nb::handle globals, nb::handle path);
bool exists(nb::handle globals, nb::handle path);
bool isfile(nb::handle globals, nb::handle path);
void makedirs(nb::handle path); // os.makedirs(path, exist_ok=True)

// Reads a whole file, closing it on every path.
nb::object read_file(nb::handle path, const char *mode);

// Calls f.close() after body, also when body raised.
template <class Body> auto with_closing(nb::handle f, Body &&body) {
    try {
        auto r = body();
        f.attr("close")();
        return r;
    } catch (abi::__forced_unwind &) {
        on_forced_unwind();
        throw;
    } catch (...) {
        f.attr("close")();
        throw;
    }
}

} // namespace pg::py
