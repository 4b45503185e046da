// Shared declarations of the deck reader: UTF-8 text utilities with the
// interpreter's own whitespace and line-boundary sets, the value grammar, the
// statement parser and the netlist builder.
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "support/function.hpp"
#include "support/py.hpp"
#include "support/record.hpp"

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

// What the values of one deck may cost in all. Two amounts, both a fixed
// part plus a share of every byte read, so that work in proportion to the
// deck's text never runs out and only work that grows faster meets them:
// - work: operations and decimal digits of large integer results that the
//   expressions compute (a literal costs one operation, in proportion to its
//   text);
// - handed over: the printed size of the block parameters that elements
//   name. Naming one costs an operation, since the elements share the one
//   object, but a printer writes a text or a number out again for every
//   element that names it (a list only once); this bounds the printed
//   netlist to a fixed multiple of the deck's length.
class WorkAllowance {
public:
    static constexpr long long base = 1'000'000, per_byte = 2;
    static constexpr long long handed_base = 16'000'000, handed_per_byte = 8;
    void grow(size_t bytes) {
        left_ += per_byte * (long long) bytes;
        handed_left_ += handed_per_byte * (long long) bytes;
    }
    long long left() const { return left_; }
    void spend(long long amount) { left_ -= amount; }
    // Whether a block parameter's value may be handed over once more; if
    // so, its printed size is counted.
    bool hand_over(nb::handle value);

private:
    long long left_ = base, handed_left_ = handed_base;
    // The printed sizes of the values named so far, each worked out once;
    // for one too large when it was named, the bound it was known to pass.
    struct Size {
        nb::object value; // kept, so that its address names no other
        long long size = 0;
        bool exact = false;
        // A text or number is written out wherever it stands; a list, once
        // (printers that keep identity, as the YAML one does, refer back to it).
        bool scalar = true, handed = false;
    };
    std::unordered_map<PyObject *, Size> sizes_;
};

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
nb::object eval_value(nb::handle globals, std::string_view text, const Names &names);
nb::object parse_value_obj(nb::handle globals, nb::handle value, const Names &names);

// ---- statements ------------------------------------------------------------

std::pair<std::string_view, std::string_view> split_comments(std::string_view line);
void split_words(std::string_view line, std::vector<std::string_view> &words);
// Rewrites the words of a controlled source; false when the words stay.
bool handle_sources(const std::vector<std::string> &words, std::vector<std::string> &out);
// ---- bytes, eight at a time -------------------------------------------------

constexpr uint64_t each_byte(unsigned char b) { return 0x0101010101010101ULL * b; }

// The bytes of w equal to c, as 0x80 in their place (exact: no carry
// between bytes).
inline uint64_t bytes_equal(uint64_t w, unsigned char c) {
    uint64_t t = w ^ each_byte(c);
    return ~(((t & each_byte(0x7F)) + each_byte(0x7F)) | t) & each_byte(0x80);
}

inline uint64_t load8(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The bytes among the 16 (or the `avail` < 16 left) from p on that are one
// of a, b, c, as bits of the result (bit i for p[i]).
inline uint32_t bytes_among16(const char *p, size_t avail, unsigned char a, unsigned char b, unsigned char c) {
    alignas(16) char tail[16] = {};
    if (avail < 16) {
        std::memcpy(tail, p, avail);
        p = tail;
    }
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128((const __m128i *) p);
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8((char) a)),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8((char) b))),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8((char) c)));
    uint32_t bits = (uint32_t) _mm_movemask_epi8(m);
#else
    uint32_t bits = 0;
    for (int half = 0; half < 2; ++half) {
        uint64_t w = load8(p + 8 * half);
        uint64_t m = bytes_equal(w, a) | bytes_equal(w, b) | bytes_equal(w, c);
        // one bit a byte: gather the bytes' top bits into the top byte
        bits |= (uint32_t) (((m >> 7) * 0x0102040810204080ULL) >> 56) << (8 * half);
    }
