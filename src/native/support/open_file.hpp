// Opening a file that must be a regular file, and handing a descriptor to
// Python's file objects.
//
// A plain open() of a path waits for ever when a FIFO sits under that name
// (until someone writes to it), and reading a device such as /dev/zero never
// ends. open_regular looks before it opens, never waits on the open, and
// checks again on the open descriptor, so what was swapped in meanwhile is
// refused as well. On every way out of either function a descriptor that it
// took and does not hand back in a file object is closed, exactly once.
#pragma once

#include "py.hpp"

namespace pg {

// A file object over `fd`, which it takes over, as open(fd, mode) gives it:
// mode "rb", "wb", "r" or "w" (text in the platform's default encoding).
// Given a `name` (the path it was opened by), the file carries that as its
// name, as open(path) would, so that what reports on its content (a YAML
// parser's marks, a repr) names the file rather than the descriptor's number.
// When it fails, `fd` is closed, once, and the error raised; afterwards the
// file object alone closes it.
nb::object file_from_descriptor(int fd, const char *mode, nb::handle name = nb::handle());

struct RegularFile {
    nb::object file;     // open with the mode asked for; invalid when the path is no regular file
    long long size = -1; // the open file's size in bytes when it was opened
};

// Opens `path` (str, bytes or path-like; a link is followed) for reading if
// it names a regular file; the file is named by the path (os.fspath(path)). A FIFO, socket, device or folder is not opened:
// the result's file is then invalid. Raises OSError, naming `path`, when the
// path cannot be examined or opened.
RegularFile open_regular(nb::handle path, const char *mode = "rb");

} // namespace pg
