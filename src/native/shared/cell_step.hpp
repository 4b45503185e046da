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

// First half of a build: the log opened with "w", the getter called with the
// streams redirected, then the success line or "ERROR" and the traceback.
// KeyboardInterrupt leaves after the clean-up; any other exception is the
// cell's failure.
Obtained obtain(nb::handle name, nb::handle log_path, const Getter &getter);

// Second half: the log reopened with "a" around writing the GDS file and the
// port file. Nothing is caught. With `sync`, the port file's flush to disk
// and rename are left to it.
void write_outputs(nb::handle component, nb::handle gds_path, nb::handle ports_path, nb::handle log_path,
                   nb::handle try_get_ports, BackgroundSync *sync = nullptr);

// os.makedirs(path, exist_ok=True), looked up at call time.
void makedirs(nb::handle path);

// Why a file that defines the name of a cell that another file keeps is not
// built: one line naming the cell and both files, the kept one first.
nb::str defined_twice(nb::handle name, nb::handle kept, nb::handle other);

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

// One cell of a batch: the progress line, the build and its verdict on the
// console, then the outputs. Returns false when a failure stops the batch
// (`stopped_by` then holds the error); a build that yields no component ends
// the batch with exit code 2.
bool build_in_batch(const BatchCell &cell, const Getter &getter, nb::object &stopped_by, nb::handle Exit,
                    nb::handle try_get_ports);

// The end of a batch: every port file on disk, then after a stop, "FAILED."
// and the error on standard error with exit code 1; otherwise exit code 0.
[[noreturn]] void finish_batch(nb::handle stopped_by, nb::handle Exit, BackgroundSync *sync = nullptr);

} // namespace pg::builds
