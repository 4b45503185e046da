// Keeping standard output for a command's document alone.
//
// A command that prints one document (a page, a netlist) cannot let the
// libraries it calls write there too: a layout reader's warnings or a project
// file's print would end up inside the document. While the body runs,
// everything written to standard output, by Python code through sys.stdout
// and by native code straight to file descriptor 1, goes to standard error.
#pragma once

#include <functional>

#include "py.hpp"

namespace pg {

// sys.<name>, or an invalid object when the interpreter has none.
nb::object sys_stream(const char *name);
// Sets sys.<name>; an invalid value removes it, as it was before.
void set_sys_stream(const char *name, nb::handle value);

// Runs body with standard output sent to standard error, and restores
// standard output on every path out of body.
void stdout_to_stderr(const std::function<void()> &body);

// Runs body with whatever is written to file descriptor 2 meanwhile held
// aside, for a native library that prints a complaint of its own about what
// the caller then reports better (the layout reader's internal error on a
// recursive cell hierarchy, which the caller raises as one clear line). When
// body returns true (or raises), what was held is written to standard error
// after all; when it returns false, it is dropped. Python's sys.stderr is
// flushed on both sides, so what it held before is not caught.
//
// For the main thread only: descriptor 2 is the whole process's, so what
// other threads write meanwhile is held (and perhaps dropped) too. A command
// runs on the main thread; called on any other thread (the watcher's
// observer, a caller's worker), body runs with standard error left as it is
// and the library's complaint, if any, shows.
void hold_stderr(const std::function<bool()> &body);

// Ends the process at once with `status`, once what Python's and the C
// library's standard streams hold is written out, without finalising the
// interpreter: for a process that leaves a thread at work (in a library's
// native code as likely as not), which finalising would stop wherever it
// stands. Nothing else is run on the way out (no atexit handlers) but the
// abrupt-end hooks (checks.hpp), once the streams are written out.
[[noreturn]] void exit_now(int status);

// The command line's hard deadline: from the first of SIGINT, SIGTERM and
// SIGHUP on (each still reaches the handler it had), the process ends after
// `seconds` with _exit, whatever its threads are doing, one holding the
// interpreter included. Python code may never run again by then, so nothing
// is flushed through it; the abrupt-end hooks run first. The status is 0
// after Ctrl-C, as a watch that returns, and 128 plus the number of any
// other signal. A signal that is ignored or left to its default action is
// not taken. Armed once per process, by the command line only: it ends the
// whole process.
void arm_exit_deadline(double seconds);

} // namespace pg
