// convert-deck: reads one "oc" SPICE deck and prints its recursive netlist
// as one YAML document on standard output.
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/with_block.hpp"
#include "support/yaml_writer.hpp"

namespace {

using namespace pg;

// Registers the convert-deck command and a test entry for the YAML writer it uses. The command
// works in two stages. Inside the cli_environment block it activates the PDK, checks flavor and
// outpath, and loads the deck into recnet. Once that block has closed, it sends recnet to
// print_to_file in pieces, so a deck that fails to load leaves no partial document on the output.
constexpr const char *doc = "Convert a spice netlist [.sp] to a Lithone netlist [.pic.yml].\n"
                            "\n"
                            "    Args:\n"
                            "        path: path to convert\n"
                            "        outpath: the output path to output the converted netlist to\n"
                            "        pdk: PDK to use for the conversion.\n"
                            "        flavor: The spice flavor to use. Currently only 'oc' is supported.\n"
                            "    ";

// Leaves by throwing typer.Exit with code 1 and does not come back. convert_deck relies on this:
// it has no return after its calls to fail.
void fail(Call &call, nb::handle message) {
    py::print_to_stderr(message);
    nb::object exit = call.g("typer").attr("Exit")(1);
    raise(exit.type(), exit);
}

// " OC " becomes "oc". The argument itself is unchanged, so messages can still show what the user
// typed.
nb::object lower_strip(nb::handle s) { return s.attr("lower")().attr("strip")(); }

nb::object convert_deck(Call &call) {
    nb::handle path = call[0], outpath = call[1], pdk = call[2], flavor = call[3];
    require_str(outpath, "outpath");
    require_str(pdk, "pdk");
    require_str(flavor, "flavor");
    // Declared outside the block because the output stage needs it; it stays null until load_deck
    // returns.
    nb::object recnet;
    with_block(call.g("cli_environment")(true, false, pdk), [&] {
        // The PDK comes first, so one that cannot be imported is reported before a wrong flavor or
        // outpath.
        call.g("import_pdk")(lower_strip(pdk)).attr("activate")();
        if (!lower_strip(flavor).equal(text("oc")))
            fail(call, concat(concat(text("Invalid spice flavor. Currently only 'oc' is supported. Got: "), flavor),
                              text(".")));
        if (!lower_strip(outpath).equal(text("stdout")))
            fail(call, text("We can currently only output to stdout."));
        // The absolute path is for loading only; an error is marked with the path as the user gave
        // it.
        nb::object abs = py::os_path(call.globals()).attr("abspath")(str(path));
        try {
            recnet = call.g("load_deck")(abs);
        } catch (nb::python_error &e) {
            // what the reader refuses in the deck (its ParseError, a line it
            // cannot take apart, a warning made an error) is about this file
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_IndexError) || e.matches(PyExc_Warning) ||
                e.matches(import("plantegra.core.load_deck").attr("ParseError")))
                mark_exception(e, "input_file", str(path));
            // Marked or not, the same exception travels on. A UnicodeDecodeError is a ValueError
            // and gets the mark, while a FileNotFoundError passes without it.
            throw;
        }
    });
    // If the block swallowed an error instead of passing it on, recnet would still be null here.
    require_bound(recnet, "recnet");
    // the netlist goes out in pieces as it is written, never as one text
    nb::object print = call.g("print_to_file");
    yaml::dump(recnet, false, call.g("yaml").attr("safe_dump"), [&](nb::handle piece) { print(outpath, piece); });
    return nb::none();
}

// The YAML writer on its own, for the tests: writes `data` as
// yaml.safe_dump(data, sort_keys=sort_keys) would, through write(piece);
// true when the native writer wrote it, false when safe_dump did.
nb::object write_yaml(Call &call) {
    nb::handle data = call[0], write = call[1];
    bool sort_keys = truthy(call[2]);
    // Pieces must be pure ASCII: strict decoding raises on a byte above 127. This agrees with
    // safe_dump, which escapes other characters by default.
    bool native = yaml::write(data, sort_keys, [&](const char *s, size_t n) {
        write(steal(PyUnicode_DecodeASCII(s, (Py_ssize_t) n, "strict")));
    });
    // The fallback sends the whole document in one call, which is right only if the native writer
    // gave up before its first piece.
    if (!native)
        write(call.g("yaml").attr("safe_dump")(data, "sort_keys"_a = sort_keys));
    return nb::bool_(native);
}

} // namespace

PG_MODULE(convert_deck, m) {
    m.import_as("os", "os");
    m.import_as("sys", "sys");
    m.from_import("typing", {"Annotated"});
    m.import_as("typer", "typer");
    m.import_as("yaml", "yaml");
    m.from_import("plantegra.settings", {"SETTINGS as s"});
    m.from_import("plantegra.core.load_deck", {"load_deck"});
    m.from_import("plantegra.core.shared", {"cli_environment", "import_pdk", "print_to_file"});
    m.from_import("plantegra.core.cli.app", {"app"});

    // None is accepted as "no PDK configured"; the command's own require_str then deals with a
    // call that names no pdk.
    nb::object default_pdk = lookup(m.dict(), "s").attr("pdk").attr("name");
    if (!default_pdk.is_none())
        require_str(default_pdk, "pdk");
    nb::object str_t = str_type();
    nb::object fn = m.def({.name = "convert_deck",
                           .params = {arg("path", argument_annotation(str_t)),
                                      opt("outpath", text("stdout"), str_t),
                                      opt("pdk", default_pdk, str_t),
                                      opt("flavor", text("oc"), str_t)},
                           .doc = doc,
                           .impl = convert_deck});
    // These texts are resolved by name, which is why Annotated and typer are imported into the
    // module above.
    annotate_with_texts(fn, {{"path", "Annotated[str, typer.Argument()]"},
                             {"outpath", "str"},
                             {"pdk", "str"},
                             {"flavor", "str"}});
    lookup(m.dict(), "app").attr("command")()(fn);
    // sort_keys is false by default here, whereas safe_dump on its own sorts.
    m.def({.name = "_write_yaml",
           .params = {arg("data"), arg("write"), opt("sort_keys", nb::bool_(false))},
           .impl = write_yaml});
}
