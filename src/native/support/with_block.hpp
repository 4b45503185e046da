// The `with` statement for native code: enters a context manager, runs a
// body, and exits with the live exception (or None) so the manager can clean
// up, swallow (a true result) or let the exception continue unchanged.
#pragma once

#include <functional>

#include "py.hpp"

namespace pg {

// with cm: body()   (the value of __enter__ is not used)
void with(nb::handle cm, const std::function<void()> &body);

} // namespace pg
