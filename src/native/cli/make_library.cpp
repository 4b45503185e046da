// plantegra make-library: builds every cell of a PDK chosen by name into the
// build tree under the source sub-folder "pdk", one GDS file, port file and
// build log per cell, and ends with exit code 0, 1 or 2.
#include "shared/cell_step.hpp"
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/with_block.hpp"

namespace {

using namespace pg;
namespace b = pg::builds;

constexpr const char *make_library_doc =
    "Build GDS from PDK.\n"
    "\n"
    "    Args:\n"
    "        path: path to build directory.\n"
    "        pdk: process design kit.\n"
    "        on_error: what to do on error.\n"
    "        skip_existing: skip already generated files.\n"
    "    ";

nb::object validate_make_library_args(Call &call) {
    nb::object path = nb::borrow(call[0]);
    require_str(path, "path");
    require_str(call[1], "pdk");
    require_str(call[2], "on_error");
    nb::object on_error = call[2].attr("strip")().attr("lower")();
    if (!on_error.equal(text("continue")) && !on_error.equal(text("stop")))
        raise(PyExc_ValueError,
              "on_error should be either \"continue\" or \"stop\". Got: " + utf8(nb::repr(on_error)) + ".");
    if (!truthy(path) || path.equal(text("build"))) {
        // Outside any project there is no root: the PDK's cells then go to
        // "build" in the working folder, as for any other relative PATH.
        nb::object root = call.g("find_wrenly_project_dir")();
        path = root.is_none() ? text("build") : py::join(call.globals(), {root, text("build")});
    }
    path = py::abspath(call.globals(), path);
    if (py::isfile(call.globals(), path))
        raise(PyExc_ValueError, "Given build path is not a directory");
    b::makedirs(path);
    nb::object pdk = call[1].attr("lower")().attr("strip")();
    return nb::make_tuple(path, pdk, on_error);
}

nb::object make_library(Call &call) {
    nb::handle path = call[0], pdk_in = call[1], on_error_in = call[2];
    require_str(pdk_in, "pdk");
    require_str(on_error_in, "on_error");
    bool skip_existing = truthy(call[3]);

    nb::object warnings = call.g("warnings");
    nb::object out_dir, log_dir, on_error, the_pdk;
    // Loading a PDK is noisy; its warnings say nothing about the cells.
    with_block(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("filterwarnings")("ignore");
        nb::object checked = call.g("_validate_make_library_args")(path, pdk_in, on_error_in);
        nb::object build_path = checked[0];
        on_error = checked[2];
        out_dir = py::join(call.globals(), {build_path, text("gds"), text("pdk")});
        log_dir = py::join(call.globals(), {build_path, text("log"), text("pdk")});
        b::makedirs(out_dir);
        b::makedirs(py::join(call.globals(), {out_dir, text("ports")}));
        b::makedirs(log_dir);
        the_pdk = call.g("import_pdk")(checked[1]);
        the_pdk.attr("activate")();
    });
    bool stop = on_error.equal(text("stop"));
    nb::object Exit = call.g("typer").attr("Exit");

    // The PDK's own cells, as it had them when it was loaded: a build may
    // register further cells into it, and project cells registered into this
    // process's PDK (by make-circuits before, in one process) are no PDK cells.
    nb::list names = b::list_of(call.g("get_pdk_cell_names")(the_pdk));
    nb::object stopped_by;
    BackgroundSync sync;
    for (nb::handle name : names) {
        nb::str gds = py::join(call.globals(), {out_dir, nb::str(name) + text(".gds")});
        if (skip_existing && py::exists(call.globals(), gds))
            continue;
        b::makedirs(py::dirname(call.globals(), gds));
        nb::str ports = py::join(call.globals(), {out_dir, text("ports"), nb::str(name) + text(".json")});
        b::makedirs(py::dirname(call.globals(), ports));
        nb::str log = py::join(call.globals(), {log_dir, nb::str(name) + text(".log")});
        b::makedirs(py::dirname(call.globals(), log));

        b::BatchCell cell{name, gds, ports, log, "[ pdk  ] ", stop, &sync};
        auto getter = [&](nb::handle n) { return nb::object(call.g("lt").attr("get_component")(n)); };
        if (b::build_in_batch(cell, getter, stopped_by, Exit, call.g("try_get_ports")) == b::Next::stop)
            break;
    }
    b::finish_batch(stopped_by, Exit, &sync);
}

} // namespace

PG_MODULE(make_library, m) {
    m.import_as("os", "os");
    m.import_as("sys", "sys");
    m.import_as("warnings", "warnings");
    m.import_as("lithone", "lt");
    m.import_as("typer", "typer");
    m.from_import("plantegra.settings", {"SETTINGS as s", "find_wrenly_project_dir"});
    m.from_import("plantegra.core.netlist", {"try_get_ports"});
    m.from_import("plantegra.core.shared", {"get_pdk_cell_names", "import_pdk"});
    m.from_import("plantegra.core.cli.app", {"app"});

    nb::object str_t = str_type();
    nb::object bool_t = bool_type();
    nb::object s = lookup(m.dict(), "s");
    nb::object command =
        m.def({.name = "make_library",
               .params = {opt("path", text("build"), argument_annotation(str_t)),
                          opt("pdk", s.attr("pdk").attr("name"), str_t), opt("on_error", text("continue"), str_t),
                          opt("skip_existing", nb::bool_(true), bool_t)},
               .doc = make_library_doc,
               .impl = make_library});
    lookup(m.dict(), "app").attr("command")()(command);

    m.def({.name = "_validate_make_library_args",
           .params = {arg("path", str_t), arg("pdk", str_t), arg("on_error", str_t)},
           .impl = validate_make_library_args});
}
