// Watch mode's file-system event handler: PicsWatcher keeps the active PDK's
// cell registry in step with the circuit files under one folder and rebuilds
// a created or changed file's cells at once, reporting build failures to the
// viewer. It runs on the observer's thread, one event at a time.
#include "shared/cell_step.hpp"
#include "support/atomic_file.hpp"
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/open_file.hpp"

#include <optional>

namespace {

using namespace pg;
namespace b = pg::builds;


bool is_netlist(nb::handle path) { return endswith(path, ".pic.yml"); }

// An event concerns the watcher when its path names a circuit file that the
// batch builds take too: an editor's lock file or back-up, anything under a
// hidden name or __pycache__, and __init__.py are passed by, and so is a
// FIFO, socket or device under a circuit file's name. A deleted file is
// asked by its name alone.
bool is_circuit(Call &call, nb::handle self, nb::handle path) {
    return truthy(call.g("is_circuit_file")(path, self.attr("folder")));
}

bool was_circuit(Call &call, nb::handle self, nb::handle path) {
    return truthy(call.g("is_project_source")(path, self.attr("folder")));
}

// fn(**mapping)
void call_with_keywords(nb::handle fn, nb::handle mapping) {
    nb::object kw = steal(PyDict_New());
    if (PyDict_Update(kw.ptr(), mapping.ptr()) < 0)
        throw_error();
    steal(PyObject_Call(fn.ptr(), nb::tuple().ptr(), kw.ptr()));
}

void log(nb::handle self, const char *level, nb::handle message) {
    self.attr("logger").attr(level)(message);
}

nb::object remove_ext(Call &call) {
    nb::handle path = call[0];
    require_str(path, "path");
    Py_ssize_t n = PyUnicode_GetLength(path.ptr());
    if (endswith(path, ".py"))
        return steal(PyUnicode_Substring(path.ptr(), 0, n - 3));
    if (endswith(path, ".pic.yml"))
        return steal(PyUnicode_Substring(path.ptr(), 0, n - 8));
    raise(PyExc_ValueError, "Not a .py or a .pic.yml file. Got: " + utf8(nb::repr(path)));
}

nb::object to_str(Call &call) {
    nb::handle s = call[0];
    if (PyBytes_Check(s.ptr()))
        return str(steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(s.ptr()), PyBytes_GET_SIZE(s.ptr()), "strict")));
    return str(s);
}

// The sink of the watcher's log lines: the console stream, written and
// flushed line by line as the logging library writes to a stream. When the
// console fails (its reader has gone, `watch | head -1`; a full device,
// `watch > /dev/full`), the failure, naming standard output, is kept in the
// watcher's `console_failure` and every later line is dropped: the logging
// library would print a traceback for each line instead, and on the
// observer's thread nothing else would notice. Whoever runs the watcher
// (the watch command) looks there and stops.
nb::object console_sink(Call &call, nb::handle self, nb::object stream) {
    nb::object watcher = nb::borrow(self);
    return make_function({.name = "console",
                          .params = {arg("message")},
                          .impl = [watcher, stream](Call &c) -> nb::object {
                              if (!watcher.attr("console_failure").is_none())
                                  return nb::none();
                              try {
                                  stream.attr("write")(c[0]);
                                  if (nb::hasattr(stream, "flush"))
                                      stream.attr("flush")();
                              } catch (nb::python_error &e) {
                                  if (!e.matches(PyExc_OSError))
                                      throw;
                                  nb::object error = nb::borrow(e.value());
                                  nb::object named = error.type()(error.attr("errno"), error.attr("strerror"),
                                                                   text("standard output"));
                                  nb::setattr(watcher, "console_failure", named);
                              }
                              return nb::none();
                          }},
                         call.globals());
}

