#include "shared/cell_step.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "support/builtins.hpp"
#include "support/atomic_file.hpp"
#include "support/checks.hpp"
#include "support/open_file.hpp"
#include "support/streams.hpp"

namespace pg::builds {

namespace {

constexpr const char interrupted_line[] = "INTERRUPTED: the build was stopped before it ended.\n";

// The build under way, as file names: read by a thread that may hold no
// interpreter, so held apart from any Python object. Never destroyed: a
// thread may read it while the process ends.
struct Current {
    std::mutex mutex;
    bool active = false;
    std::string log, gds, ports;
};
Current &current() {
    static auto *c = new Current;
    return *c;
}

// One half of a cell's build, known as under way while it lives.
class UnderWay {
public:
    UnderWay(nb::handle log, nb::handle gds = nb::handle(), nb::handle ports = nb::handle()) {
        std::string l = fs_bytes(log), g = gds.is_valid() ? fs_bytes(gds) : "", p = ports.is_valid() ? fs_bytes(ports) : "";
        std::lock_guard lock(current().mutex);
        current().active = true;
        current().log = std::move(l);
        current().gds = std::move(g);
        current().ports = std::move(p);
    }
    ~UnderWay() {
        std::lock_guard lock(current().mutex);
        current().active = false;
    }
    UnderWay(const UnderWay &) = delete;
    UnderWay &operator=(const UnderWay &) = delete;
};

void write_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        data += w;
        n -= (size_t) w;
    }
}

// The line at the end of the log, on a line of its own.
void append_interrupted(const std::string &log) {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    char last = '\n';
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        int reader = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (reader >= 0) {
            if (st.st_size > 0 && ::pread(reader, &last, 1, st.st_size - 1) != 1)
                last = '\n';
            ::close(reader);
        }
        if (last != '\n')
            write_all(fd, "\n", 1);
        write_all(fd, interrupted_line, sizeof interrupted_line - 1);
    }
    ::close(fd);
}

// An interrupt (Ctrl-C, a stop signal) on its way out of a build says so at
// the end of the log, which would otherwise end wherever the build stood (or
// be empty, its first half just begun).
void note_interrupted(nb::handle log, nb::python_error &e) {
    if (e.matches(PyExc_Exception))
        return;
    HandlingScope handling(e.value());
    try {
        log.attr("write")(interrupted_line);
    } catch (nb::python_error &) {
        // the log already gone (closed, a full disk): the interrupt goes on as it is
    }
}

// A thread let go of by the finalising interpreter marks its build as it ends.
const bool hook_added = (add_abrupt_end_hook(&mark_abandoned_build), true);

} // namespace

void mark_abandoned_build() {
    (void) hook_added;
    std::string log, gds, ports;
    {
        std::lock_guard lock(current().mutex);
        if (!current().active)
            return;
        log = current().log;
        gds = current().gds;
        ports = current().ports;
        current().active = false;
    }
    if (!gds.empty())
        remove_abandoned_temporaries(gds);
    if (!ports.empty())
        remove_abandoned_temporaries(ports);
    append_interrupted(log);
}

nb::object abandoned_build_capsule() {
    return steal(PyCapsule_New((void *) &mark_abandoned_build, abandoned_build_capsule_name, nullptr));
}

nb::object open_log(nb::handle path, const char *mode) {
    nb::object open = nb::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), "open"));
    return open(path, mode, "encoding"_a = "utf-8", "errors"_a = "backslashreplace");
}

void redirected(nb::handle stream, const std::function<void()> &body) {
    // Strong references: the saved streams may have no other owner while the
    // log stands in for them.
    nb::object saved_out = sys_stream("stdout");
    nb::object saved_err = sys_stream("stderr");
    try_finally(
        [&] {
            set_sys_stream("stdout", stream);
            set_sys_stream("stderr", stream);
            body();
        },
        [&] {
            set_sys_stream("stdout", saved_out);
            set_sys_stream("stderr", saved_err);
            try {
                stream.attr("close")();
            } catch (nb::python_error &e) {
                // the last of the log reaches the disk here: a full one is said with the log's name
                name_file_in_error(e, stream.attr("name"));
                throw;
            }
        });
}

Obtained obtain(nb::handle name, nb::handle log_path, const Getter &getter, const char *mode) {
    Obtained result;
    nb::object log = open_log(log_path, mode);
    UnderWay under_way(log_path);
    redirected(log, [&] {
        try {
            // The getter runs the cell's own code: a sys.exit() there fails
            // this cell, not the batch or the watcher around it.
            try_except_all_but_interrupt(
                [&] {
                    result.component = getter(name);
                    log.attr("write")(text("SUCCESS: Succesfully built '") + printable(str(name)) +
                                      text(".gds'.\n"));
                },
                [&](nb::python_error &e) {
                    result.component = nb::object();
                    result.error = nb::borrow(e.value());
                    log.attr("write")("ERROR\n");
                    import("traceback").attr("print_exception")(result.error, "file"_a = log);
                });
        } catch (nb::python_error &e) {
            note_interrupted(log, e);
            throw;
        }
    });
    return result;
}

