// The `with` statement for context managers driven from native code.
//
// Commands run their work inside the project's command context and rely on
// the manager seeing every exception exactly as a `with` block would show it:
// __exit__ gets the exception's type, value and traceback, a true result
// swallows it, and otherwise the very same exception object travels on.
#pragma once

#include <functional>

#include "py.hpp"

namespace pg {

// with manager: body()
void with_block(nb::handle manager, const std::function<void()> &body);

// A value the block was to set is read after the block: when a manager
// swallowed the exception that ended the block early, reading it fails as
// reading an unbound local variable does.
void require_bound(const nb::object &value, const char *name);

} // namespace pg