nb::object init(Call &call) {
    nb::handle self = call[0];
    nb::setattr(call.g("cellkern").attr("conf").attr("config"), "cell_layout_cache", nb::bool_(false));

    nb::object logger = import("loguru").attr("logger");
    logger.attr("remove")();
    // The sink is the console as it is now: later, while a build points the
    // process's streams at a log file, watcher lines still reach the console.
    nb::setattr(self, "console_failure", nb::none());
    logger.attr("add")(console_sink(call, self, call.g("sys").attr("stdout")), "colorize"_a = true);
    nb::setattr(self, "logger", logger);

    nb::object folder = py::os_path(call.globals()).attr("abspath")(call[1]);
    nb::setattr(self, "folder", folder);
    logger.attr("info")(text("Watching folder ") + nb::repr(folder) + text("."));
    logger.attr("info")(text("PDK: ") + nb::str(nb::str(self.attr("pdk").attr("name"))));
    nb::dict yaml_cells, python_cells;
    nb::setattr(self, "yaml_cells", yaml_cells);
    nb::setattr(self, "python_cells", python_cells);
    nb::setattr(self, "_handled", nb::dict());
    nb::object kept = call.g("register_cells")(folder, yaml_cells, python_cells, "logger"_a = logger);
    // Which files define each cell name: the others, then the kept one.
    nb::dict definers;
    for (nb::handle item : kept.attr("items")()) {
        nb::list paths;
        nb::object source = getattr_or_null(item[1], "_path");
        nb::object others = getattr_or_null(item[1], "_also_defined_in");
        for (nb::handle p : others.is_valid() ? b::list_of(others) : nb::list())
            if (is_str(p))
                paths.append(p);
        if (source.is_valid() && is_str(source))
            paths.append(source);
        definers[item[0]] = paths;
    }
    nb::setattr(self, "_definers", definers);
    logger.attr("success")("Watcher initialized.");
    return nb::none();
}

nb::object pdk(Call &call) { return call.g("lt").attr("get_active_pdk")(); }

void forget(Call &call, nb::handle self, nb::handle path) {
    log(self, "info", text("Deleted ") + printable(nb::str(path)) + text("."));
    if (is_netlist(path)) {
        nb::object name = call.g("get_yaml_cell_name")(path);
        nb::object yaml_cells = self.attr("yaml_cells");
        nb::object known = find_item(yaml_cells, name);
        if (!known.is_valid())
            return;
        // The cell of that name comes from another file, which keeps it.
        nb::object source = getattr_or_null(known, "_path");
        if (source.is_valid() && is_str(source) && !source.equal(py::abspath(call.globals(), path)))
            return;
        yaml_cells.attr("pop")(name);
        nb::object cells = self.attr("pdk").attr("cells");
        if (contains(cells, name) && !contains(self.attr("python_cells"), name))
            nb::del(cells[name]);
        return;
    }
    // Rescan first: if another code file is broken mid-edit the scan raises,
    // and the registry must then keep every cell it had.
    nb::object rescanned = call.g("get_python_cells")(self.attr("folder"), "logger"_a = self.attr("logger"));
    nb::object cells = self.attr("pdk").attr("cells");
    for (nb::handle name : b::list_of(self.attr("python_cells")))
        if (contains(cells, name))
            nb::del(cells[name]);
    nb::setattr(self, "python_cells", rescanned);
    call_with_keywords(self.attr("pdk").attr("register_cells"), rescanned);
}

// Past this many bytes a changed file's bytes are not hashed: each event
// for it is then new (an extra build for a file that large, never a missed
// save), and the work per event stays bounded whatever the file's size.
constexpr long long digest_limit = 16LL << 20;
constexpr long long digest_chunk = 1LL << 20;

// A digest of the file's bytes, read in chunks; a new object, equal to no
// other, when the file holds more than digest_limit bytes.
nb::object digest_of(Call &call, nb::handle file) {
    nb::object hash = call.g("hashlib").attr("blake2b")();
    long long total = 0;
    for (;;) {
        nb::object chunk = file.attr("read")(digest_chunk);
        Py_ssize_t n = PyBytes_Size(chunk.ptr());
        if (n < 0)
            throw_error();
        if (n == 0)
            return hash.attr("digest")();
        total += n;
        if (total > digest_limit)
            return steal(PyObject_CallNoArgs((PyObject *) &PyBaseObject_Type));
        hash.attr("update")(chunk);
    }
}

nb::object status_key(nb::handle status, nb::handle digest) {
    return nb::make_tuple(status.attr("st_dev"), status.attr("st_ino"), status.attr("st_size"),
                          status.attr("st_mtime_ns"), status.attr("st_ctime_ns"), digest);
}

