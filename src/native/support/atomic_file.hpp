// Whole-file text writes that never leave a truncated file behind.
//
// The text goes to a fresh temporary file in the target's own folder, is
// flushed to disk, and then renamed over the target. Readers see either the
// old content or the new, a failure part-way leaves the old file untouched,
// and a symbolic link planted at the target is replaced, never followed.
#pragma once

#include "py.hpp"

namespace pg {

// Writes `content` (a str, in the platform's default encoding) to `path`.
// mode < 0: an existing file keeps its permission bits and a new one gets
// 0666 less the umask, as open(path, "w") would give; otherwise the file
// gets exactly `mode` (less the umask).
void write_text_atomic(nb::handle path, nb::handle content, int mode = -1);

} // namespace pg