#endif
    // a zero byte of the padding matches none of the three unless asked for
    if (avail < 16)
        bits &= (1u << avail) - 1;
    return bits;
}

// Whether two short texts are equal: eight bytes a step (the last step may
// overlap the one before), a plain loop below eight.
inline bool same_text(const char *a, std::string_view b) {
    size_t n = b.size();
    if (n < 8) {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    for (size_t i = 0; i + 8 < n; i += 8)
        if (load8(a + i) != load8(b.data() + i))
            return false;
    return load8(a + n - 8) == load8(b.data() + n - 8);
}

// The place of the first c in a short text, or its size.
inline size_t place_of(std::string_view s, char c) {
    const char *p = s.data();
    size_t i = 0, n = s.size();
    if (n < 8) {
        for (; i < n; ++i)
            if (p[i] == c)
                return i;
        return n;
    }
    for (; i + 8 <= n; i += 8)
        if (uint64_t m = bytes_equal(load8(p + i), (unsigned char) c))
            return i + (size_t) (__builtin_ctzll(m) >> 3);
    if (i < n) {
        // the last eight bytes, less those already searched
        uint64_t m = bytes_equal(load8(p + n - 8), (unsigned char) c) & (~0ULL << (8 * (i - (n - 8))));
        if (m)
            return n - 8 + (size_t) (__builtin_ctzll(m) >> 3);
    }
    return n;
}

// Whether a short text holds c.
inline bool holds(std::string_view s, char c) { return place_of(s, c) < s.size(); }

// Hash of a deck's short texts (names, nets, setting keys), eight bytes a
// step. Its seed is drawn once per process, so a deck cannot be written to
// make many of its names fall on one place of the tables below.
extern const uint64_t text_hash_seed;
inline size_t text_hash(std::string_view s) {
    auto mix = [](uint64_t x) {
        x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ULL;
        return x ^ (x >> 29);
    };
    const auto *p = (const unsigned char *) s.data();
    size_t n = s.size();
    uint64_t h = text_hash_seed ^ (n * 0x9E3779B97F4A7C15ULL);
    for (; n >= 8; p += 8, n -= 8)
        h = mix(h ^ load8((const char *) p)) * 0x94D049BB133111EBULL;
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i)
        w |= (uint64_t) p[i] << (8 * i);
    return (size_t) mix(h ^ w);
}

// Repeated short texts of one deck (component words, setting names) share one
// str object: texts are immutable, and a large deck repeats them thousands
// of times.
class Interner {
public:
    // At most `capacity` texts are kept; later ones are made anew each time.
    explicit Interner(size_t capacity = 4096) : capacity_(capacity), recent_{} {}
    Interner(const Interner &) = delete;
    Interner &operator=(const Interner &) = delete;
    ~Interner();
    nb::object get(std::string_view s) {
        uint32_t index;
        return get(s, index);
    }
    // With the text's place among the kept ones (from 0, in the order they
    // were first met), or no_index when it is not kept.
    nb::object get(std::string_view s, uint32_t &index);
    static constexpr uint32_t no_index = UINT32_MAX;

private:
    struct Entry {
        uint32_t at, size;
        PyObject *value; // owned
    };
    size_t capacity_;
    std::string texts_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> slots_; // entry index + 1; 0 is empty
    // the entries met last, by length and first byte: an element line
    // names its component and settings as the line before did
    uint32_t recent_[64];
};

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

// While one deck is read and turned into netlists, numbers of equal value
// (placement coordinates, setting values) share one float object: a deck
// places thousands of instances at rotation 0, or in a row at one y, and
// gives them the same few widths. Floats are immutable, and a large deck
// otherwise keeps a separate object for each of them.
class SharedFloats {
public:
    SharedFloats() : previous_(active_) { active_ = this; }
    ~SharedFloats() {
        active_ = previous_;
        for (Slot &slot : slots_)
            Py_XDECREF(slot.value);
    }
    SharedFloats(const SharedFloats &) = delete;
    SharedFloats &operator=(const SharedFloats &) = delete;