// What a file is now, to tell a save from a repeated event of the same save:
// its device, inode, size, and modification and change times in
// nanoseconds, and a digest of its bytes. File times are coarse on many file
// systems (a kernel tick, or a whole second), so two quick saves of one size
// can leave the same times behind; the digest still tells them apart. The
// status and the bytes come from one open file. None when the entry is gone
// or cannot be examined; an invalid object when it is no regular file (a
// FIFO, socket or device, which is never opened).
nb::object signature(Call &call, nb::handle path) {
    return try_value(
        [&]() -> nb::object {
            nb::object os = call.g("os");
            RegularFile opened;
            try {
                opened = open_regular(path);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_OSError))
                    throw;
                // Not readable: its status alone (gone: None, below).
                return status_key(os.attr("stat")(path), nb::none());
            }
            if (!opened.file.is_valid())
                return nb::object();
            return py::with_closing(opened.file, [&] {
                nb::object status = os.attr("fstat")(opened.file.attr("fileno")());
                return status_key(status, digest_of(call, opened.file));
            });
        },
        [](nb::python_error &) -> nb::object { return nb::none(); });
}

// Whether a created or changed file is to be built. One save reaches the
// watcher as two events (created and modified, or modified twice), and the
// second finds the file as it was when the watcher last handled it: nothing
// new to build. Otherwise the file is remembered as it is now, before it is
// built, so that a change made during the build is new to the next event.
// What is no regular file by the time it is looked at is passed by.
bool to_build(Call &call, nb::handle self, nb::handle path) {
    nb::object key = py::abspath(call.globals(), path);
    nb::object now = signature(call, key);
    nb::object handled = self.attr("_handled");
    if (!now.is_valid() || now.is_none()) {
        handled.attr("pop")(key, nb::none());
        return now.is_valid();
    }
    nb::object before = find_item(handled, key);
    if (before.is_valid() && before.equal(now))
        return false;
    setitem(handled, key, now);
    return true;
}

// A deleted or moved-away entry, a folder included: whatever comes back
// under its path is new to the watcher, and defines no cell until it is
// built again.
void forget_files(Call &call, nb::handle self, nb::handle path) {
    nb::object key = py::abspath(call.globals(), path);
    nb::str under = concat(key, call.g("os").attr("sep"));
    auto gone = [&](nb::handle p) { return p.equal(key) || truthy(p.attr("startswith")(under)); };
    nb::object handled = self.attr("_handled");
    for (nb::handle known : b::list_of(handled))
        if (gone(known))
            nb::del(handled[known]);
    for (nb::handle paths : self.attr("_definers").attr("values")())
        for (nb::handle p : b::list_of(paths))
            if (gone(p))
                paths.attr("remove")(p);
}

void rebuild(Call &call, nb::handle self, nb::handle path, const char *verb) {
    if (!to_build(call, self, path))
        return;
    log(self, "info", text(verb) + printable(nb::str(path)) + text("."));
    self.attr("save_gds")(path);
}

nb::object on_modified(Call &call) {
    nb::object path = call.g("_str")(call[1].attr("src_path"));
    if (is_circuit(call, call[0], path))
        rebuild(call, call[0], path, "Modified ");
    return nb::none();
}

nb::object on_created(Call &call) {
    nb::object path = call.g("_str")(call[1].attr("src_path"));
    if (is_circuit(call, call[0], path))
        rebuild(call, call[0], path, "Created ");
    return nb::none();
}

nb::object on_deleted(Call &call) {
    nb::object path = call.g("_str")(call[1].attr("src_path"));
    forget_files(call, call[0], path);
    if (was_circuit(call, call[0], path))
        forget(call, call[0], path);
    return nb::none();
}

// Editors often save by writing a temporary file and renaming it over the
// circuit file: a move out of a circuit file is a deletion, a move into one a
// creation.
nb::object on_moved(Call &call) {
    nb::object source = call.g("_str")(call[1].attr("src_path"));
    nb::object dest = call.g("_str")(call[1].attr("dest_path"));
    forget_files(call, call[0], source);
    if (was_circuit(call, call[0], source))
        forget(call, call[0], source);
    if (is_circuit(call, call[0], dest))
        rebuild(call, call[0], dest, "Created ");
    return nb::none();
}

