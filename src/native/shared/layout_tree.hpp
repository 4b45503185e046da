// The cell hierarchy of a layout file, looked at before the layout library
// works on the whole of it.
//
// A few hundred bytes of layout file can stand for a cell that contains
// itself, or for arrays of arrays of a billion copies each: the layout
// library then prints an internal error of its own, or works for ever. Both
// are told from the hierarchy alone, cell by cell, in time that grows with
// the file's cells and references, never with the copies they stand for.
#pragma once

#include <cstdint>
#include <optional>

#include "support/py.hpp"

namespace pg::layout_tree {

// Most placed cells a layout may stand for; the 3D scene of a layout has the
// same bound on its placed meshes. A memory macro of 1 MB stands for about
// 113,000.
constexpr uint64_t max_placements = 250'000;

// How many cells the layout file at `path` places: every cell once for each
// time it stands in a top cell, the top cells included (at most
// UINT64_MAX). Raises ValueError naming the file and a cell of the cycle when
// the hierarchy is recursive. Gives nothing when the library cannot read the
// file for another reason: its own reader then says why, to whoever reads the
// file next.
std::optional<uint64_t> placements(nb::handle path);

// Raises ValueError when the layout file at `path` stands for more than
// max_placements placed cells (or is recursive); `what` says what it is too
// large for ("to extract").
void require_within_limit(nb::handle path, const char *what);

} // namespace pg::layout_tree