    // The table of the deck being read on this thread, if any.
    static SharedFloats *active() { return active_; }

    static nb::object share(SharedFloats *self, nb::object value) {
        if (!self || !PyFloat_CheckExact(value.ptr()))
            return value;
        double v = PyFloat_AS_DOUBLE(value.ptr());
        if (PyObject *known = self->find(v))
            return nb::borrow(known);
        self->keep(v, value.ptr());
        return value;
    }

    // The float of that value: a shared one when there is one, else new.
    static nb::object number(SharedFloats *self, double v) {
        if (self)
            if (PyObject *known = self->find(v))
                return nb::borrow(known);
        nb::object value = pg::steal(PyFloat_FromDouble(v));
        if (self)
            self->keep(v, value.ptr());
        return value;
    }

private:
    // Open addressing by bit pattern (-0.0 and each NaN stay themselves);
    // at most half the slots are used, so a probe ends soon. The table
    // starts small and doubles up to its most, so a deck of few values keeps
    // it in the nearest cache; a few values met most (0, 90, a width) are
    // found first in a small table of their own.
    struct Slot {
        std::uint64_t bits;
        PyObject *value; // null: empty
    };
    static constexpr size_t first_capacity = 1024, max_capacity = 8192, max_kept = max_capacity / 2, near = 16;

    static std::uint64_t bits_of(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
    }
    static std::uint64_t mixed(std::uint64_t bits) { return bits * 0x9E3779B97F4A7C15ULL; }
    size_t home(std::uint64_t bits) const { return (size_t) (mixed(bits) >> shift_); }
    PyObject *find(double v) {
        std::uint64_t bits = bits_of(v);
        Slot &close = near_[mixed(bits) >> 60];
        if (close.value && close.bits == bits)
            return close.value;
        if (slots_.empty())
            return nullptr;
        size_t mask = slots_.size() - 1;
        for (size_t i = home(bits);; i = (i + 1) & mask) {
            const Slot &slot = slots_[i];
            if (!slot.value)
                return nullptr;
            if (slot.bits == bits) {
                close = slot; // borrowed: the table holds it
                return slot.value;
            }
        }
    }
    void place(Slot slot) {
        size_t mask = slots_.size() - 1;
        size_t i = home(slot.bits);
        while (slots_[i].value)
            i = (i + 1) & mask;
        slots_[i] = slot;
    }
    void keep(double v, PyObject *value) {
        if (kept_ >= max_kept)
            return;
        if (slots_.empty()) {
            slots_.assign(first_capacity, Slot{0, nullptr});
            shift_ = 64 - 10;
        } else if (2 * (kept_ + 1) > slots_.size()) {
            std::vector<Slot> old(2 * slots_.size(), Slot{0, nullptr});
            old.swap(slots_);
            --shift_;
            for (const Slot &slot : old)
                if (slot.value)
                    place(slot);
        }
        Py_INCREF(value);
        place(Slot{bits_of(v), value});
        ++kept_;
    }

    static inline thread_local SharedFloats *active_ = nullptr;
    SharedFloats *previous_;
    std::vector<Slot> slots_;
    unsigned shift_ = 0; // 64 - log2 of the table's size
    Slot near_[near] = {};
    size_t kept_ = 0;
};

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
};

class Parser {
public:
    // With `direct`, blocks and elements go there rather than into records.
    Parser(nb::handle globals, nb::handle component_map, nb::handle kwargs, DirectDeck *direct = nullptr);
    // `where` is the line's number for the deck author (0: the same as `id`).
    void line(long id, std::string_view line, long where = 0);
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
    };
    nb::object map_component(nb::handle name);
    void direct_element(Open &parent, std::string_view name, const std::vector<std::string_view> &words,
                        const std::vector<std::string_view> &nets, nb::handle component, std::string_view comment);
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
// Runs `build`, which fills the cells' netlists in order, with the collector
// paused and the per-deck memos active; then normalises the netlists and
// gives the recursive netlist load_deck returns.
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