// The full story of a failure, on standard error, when the user asked for
// tracebacks; the watcher's log line says what failed either way.
void traceback_if_wanted(Call &call, nb::handle error) {
    if (truthy(call.g("wants_traceback")()))
        call.g("traceback").attr("print_exception")(error, "file"_a = call.g("sys").attr("stderr"));
}

// The observer's dispatch loop ends for good when an exception leaves a
// handler; a failed event, a sys.exit() or a KeyboardInterrupt raised by a
// code file included, must only end the handling of that one event.
nb::object dispatch(Call &call) {
    nb::handle self = call[0], event = call[1];
    try_except_all_but_interrupt([&] { call.g("FileSystemEventHandler").attr("dispatch")(self, event); },
               [&](nb::python_error &e) {
                   nb::object error = nb::borrow(e.value());
                   try_except(
                       [&] {
                           traceback_if_wanted(call, error);
                           nb::object where = printable(nb::str(event.attr("src_path")));
                           log(self, "error",
                               text("Could not handle the event for ") + where + text(": ") +
                                   nb::str(error.type().attr("__name__")) + text(": ") + printable(str(error)));
                       },
                       [](nb::python_error &) {});
               });
    return nb::none();
}

void schema_step(Call &call, nb::handle self, nb::handle path, nb::handle schema_path) {
    try_except(
        [&] {
            nb::object netlist;
            nb::object f = open_regular(path, "r").file;
            if (!f.is_valid())
                raise(nb::handle(PyExc_OSError), concat(nb::str(path), text(": not a regular file")));
            py::with_closing(f, [&] {
                netlist = call.g("yaml").attr("safe_load")(f);
                return 0;
            });
            nb::object schema = call.g("get_netlist_schema")(netlist);
            nb::object text_ = call.g("json").attr("dumps")(schema, "indent"_a = 2);
            write_text_atomic(schema_path, text_);
            log(self, "info", text("schema generation succeeded."));
        },
        [&](nb::python_error &e) {
            nb::object error = nb::borrow(e.value());
            call.g("traceback").attr("print_exception")(error, "file"_a = call.g("sys").attr("stderr"));
            log(self, "error", text("schema generation failed."));
        });
}

// Whether a file comes before another in the order the project is read:
// netlist files by path, then code files by path. Of the files that define
// one cell name the last keeps it, as in the batch builds.
bool read_before(nb::handle a, nb::handle b) {
    if (is_netlist(a) != is_netlist(b))
        return is_netlist(a);
    int less = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (less < 0)
        throw_error();
    return less == 1;
}

// `path`, just read, defines the cells of `cells` and no others. A name that
// another file keeps is taken out of `cells`, so that the kept cell is not
// replaced: the result maps each such name to the file that keeps it. A
// cell that the file keeps lists the other files of its name.
nb::dict keep_one_definition(nb::handle self, nb::handle path, nb::handle cells) {
    nb::object definers = self.attr("_definers");
    for (nb::handle item : b::list_of(definers.attr("items")()))
        if (!contains(cells, item[0]) && contains(item[1], path))
            item[1].attr("remove")(path);
    nb::dict refused;
    for (nb::handle name : b::list_of(cells)) {
        nb::list others;
        nb::object kept = nb::borrow(path);
        for (nb::handle p : b::list_of(definers.attr("setdefault")(name, nb::list())))
            if (!p.equal(path)) {
                others.append(p);
                if (read_before(kept, p))
                    kept = nb::borrow(p);
            }
        nb::list paths = b::list_of(others);
        paths.append(path);
        setitem(definers, name, paths);
        if (!kept.equal(path)) {
            setitem(refused, name, kept);
            cells.attr("pop")(name);
        } else {
            nb::setattr(cells[name], "_also_defined_in", nb::tuple(others));
        }
    }
    return refused;
}

// A failure of a cell of a saved file: to the viewer as a failed build, and
// one line in the watcher's log.
void report_failure(Call &call, nb::handle self, nb::handle message, nb::handle log_path, nb::handle line) {
    call.g("send_message")(
        call.g("ErrorMessage")("category"_a = "BUILD_FAILURE", "message"_a = message, "path"_a = log_path));
    log(self, "error", line);
}

