// Rules shared by the commands that take one `.pic.yml` netlist file: which
// paths they accept, how a cell is named after its file, and where their
// output goes.
#pragma once

#include "support/function.hpp"

namespace pg::pic {

constexpr const char *suffix = ".pic.yml";

// Refuses a path where nothing exists, or that is not a regular file whose
// name ends in ".pic.yml"; the messages show the path as the user gave it.
void check_netlist_path(Call &call, nb::handle path);

// "stdout" and "stderr" stay as they are; anything else becomes an absolute
// path whose folder exists afterwards.
nb::object output_path(Call &call, nb::handle outpath);

// The absolute form of `path`, with every missing folder above it created.
nb::object absolute_with_folder(Call &call, nb::handle path);

// (folder, cell name) of the absolute form of a netlist path: the cell is
// the file name less its ".pic.yml" suffix (so ".pic.yml" names "").
std::pair<nb::object, nb::object> folder_and_cell(Call &call, nb::handle path);

// The default PDK name from the settings, read once at import: text or None.
nb::object default_pdk(nb::handle settings);

// The path of the netlist file `<folder>/<cell>.pic.yml`.
nb::object netlist_file_path(Call &call, nb::handle folder, nb::handle cell);


} // namespace pg::pic
