// `plantegra derive-spec`: the JSON schema of one `.pic.yml` netlist file,
// for editors and validators. The schema is printed (or written) on one line
// exactly as the standard JSON writer lays it out by default.
#include "shared/pic_file.hpp"
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/unpack.hpp"
#include "support/with_block.hpp"

namespace {

using namespace pg;

// Turns a netlist file into its schema in a chain. validate_args checks the path and splits it
// into folder and cell name; derive_spec joins them again into the file to open, loads the YAML
// and passes it to get_netlist_schema. derive_spec finds validate_args by name in the module's
// globals, so the two meet through the Python module and not by a direct C++ call. Output waits
// until the cli_environment block has closed.
nb::object validate_args(Call &call) {
    nb::handle path = call[0];
    pic::check_netlist_path(call, path);
    nb::object outpath = pic::output_path(call, call[1]);
    auto [folder, cell] = pic::folder_and_cell(call, path);
    return nb::make_tuple(folder, outpath, cell);
}

nb::object derive_spec(Call &call) {
    require_str(call[1], "outpath");
    require_str(call[2], "pdk");
    nb::object path = nb::borrow(call[0]);
    // Held as an owning object because the block replaces it with the validated value, which must
    // outlive the unpacked tuple.
    nb::object outpath = nb::borrow(call[1]);
    nb::object pdk = nb::borrow(call[2]);

    nb::object schema_json;
    with_block(call.g("cli_environment")(true, false, pdk), [&] {
        // The order is fixed by the tuple validate_args returns: folder, outpath, cell name.
        auto validated = unpack(call.g("validate_args")(path, outpath), 3);
        nb::object picsdir = validated[0];
        outpath = validated[1];
        nb::object cellname = validated[2];
        nb::object netlist_path = pic::netlist_file_path(call, picsdir, cellname);
        nb::object file = call.g("open")(netlist_path);
        // safe_load builds the complete document in memory, so nothing reads from the file after
        // this statement.
        nb::object netlist =
            py::with_closing(file, [&] { return nb::object(call.g("yaml").attr("safe_load")(file)); });
        nb::object schema = call.g("get_netlist_schema")(netlist);
        // Serialised in full before print_to_file is called, so a value that JSON cannot hold
        // fails with nothing printed.
        schema_json = call.g("json").attr("dumps")(schema);
    });
    // Guards against a block that ended early without passing its error on.
    require_bound(schema_json, "schema_json");
    call.g("print_to_file")(outpath, schema_json);
    return nb::none();
}

} // namespace

PG_MODULE(derive_spec, m) {
    m.import_as("json", "json");
    m.import_as("os", "os");
    m.from_import("typing", {"Annotated"});
    m.import_as("typer", "typer");
    m.import_as("yaml", "yaml");
    m.from_import("plantegra.settings", {"SETTINGS as s"});
    m.from_import("plantegra.core.schema", {"get_netlist_schema"});
    m.from_import("plantegra.core.shared", {"cli_environment", "print_to_file"});
    m.from_import("plantegra.core.cli.app", {"app"});

    nb::object str = str_type();
    nb::object register_command = lookup(m.dict(), "app").attr("command")();
    nb::object default_pdk = pic::default_pdk(lookup(m.dict(), "s"));
    // make_function only builds the function; the module gets its derive_spec further down, from
    // what the typer decorator returns.
    nb::object command = make_function({.name = "derive_spec",
                                        .params = {arg("path", argument_annotation(str)),
                                                   opt("outpath", text("stdout"), str),
                                                   opt("pdk", default_pdk, str)},
                                        .impl = derive_spec},
                                       m.dict());
    m.set("derive_spec", register_command(command));

    // Subscripting the built-in tuple type below yields the annotation tuple[str, str, str].
    nb::object tuple_type = nb::borrow((PyObject *) &PyTuple_Type);
    m.def({.name = "validate_args",
           .params = {arg("path"), arg("outpath")},
           .return_annotation = tuple_type[nb::make_tuple(str, str, str)],
           .impl = validate_args});
}