// A file whose cell name another file keeps: that cell's failure, said as
// make-circuits says it, in its build log (after the kept cell's build when
// both files are in one folder and so share it), to the viewer and in the
// watcher's log.
void report_refusal(Call &call, nb::handle self, nb::handle name, const b::Refusal &refusal) {
    b::refuse(call.globals(), name, refusal);
    report_failure(call, self, refusal.problem, refusal.out.log, refusal.problem);
}

void refuse_duplicate(Call &call, nb::handle self, nb::handle name, nb::handle kept, nb::handle path) {
    report_refusal(call, self, name, b::refusal_of(call.globals(), self.attr("folder"), name, kept, path));
}

// The cell `name` of `path` has just been built, its log written afresh: a
// file in the same folder that also defines the name shares that log, and
// its failure follows the build there, as in a batch build.
void refuse_beside(Call &call, nb::handle self, nb::handle path, nb::handle name, nb::handle cells) {
    nb::object factory = find_item(cells, name);
    nb::object others = factory.is_valid() ? getattr_or_null(factory, "_also_defined_in") : nb::object();
    if (!others.is_valid())
        return;
    for (nb::handle other : b::list_of(others)) {
        b::Refusal refusal = b::refusal_of(call.globals(), self.attr("folder"), name, path, other);
        if (refusal.shares_log)
            report_refusal(call, self, name, refusal);
    }
}

// The cells that the saved file `path` defines, or nothing when it is a code
// file that fails to import, half-saved or broken: then one line names it
// and where it failed, and its cells stay as they were.
std::optional<nb::object> cells_of_file(Call &call, nb::handle self, nb::handle path) {
    nb::list paths;
    paths.append(path);
    if (is_netlist(path))
        return nb::object(call.g("get_yaml_cells")(self.attr("folder"), "paths"_a = paths));
    std::optional<nb::object> cells;
    try_except_all_but_interrupt(
        [&] { cells = call.g("get_python_cells")(self.attr("folder"), paths, "logger"_a = self.attr("logger")); },
        [&](nb::python_error &e) {
            nb::object error = nb::borrow(e.value());
            traceback_if_wanted(call, error);
            log(self, "error", printable(call.g("import_failure")(path, error)));
        });
    return cells;
}

// The cells of `path` registered in the active PDK and in the watcher's own
// mapping, except names another file keeps: those map to the keeping file.
nb::dict register_file_cells(nb::handle self, nb::handle path, nb::handle cells) {
    nb::dict refused = keep_one_definition(self, path, cells);
    self.attr(is_netlist(path) ? "yaml_cells" : "python_cells").attr("update")(cells);
    call_with_keywords(self.attr("pdk").attr("register_cells"), cells);
    return refused;
}

// Builds one cell of the saved file `path`: its folders, the first half of
// the build; on success the verdict, the schema of a netlist file, then the
// outputs. A
// failure of either half goes to the viewer as a failed build.
void build_cell(Call &call, nb::handle self, nb::handle path, nb::handle name) {
    nb::object folder = self.attr("folder");
    b::Outputs out = b::outputs_of(call.globals(), folder, path, name);
    nb::str schema = b::json_output_of(call.globals(), folder, path, "schemas", name);
    b::make_output_folders(call.globals(), out);
    b::makedirs(py::dirname(call.globals(), schema));

    nb::object failed_build = text("Could not build ") + nb::repr(name) + text(". Please check logs.");
    nb::object check_logs = text("FAILED: please check logs.");
    b::Obtained got = b::obtain(name, out.log, [&](nb::handle n) {
        return nb::object(call.g("lt").attr("get_component")(n));
    });
    if (got.failed()) {
        report_failure(call, self, failed_build, out.log, check_logs);
        return;
    }
    if (got.component.is_none()) {
        log(self, "error", check_logs);
        return;
    }
    log(self, "success", text("SUCCESS. -> ") + printable(out.gds));
    if (is_netlist(path))
        schema_step(call, self, path, schema);
    try_except_all_but_interrupt(
        [&] { b::write_outputs(got.component, out.gds, out.ports, out.log, call.g("try_get_ports")); },
        [&](nb::python_error &e) {
            traceback_if_wanted(call, nb::borrow(e.value()));
            report_failure(call, self, failed_build, out.log, check_logs);
        });
}

