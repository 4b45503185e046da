// `plantegra svg`: one SVG drawing per cell of a PDK, written into an output
// folder as `<cell>.svg`. A cell that cannot be built is drawn as an empty
// component, so one broken cell never stops the batch.
#include "support/atomic_file.hpp"
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/with_block.hpp"

#include <string>
#include <vector>

namespace {

using namespace pg;

// Draws cells in one pass after checking their names in another. svg makes the output folder,
// collects the names with requested_names and puts them all through require_plain_name before the
// first cell is built, so one bad name stops the run before any drawing is written. In the drawing
// loop a cell that fails to build is replaced by an empty component, but an error while drawing or
// writing ends the run.
constexpr const char *doc = "\n"
                            "    Args:\n"
                            "        cell_names: comma separated list of all cells\n"
                            "            `first_cell,second_cell,third_cell,...` for which to generate an svg\n"
                            "            (omit to generate svgs for all cells)\n"
                            "        overwrite: by default an svg won't be generated if it already exists.\n"
                            "            Use the overwrite flag to force re-generation.\n"
                            "        pdk: the pdk for which to generate cells for.\n"
                            "        width: the width of the svg (in pixels)\n"
                            "        height: the height of the svg (in pixels)\n"
                            "    ";

// The names to draw: the ones given, stripped, or every cell of the active
// PDK as the PDK names it (a name holding "," stays whole). Empty names
// would only make a hidden ".svg" file, so they are left out.
std::vector<nb::object> requested_names(Call &call, nb::handle cell_names) {
    // The names are copied into a list of their own, so cells that a later build adds to the PDK
    // cannot disturb the loop over them.
    std::vector<nb::object> names;
    // Empty text or None means "not given" and selects the PDK's cells. A lone "," does count as
    // given, but yields no names, so nothing is drawn.
    bool given = truthy(cell_names);
    // "a, b,,a" gives a, b and a: blanks are dropped, order and duplicates stay. The second a is
    // then skipped as already drawn, unless overwrite is set.
    nb::object all = given ? cell_names.attr("split")(",") : call.g("lt").attr("get_active_pdk")().attr("cells");
    for (nb::handle piece : all) {
        nb::object name = given ? nb::object(piece.attr("strip")()) : nb::borrow(piece);
        if (truthy(name))
            names.push_back(name);
    }
    return names;
}

// A name becomes a file name inside the output folder and nothing else.
void require_plain_name(Call &call, nb::handle name) {
    nb::object os = call.g("os");
    // "/" is listed besides the platform's own separator because on Windows os.sep is the
    // backslash and "/" is only the alternative one.
    std::vector<std::string> forbidden = {"/", "..", utf8(os.attr("sep"))};
    nb::object altsep = os.attr("altsep");
    // os.altsep is None on systems with a single separator, such as Linux.
    if (!altsep.is_none())
        forbidden.push_back(utf8(altsep));
    for (const std::string &part : forbidden) {
        // This is a plain substring test: "a/b" and "../a" are refused, and so is "v1..2", while
        // "v1.2" passes.
        if (contains(name, part.c_str()))
            raise(PyExc_ValueError, "Cell name " + utf8(nb::repr(name)) +
                                        " cannot name a file in the output folder: it holds a path separator or '..'.");
    }
}

nb::object svg(Call &call) {
    nb::object cell_names = nb::borrow(call[0]);
    require_str(call[1], "outdir");
    require_str(call[3], "pdk");
    require_int(call[4], "width");
    require_int(call[5], "height");
    nb::object outdir = nb::borrow(call[1]);
    bool overwrite = truthy(call[2]);
    nb::object pdk = nb::borrow(call[3]);
    nb::object width = nb::borrow(call[4]);
    nb::object height = nb::borrow(call[5]);

    // An existing folder is fine, but a plain file of that name still raises. The folder is made
    // before the names are checked, so it remains after a refused name.
    call.g("os").attr("makedirs")(outdir, "exist_ok"_a = true);
    with_block(call.g("cli_environment")(false, true, pdk), [&] {
        std::vector<nb::object> names = requested_names(call, cell_names);
        for (const nb::object &name : names)
            require_plain_name(call, name);
        nb::object lt = call.g("lt");
        for (const nb::object &name : names) {
            // Printed before the skip test, so cells that are left alone are listed too.
            py::print(name);
            nb::object outpath = py::os_path(call.globals()).attr("join")(outdir, name + text(".svg"));
            // Tested before the build, so an existing drawing costs nothing. Only its presence
            // counts, not whether the cell has changed since.
            if (!overwrite && truthy(py::os_path(call.globals()).attr("exists")(outpath)))
                continue;
            // None stands for a failed build here, and a getter that returns None is treated the
            // same way.
            nb::object comp = try_value([&] { return nb::object(lt.attr("get_component")(name)); },
                                        [&](nb::python_error &) { return nb::object(nb::none()); });
            if (comp.is_none())
                comp = lt.attr("Component")();
            nb::object drawing = call.g("draw_vector")(comp, width, height);
            // The file has to appear whole or not at all: a half-written one would count as done
            // on the next run and be skipped.
            write_text_atomic(outpath, drawing);
        }
    });
    // Reached also when there was nothing to draw, but not when an error left the block.
    py::print("done.");
    return nb::none();
}

} // namespace

PG_MODULE(draw_vector, m) {
    m.import_as("os", "os");
    m.from_import("typing", {"Annotated"});
    m.import_as("lithone", "lt");
    m.import_as("typer", "typer");
    m.from_import("plantegra.settings", {"SETTINGS as s"});
    m.from_import("plantegra.core.draw_vector", {"draw_vector"});
    m.from_import("plantegra.core.shared", {"cli_environment"});
    m.from_import("plantegra.core.cli.app", {"app"});

    nb::object str_t = str_type();
    nb::object int_t = int_type();
    nb::object register_command = lookup(m.dict(), "app").attr("command")();
    nb::object default_pdk = str_or_none(lookup(m.dict(), "s").attr("pdk").attr("name"), "pdk");
    // The empty default for cell_names is what makes a bare call draw the whole PDK.
    nb::object command = make_function({.name = "svg",
                                        .params = {opt("cell_names", text(""), argument_annotation(str_t)),
                                                   opt("outdir", text("."), str_t),
                                                   opt("overwrite", nb::bool_(false), bool_type()),
                                                   opt("pdk", default_pdk, str_t),
                                                   opt("width", nb::int_(80), int_t),
                                                   opt("height", nb::int_(80), int_t)},
                                        .doc = doc,
                                        .return_annotation = nb::none(),
                                        .impl = svg},
                                       m.dict());
    m.set("svg", register_command(command));
}
