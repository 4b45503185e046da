/*
 * Checks netlist paths and derives folders, cell names and output paths from them. Path questions
 * go to os.path as reached through the calling module's globals, so an os replaced there takes
 * effect here too. For a path that check_netlist_path accepts, folder_and_cell splits it and
 * netlist_file_path puts the same absolute path together again.
 */
#include "shared/pic_file.hpp"

#include "support/builtins.hpp"
#include "support/checks.hpp"

namespace pg::pic {

void check_netlist_path(Call &call, nb::handle path) {
    nb::object ospath = py::os_path(call.globals());
    if (!truthy(ospath.attr("exists")(path)))
        raise(PyExc_ValueError, "Path " + utf8(nb::repr(path)) + " does not exist.");
    if (!truthy(ospath.attr("isfile")(path)) || !truthy(path.attr("endswith")(text(suffix))))
        raise(PyExc_ValueError, "Path is " + utf8(nb::repr(path)) + " not a .pic.yml file.");
}

nb::object absolute_with_folder(Call &call, nb::handle path) {
    nb::object os = call.g("os");
    nb::object absolute = py::os_path(call.globals()).attr("abspath")(path);
    // The folder comes from the absolute path: a bare "out.yml" has the dirname "", which makedirs
    // refuses.
    os.attr("makedirs")(py::os_path(call.globals()).attr("dirname")(absolute), "exist_ok"_a = true);
    return absolute;
}

nb::object output_path(Call &call, nb::handle outpath) {
    // Compared letter for letter: "STDOUT" is a file of that name.
    for (const char *stream : {"stdout", "stderr"}) {
        if (equals(outpath, stream))
            return nb::borrow(outpath);
    }
    return absolute_with_folder(call, outpath);
}

std::pair<nb::object, nb::object> folder_and_cell(Call &call, nb::handle path) {
    nb::object ospath = py::os_path(call.globals());
    nb::object parts = ospath.attr("split")(ospath.attr("abspath")(path));
    nb::object folder = parts[0];
    nb::object name = parts[1];
    // Cuts 8 characters, the length of ".pic.yml", without looking at them: "top.pic.yml" gives
    // "top". The count has to follow any change of suffix.
    nb::object cell = name[nb::slice(nb::none(), nb::int_(-8), nb::none())];
    return {folder, cell};
}

nb::object netlist_file_path(Call &call, nb::handle folder, nb::handle cell) {
    return py::os_path(call.globals()).attr("join")(folder, concat(cell, text(suffix)));
}

nb::object default_pdk(nb::handle settings) {
    nb::object name = settings.attr("pdk").attr("name");
    if (!name.is_none())
        require_str(name, "pdk");
    return name;
}

} // namespace pg::pic
