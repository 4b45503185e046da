// plantegra make-circuits: builds every cell the project defines (its
// netlist files and code-defined cells, as registered in the active PDK)
// into the build tree beside the given folder, one GDS file, port file and
// build log per cell, and ends with exit code 0, 1 or 2.
#include "shared/cell_step.hpp"
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/with_block.hpp"

namespace {

using namespace pg;
namespace b = pg::builds;

constexpr const char *make_circuits_doc =
    "Build GDS from pics directory.\n"
    "\n"
    "    Args:\n"
    "        path: path to pics directory (defaults to project name set in pyprojec.toml).\n"
    "        pdk: process design kit.\n"
    "        on_error: what to do on error.\n"
    "        skip_existing: skip already generated files.\n"
    "    ";

nb::object normalised_on_error(nb::handle on_error) {
    nb::object value = on_error.attr("strip")().attr("lower")();
    if (!value.equal(text("continue")) && !value.equal(text("stop")))
        raise(PyExc_ValueError,
              "on_error should be either \"continue\" or \"stop\". Got: " + utf8(nb::repr(value)) + ".");
    return value;
}

nb::object validate_make_circuits_args(Call &call) {
    nb::object path = nb::borrow(call[0]);
    require_str(path, "path");
    require_str(call[1], "on_error");
    nb::object on_error = normalised_on_error(call[1]);
    nb::object s = call.g("s");
    nb::object name = s.attr("name");
    if (!truthy(path) || path.equal(name))
        path = py::join(call.globals(), {call.g("find_wrenly_project_dir")(), name});
    if (!py::exists(call.globals(), path))
        raise(PyExc_ValueError, "Path does not exist.");
    path = py::abspath(call.globals(), path);
    if (py::isfile(call.globals(), path))
        path = py::dirname(call.globals(), path);
    return nb::make_tuple(path, on_error);
}

nb::object make_circuits(Call &call) {
    nb::handle path = call[0], pdk = call[1], on_error_in = call[2];
    require_str(pdk, "pdk");
    require_str(on_error_in, "on_error");
    bool skip_existing = truthy(call[3]);
    nb::dict g = call.globals();

    nb::object folder, on_error, gds_root, log_root, the_pdk;
    with_block(call.g("cli_environment")(false, false, pdk), [&] {
        nb::object checked = call.g("_validate_make_circuits_args")(path, on_error_in);
        folder = checked[0];
        on_error = checked[1];
        nb::object parent = py::dirname(g, folder);
        gds_root = py::join(g, {parent, text("build"), text("gds")});
        log_root = py::join(g, {parent, text("build"), text("log")});
        the_pdk = call.g("get_active_pdk")();
    });
    bool stop = on_error.equal(text("stop"));
    nb::object Exit = call.g("typer").attr("Exit");
    nb::object ospath = py::os_path(g);

    nb::list names = b::list_of(call.g("get_custom_cell_names")(the_pdk));
    nb::object stopped_by;
    BackgroundSync sync;
    // The build tree's files of a cell of the source file `source`.
    struct Outputs {
        nb::str gds, ports, log;
    };
    auto outputs_of = [&](nb::handle name, nb::handle source) {
        nb::object rel = ospath.attr("relpath")(py::abspath(g, source), folder);
        nb::str gds = py::join(g, {py::dirname(g, py::join(g, {gds_root, rel})), nb::str(name) + text(".gds")});
        nb::object base = ospath.attr("basename")(gds);
        nb::str ports =
            py::join(g, {py::dirname(g, gds), text("ports"), base[nb::slice(0, -4, 1)] + text(".json")});
        nb::str log = py::join(g, {py::dirname(g, py::join(g, {log_root, rel})), nb::str(name) + text(".log")});
        return Outputs{gds, ports, log};
    };
    auto label_of = [](nb::handle source) { return endswith(source, ".py") ? "[python] " : "[picyml] "; };
    // false when the batch stops
    auto build = [&](nb::handle name, nb::handle source, const Outputs &out, const b::Getter &getter) {
        b::makedirs(py::dirname(g, out.gds));
        b::makedirs(py::dirname(g, out.ports));
        b::makedirs(py::dirname(g, out.log));
        b::BatchCell cell{name, out.gds, out.ports, out.log, label_of(source), stop, &sync};
        return b::build_in_batch(cell, getter, stopped_by, Exit, call.g("try_get_ports"));
    };
    // Another file that defines the name of a cell built from `source` is
    // never built: it is that file's failure, whether or not an old build of
    // it is on disk. Its log says why, unless it is the built cell's own log
    // (both files in one folder), which it must not overwrite.
    auto refuse_duplicate = [&](nb::handle name, nb::handle source, nb::handle other, nb::handle built_log) {
        nb::str problem = b::defined_twice(name, source, other);
        Outputs out = outputs_of(name, other);
        if (out.log.equal(built_log)) {
            py::print(text(label_of(other)) + nb::str(name) + text("... "), "end"_a = "");
            if (stop) {
                stopped_by = nb::handle(PyExc_ValueError)(problem);
                return false;
            }
            py::print("FAILED.");
        } else if (!build(name, other, out, [&](nb::handle) -> nb::object {
                       raise(PyExc_ValueError, problem);
                   })) {
            return false;
        }
        py::print(problem, "file"_a = call.g("sys").attr("stderr"));
        return true;
    };
    for (nb::handle name : names) {
        nb::object factory = the_pdk.attr("cells")[name];
        nb::object source = factory.attr("_path");
        Outputs out = outputs_of(name, source);
        if (!(skip_existing && py::exists(g, out.gds))) {
            nb::object getter = the_pdk.attr("get_component");
            if (!build(name, source, out, [&](nb::handle n) { return getter(n); }))
                break;
        }
        nb::object others = getattr_or_null(factory, "_also_defined_in");
        bool stopped = false;
        for (nb::handle other : others.is_valid() ? b::list_of(others) : nb::list())
            if ((stopped = !refuse_duplicate(name, source, other, out.log)))
                break;
        if (stopped)
            break;
    }
    b::finish_batch(stopped_by, Exit, &sync);
}

// Netlist files to their cell factories, keyed by file path.
nb::object get_yaml_cells(Call &call) {
    nb::handle folder = call[0], paths = call[1];
    nb::list found = b::list_of(call.g("get_yaml_paths")(folder, "paths"_a = paths));
    nb::object cell_name = call.g("get_yaml_cell_name");
    nb::list names;
    for (nb::handle p : found)
        names.append(cell_name(p));
    nb::object from_template = call.g("cell_from_yaml_template");
    nb::dict result;
    size_t n = std::min(nb::len(found), nb::len(names));
    for (size_t i = 0; i < n; ++i) {
        nb::object p = found[i], name = names[i];
        nb::object list = result.attr("setdefault")(p, nb::list());
        nb::object factory = from_template(p, name);
        nb::setattr(factory, "__name__", name);
        list.attr("append")(factory);
    }
    return result;
}

// Code-defined cells of the folder's modules, keyed by source file.
nb::object get_python_cells(Call &call) {
    nb::object folder = py::abspath(call.globals(), call[0]);
    nb::object cells = call.g("_get_cells")(call.g("import_python_modules")(folder));
    nb::object ospath = py::os_path(call.globals());
    nb::dict result;
    for (nb::handle factory : cells.attr("values")()) {
        nb::list parts = b::list_of(factory.attr("__module__").attr("split")("."));
        if (nb::len(parts) < 2)
            continue;
        nb::object rest = steal(PyList_GetSlice(parts.ptr(), 1, (Py_ssize_t) nb::len(parts)));
        nb::object tail = steal(PyObject_Call(ospath.attr("join").ptr(), nb::tuple(rest).ptr(), nullptr));
        nb::object source = ospath.attr("join")(folder, tail + text(".py"));
        result.attr("setdefault")(source, nb::list()).attr("append")(factory);
    }
    return result;
}

} // namespace

