// Shared declarations of the deck reader: UTF-8 text utilities with the
// interpreter's own whitespace and line-boundary sets, the value grammar, the
// statement parser and the netlist builder. Its paths are mapped at the top
// of ../load_deck.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "support/function.hpp"
#include "support/py.hpp"
#include "support/record.hpp"

#include "bytes.hpp"
#include "shared_objects.hpp"

namespace deck {

namespace nb = pg::nb;

// ---- text ------------------------------------------------------------------

// A str's UTF-8 bytes; lone surrogates travel as their 3-byte forms.
std::string to_utf8(nb::handle s);
// A str from UTF-8 produced by to_utf8 or by slicing it at code points.
nb::str from_utf8(std::string_view s);

// Byte length of the whitespace code point at p (0 when it is none).
size_t space_at(const char *p, const char *end);
std::string_view strip(std::string_view s);
// Every run of whitespace becomes one blank, and both ends are stripped.
void collapse(std::string_view in, std::string &out);
bool is_ascii(std::string_view s);

// The physical lines of a text, split like str.splitlines().
class PhysicalLines {
public:
    explicit PhysicalLines(std::string_view text) : text_(text) {}
    bool next(std::string_view &line);
    // How many lines next() has given so far.
    long count() const { return count_; }

private:
    std::string_view text_;
    size_t pos_ = 0;
    long count_ = 0;
};

// The relevant lines of a deck text: continuations joined, whitespace
// collapsed, empty statements dropped. Raises the generator's RuntimeError
// when the text has no line at all, as soon as the first line is asked for.
class RelevantLines {
public:
    // `text` must outlive the lines given.
    explicit RelevantLines(std::string_view text) : lines_(text) {}
    // `out` stays valid until the next call: a statement already in its
    // final form is given where it lies in the text.
    bool next(std::string_view &out);
    // The 1-based number of the text line on which the last line given began.
    long number() const { return number_; }

private:
    PhysicalLines lines_;
    // the current statement: a piece of the text, or `joined_` once a
    // continuation line is appended to it
    std::string_view cur_, nxt_;
    std::string joined_, collapsed_;
    bool is_joined_ = false;
    long cur_number_ = 0, nxt_number_ = 0, number_ = 0;
    bool first_ = true, has_cur_ = false, done_ = false;
};

// ---- values ----------------------------------------------------------------

// What one deck may cost in all, set from its whole length before it is
// read: a fixed part plus a share of every byte, so that work and output in
// proportion to the deck's text never meet them. Past either, the whole deck
// is refused (a ValueError that names the bound); no value is dropped for
// it, whatever the order of the lines.
// - work: operations and decimal digits of large integer results that the
//   expressions compute (a literal costs one operation, in proportion to its
//   text);
// - printed: what the deck makes that a printed netlist writes out at more
//   than the deck's own length, as printed_size() counts it: the block
//   parameters that elements name (the elements share the one object, but
//   a printer writes a text or a number out again for every element that
//   names it, a list only once), the lists that expressions make (each
//   item on a line of its own, indented by its depth) and the references
//   to the elements' ports (see ReferenceCount).
// The parser's is set by the length of the deck's relevant lines; the cell
// builder has one of its own for the placements, set by the length of the
// comments they are read from.
class WorkAllowance {
public:
    static constexpr long long base = 1'000'000, per_byte = 2;
    static constexpr long long printed_base = 16'000'000, printed_per_byte = 128;
    // The allowance of a deck whose length is `bytes`; `measure` names the
    // unit measured, for the refusal ("byte of the deck").
    void expect(size_t bytes, const char *measure) {
        left_ = base + per_byte * (long long) bytes;
        printed_left_ = printed_base + printed_per_byte * (long long) bytes;
        length_ = (long long) bytes;
        measure_ = measure;
    }
    // Refuses the deck once its work passes the allowance.
    void spend(long long amount);
    // Counts the printed size of a block parameter's value named once more
    // (a list only the first time); refuses the deck past the allowance.
    // False for a value nested too deeply to print (a caller's value may
    // even contain itself), which is not handed over.
    bool hand_over(nb::handle value);
    // Counts the printed size of a value the deck made; refuses the deck
    // past the allowance.
    void print(nb::handle value);
    // Counts the printed size of instance-port references (see
    // ReferenceCount); refuses the deck past the allowance.
    void print_references(long long size);

private:
    long long left_ = base, printed_left_ = printed_base, length_ = 0;
    const char *measure_ = "byte of the deck";
    void spend_printed(long long size, const char *what, const char *why);
    // The printed sizes of the values named so far, each worked out once.
    struct Size {
        nb::object value; // kept, so that its address names no other
        long long size = 0;
        // A text or number is written out wherever it stands; a list, once
        // (printers that keep identity, as the YAML one does, refer back to
        // it): one handed over already costs nothing more.
        bool list_handed = false;
    };
    std::unordered_map<PyObject *, Size> sizes_;
};

// What a printer writes for a value at most, `depth` levels of lists below
// a setting of a netlist: each text's characters as they are or as escapes
// (up to ten characters, \U0001F600), its quotes and the line breaks and
// indentation of its folded lines; numbers' digits; each list item on a
// line of its own. Counted up to `cap` (past it the walk stops);
// too_deep_to_print for lists nested deeper than any printer goes (a
// caller's value may even contain itself).
constexpr long long too_deep_to_print = INT64_MAX;
long long printed_size(nb::handle value, long long cap, int depth = 0);
// The same for the text "<a>,<b>" (a reference to an instance's port).
long long printed_ref_size(nb::handle a, nb::handle b);

// The characters of a text as a printer may write them.
struct TextWidth {
    long long width = 0; // each character as itself, or as its escape
    long long spaces = 0, breaks = 0;
    bool escaped = false; // characters that only double quotes can hold
};
// Adds the characters of a deck word (UTF-8) to `t`.
void scan_text(std::string_view word, TextWidth &t);

// The instance-port references "<instance>,<port>" that a deck's elements
// make, counted against the deck's printed allowance as the deck is read,
// before any of them is made: an instance name is written out again in the
// reference of each of its nodes, and a port name of the deck's own cells
// in each reference to a port of theirs (the port names that the cells'
// ports give the placeholders "o<N>" once they are normalised). The port
// names given by the PDK are the PDK's own and are counted as placeholders.
class ReferenceCount {
public:
    explicit ReferenceCount(WorkAllowance &work) : work_(work) {}
    // An element named `name` with `nodes` nodes, placing `component`.
    void element(std::string_view name, nb::handle component, size_t nodes);
    // A word of a block that may become a port name of its cell (a port of
    // its .subckt line, a node of one of its elements), kept in `widest`.
    static void port_word(std::string_view word, TextWidth &widest) {
        if (widest.escaped && (long long) word.size() * 4 <= widest.width)
            return; // no wider: four characters a byte at most (\x01)
        TextWidth w;
        scan_text(word, w);
        widest.width = std::max(widest.width, w.width);
        widest.escaped = widest.escaped || w.escaped;
    }
    // A block of the deck, defining `component`, closed with its widest
    // port word.
    void cell(nb::handle component, const TextWidth &widest);
    // Once the deck is read: counts what the port names of the deck's own
    // cells add to the references to their ports.
    void finish();

private:
    WorkAllowance &work_;
    // the references to each component's ports, by the component's object
    struct Placed {
        nb::object component; // kept, so that its address names no other
        long long refs = 0, name_width = 0;
        bool escaped = false;
    };
    std::unordered_map<PyObject *, Placed> placed_;
    Placed *last_ = nullptr;
    // the widest port word of each of the deck's cells, by its name
    std::unordered_map<std::string, TextWidth> cells_;
};
// Refuses the deck whole: a ValueError "deck refused: <reason>", which
// names the bound it passes; the deck's line is not added to it.
[[noreturn]] void refuse_deck(const std::string &reason);
// "12.3 MB"
std::string megabytes(long long bytes);

// Named values that an expression may refer to: `inner` hides `outer`.
class Interner;

struct Names {
    nb::handle inner; // may be invalid
    nb::handle outer; // may be invalid
    // The allowance of the deck being read; none for a value on its own.
    WorkAllowance *work = nullptr;
    // Whether `inner` holds values the deck itself made (a block's
    // parameters) rather than the caller's.
    bool inner_from_deck = false;
    // Where the deck's repeated texts are kept, when one is being read.
    Interner *interner = nullptr;
    // Found value, or an invalid object; `in_inner` tells where it was.
    nb::object find(nb::handle key, bool *in_inner = nullptr) const;
};

// Issues a ParseWarning with the given text.
void warn(nb::handle globals, nb::handle message);
// Python's float() of a text; false when it does not read as one.
bool parse_float(std::string_view s, double &out);
// The usual number of a deck (a sign, at most fifteen digits with a point,
// a short exponent) read exactly; false for any other text, which
// parse_float then reads.
bool quick_decimal(std::string_view s, double &out);
nb::object parse_value(nb::handle globals, std::string_view value, const Names &names);
// The value parse_value gives a value written as a plain number (no quotes
// or braces), perhaps with a unit: true with its number, false for any
// other value.
bool plain_number(std::string_view value, double &number);
// A single-quoted value: the parameter it names, or its expression's value;
// where neither works out, `number` (the value the text reads as without
// quotes) when given, otherwise None with a warning naming the text.
nb::object eval_value(nb::handle globals, std::string_view text, const Names &names,
                      const double *number = nullptr);
nb::object parse_value_obj(nb::handle globals, nb::handle value, const Names &names);

// ---- statements ------------------------------------------------------------

std::pair<std::string_view, std::string_view> split_comments(std::string_view line);
void split_words(std::string_view line, std::vector<std::string_view> &words);
// Rewrites the words of a controlled source; false when the words stay.
bool handle_sources(const std::vector<std::string> &words, std::vector<std::string> &out);
nb::dict ir_settings(nb::handle globals, const std::vector<std::string_view> &words, const Names &names,
                     Interner *interner = nullptr);

[[noreturn]] void raise_unpack_too_many(int expected);
[[noreturn]] void raise_unpack_too_few(size_t got);

// Calls `take(name, value)` for every "name=value" word, in order; a word
// with a second "=" fails as the unpacking of its two halves does.
template <class Take> void each_setting(const std::vector<std::string_view> &words, Take &&take) {
    for (std::string_view w : words) {
        size_t eq = place_of(w, '=');
        if (eq == w.size())
            continue;
        std::string_view value = w.substr(eq + 1);
        if (holds(value, '='))
            raise_unpack_too_many(2);
        take(w.substr(0, eq), value);
    }
}

// ---- the direct reader ---------------------------------------------------
// When load_deck reads a deck text with the module's own reader and builder,
// the blocks and elements are kept as the structs below instead of Subckt and
// Conn records: the builder needs none of the records' Python objects but the
// names, components and settings.

struct DirectElement {
    nb::object name, component;
    // The settings as the deck gives them when `raw` (the key map or a value
    // needs the generic patch); else, as the netlist carries them, keys and
    // values in DirectBlock::setting_keys and setting_values from
    // `settings_at` on, made into a dict when the cell is built.
    nb::object settings;
    bool raw = false;
    uint32_t settings_at = 0, settings_count = 0;
    // the element's comment, in DirectDeck::comments; none when empty
    uint32_t comment_size = 0;
    size_t comment_at = 0;
    // the name's place among the deck's element names, when kept there
    uint32_t name_id = Interner::no_index;
    // the deck line it stands on, for the errors of its placement
    uint32_t line = 0;
    // its nodes, in DirectBlock::nodes
    size_t first_node = 0;
    uint32_t nodes = 0;
};

// Node texts of one block and their codes: -1 - p for the block's port p,
// n >= 0 for the n-th other net in the order of first appearance. An open
// table over one buffer of texts: a block names each net twice or so, and
// a node per entry would cost more than the rest of the line.
class NetCodes {
public:
    // The code of `text`; `fresh` (then counted as a net) when it is new.
    int32_t code(std::string_view text, int32_t fresh);
    // Room for about `texts` texts without growing.
    void expect(size_t texts);
    // The n-th net's text.
    std::string_view net(size_t n) const { return text(entries_[nets_[n]]); }
    size_t nets() const { return nets_.size(); }
    // How many texts it holds: nets and ports.
    size_t texts() const { return entries_.size(); }

private:
    struct Entry {
        uint32_t at, size;
        int32_t code;
    };
    std::string_view text(const Entry &e) const { return std::string_view(texts_).substr(e.at, e.size); }
    void grow();
    // A table of `slots` (a power of two) with every entry placed anew.
    void rehash(size_t slots);
    std::string texts_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> nets_;  // entries of the nets, by code
    std::vector<uint32_t> slots_; // entry index + 1; 0 is empty
};

// An element's final setting keys and values, in order (a scaled value is
// held in `held`).
struct SettingsScratch {
    std::vector<PyObject *> keys, values;
    std::vector<nb::object> held;
};

// The shapes of the settings dicts of one deck, by their keys in order:
// elements of one kind name the same settings. A shape is made for keys met
// twice in a row without one, and the last few are kept.
class SettingsShapes {
public:
    const pg::DictShape *find(PyObject *const *keys, size_t n);

private:
    static constexpr size_t kept = 8, max_keys = 12;
    std::vector<std::unique_ptr<pg::DictShape>> shapes_; // the newest last
    // keys met last without a shape, and the last that cannot have one;
    // compared only
    std::vector<PyObject *> missed_, refused_;
};

struct DirectBlock {
    DirectBlock() = default;
    DirectBlock(const DirectBlock &) = delete;
    DirectBlock &operator=(const DirectBlock &) = delete;
    ~DirectBlock() {
        for (PyObject *o : setting_keys)
            Py_DECREF(o);
        for (PyObject *o : setting_values)
            Py_DECREF(o);
    }
    nb::object component, settings;
    // the elements' settings, as DirectElement says (owned)
    std::vector<PyObject *> setting_keys, setting_values;
    // the texts of the block's ports
    std::vector<nb::object> ports;
    NetCodes codes;
    std::vector<int32_t> nodes;
    std::vector<DirectElement> elements;
};

struct DirectDeck {
    SettingsShapes shapes;
    // an exact dict: its lookups are done while the deck is read
    nb::handle keymap;
    // the blocks with elements, in the order of their .ends lines
    std::vector<std::unique_ptr<DirectBlock>> closed;
    std::string comments;
    // the UTF-8 length of every line's comment, as the records way has them
    size_t comment_bytes = 0;
};

class Parser {
public:
    // With `direct`, blocks and elements go there rather than into records.
    Parser(nb::handle globals, nb::handle component_map, nb::handle kwargs, DirectDeck *direct = nullptr);
    // `where` is the line's number for the deck author (0: the same as `id`).
    void line(long id, std::string_view line, long where = 0);
    // Sets the deck's allowance from its whole length in bytes (of its
    // relevant lines), before the first line.
    void expect(size_t bytes) { work_.expect(bytes, "byte of the deck"); }
    // Warns about what the deck left out.
    void finish();
    // finish(), and gives (deck IR, comments).
    nb::object result();

private:
    struct Open {
        nb::object record;
        nb::object settings;
        nb::object id;
        nb::list children;
        long where;
        std::string name;
        std::unique_ptr<DirectBlock> block;
        // the cell it defines, and the widest of the words that may become
        // its port names
        nb::object component;
        TextWidth widest_port;
    };
    // A line's number as the records' id, made when first needed.
    struct LineId {
        long value;
        nb::object object;
        nb::handle get();
    };
    // The statements, by kind; the words of the line are in words_.
    void open_block(LineId &id, long where);
    void close_block();
    void other_command(std::string_view first);
    void outside_element(std::string_view code, long where);
    void element(LineId &id, std::string_view comment, long where);
    nb::object map_component(nb::handle name);
    std::unique_ptr<DirectBlock> direct_block(nb::handle component, nb::handle settings, nb::handle ports);
    void direct_element(Open &parent, std::string_view name, const std::vector<std::string_view> &words,
                        const std::vector<std::string_view> &nets, nb::handle component, std::string_view comment,
                        long where);
    void direct_settings(DirectBlock &block, DirectElement &el, const std::vector<std::string_view> &words,
                         const Names &names);
    DirectDeck *direct_;
    std::vector<std::pair<nb::object, nb::object>> pairs_;
    // how many net texts, elements, nodes and settings the last block held:
    // the next one is alike, and is made room for
    struct {
        size_t texts = 0, elements = 0, nodes = 0, settings = 0;
    } last_block_;
    std::vector<std::pair<PyObject *, PyObject *>> items_;
    nb::handle globals_, component_map_, kwargs_;
    WorkAllowance work_;
    ReferenceCount references_{work_};
    // element lines outside any block: the first ones, how many, and where
    // the last was
    std::vector<std::pair<long, std::string>> outside_named_;
    long outside_ = 0, last_outside_ = 0;
    pg::RecordMaker subckt_, conn_;
    Interner interner_;
    // element names: a block's names come back in the next blocks, and the
    // builder's references of one name and port are then shared too
    Interner names_{16384};
    SettingsScratch scratch_;
    nb::dict ir_, comments_;
    std::vector<Open> parents_;
    std::vector<std::string_view> words_, el_, nets_;
    std::vector<std::string> owned_, rewritten_;
};

// Reads a deck text that is a str through the native pipeline.
nb::object parse_text(nb::handle globals, nb::handle content, nb::handle component_map, nb::handle kwargs);
// Feeds the relevant lines of a deck text to a parser, the collector paused.
void read_text(nb::handle content, Parser &parser);
// The deck text of a path or a buffer, read as _load_deck_into_ir reads it.
nb::object read_deck(nb::handle globals, nb::handle path_or_buf);
// _load_deck_into_ir for the text read_deck gave.
nb::object ir_of_content(nb::handle globals, nb::handle content, nb::handle component_map, nb::handle kwargs);

// ---- netlists ---------------------------------------------------------------

// Holds on to the module's own helper functions, so that the builder can
// tell whether callers have replaced them.
void remember_own_functions(nb::handle module_dict);
// _recursive_netlist_from_ir(ir, keymap, comments) as load_deck calls it,
// taking over the caller's references so that the records can be freed
// before the normaliser runs.
// `from_own_reader`: the IR and comments come from the module's own
// _load_deck_into_ir, so nothing else refers to them.
nb::object netlists_from_owned_ir(nb::handle globals, nb::object ir, nb::handle keymap, nb::object comments,
                                  bool from_own_reader);
bool is_own_reader(nb::handle fn);
// Whether load_deck may read this deck directly (see DirectDeck): the
// module binds its own reader, builder and record types.
bool direct_allowed(nb::handle globals);
// load_deck's direct reading of a deck text.
nb::object load_direct(nb::handle globals, nb::handle content, nb::handle keymap, nb::handle component_map,
                       nb::handle kwargs);

// Pieces of the builder that the direct reader shares.
nb::object module_global(nb::handle globals, PyObject *key);
nb::object element_ports(nb::handle globals, nb::handle get_ports_fn, nb::handle component);
bool is_own_get_ports(nb::handle fn);
nb::object port_at(nb::handle ports, Py_ssize_t i);
nb::object instance_port(nb::handle instance, nb::handle port);
nb::object settings_patched(nb::handle settings, nb::handle keymap);
// The ParseError of a net that joins more than two instance ports.
[[noreturn]] void raise_overloaded_net(nb::handle globals, nb::handle net, nb::handle members);
// One cell's netlist, its keys in the order every cell has them.
nb::object cell_netlist(nb::handle instances, nb::handle connections, nb::handle ports, nb::handle settings,
                        nb::handle placements);
// Settings as (text key, value) items in the deck's order, a later item
// winning over an earlier one with the same key, none a float subclass:
// sorted by key, renamed through `keymap` (a dict) and scaled to micrometres,
// into a new dict. Sorts `items` in place.
nb::object patch_setting_items(std::vector<std::pair<PyObject *, PyObject *>> &items, nb::handle keymap);
// The same in two steps: the final keys and values into `out`, then the dict
// of n of them (made from its shape in `shapes` when its keys were met before).
void patch_setting_pairs(std::vector<std::pair<PyObject *, PyObject *>> &items, nb::handle keymap,
                         SettingsScratch &out);
nb::object settings_dict(PyObject *const *keys, PyObject *const *values, size_t n, SettingsShapes *shapes);
// What the allowance of the placements (read from the comments while the
// cells are built) is set by.
constexpr const char *comments_measure = "byte of the deck's comments";
// Runs `build`, which sets the allowance of its placements and then fills
// the cells' netlists in order, with the collector paused and the per-deck
// memos active; then normalises the netlists, names the ports of the deck's
// own cells (refusing the deck when that would print too much) and gives
// the recursive netlist load_deck returns.
nb::object normalised_netlists(nb::handle globals,
                               const std::function<void(nb::dict &nets, WorkAllowance &work)> &build);
// Texts the cell builders use for every element, made once.
struct Keys {
    PyObject *component, *settings, *instances, *connections, *ports, *placements, *x, *y, *rotation, *port,
        *models, *cells, *name, *children_ids, *get_ports, *get_active_pdk, *ohmlet, *natsorted,
        *u_get_ports, *u_get_ports_from_model, *u_get_ports_from_component, *comma, *netlist, *u_recursive_netlist_from_ir;
};
const Keys &keys();
// The placement that a comment's "location=" gives (None without one); `c`
// is the comment's UTF-8 text, already counted against `work` if any.
nb::object parse_location_text(nb::handle globals, std::string_view c, WorkAllowance *work);
// A location comment read without the value grammar: Plain when it gives
// three plain numbers (and perhaps a port), None when it holds no location,
// Other when only parse_location_text can tell (values, or a failure).
struct Location {
    enum Kind { None, Plain, Other } kind = None;
    std::string_view port; // within the comment
    double numbers[3] = {0, 0, 0};
};
Location read_location(std::string_view comment);
// The placement of a Plain location.
nb::object placement_of(const Location &loc);

// ---- module pieces ---------------------------------------------------------

void def_lines(nb::handle module_dict, std::vector<pg::FunctionSpec> &out);
void def_values(std::vector<pg::FunctionSpec> &out);
void def_statements(std::vector<pg::FunctionSpec> &out);
void def_netlist(std::vector<pg::FunctionSpec> &out);

} // namespace deck
