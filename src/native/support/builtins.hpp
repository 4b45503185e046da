// Python's own print, open, int and os.path, for the places where their exact
// behaviour matters: print writes to whatever sys.stdout is at that moment,
// open uses the platform's default encoding and newline handling, and
// os.path normalises paths the way users see them elsewhere.
#pragma once

#include "py.hpp"

namespace pg::py {

// A builtin looked up now; NameError when it has been removed.
nb::object builtin(const char *name);

// print(*args) with print's defaults; keyword arguments such as end= or
// file= can be added through nanobind's "name"_a = value syntax.
template <class... Args> void print(Args &&...args) {
    builtin("print")(std::forward<Args>(args)...);
}

nb::object open(nb::handle path, const char *mode);
nb::object int_(nb::handle value);

// os.path and os helpers
nb::object os_path(const char *fn); // os.path.<fn>
nb::str join(nb::handle a, nb::handle b);
nb::str abspath(nb::handle path);
bool isfile(nb::handle path);
void makedirs(nb::handle path); // exist_ok=True

// Reads a whole file, closing it on every path.
nb::object read_file(nb::handle path, const char *mode);

// Calls f.close() after body, also when body raised.
template <class Body> auto with_closing(nb::handle f, Body &&body) {
    try {
        auto r = body();
        f.attr("close")();
        return r;
    } catch (...) {
        f.attr("close")();
        throw;
    }
}

} // namespace pg::py
