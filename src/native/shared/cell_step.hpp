// The cell build step shared by make-circuits, make-library and the watcher:
// a cell's component is obtained while everything the process prints goes
// into the cell's build log, then its GDS file and port file are written.
// Callers form the paths, print the verdicts and decide what a failure does
// to their batch.
#pragma once

#include <functional>

#include "support/atomic_file.hpp"
#include "support/py.hpp"

namespace pg::builds {

// Cell name to component, None, or a raised exception.
using Getter = std::function<nb::object(nb::handle name)>;

struct Obtained {
    nb::object component; // the getter's result (None included) when it returned
    nb::object error;     // the exception when it raised one (SystemExit included)
    bool failed() const { return error.is_valid(); }
};

// Opens a build log. Logs are UTF-8 whatever the locale, and output that
// cannot be encoded is escaped rather than failing the build.
nb::object open_log(nb::handle path, const char *mode);

// Runs body with sys.stdout and sys.stderr pointed at `stream`, then
// restores standard output, standard error and closes `stream`, in that
// order, on every path out of body.
void redirected(nb::handle stream, const std::function<void()> &body);

// First half of a build: the log opened with "w" (or `mode`), the getter
// called with the streams redirected, then the success line or "ERROR" and
// the traceback. KeyboardInterrupt leaves after the clean-up; any other
// exception is the cell's failure.
Obtained obtain(nb::handle name, nb::handle log_path, const Getter &getter, const char *mode = "w");

// Second half: the log reopened with "a" around writing the GDS file and the
// port file. A failure (anything but an interrupt or an exit request) is
// written at the end of the log, "ERROR" and its traceback, then raised on.
// With `sync`, the port file's flush to disk and rename are left to it,
// unless the target is a folder: that rename is bound to fail, and its
// failure belongs to this cell.
void write_outputs(nb::handle component, nb::handle gds_path, nb::handle ports_path, nb::handle log_path,
                   nb::handle try_get_ports, BackgroundSync *sync = nullptr);

// A build that a stop abandons, marked with plain system calls (no Python):
// for the thread that ends the process at once, or for the build's own
// thread when the finalising interpreter lets go of it. The log of the cell
// being built gets the line "INTERRUPTED: ..." at its end, and the hidden
// temporary files of its GDS and port files are removed. Does nothing when
// no build is under way. In a module whose builds may be abandoned, it is
// also to be had by other modules, as the capsule `abandoned_build_capsule`
// makes it.
void mark_abandoned_build();
// A capsule holding the address of mark_abandoned_build, and the name under
// which it is made and read.
nb::object abandoned_build_capsule();
inline constexpr const char *abandoned_build_capsule_name = "plantegra.mark_abandoned_build";

// os.makedirs(path, exist_ok=True), looked up at call time.
void makedirs(nb::handle path);

// The build tree of a project: <build> beside the pics folder `folder` holds
// gds/, log/ and schemas/, each a copy of the pics folder's own tree. A cell
// of the source file `source` (a path under `folder`) has its files in the
// copy of that file's folder, named after the cell. Paths are made with the
// os.path of the module whose `globals` are given.
struct Outputs {
    nb::str gds, ports, log;
};
// <build>/gds/<folder of source>/<name>.gds, its ports/<name>.json beside it,
// and <build>/log/<folder of source>/<name>.log.
Outputs outputs_of(nb::handle globals, nb::handle folder, nb::handle source, nb::handle name);
// <build>/<kind>/<folder of source>/<name>.json, for kind "schemas".
nb::str json_output_of(nb::handle globals, nb::handle folder, nb::handle source, const char *kind,
                       nb::handle name);
// Creates the folders of a cell's GDS file, port file and log, in that order.
void make_output_folders(nb::handle globals, const Outputs &out);

// A file that defines the name of a cell that another file keeps is never
// built, whether or not an old build of it is on disk: it is that file's
// failure, with one line naming the cell and both files, the kept one first.
struct Refusal {
    nb::str problem;
    Outputs out;       // the refused file's outputs
    bool shares_log;   // its log is the kept cell's own (both files in one folder)
};
Refusal refusal_of(nb::handle globals, nb::handle folder, nb::handle name, nb::handle kept, nb::handle refused);
// The refused file's failure, written to its log as the first half of a
// build whose getter raises the problem as a ValueError. A log that is the
// kept cell's is not overwritten: the failure is added after that cell's
// build, once, so the log says what the console says of both files.
Obtained refuse(nb::handle globals, nb::handle name, const Refusal &refusal);

} // namespace pg::builds

namespace pg::builds {

// raise Exit(code=code), with Exit the command-line library's exit request.
[[noreturn]] void raise_exit(nb::handle Exit, int code);

// list(iterable): a snapshot of any iterable.
nb::list list_of(nb::handle iterable);

// The paths and policy of one cell in a batch build.
struct BatchCell {
    nb::handle name, gds, ports, log;
    const char *label;   // "[ pdk  ] ", "[python] " or "[picyml] "
    bool stop_on_error;  // --on-error stop
    BackgroundSync *sync = nullptr; // the batch's port files, flushed in the background
};

// Whether a batch goes on after a cell.
enum class Next { go_on, stop };

// One cell of a batch: the progress line, the first half of its build (by
// `obtain_cell`, or with `getter`), its verdict on the console, then the
// outputs. A failure stops the batch under --on-error stop (`stopped_by`
// then holds the error); a build that yields no component ends the batch
// with exit code 2; a failure to write the outputs ends it with that error.
Next build_in_batch(const BatchCell &cell, const std::function<Obtained()> &obtain_cell, nb::object &stopped_by,
                    nb::handle Exit, nb::handle try_get_ports);
Next build_in_batch(const BatchCell &cell, const Getter &getter, nb::object &stopped_by, nb::handle Exit,
                    nb::handle try_get_ports);

// The end of a batch: every port file on disk, then after a stop, "FAILED."
// and the error on standard error with exit code 1; otherwise exit code 0.
[[noreturn]] void finish_batch(nb::handle stopped_by, nb::handle Exit, BackgroundSync *sync = nullptr);

} // namespace pg::builds