PG_MODULE(make_circuits, m) {
    m.import_as("os", "os");
    m.import_as("sys", "sys");
    m.import_as("typer", "typer");
    m.from_import("lithone.read.from_yaml_template", {"cell_from_yaml_template"});
    m.from_import("plantegra.settings", {"SETTINGS as s", "find_wrenly_project_dir"});
    m.from_import("plantegra.core.netlist", {"try_get_ports"});
    m.from_import("plantegra.core.shared",
                  {"cli_environment", "get_active_pdk", "get_cells as _get_cells", "get_custom_cell_names",
                   "get_yaml_cell_name", "get_yaml_paths", "import_python_modules"});
    m.from_import("plantegra.core.cli.app", {"app"});

    nb::object str_t = str_type();
    nb::object bool_t = bool_type();
    nb::object s = lookup(m.dict(), "s");
    nb::object command =
        m.def({.name = "make_circuits",
               .params = {opt("path", s.attr("name"), argument_annotation(str_t)),
                          opt("pdk", s.attr("pdk").attr("name"), str_t), opt("on_error", text("continue"), str_t),
                          opt("skip_existing", nb::bool_(false), bool_t)},
               .doc = make_circuits_doc,
               .impl = make_circuits});
    lookup(m.dict(), "app").attr("command")()(command);

    m.def({.name = "get_yaml_cells",
           .params = {arg("folder"), opt("paths", nb::none())},
           .impl = get_yaml_cells});
    m.def({.name = "get_python_cells", .params = {arg("folder")}, .impl = get_python_cells});
    m.def({.name = "_validate_make_circuits_args",
           .params = {arg("path", str_t), arg("on_error", str_t)},
           .impl = validate_make_circuits_args});
}
