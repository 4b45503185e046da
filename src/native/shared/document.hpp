// The cell documents that `tree` and `node-detail` print. YAML holds some
// values that JSON cannot (sets, bytes, dates, arbitrary objects); when one
// reaches the JSON writer, the reader gets one line naming the cell and the
// value instead of the writer's bare complaint about a type.
#pragma once

#include <optional>
#include <vector>

#include "support/function.hpp"

namespace pg::document {

// The first place, depth first in document order, where a document holds
// something the standard JSON writer refuses: a value of another type, a
// mapping key of another type, or a container that contains itself.
struct Unwritable {
    std::vector<nb::object> path; // keys and list positions from the top
    nb::object value;             // the value or key itself
    bool is_key = false;
    bool circular = false;
};
std::optional<Unwritable> find_unwritable(nb::handle document);

// Where the dumped document sits in the whole cell document: the components
// of the dotted key that selected it, and which of those components names
// the cell (`cell_depth`), or the cell's name when the document is one cell.
struct Place {
    std::vector<nb::object> key_parts;
    size_t cell_depth = 0;
    nb::object cell_name{};
};

// The key components of a dotted --key value ("" selects the whole document).
std::vector<nb::object> key_parts(nb::handle key);

// json.dumps(document) with the writer's defaults. When the writer refuses a
// value, raises `error_class` (a TypeError) whose text names the cell and
// the value, chained to the writer's own error.
nb::object dumps_json(Call &call, nb::handle document, const Place &place, nb::handle error_class);

// The body of `tree` and `node-detail`: `make_text` runs inside the command
// context of the PDK named `pdk`, with standard output sent to standard
// error (see stdout_to_stderr), and its text is printed once the context
// has closed. When the JSON writer refuses a value (the module's
// UnwritableValueError), "Error: " and the message go to standard error as
// one line and the command exits with status 1, printing nothing else.
void print_in_context(Call &call, nb::handle pdk, const std::function<nb::object()> &make_text);

// Puts the folder that holds a command's PATH first on the module search
// path, so that project code can import its neighbours; a folder already
// there (at any place) is left where it is.
void add_to_search_path(Call &call, nb::handle folder);

} // namespace pg::document
