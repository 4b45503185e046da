// Lazy native iterators.
//
// Helpers that callers see as generators (they pull their input one item at
// a time and fail at the item that fails) are built on this: each step is a
// C++ callable, and the object behaves like an exhausted generator after it
// finished or raised.
#pragma once

#include <functional>

#include "py.hpp"

namespace pg {

// `next` returns the next item, or an invalid object at the end. It may
// throw nb::python_error; the iterator is finished after that.
nb::object make_iterator(std::function<nb::object()> next);

} // namespace pg
