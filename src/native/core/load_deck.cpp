// The reader of "oc"-flavour SPICE decks: deck text to Subckt/Conn records,
// records to a recursive netlist (cell name to netlist, top cell first).
#include "load_deck/deck.hpp"

#include "support/module.hpp"
#include "support/record.hpp"
#include "support/unpack.hpp"

namespace {

using namespace pg;

constexpr const char *module_doc =
    "Parse \"oc\" SPICE decks into recursive netlists.\n"
    "\n"
    "Note:\n"
    "    This spice parser is experimental and incomplete. If a deck fails to\n"
    "    parse, please send it to support@plantegra.dev so that we can add\n"
    "    what it needs.\n";

nb::object load_deck(Call &call) {
    nb::object keymap = truthy(call[1]) ? nb::borrow(call[1]) : nb::object(nb::dict());
    nb::object component_map = truthy(call[2]) ? nb::borrow(call[2]) : nb::object(nb::dict());
    nb::handle kwargs = call[3];
    if (deck::direct_allowed(call.globals())) {
        // the module's own reader and builder, run without records between them
        nb::object content = deck::read_deck(call.globals(), call[0]);
        if (PyUnicode_Check(content.ptr()))
            return deck::load_direct(call.globals(), content, keymap, component_map, kwargs);
        auto parts = unpack(deck::ir_of_content(call.globals(), content, component_map, kwargs), 2);
        content = nb::object();
        return deck::netlists_from_owned_ir(call.globals(), std::move(parts[0]), keymap, std::move(parts[1]), true);
    }
    nb::object fn = call.g("_load_deck_into_ir");
    nb::object args = nb::make_tuple(call[0], component_map);
    nb::object pair = steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
    auto parts = unpack(pair, 2); // a replaced reader may hand back any pair
    pair = nb::object();
    return deck::netlists_from_owned_ir(call.globals(), std::move(parts[0]), keymap, std::move(parts[1]),
                                        deck::is_own_reader(fn));
}

} // namespace

PG_MODULE(load_deck, m) {
    m.set("__doc__", text(module_doc));
    m.import_as("re", "re");
    m.import_as("warnings", "warnings");
    m.from_import("dataclasses", {"dataclass"});
    m.from_import("pathlib", {"Path"});
    m.from_import("typing", {"Any", "Literal"});
    m.import_as("ohmlet", "ohmlet");
    m.from_import("natsort", {"natsorted"});
    m.from_import("plantegra.core.shared", {"get_active_pdk"});

    m.def_class("ParseError", nb::make_tuple(nb::handle(PyExc_RuntimeError)), nb::dict());
    m.def_class("ParseWarning", nb::make_tuple(nb::handle(PyExc_Warning)), nb::dict());
    def_record(m, "Subckt",
               {{"id", "int"},
                {"component", "str"},
                {"ports", "tuple[str]"},
                {"settings", "dict[str, float | str]"},
                {"parent_id", "int"},
                {"children_ids", "tuple[int]"}});
    def_record(m, "Conn",
               {{"id", "int"},
                {"name", "str"},
                {"component", "str"},
                {"ports", "tuple[str]"},
                {"settings", "dict[str, float | str]"},
                {"parent_id", "int"}});

    m.def({.name = "load_deck",
           .params = {arg("path_or_buf"), opt("settings_keymap", nb::none()), opt("component_map", nb::none()),
                      kwargs("kwargs")},
           .impl = load_deck});
    std::vector<FunctionSpec> specs;
    deck::def_netlist(specs);
    deck::def_statements(specs);
    deck::def_values(specs);
    deck::def_lines(m.dict(), specs);
    for (auto &s : specs)
        m.def(std::move(s));
    deck::remember_own_functions(m.dict());
}
