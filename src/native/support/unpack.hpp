// Tuple unpacking with the interpreter's own errors ("not enough values to
// unpack", "too many values to unpack"), for results of functions that
// callers may replace.
#pragma once

#include <vector>

#include "py.hpp"

namespace pg {

std::vector<nb::object> unpack(nb::handle iterable, size_t n);

} // namespace pg
