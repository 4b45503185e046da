// `plantegra render-solid`: one cell, from a netlist file, a cell file or a
// layout file, shown in 3D as a self-contained HTML page on standard output.
//
// Standard output carries the page alone: whatever the layout reader, the
// project's files or the mesh library print while the page is made goes to
// standard error, and nothing at all is printed when the run fails.
#include "shared/layout_tree.hpp"
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/streams.hpp"
#include "support/with_block.hpp"

namespace {

using namespace pg;

constexpr const char *doc = "Visualize a 3D component.\n"
                            "\n"
                            "    Args:\n"
                            "        path: Path to the file containing the cell\n"
                            "        name: Name of the cell (optional for yaml paths).\n"
                            "        pdk: Name to the PDK.\n"
                            "    ";

// A name or path as a message shows it: escaped, since it need not be UTF-8
// text, nor free of control characters.
std::string shown(nb::handle o) { return utf8(printable(str(o))); }

// The file name less its last `n` characters.
nb::object stem(Call &call, nb::handle path, int n) {
    nb::object base = py::os_path(call.globals()).attr("basename")(path);
    return base[nb::slice(nb::none(), nb::int_(-n), nb::none())];
}

// The file must be there: on the project road only its name is used, so a
// missing file would otherwise render whatever cell bears that name.
void require_file(Call &call, nb::handle path) {
    if (!py::exists(call.globals(), path))
        raise(PyExc_FileNotFoundError, "Path " + utf8(nb::repr(path)) + " does not exist.");
    if (!py::isfile(call.globals(), path))
        raise(PyExc_ValueError, "Path " + utf8(nb::repr(path)) + " is not a file.");
}

// The cell registered under `name` must be the one that `absolute` defines,
// not a PDK cell or a project cell of the same name from another file.
void require_defined_by(Call &call, nb::handle pdk, nb::handle name, nb::handle absolute, nb::handle pics_dir) {
    nb::object cells = pdk.attr("cells");
    nb::object factory = cells.attr("get")(name);
    nb::object source = factory.is_none() ? nb::object() : getattr_or_null(factory, "_path");
    if (!source.is_valid() || !truthy(source))
        raise(PyExc_ValueError, "Cell '" + shown(name) + "' is not defined by " + shown(absolute) +
                                    ": the project's cells are read from " + shown(pics_dir) + ".");
    nb::object realpath = py::os_path(call.globals()).attr("realpath");
    if (!realpath(source).equal(realpath(absolute)))
        raise(PyExc_ValueError,
              "Cell '" + shown(name) + "' is defined by " + shown(source) + ", not by " + shown(absolute) + ".");
}

nb::object render_solid(Call &call) {
    require_str(call[1], "name");
    require_str(call[2], "pdk");
    nb::object path = nb::borrow(call[0]);
    nb::object name = nb::borrow(call[1]);
    nb::object pdk = nb::borrow(call[2]);

    nb::object html;
    stdout_to_stderr([&] {
        with_block(call.g("cli_environment")(true, false, pdk), [&] {
            nb::object implied;
            bool is_gds = false;
            if (endswith(path, ".pic.yml")) {
                implied = stem(call, path, 8);
            } else if (endswith(path, ".py")) {
                if (!truthy(name))
                    raise(PyExc_ValueError, "Must specify a cell name if making 3D of .py file.");
                implied = name;
            } else if (endswith(path, ".oas") || endswith(path, ".gds")) {
                is_gds = true;
                implied = stem(call, path, 4);
            } else {
                raise(PyExc_ValueError, "Can only visualize 3d for '.pic.yml', '.py', '.gds' or '.oas' files.");
            }
            if (!truthy(name))
                name = implied;
            else if (!name.equal(implied))
                raise(PyExc_ValueError, "Given cell name does not match name implied by path " + shown(name) +
                                            " <-> " + shown(implied));
            require_file(call, path);

            nb::object comp;
            if (is_gds) {
                // A recursive hierarchy is said as such; the reader would
                // print an internal error of its own. The scene bounds its
                // placed meshes itself.
                layout_tree::placements(path);
                comp = call.g("lt").attr("import_gds")(path);
            } else {
                nb::object absolute = py::abspath(call.globals(), path);
                call.g("os").attr("chdir")(py::dirname(call.globals(), absolute));
                nb::object repo_dir = call.g("find_wrenly_project_dir")();
                if (repo_dir.is_none())
                    raise(PyExc_ValueError, "No project holds " + shown(absolute) +
                                                ": there is no wrenly.yml in its folder or above.");
                nb::object settings = call.g("load_settings")();
                nb::object pics_dir = py::join(call.globals(), {repo_dir, settings.attr("name")});
                call.g("register_cells")(pics_dir);
                nb::object active = call.g("get_active_pdk")();
                require_defined_by(call, active, name, absolute, pics_dir);
                comp = active.attr("get_component")(name);
            }
            if (comp.is_none())
                raise(PyExc_ValueError, "Cell '" + shown(name) + "' could not be built.");
            nb::object scene = comp.attr("to_3d")();
            // The page library refuses a scene without geometry with a message
            // that names neither the cell nor the reason.
            if (truthy(getattr_or_null(scene, "is_empty")))
                raise(PyExc_ValueError, "Cell '" + shown(name) + "' has no shapes to render.");
            html = call.g("trimesh").attr("viewer").attr("scene_to_html")(scene);
        });
    });
    require_bound(html, "html");
    py::print(html.attr("strip")());
    return nb::none();
}

} // namespace

PG_MODULE(render_solid, m) {
    m.import_as("os", "os");
    m.from_import("typing", {"Annotated"});
    m.import_as("lithone", "lt");
    // import trimesh.viewer binds the package
    import("trimesh.viewer");
    m.import_as("trimesh", "trimesh");
    m.import_as("typer", "typer");
    m.from_import("plantegra.settings", {"SETTINGS as s"});
    m.from_import("plantegra.settings", {"find_wrenly_project_dir", "load_settings"});
    m.from_import("plantegra.core.shared", {"cli_environment", "get_active_pdk"});
    m.from_import("plantegra.core.watcher", {"register_cells"});
    m.from_import("plantegra.core.cli.app", {"app"});

    nb::object str_t = str_type();
    nb::object register_command = lookup(m.dict(), "app").attr("command")();
    nb::object default_pdk = str_or_none(lookup(m.dict(), "s").attr("pdk").attr("name"), "pdk");
    nb::object command = make_function({.name = "render_solid",
                                        .params = {arg("path", argument_annotation(str_t)),
                                                   opt("name", text(""), str_t),
                                                   opt("pdk", default_pdk, str_t)},
                                        .doc = doc,
                                        .return_annotation = nb::none(),
                                        .impl = render_solid},
                                       m.dict());
    m.set("render_solid", register_command(command));
}
