// The reader of "oc"-flavour SPICE decks: deck text to Subckt/Conn records,
// records to a recursive netlist (cell name to netlist, top cell first).
//
// A map of the reader
// -------------------
// Files, in load_deck/: lines.cpp (text to relevant lines), statements.cpp
// (lines to blocks and elements: Parser; read_deck, which reads the text of
// a path or buffer, and read_text, which feeds it to a Parser; the methods
// of Interner), values.cpp (setting values, WorkAllowance: the bounds of a
// whole deck, printed_size, and ReferenceCount, which counts the references
// of the elements' nodes against them), netlist.cpp (records to netlists, the port
// look-ups, the normaliser and the port patch with its bound), direct.cpp
// (the direct path's cell builder); deck.hpp declares them, bytes.hpp holds
// the byte scans and shared_objects.hpp the tables of shared texts and
// numbers (Interner, the deck's repeated texts; SharedFloats).
//
// A bound of one value (nesting, integer size, operations) makes that value
// None with a ParseWarning; a bound of the whole deck (its work, the printed
// size of what it names, the references to its cells' ports) is set before
// the deck is read and refuses it whole (refuse_deck), on every path alike.
//
// load_deck below takes one of three paths, which must give the same result,
// failures, warnings and outside calls (in order):
//
// 1. The direct path. When the module still binds its own reader, builder
//    and record types (deck::direct_allowed: _load_deck_into_ir,
//    _recursive_netlist_from_ir, Subckt and Conn are the objects the module
//    was made with) and the deck reads as a str, the Parser keeps blocks and
//    elements as plain structs (DirectDeck, Parser with `direct_`) and
//    direct.cpp builds the cells from them: no record is ever made.
// 2. Records from its own reader. When one of those four is replaced but
//    not the reader (deck::is_own_reader), the module's own reader makes
//    Subckt and Conn records and netlists_from_owned_ir hands them on: to
//    the module's own builder with `from_own_reader`, which drops each record
//    as soon as its cell is built (nothing else refers to them), or to the
//    replaced _recursive_netlist_from_ir. A deck that is not a str takes this
//    way from the direct path too.
// 3. Records from helpers a caller replaced. A replaced _load_deck_into_ir
//    is called through the namespace, and whatever pair it gives is built;
//    the builder leaves those records alone, as the caller may still hold
//    them.
// Within the builder, the port look-ups (_get_ports, _get_ports_from_model,
// _get_ports_from_component) run inline while the module binds its own, and
// are called through the namespace once replaced; natsorted's results are
// memoised only while it is natsort's own function.
//
// The tests that keep the paths equal, in tests/test_load_deck.py:
// test_load_deck_matches_its_steps (every deck of a table, with each helper
// replaced in turn: load_deck against _load_deck_into_ir followed by
// _recursive_netlist_from_ir, outcome, warnings and outside calls),
// test_helpers_through_the_namespace_give_the_same_netlist,
// test_load_deck_reaches_its_steps_through_the_module,
// test_building_leaves_the_callers_records_alone and the tests of names bound
// again while a deck is read; fuzz/fuzz_load_deck.py checks the same on
// generated decks (fuzz/run_fuzz.sh).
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
