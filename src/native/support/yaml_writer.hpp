// A YAML writer whose text is, byte for byte, what PyYAML's
// yaml.safe_dump(data, sort_keys=...) writes with its defaults (block style,
// indent 2, width 80, no unicode, "\n" line ends), for documents made of
// dict, list, tuple, str, int, float, bool and None, of exactly those types.
//
// A cheap pass over the document decides first whether it is one of those;
// anything else (another type or a subclass, a mapping key that is not a
// scalar, an int with more digits than str() converts, nesting deeper than
// safe_dump is sure to follow) sends the whole document to safe_dump itself,
// so the text, or the exception safe_dump raises, is always its own. Ints of
// any other size are written as their decimal text, as safe_dump writes them.
// Lists and mappings met more than once get safe_dump's anchors (&id001) and
// aliases in the same order.
//
// The sink may run any code, the writer's own included: what is being written
// is held while it is written, and each level of nesting counts against the
// interpreter's recursion limit. A change the writer comes upon stops the
// writing with RuntimeError: a list or mapping whose size changed, a mapping
// open while the sink ran whose keys are no longer the same ones in the same
// order (looked at as each key is written and after its last), a value of a
// type it does not write. An item or value replaced in place by one of a
// type it writes is written as it is when the writer reaches it; one
// replaced after goes unnoticed.
//
// The first pass holds what it looks at too, and runs no Python code of its
// own (it tells an int that str() refuses from its size), so that nothing
// changes the document under it but a collection, where the interpreter
// runs one while a list is made.
#pragma once

#include <functional>

#include "py.hpp"

namespace pg::yaml {

// Receives the text in pieces of about 64 KiB, all ASCII.
using Sink = std::function<void(const char *data, size_t size)>;

// Writes `data` to `sink` when this writer can write it exactly as safe_dump
// would, and returns true; returns false, having written nothing, when it
// cannot. Raises what the sink raises, RuntimeError when the sink changed
// the document, RecursionError when sinks nest writers too deep (or
// MemoryError).
bool write(nb::handle data, bool sort_keys, const Sink &sink);

// The document as safe_dump(data, sort_keys=sort_keys) writes it, handed to
// `write_piece` (called with one str a piece). `safe_dump` is yaml.safe_dump
// as the caller sees it; a document this writer cannot write goes to it
// whole, and its text is handed over in one piece once it is all made, so
// that a document safe_dump refuses writes nothing.
void dump(nb::handle data, bool sort_keys, nb::handle safe_dump, const std::function<void(nb::handle)> &write_piece);

// The same document as one str.
nb::object dump_text(nb::handle data, bool sort_keys, nb::handle safe_dump);

} // namespace pg::yaml