nb::object save_gds(Call &call) {
    nb::handle self = call[0];
    nb::object ospath = py::os_path(call.globals());
    nb::object path = ospath.attr("abspath")(call[1]);
    nb::object folder = self.attr("folder");
    // Only a netlist or code file has cells: _remove_ext refuses any other
    // path, named as its build folder would be, before anything is done.
    nb::object rel = ospath.attr("relpath")(path, folder);
    call.g("_remove_ext")(py::join(call.globals(), {ospath.attr("dirname")(folder), text("build"), text("gds"), rel}));

    std::optional<nb::object> cells = cells_of_file(call, self, path);
    if (!cells)
        return nb::int_(0);
    nb::list names;
    if (is_netlist(path))
        names.append(call.g("get_yaml_cell_name")(path));
    else
        names = b::list_of(*cells);
    nb::dict refused = register_file_cells(self, path, *cells);
    for (nb::handle name : names) {
        if (nb::object kept = find_item(refused, name); kept.is_valid()) {
            refuse_duplicate(call, self, name, kept, path);
        } else {
            build_cell(call, self, path, name);
            refuse_beside(call, self, path, name, *cells);
        }
    }
    return nb::int_(0);
}

nb::object method(Module &m, const char *name, std::vector<Param> params, Impl impl,
                  nb::object return_annotation = {}) {
    return make_function({.name = name,
                          .qualname = std::string("PicsWatcher.") + name,
                          .params = std::move(params),
                          .return_annotation = std::move(return_annotation),
                          .impl = std::move(impl)},
                         m.dict());
}

} // namespace

PG_MODULE(watcher, m) {
    m.import_as("hashlib", "hashlib");
    m.import_as("json", "json");
    m.import_as("os", "os");
    m.import_as("sys", "sys");
    m.import_as("traceback", "traceback");
    m.import_as("lithone", "lt");
    m.import_as("cellkern", "cellkern");
    m.import_as("yaml", "yaml");
    m.from_import("watchdog.events", {"FileSystemEventHandler"});
    m.from_import("plantegra.core.communication", {"send_message"});
    m.from_import("plantegra.models", {"ErrorMessage"});
    m.from_import("plantegra.core.netlist", {"try_get_ports"});
    m.from_import("plantegra.core.schema", {"get_netlist_schema"});
    m.from_import("plantegra.core.shared", {"get_python_cells", "get_yaml_cell_name", "get_yaml_cells",
                                            "import_failure", "is_circuit_file", "is_project_source",
                                            "register_cells"});
    m.from_import("plantegra.entry", {"wants_traceback"});

    nb::dict ns;
    ns["__module__"] = lookup(m.dict(), "__name__");
    ns["__qualname__"] = "PicsWatcher";
    ns["__doc__"] = "Rebuilds the cells of circuit files under a folder as they change.";
    ns["__init__"] = method(m, "__init__", {arg("self"), arg("folder")}, init);
    nb::object property = lookup(m.dict(), "property");
    ns["pdk"] = property(method(m, "pdk", {arg("self")}, pdk));
    ns["on_modified"] = method(m, "on_modified", {arg("self"), arg("event")}, on_modified);
    ns["on_created"] = method(m, "on_created", {arg("self"), arg("event")}, on_created);
    ns["on_deleted"] = method(m, "on_deleted", {arg("self"), arg("event")}, on_deleted);
    ns["on_moved"] = method(m, "on_moved", {arg("self"), arg("event")}, on_moved);
    ns["save_gds"] = method(m, "save_gds", {arg("self"), arg("path")}, save_gds,
                            nb::borrow((PyObject *) &PyLong_Type));
    ns["dispatch"] = method(m, "dispatch", {arg("self"), arg("event")}, dispatch);
    m.def_class("PicsWatcher", nb::make_tuple(lookup(m.dict(), "FileSystemEventHandler")), ns);

    m.def({.name = "_remove_ext",
           .params = {arg("path", str_type())},
           .return_annotation = str_type(),
           .impl = remove_ext});
    // For the command line's watch, which may end the process at once.
    m.dict()["_mark_abandoned_build"] = b::abandoned_build_capsule();
    m.def({.name = "_str", .params = {arg("s")}, .return_annotation = str_type(), .impl = to_str});
}
