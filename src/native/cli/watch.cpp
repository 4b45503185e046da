// plantegra watch: optionally pre-builds the PDK and project cells, then
// watches a folder (by default the pics directory) with a recursive
// file-system observer and a PicsWatcher until Ctrl-C.
#include "shared/cell_step.hpp"
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/streams.hpp"
#include "support/with_block.hpp"

#include <csignal>
#include <utility>

namespace {

using namespace pg;
namespace b = pg::builds;

constexpr const char *watch_doc =
    "Watch a folder for changes.\n\n    Args:\n        path: Path to the folder.\n        pdk: Path to the PDK.\n    ";

nb::object validate_args(Call &call) {
    nb::object path = nb::borrow(call[0]);
    nb::object name = call.g("s").attr("name");
    if (!truthy(path) || path.equal(name))
        path = py::join(call.globals(), {call.g("find_wrenly_project_dir")(), name});
    nb::object ospath = py::os_path(call.globals());
    std::string shown = utf8(nb::repr(path));
    if (!truthy(ospath.attr("exists")(path)))
        raise(PyExc_ValueError, "Path " + shown + " does not exist. Got: " + shown + ".");
    if (!truthy(ospath.attr("isdir")(path)))
        raise(PyExc_ValueError, "Path " + shown + " is not a folder. Got: " + shown + ".");
    return ospath.attr("abspath")(path);
}

// Seconds the observer's thread is given to finish the event at hand once
// watching stops: enough for an ordinary build to write its files whole.
constexpr double observer_grace = 5.0;

// The exit status of a watch that `stop`, an interrupt, ended: 128 plus the
// stop signal's number for the command line's stop (SIGTERM 143, SIGHUP
// 129), else `otherwise`.
int stop_status(nb::handle stop, int otherwise) {
    nb::object status = getattr_or_null(stop, "status");
    return status.is_valid() && PyLong_Check(status.ptr()) ? int(as_long(status)) : otherwise;
}

// The failure of the console that the watcher's log lines go to, or an
// invalid object while it works.
nb::object console_failure(nb::handle watcher) {
    nb::object failure = getattr_or_null(watcher, "console_failure");
    return failure.is_valid() && !failure.is_none() ? failure : nb::object();
}

// Sleeps until an interrupt (Ctrl-C, or a stop signal on the command line)
// ends the watching, or the console fails; returns that. Signals are looked
// at before each sleep: one whose handler did not cut a sleep short (it
// reached the process between two sleeps, or while this thread waited for
// the interpreter) is otherwise never acted upon, as no Python code runs
// here.
nb::object sleep_until_interrupted(Call &call, nb::handle watcher) {
    try {
        for (;;) {
            if (PyErr_CheckSignals() < 0)
                throw nb::python_error();
            if (nb::object failure = console_failure(watcher); failure.is_valid())
                return failure;
            call.g("time").attr("sleep")(1);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyboardInterrupt))
            throw;
        return nb::borrow(e.value());
    }
}

// The console streams as watching starts, put back when watching ends with
// a build still under way on the observer's thread, which has them pointed
// at that build's log: what the caller prints next must not land there.
struct Console {
    nb::object out, err;
    void put_back() const {
        for (auto [name, stream] : {std::pair{"stdout", &out}, std::pair{"stderr", &err}}) {
            nb::object now = sys_stream(name);
            if (stream->is_valid() && !(now.is_valid() && now.is(*stream)))
                set_sys_stream(name, *stream);
        }
    }
};

// Stops the observer and gives its thread the grace to end. A build that
// runs longer is abandoned. On the command line the process then ends at
// once, not through the interpreter's shutdown, which would take the thread
// out of whatever it is running: the status is the stop's (0 after Ctrl-C,
// as a watch that returns; 128 plus the signal's number after a stop
// signal), the build's log says that it was interrupted and its temporary
// files go. Another interrupt during the grace (a second Ctrl-C, or a stop
// signal after a Ctrl-C) ends the process at once with its own status (130
// for Ctrl-C): once the wait is cut short, the thread's record may say it has
// ended when it has not. A program that called watch is never ended by it:
// it gets the interrupt (the first, or the one that cut the grace short) and
// goes its own way out, the thread left to the interpreter. A target is
// never left half written (it is written beside and renamed over).
void stop_observer(nb::handle observer, nb::handle stop, bool command_line, const Console &console) {
    bool done = false;
    try {
        observer.attr("stop")();
        observer.attr("join")("timeout"_a = observer_grace);
        done = !truthy(observer.attr("is_alive")());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyboardInterrupt))
            throw;
        if (command_line)
            exit_now(stop_status(e.value(), 128 + SIGINT));
        console.put_back();
        throw;
    }
    if (done)
        return;
    if (command_line)
        exit_now(stop_status(stop, 0));
    console.put_back();
    raise(stop.type(), stop);
}

// On the command line, a build abandoned by the deadline or by exit_now is
// marked by the watcher's module, where the builds run: its marking comes as
// a capsule, called with no Python.
void mark_builds_when_ending_at_once() {
    nb::object capsule = import("plantegra.core.watcher").attr("_mark_abandoned_build");
    auto mark = (void (*)()) PyCapsule_GetPointer(capsule.ptr(), b::abandoned_build_capsule_name);
    if (!mark)
        throw_error();
    add_abrupt_end_hook(mark);
}

