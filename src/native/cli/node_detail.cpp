// `plantegra node-detail`: one cell of the active PDK, its parameter defaults,
// its ports and its name, printed as YAML or JSON. It checks its arguments,
// selects keys, lists defaults and finds ports exactly as `tree` does.
#include "shared/document.hpp"
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/unpack.hpp"
#include "support/yaml_writer.hpp"

namespace {

using namespace pg;

// Describes one cell in two layers. node_detail_command takes the command line and opens the
// context for the PDK; inside it, _node_detail, implemented here, gathers defaults, ports and name
// into a dict, narrows it with select_key and returns the result as text. The inner layer takes no
// pdk argument and works on whichever PDK is active when it is called. Its helpers are imported
// from the tree command's module, so a change there changes this output too.
nb::object node_detail_impl(Call &call) {
    nb::handle name = call[0], key = call[2];
    require_str(name, "name");
    require_str(call[1], "path");
    require_str(key, "key");
    // Only the first and third results are used, the path and the format; the format is taken from
    // here and not from the raw argument.
    auto validated = unpack(call.g("validate_args")(call[1], text("cell"), call[3]), 3);
    nb::object ospath = py::os_path(call.globals());
    nb::object format = validated[2];
    // abspath must come first: dirname of a bare "pics" is empty, while "/w/proj/pics" gives
    // "/w/proj". It also drops a trailing slash, so "pics/" gives the same folder.
    document::add_to_search_path(call, ospath.attr("dirname")(ospath.attr("abspath")(validated[0])));
    nb::object pdk = call.g("get_active_pdk")();
    nb::object repo_dir = call.g("find_wrenly_project_dir")();

    // An unknown name fails here, before any port file is looked for.
    nb::object factory = getitem(pdk.attr("cells"), name);
    // The three entries are filled before select_key narrows them, so a failing port lookup fails
    // the call even when key asks for the name alone.
    nb::dict detail;
    detail["defaults"] = call.g("get_args")(factory);
    detail["ports"] = call.g("_pdk_name_to_ports")(repo_dir, name);
    detail["name"] = name;

    nb::object selected = call.g("select_key")(detail, key);
    // Whatever is not exactly "json" falls through to YAML, so unknown formats have to be refused
    // by validate_args before this point.
    if (equals(format, "json"))
        return document::dumps_json(call, selected, {document::key_parts(key), 0, nb::borrow(name)},
                                    call.g("UnwritableValueError"));
    // Built as one text, unlike the piecewise output of convert-deck, because _node_detail returns
    // a str.
    return yaml::dump_text(selected, true, call.g("yaml").attr("safe_dump"));
}

nb::object node_detail_command(Call &call) {
    nb::handle name = call[0], path = call[1], pdk = call[2], key = call[3], format = call[4];
    // name and path are not checked here; _node_detail does that itself.
    require_str(pdk, "pdk");
    require_str(key, "key");
    require_str(format, "format");
    // Passed as a callback so that the lookup runs within the context opened for pdk. The argument
    // order differs from the command's, which has pdk in third place.
    document::print_in_context(call, pdk, [&] { return call.g("_node_detail")(name, path, key, format); });
    return nb::none();
}

} // namespace

PG_MODULE(node_detail, m) {
    m.import_as("json", "json");
    m.import_as("os", "os");
    m.import_as("sys", "sys");
    m.from_import("functools", {"partial"});
    m.from_import("typing", {"Annotated"});
    m.import_as("typer", "typer");
    m.import_as("yaml", "yaml");
    m.from_import("plantegra.settings", {"SETTINGS as s", "find_wrenly_project_dir"});
    m.from_import("plantegra.core.shared", {"cli_environment", "get_active_pdk"});
    m.from_import("plantegra.core.cli.app", {"app"});
    // call.g looks these names up while a command runs, so one dropped from this list would fail
    // only then, not on import.
    m.from_import("plantegra.core.cli.tree",
                  {"_pdk_name_to_ports", "get_args", "select_key", "validate_args", "UnwritableValueError"});

    nb::object s = lookup(m.dict(), "s");
    nb::object str_t = str_type();
    nb::object argument = argument_annotation(str_t);
    nb::object command =
        make_function({.name = "node_detail",
                       .params = {arg("name", argument), opt("path", s.attr("name"), argument),
                                  opt("pdk", str_or_none(s.attr("pdk").attr("name"), "pdk"), str_t),
                                  opt("key", text(""), str_t), opt("format", text("yaml"), str_t)},
                       .impl = node_detail_command},
                      m.dict());
    annotate_with_texts(command, {{"name", "Annotated[str, typer.Argument()]"},
                                  {"path", "Annotated[str, typer.Argument()]"},
                                  {"pdk", "str"},
                                  {"key", "str"},
                                  {"format", "str"}});
    m.set("node_detail", lookup(m.dict(), "app").attr("command")()(command));

    nb::object str_text = text("str");
    // Calling this directly from Python skips the context that the command sets up, so the caller
    // must have a PDK active already.
    m.def({.name = "_node_detail",
           .params = {arg("name", str_text), opt("path", str_or_none(s.attr("name"), "path"), str_text),
                      opt("key", text(""), str_text), opt("format", text("yaml"))},
           .return_annotation = str_text,
           .impl = node_detail_impl});
}