namespace {

// The errno in a layout writer's message, "... (errno=28) ...", or 0.
int errno_in(const std::string &message) {
    static const std::string mark = "(errno=";
    for (size_t at = message.find(mark); at != std::string::npos; at = message.find(mark, at + 1)) {
        size_t i = at + mark.size(), end = i;
        int code = 0;
        while (end < message.size() && end - i < 6 && message[end] >= '0' && message[end] <= '9')
            code = code * 10 + (message[end++] - '0');
        if (end > i && end < message.size() && message[end] == ')')
            return code;
    }
    return 0;
}

// Whether a layout writer refused a path for not being UTF-8 text: as
// itself, or as the RuntimeError "UnicodeEncodeError: ... in Layout.write"
// of a native library.
bool refused_encoding(nb::python_error &e) {
    if (e.matches(PyExc_UnicodeEncodeError))
        return true;
    return e.matches(PyExc_RuntimeError) && startswith(str(e.value()), "UnicodeEncodeError");
}

// The layout library reports a system call of its writer that failed as a
// RuntimeError "Write error on file: <its temporary file> (errno=28) ...".
// It is raised again as the OSError it is, naming the file being written,
// so that a full disk or a read-only folder reads as what it is; an OSError
// with an error number that names no file gets that name too. A path that
// the writer cannot take is said as such, naming the path.
void write_layout(nb::handle component, nb::handle gds_path) {
    try {
        component.attr("write_gds")(gds_path);
    } catch (nb::python_error &e) {
        name_file_in_error(e, gds_path);
        if (refused_encoding(e)) {
            HandlingScope handling(e.value());
            nb::object error = nb::handle(PyExc_ValueError)(
                text("Cannot write ") + printable(gds_path) +
                text(": the layout writer takes only a path that is UTF-8 text; rename what is not"));
            raise_from(error, e.value());
        }
        if (!e.matches(PyExc_RuntimeError))
            throw;
        int code = errno_in(utf8(str(e.value())));
        if (code <= 0)
            throw;
        HandlingScope handling(e.value());
        nb::object reason = import("os").attr("strerror")(code);
        nb::object error = nb::handle(PyExc_OSError)(code, reason, gds_path);
        raise_from(error, e.value());
    }
}

// Whether `path` is a folder itself, not a link to one (a link is replaced).
bool is_folder(nb::handle path) {
    struct stat st;
    return ::lstat(fs_bytes(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void write_outputs(nb::handle component, nb::handle gds_path, nb::handle ports_path, nb::handle log_path,
                   nb::handle try_get_ports, BackgroundSync *sync) {
    nb::object log = open_log(log_path, "a");
    UnderWay under_way(log_path, gds_path, ports_path);
    // What an earlier write of this file left when its process ended at
    // once, or its thread was let go of at exit, goes now.
    remove_abandoned_temporaries(fs_bytes(gds_path));
    redirected(log, [&] {
        try {
            try_except(
                [&] {
                    write_layout(component, gds_path);
                    nb::object ports = try_get_ports(component);
                    // Serialised before the file is touched: data the JSON
                    // writer refuses must not cost the previous good port file.
                    nb::object text = import("json").attr("dumps")(ports);
                    write_text_atomic(ports_path, text, -1, is_folder(ports_path) ? nullptr : sync);
                },
                [&](nb::python_error &e) {
                    log.attr("write")("ERROR\n");
                    import("traceback").attr("print_exception")(nb::borrow(e.value()), "file"_a = log);
                    throw;
                });
        } catch (nb::python_error &e) {
            note_interrupted(log, e);
            throw;
        }
    });
}

void makedirs(nb::handle path) {
    // A batch asks for the same few folders again and again: one stat tells
    // that a folder is there, where makedirs would try and fail a mkdir.
    if (PyUnicode_CheckExact(path.ptr())) {
        nb::object bytes = steal(PyUnicode_EncodeFSDefault(path.ptr()));
        struct stat st;
        if (::stat(PyBytes_AS_STRING(bytes.ptr()), &st) == 0 && S_ISDIR(st.st_mode))
            return;
    }
    py::makedirs(path);
}

namespace {

// <build>/<kind>/<folder of source relative to folder>
nb::str output_folder(nb::handle globals, nb::handle folder, nb::handle source, const char *kind) {
    nb::object rel = py::os_path(globals).attr("relpath")(py::abspath(globals, source), folder);
    nb::str build = py::join(globals, {py::dirname(globals, folder), text("build")});
    return py::dirname(globals, py::join(globals, {build, text(kind), rel}));
}

} // namespace

Outputs outputs_of(nb::handle globals, nb::handle folder, nb::handle source, nb::handle name) {
    nb::str gds = py::join(globals, {output_folder(globals, folder, source, "gds"), nb::str(name) + text(".gds")});
    nb::object base = py::os_path(globals).attr("basename")(gds);
    nb::str ports =
        py::join(globals, {py::dirname(globals, gds), text("ports"), base[nb::slice(0, -4, 1)] + text(".json")});
    nb::str log = py::join(globals, {output_folder(globals, folder, source, "log"), nb::str(name) + text(".log")});
    return Outputs{gds, ports, log};
}

nb::str json_output_of(nb::handle globals, nb::handle folder, nb::handle source, const char *kind,
                       nb::handle name) {
    return py::join(globals, {output_folder(globals, folder, source, kind), nb::str(name) + text(".json")});
}

void make_output_folders(nb::handle globals, const Outputs &out) {
    for (nb::handle path : {out.gds, out.ports, out.log})
        makedirs(py::dirname(globals, path));
}

Refusal refusal_of(nb::handle globals, nb::handle folder, nb::handle name, nb::handle kept, nb::handle refused) {
    nb::str problem = text("Cell " + utf8(nb::repr(name)) + " is defined by both " + utf8(nb::repr(kept)) + " and " +
                           utf8(nb::repr(refused)) + ": the first is built, the second is not; rename one of them.");
    Outputs out = outputs_of(globals, folder, refused, name);
    bool shares_log = out.log.equal(outputs_of(globals, folder, kept, name).log);
    return Refusal{problem, out, shares_log};
}

namespace {

// Whether the log at `path` holds `line` already, as a log writes text. A
// log that is missing, no regular file or unreadable holds nothing.
bool log_holds(nb::handle path, nb::handle line) {
    nb::object wanted = line.attr("encode")("utf-8", "backslashreplace");
    nb::object held = try_value(
        [&]() -> nb::object {
            nb::object log = open_regular(path).file;
            if (!log.is_valid())
                return nb::bool_(false);
            return py::with_closing(log, [&] { return nb::object(nb::bool_(contains(log.attr("read")(), wanted))); });
        },
        [](nb::python_error &) -> nb::object { return nb::bool_(false); });
    return truthy(held);
}

} // namespace

Obtained refuse(nb::handle globals, nb::handle name, const Refusal &refusal) {
    auto raise_problem = [&](nb::handle) -> nb::object { raise(PyExc_ValueError, refusal.problem); };
    makedirs(py::dirname(globals, refusal.out.log));
    if (!refusal.shares_log)
        return obtain(name, refusal.out.log, raise_problem);
    // The kept cell's log: its build stays, followed by this failure. A log
    // that says it already (a batch that skipped the kept cell, another save
    // of the refused file) is left as it is rather than said twice.
    if (!log_holds(refusal.out.log, refusal.problem))
        return obtain(name, refusal.out.log, raise_problem, "a");
    Obtained result;
    result.error = nb::handle(PyExc_ValueError)(refusal.problem);
    return result;
}

void raise_exit(nb::handle Exit, int code) {
    raise(Exit, Exit("code"_a = code));
}

nb::list list_of(nb::handle iterable) {
    return nb::steal<nb::list>(steal(PySequence_List(iterable.ptr())).release());
}

Next build_in_batch(const BatchCell &cell, const std::function<Obtained()> &obtain_cell, nb::object &stopped_by,
                    nb::handle Exit, nb::handle try_get_ports) {
    py::print(text(cell.label) + printable(nb::str(cell.name)) + text("... "), "end"_a = "");
    Obtained got = obtain_cell();
    if (got.failed()) {
        if (cell.stop_on_error) {
            stopped_by = got.error;
            return Next::stop;
        }
        py::print("FAILED.");
        return Next::go_on;
    }
    if (got.component.is_none()) {
        py::print("FAILED.");
        if (cell.sync)
            cell.sync->finish();
        raise_exit(Exit, 2);
    }
    py::print(text("SUCCESS. -> ") + printable(cell.gds));
    write_outputs(got.component, cell.gds, cell.ports, cell.log, try_get_ports, cell.sync);
    return Next::go_on;
}

Next build_in_batch(const BatchCell &cell, const Getter &getter, nb::object &stopped_by, nb::handle Exit,
                    nb::handle try_get_ports) {
    return build_in_batch(
        cell, [&] { return obtain(cell.name, cell.log, getter); }, stopped_by, Exit, try_get_ports);
}

void finish_batch(nb::handle stopped_by, nb::handle Exit, BackgroundSync *sync) {
    if (sync)
        sync->finish();
    if (stopped_by.is_valid()) {
        py::print("FAILED.");
        py::print_to_stderr(printable(str(stopped_by)));
        raise_exit(Exit, 1);
    }
    raise_exit(Exit, 0);
}

} // namespace pg::builds
