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

// One run of make-circuits: where its cells go and what a failure does.
struct Batch {
    nb::dict g;           // the module's globals, for its os.path
    nb::object folder;    // the validated pics folder
    bool stop = false;    // --on-error stop
    bool skip_existing = false;
    nb::object Exit, try_get_ports, sys;
    BackgroundSync sync;
    nb::object stopped_by; // the failure that stopped the batch
};

const char *label_of(nb::handle source) { return endswith(source, ".py") ? "[python] " : "[picyml] "; }

b::BatchCell batch_cell(Batch &batch, nb::handle name, nb::handle source, const b::Outputs &out) {
    return b::BatchCell{name, out.gds, out.ports, out.log, label_of(source), batch.stop, &batch.sync};
}

// The cell `name` of the file `source`, built with the PDK's getter, unless
// --skip-existing finds its GDS file.
b::Next build_cell(Batch &batch, nb::handle pdk, nb::handle name, nb::handle source) {
    b::Outputs out = b::outputs_of(batch.g, batch.folder, source, name);
    if (batch.skip_existing && py::exists(batch.g, out.gds))
        return b::Next::go_on;
    b::make_output_folders(batch.g, out);
    nb::object getter = pdk.attr("get_component");
    return b::build_in_batch(
        batch_cell(batch, name, source, out), [&](nb::handle n) { return nb::object(getter(n)); },
        batch.stopped_by, batch.Exit, batch.try_get_ports);
}

// Every other file that defines the name of the cell built from `source`
// fails, with its progress line and verdict, and the line that says why on
// standard error.
b::Next refuse_duplicates(Batch &batch, nb::handle name, nb::handle source, nb::handle factory) {
    nb::object others = getattr_or_null(factory, "_also_defined_in");
    if (!others.is_valid())
        return b::Next::go_on;
    for (nb::handle other : b::list_of(others)) {
        b::Refusal refusal = b::refusal_of(batch.g, batch.folder, name, source, other);
        b::Next next = b::build_in_batch(
            batch_cell(batch, name, other, refusal.out), [&] { return b::refuse(batch.g, name, refusal); },
            batch.stopped_by, batch.Exit, batch.try_get_ports);
        if (next == b::Next::stop)
            return next;
        py::print_to_stderr(refusal.problem);
    }
    return b::Next::go_on;
}

// The line for a registered project cell that this build leaves out.
nb::object left_out(nb::handle name, nb::handle source, nb::handle pics) {
    nb::object why = pics.is_none() ? nb::object(text("there is no project here"))
                                    : text("it is not in this project's folder ") + nb::repr(nb::str(pics));
    return printable(text("Cell ") + nb::repr(name) + text(" of ") + nb::repr(nb::str(source)) +
                     text(" is not built: ") + why);
}

nb::object make_circuits(Call &call) {
    nb::handle path = call[0], pdk = call[1], on_error_in = call[2];
    require_str(pdk, "pdk");
    require_str(on_error_in, "on_error");
    Batch batch;
    batch.g = call.globals();
    batch.skip_existing = truthy(call[3]);

    nb::object on_error, the_pdk, pics;
    with_block(call.g("cli_environment")(false, false, pdk), [&] {
        nb::object checked = call.g("_validate_make_circuits_args")(path, on_error_in);
        batch.folder = checked[0];
        on_error = checked[1];
        the_pdk = call.g("get_active_pdk")();
        // the folder whose cells the block has just registered
        pics = import("plantegra.core.shared").attr("pics_dir")();
    });
    batch.stop = on_error.equal(text("stop"));
    batch.Exit = call.g("typer").attr("Exit");
    batch.try_get_ports = call.g("try_get_ports");
    batch.sys = call.g("sys");

    // The PDK is one object per process and keeps the cells registered
    // into it, another project's too: this build takes the cells of the
    // project's own pics folder, linked files included, and says of any
    // other that it is left out.
    nb::object is_project_file = import("plantegra.core.shared").attr("is_project_file");
    for (nb::handle name : b::list_of(call.g("get_custom_cell_names")(the_pdk))) {
        nb::object factory = the_pdk.attr("cells")[name];
        nb::object source = factory.attr("_path");
        if (pics.is_none() || !truthy(is_project_file(source, pics))) {
            py::print_to_stderr(left_out(name, source, pics));
            continue;
        }
        if (build_cell(batch, the_pdk, name, source) == b::Next::stop ||
            refuse_duplicates(batch, name, source, factory) == b::Next::stop)
            break;
    }
    b::finish_batch(batch.stopped_by, batch.Exit, &batch.sync);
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