// A batch build whose exit request, whatever its code, must not stop watching.
void pre_build(Call &call, const char *builder, nb::handle path, nb::handle pdk) {
    try {
        call.g(builder)("path"_a = path, "pdk"_a = pdk, "skip_existing"_a = true);
    } catch (nb::python_error &e) {
        if (!e.matches(call.g("typer").attr("Exit")))
            throw;
    }
}

nb::object watch(Call &call) {
    nb::object path = nb::borrow(call[0]);
    nb::handle pdk = call[1], pre = call[2];
    require_str(pdk, "pdk");
    require_str(pre, "pre_build");
    // The command line ends within a second of the grace after a stop, even
    // when no Python code runs again (a thread holding the interpreter in a
    // long native call).
    bool command_line = truthy(call.g("is_command_line")());
    if (command_line) {
        mark_builds_when_ending_at_once();
        arm_exit_deadline(observer_grace + 0.5);
    }
    with_block(call.g("cli_environment")(false, true, pdk), [&] {
        path = call.g("validate_args")(path);
        if (pre.equal(text("pdk")) || pre.equal(text("all")))
            pre_build(call, "_make_library", text("build"), pdk);
        if (pre.equal(text("pics")) || pre.equal(text("all")))
            pre_build(call, "_make_circuits", path, pdk);
        // The folder that holds the watched one goes first on the search path,
        // so that project code imports what is there by name; through that
        // entry no file takes the name of a module of the standard library
        // or of one this program imports (an asyncio.py beside it).
        nb::object entry = import("plantegra.core.shared").attr("search_path_entry")(path);
        call.g("sys").attr("path").attr("insert")(0, entry);
        nb::object watcher = call.g("PicsWatcher")(path);
        nb::object observer = call.g("Observer")();
        // A watched folder that is a link is watched through it: the observer
        // would watch the link itself, which sees no event, but a trailing
        // separator makes the kernel follow it. Event paths stay as written.
        nb::object folder = watcher.attr("folder");
        nb::object ospath = py::os_path(call.globals());
        if (truthy(ospath.attr("islink")(folder)))
            folder = ospath.attr("join")(folder, text(""));
        observer.attr("schedule")(watcher, folder, "recursive"_a = true);
        Console console{sys_stream("stdout"), sys_stream("stderr")};
        observer.attr("start")();
        // The observer's thread ends once the event it is handling is done;
        // a build that runs long, or an open that waits, must not keep the
        // process from ending.
        nb::object stop;
        try {
            stop = sleep_until_interrupted(call, watcher);
        } catch (nb::python_error &) {
            // a caller's own way out (its SIGTERM handler's sys.exit()): the
            // observer goes on, but not with the caller's streams
            console.put_back();
            throw;
        }
        if (!PyObject_TypeCheck(stop.ptr(), (PyTypeObject *) PyExc_KeyboardInterrupt)) {
            // A console that fails ends watching as a stop does, with one
            // line and exit status 1. The line comes first, as the stop may
            // end the process at once.
            nb::object entry = import("plantegra.entry");
            entry.attr("print_error_line")(entry.attr("describe_error")(stop));
            entry.attr("settle_stdout")();
            nb::setattr(stop, "status", nb::int_(1));
            stop_observer(observer, stop, command_line, console);
            nb::object Exit = call.g("typer").attr("Exit");
            raise(Exit, Exit("code"_a = 1));
        }
        stop_observer(observer, stop, command_line, console);
    });
    return nb::none();
}

} // namespace

PG_MODULE(watch, m) {
    m.import_as("os", "os");
    m.import_as("sys", "sys");
    m.import_as("time", "time");
    m.import_as("typer", "typer");
    m.from_import("watchdog.observers", {"Observer"});
    m.from_import("plantegra.settings", {"SETTINGS as s", "find_wrenly_project_dir"});
    m.from_import("plantegra.core.shared", {"cli_environment"});
    m.from_import("plantegra.core.watcher", {"PicsWatcher"});
    m.from_import("plantegra.core.cli.app", {"app"});
    m.from_import("plantegra.entry", {"is_command_line"});
    m.from_import("plantegra.core.cli.make_library", {"make_library as _make_library"});
    m.from_import("plantegra.core.cli.make_circuits", {"make_circuits as _make_circuits"});

    nb::object str_t = str_type();
    nb::object s = lookup(m.dict(), "s");
    nb::object command = m.def({.name = "watch",
                                .params = {opt("path", s.attr("name"), argument_annotation(str_t)),
                                           opt("pdk", s.attr("pdk").attr("name"), str_t),
                                           opt("pre_build", text("none"), str_t)},
                                .doc = watch_doc,
                                .impl = watch});
    lookup(m.dict(), "app").attr("command")()(command);
    m.def({.name = "validate_args",
           .params = {arg("path")},
           .doc = "Validate the arguments for the watch function.",
           .return_annotation = str_t,
           .impl = validate_args});
}
