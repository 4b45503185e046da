// Deck statements: comments, words, dot-commands and element lines, turned
// into Subckt and Conn records. The whole pass works on the UTF-8 bytes of
// the deck; Python objects are made only for what the records hold.
#include "deck.hpp"

#include <random>

#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/iterator.hpp"
#include "support/record.hpp"

namespace deck {

using namespace pg;

// The wording is that of Python's own failed unpacking, so callers can report a bad setting as `a,
// b = parts` would. get_ir_settings uses it with expected 2.
[[noreturn]] void raise_unpack_too_many(int expected) {
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ")");
}

// `got` is how many values there were: 1 gives "need more than 1 value to unpack", while 0 and 2
// give "values".
[[noreturn]] void raise_unpack_too_few(size_t got) {
    raise(PyExc_ValueError,
          "need more than " + std::to_string(got) + " value" + (got == 1 ? "" : "s") + " to unpack");
}

// The views returned point into `line` and live no longer than it. A "$" wins even over an earlier
// "*": "a * b $ c" gives "a * b" and "$ c", while "a * b" alone gives "a" and "* b". The comment
// keeps its marker.
std::pair<std::string_view, std::string_view> split_comments(std::string_view line) {
    // a "$" anywhere marks the comment, else the first "*": one pass, which
    // stops at the first "$"
    const char *p = line.data();
    size_t n = line.size(), i = std::string_view::npos, star = std::string_view::npos;
    // The break below leaves only the inner loop; the test of `i` in this condition is what ends
    // the scan after a "$".
    for (size_t base = 0; base < n && i == std::string_view::npos; base += 16)
        for (uint32_t found = bytes_among16(p + base, n - base, '$', '*', '$'); found; found &= found - 1) {
            size_t at = base + (size_t) __builtin_ctz(found);
            if (p[at] == '$') {
                i = at;
                break;
            }
            // `star` starts at npos, the greatest size_t, so the first "*" replaces it and later
            // ones, being further on, cannot.
            star = std::min(star, at);
        }
    if (i == std::string_view::npos)
        i = star;
    // A line without a marker comes back as it is, not stripped; the empty second view is how
    // callers know that there is no comment.
    if (i == std::string_view::npos)
        return {line, std::string_view()};
    return {strip(line.substr(0, i)), strip(line.substr(i))};
}

namespace {

// Splits at blanks outside quotes and appends views into `line`, without clearing `words`. Quotes
// stay in the words, and one kind means nothing inside the other: "w='a + b' l=2" gives "w='a +
// b'" and "l=2". After a quote that is never closed, the rest of the line is one word.
void scan_words(std::string_view line, std::vector<std::string_view> &words, bool keep_empty) {
    enum { CHAR, STRING, EVAL } mode = CHAR;
    size_t start = 0;
    const char *p = line.data();
    size_t n = line.size();
    // only blanks and quotes change anything: each 16 bytes are searched for
    // them at once, and the ones found taken in order
    for (size_t base = 0; base < n; base += 16) {
        // `found &= found - 1` drops the lowest set bit, so the bytes are met from left to right.
        // `mode` depends on that order, and it carries over from one 16-byte step to the next.
        for (uint32_t found = bytes_among16(p + base, n - base, ' ', '"', '\''); found; found &= found - 1) {
            size_t i = base + (size_t) __builtin_ctz(found);
            char c = p[i];
            if (c == ' ' && mode == CHAR) {
                // For "a  b" with two blanks, the second is met with i == start: it adds an empty
                // word when keep_empty is set and nothing otherwise.
                if (keep_empty || i > start)
                    words.push_back(line.substr(start, i - start));
                start = i + 1;
            } else if (c == '"' && mode != EVAL) {
                mode = mode == CHAR ? STRING : CHAR;
            } else if (c == '\'' && mode != STRING) {
                mode = mode == CHAR ? EVAL : CHAR;
            }
        }
    }
    // The text after the last splitting blank has no blank to end it, so it is added here. With
    // keep_empty an empty line still gives one empty word.
    if (keep_empty || line.size() > start)
        words.push_back(line.substr(start));
}

bool ascii_identifier(std::string_view w) {
    if (w.empty())
        return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(w[0]))
        return false;
    for (char c : w)
        if (!alpha(c) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

bool is_identifier(std::string_view w) {
    // ASCII words are settled without making a Python object; other words need Python's Unicode
    // rules for identifiers, hence the str.
    if (is_ascii(w))
        return ascii_identifier(w);
    nb::str s = from_utf8(w);
    return PyUnicode_IsIdentifier(s.ptr()) == 1;
}

// Whether a word may strip to a keyword of four letters, all of which
// begin with "c" or "v": a word that begins and ends in printable ASCII
// strips to itself.
bool may_be_keyword(std::string_view w) {
    auto printable = [](char c) { return c > ' ' && c < 0x7f; };
    if (w.size() < 4)
        return false;
    // An end that is not printable ASCII may be something that strip() removes, so the length says
    // nothing yet: answer true and let lower_equals decide.
    if (!printable(w.front()) || !printable(w.back()))
        return true;
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "VCVS" passes as "vcvs"
    // does.
    char c = (char) (w.front() | 0x20);
    return w.size() == 4 && (c == 'c' || c == 'v');
}

// `kw` must be four small letters, as only `w` is lowered before the comparison.
bool lower_equals(std::string_view w, const char *kw) {
    w = strip(w);
    if (w.size() != 4)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        char c = w[i];
        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');
        if (c != kw[i])
            return false;
    }
    return true;
}

// Position of the controlled-source keyword, tried in a fixed order; -1 when none.
template <class Words> long find_source_keyword(const Words &words) {
    // The place in this list is the rank: a keyword of lower rank wins wherever it stands in the
    // line. For the words "cccs vcvs", the first sets best to 3 and at to 0, the second sets best
    // to 0 and at to 1, and the answer is 1.
    static constexpr const char *order[] = {"vcvs", "vccs", "ccvs", "cccs"};
    // one pass over the words: the first word of the earliest keyword
    size_t best = std::size(order);
    long at = -1;
    for (size_t k = 0; k < words.size() && best > 0; ++k) {
        if (!may_be_keyword(words[k]))
            continue;
        // Only ranks below `best` are tried, so a second word with the same keyword cannot
        // displace the first.
        for (size_t i = 0; i < best; ++i)
            if (lower_equals(words[k], order[i])) {
                best = i;
                at = (long) k;
                break;
            }
    }
    return at;
}

// Gives each word after a source keyword a setting name. `j` counts only the words that get a
// made-up name: "2.5", "x", "3" become "gain=2.5", "x=", "unknown1=3". Every result holds a "=",
// which element() relies on to keep these words out of the nets.
std::string rewrite_control(std::string_view w, int &j) {
    if (w.find('=') != std::string_view::npos)
        return std::string(w);
    if (is_identifier(w))
        return std::string(w) + "=";
    std::string out = j == 0 ? "gain=" : "unknown" + std::to_string(j) + "=";
    ++j;
    return out + std::string(w);
}

} // namespace

void split_words(std::string_view line, std::vector<std::string_view> &words) { scan_words(line, words, false); }

// Drawn once per process, so values derived from it must not be stored or compared between runs.
// The first draw is widened before the shift, since shifting a 32-bit value by 32 is undefined.
const uint64_t text_hash_seed = [] {
    std::random_device device;
    return ((uint64_t) device() << 32) ^ device();
}();

// Gives back the one reference that each entry took in get(). Objects already handed out have
// references of their own and outlive the table.
Interner::~Interner() {
    for (Entry &e : entries_)
        Py_DECREF(e.value);
}

// Looks first in recent_, then in slots_, and makes a new str when both miss. Texts of up to 64
// bytes can be kept; a longer one is made anew each time and reports no_index.
nb::object Interner::get(std::string_view s, uint32_t &index) {
    constexpr size_t max_length = 64;
    index = no_index;
    if (s.size() > max_length)
        return from_utf8(s);
    // Maps the first byte and the length to one of 64 places: "r1" gives 114 * 31 + 2 = 3536, and
    // 3536 & 63 = 16. "r2" lands there too, so the text must still be compared; the later one
    // simply takes the place over.
    size_t way = s.empty() ? 0 : ((size_t) (unsigned char) s[0] * 31 + s.size()) & 63;
    if (uint32_t r = recent_[way]) {
        const Entry &e = entries_[r - 1];
        if (e.size == s.size() && same_text(texts_.data() + e.at, s)) {
            index = r - 1;
            return nb::borrow(e.value);
        }
    }
    // The table is made at the first miss and never grows. At most capacity_ entries fill its 2 *
    // capacity_ slots, so a probe meets an empty one and ends. The mask below needs capacity_ to
    // be a power of two.
    if (slots_.empty())
        slots_.assign(2 * capacity_, 0);
    size_t mask = slots_.size() - 1;
    for (size_t i = text_hash(s) & mask;; i = (i + 1) & mask) {
        uint32_t slot = slots_[i];
        if (!slot) {
            // The str is made before the table is touched, so a failure here leaves no half-made
            // entry. When the table is full, the str is returned unkept and `index` stays
            // no_index.
            nb::object value = from_utf8(s);
            if (entries_.size() < capacity_) {
                index = (uint32_t) entries_.size();
                recent_[way] = (uint32_t) entries_.size() + 1;
                slots_[i] = (uint32_t) entries_.size() + 1;
                // An entry holds an offset into texts_, not a pointer, because appending may move
                // the whole buffer. The offset is read before the append, and inc_ref() takes the
                // reference that the destructor gives back.
                entries_.push_back(Entry{(uint32_t) texts_.size(), (uint32_t) s.size(), value.inc_ref().ptr()});
                texts_.append(s);
            }
            return value;
        }
        const Entry &e = entries_[slot - 1];
        if (e.size == s.size() && same_text(texts_.data() + e.at, s)) {
            recent_[way] = slot;
            index = slot - 1;
            return nb::borrow(e.value);
        }
    }
}

// A repeated name keeps its first place in the dict but takes the last value, as in any Python
// dict. Without an interner the keys are new str objects.
nb::dict ir_settings(nb::handle globals, const std::vector<std::string_view> &words, const Names &names,
                     Interner *interner) {
    nb::dict out;
    each_setting(words, [&](std::string_view name, std::string_view text) {
        nb::object key = interner ? interner->get(name) : nb::object(from_utf8(name));
        nb::object value = parse_value(globals, text, names);
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0)
            throw_error();
    });
    return out;
}

namespace {

// A deck text shown in a message: at most a line's worth of it.
std::string excerpt(std::string_view s) {
    constexpr size_t max_bytes = 60;
    if (s.size() <= max_bytes)
        return std::string(s);
    size_t cut = max_bytes;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves back to that
    // character's start. If a two-byte character fills bytes 59 and 60, the cut goes from 60 to 59
    // and the character is dropped whole.
    while (cut > 0 && ((unsigned char) s[cut] & 0xC0) == 0x80)
        --cut;
    return std::string(s.substr(0, cut)) + "...";
}

// Element lines outside any block named one by one; past that, one count.
constexpr long max_named_outside = 10;

} // namespace

// A non-null `direct` changes what the pass produces: blocks and comments go into that DirectDeck,
// and neither ir_ nor comments_ is filled. Subckt and Conn are looked up once here rather than for
// each record.
Parser::Parser(nb::handle globals, nb::handle component_map, nb::handle kwargs, DirectDeck *direct)
    : direct_(direct), globals_(globals), component_map_(component_map), kwargs_(kwargs),
      subckt_(lookup(globals, "Subckt")), conn_(lookup(globals, "Conn")) {}

nb::object Parser::map_component(nb::handle name) {
    // a mapping of the caller's own type answers through its own get()
    if (PyDict_CheckExact(component_map_.ptr())) {
        // A name that the map lacks stands for itself, so with an empty dict there is nothing to
        // look up.
        if (PyDict_GET_SIZE(component_map_.ptr()) == 0)
            return nb::borrow(name);
        nb::object mapped = find_item(component_map_, name);
        return mapped.is_valid() ? mapped : nb::borrow(name);
    }
    return component_map_.attr("get")(name, name);
}

// The Python int is made at the first request and then shared by the record, the ir_ key and the
// parent's children. The direct path never asks, so it makes none.
nb::handle Parser::LineId::get() {
    if (!object.is_valid())
        object = steal(PyLong_FromLong(value));
    return object;
}

// One relevant line: its comment kept (for the records), then the statement
// by its kind.
void Parser::line(long id_value, std::string_view line, long where) {
    // `id_value` counts the relevant lines and keys the records; `where` is the line number used
    // in messages. Zero means that the caller has no separate number, so the count serves for
    // both.
    if (!where)
        where = id_value;
    auto [code, comment] = split_comments(line);
    LineId id{id_value, nb::object()};
    // The comment is kept before the code is looked at, so a line that is only a comment is
    // recorded too, under its own id.
    if (!comment.empty() && !direct_)
        dict_set(comments_, id.get(), from_utf8(comment));
    else if (!comment.empty())
        direct_->comment_bytes += comment.size();
    if (code.empty())
        return;
    // words_ holds views into the caller's line, valid only during this call. Whatever outlives it
    // must be copied, as excerpt() and from_utf8() do.
    words_.clear();
    split_words(code, words_);
    if (words_.empty())
        return;
    // Words are split without empty ones, so first[0] below exists.
    std::string_view first = words_[0];
    if (first == ".subckt")
        open_block(id, where);
    else if (first == ".ends")
        close_block();
    else if (first[0] == '.')
        other_command(first);
    else if (parents_.empty())
        outside_element(code, where);
    else
        element(id, comment, where);
}

// .subckt <name> <ports...> <name=value...>
void Parser::open_block(LineId &id, long where) {
    // Two words are the least: the command and the block's name. Every later word is a port unless
    // it holds a "=".
    if (words_.size() < 2)
        raise(PyExc_IndexError, "list index out of range");
    std::vector<std::string_view> args(words_.begin() + 2, words_.end());
    nb::object component = map_component(from_utf8(words_[1]));
    nb::list ports;
    TextWidth widest_port;
    for (auto w : args)
        if (w.find('=') == std::string_view::npos) {
            ports.append(from_utf8(w));
            ReferenceCount::port_word(w, widest_port);
        }
    // A block's settings are read with kwargs_ alone, not with the settings of a block around it.
    // Elements, in contrast, are given both their block's settings and kwargs_.
    nb::dict settings = ir_settings(globals_, args, Names{kwargs_, nb::handle(), &work_});
    if (direct_) {
        // On this path there is no record and no id, so both stay null. The Open owns the
        // DirectBlock until close_block() hands it on.
        parents_.push_back(Open{nb::object(), settings, nb::object(), nb::list(), where, excerpt(words_[1]),
                                direct_block(component, settings, ports), component, widest_port});
        return;
    }
    // Line ids start at 1, so 0 can stand for "no parent" without meaning a real line.
    nb::object parent_id = parents_.empty() ? nb::object(nb::int_(0)) : parents_.back().id;
    // The last field, children_ids, is only a placeholder: close_block() sets it when the block's
    // elements are known.
    nb::object record = subckt_.make({id.get(), component, nb::tuple(ports), settings, parent_id, nb::tuple()});
    parents_.push_back(Open{record, settings, nb::borrow(id.get()), nb::list(), where, excerpt(words_[1]), nullptr,
                            component, widest_port});
}

std::unique_ptr<DirectBlock> Parser::direct_block(nb::handle component, nb::handle settings, nb::handle ports) {
    auto block = std::make_unique<DirectBlock>();
    // The sizes of the block closed last serve as a guess for this one. They only reserve room, so
    // a wrong guess costs memory or a regrowth, never a wrong result.
    block->codes.expect(last_block_.texts);
    block->elements.reserve(last_block_.elements);
    block->nodes.reserve(last_block_.nodes);
    block->setting_keys.reserve(last_block_.settings);
    block->setting_values.reserve(last_block_.settings);
    block->component = nb::borrow(component);
    block->settings = nb::borrow(settings);
    for (nb::handle port : ports) {
        // Ports get -1, -2, -3 and so on, leaving 0 and up for inner nets: the sign tells them
        // apart, and -1 - code is the place in block->ports. For ports "a b a", the third is still
        // listed, but "a" stays -1.
        auto code = (int32_t) (-1 - (int32_t) block->ports.size());
        block->ports.push_back(nb::borrow(port));
        block->codes.code(to_utf8(port), code); // a repeated port keeps its first place
    }
    return block;
}

// .ends: the innermost open block is done.
void Parser::close_block() {
    if (parents_.empty())
        raise(lookup(globals_, "ParseError"), text(".ends before begin."));
    // Moved out before pop_back(), which destroys the stack's own copy; the rest of the method
    // works on `open` alone.
    Open open = std::move(parents_.back());
    parents_.pop_back();
    references_.cell(open.component, open.widest_port);
    if (direct_) {
        // The sizes are read before the block is moved away below, since the pointer is null
        // afterwards.
        last_block_ = {open.block->codes.texts(), open.block->elements.size(), open.block->nodes.size(),
                       open.block->setting_keys.size()};
        // a block without elements yields no netlist
        if (!open.block->elements.empty())
            direct_->closed.push_back(std::move(open.block));
        return;
    }
    nb::object children = steal(PyList_AsTuple(open.children.ptr()));
    if (PyObject_SetAttrString(open.record.ptr(), "children_ids", children.ptr()) < 0)
        throw_error();
    // A block enters ir_ only when it closes, hence after its elements and inner blocks. One that
    // is never closed gets no entry of its own.
    dict_set(ir_, open.id, open.record);
}

// Any other dot-command: .global is passed over, the rest refused.
void Parser::other_command(std::string_view first) {
    if (first != ".global")
        raise(lookup(globals_, "ParseError"), from_utf8("Unsupported command: " + std::string(first) + "."));
}

// An element line outside any block: kept out of the result as before, but
// never silently: said once the deck has been read, so a deck that fails
// says only why.
void Parser::outside_element(std::string_view code, long where) {
    // The first ten lines are stored with their text, copied because `code` ends with the line;
    // from the eleventh on only the count and last_outside_ move.
    if (++outside_ <= max_named_outside)
        outside_named_.emplace_back(where, excerpt(code));
    last_outside_ = where;
}

// <name> <nets...> <component> <name=value...>, in the innermost open block.
void Parser::element(LineId &id, std::string_view comment, long where) {
    // A reference into the stack: nothing in this method may open or close a block, or it would
    // dangle.
    Open &parent = parents_.back();
    std::string_view name = words_[0];
    std::vector<std::string_view> &el = el_;
    el.assign(words_.begin() + 1, words_.end());
    long k = find_source_keyword(el);
    if (k >= 0) {
        rewritten_.clear();
        rewritten_.reserve(el.size());
        int j = 0;
        for (size_t i = (size_t) k + 1; i < el.size(); ++i)
            rewritten_.push_back(rewrite_control(el[i], j));
        // The views are taken only once rewritten_ is full, since a growing vector moves its
        // strings and a short string's characters move with it. With the keyword at k = 2, el[3]
        // takes rewritten_[0].
        for (size_t i = (size_t) k + 1; i < el.size(); ++i)
            el[i] = rewritten_[i - (size_t) k - 1];
    }
    std::vector<std::string_view> &nets = nets_;
    nets.clear();
    for (auto w : el)
        if (!holds(w, '='))
            nets.push_back(w);
    if (nets.empty())
        raise(PyExc_IndexError, "tuple index out of range");
    // The last word without a "=" is the component. For a source this is the keyword, because all
    // the words after it were given a "=": "e1 a b vcvs 2" leaves the nets a and b, the component
    // vcvs and the setting gain=2.
    std::string_view component_word = nets.back();
    nets.pop_back();
    Names names{parent.settings, kwargs_, &work_, true, &interner_};
    nb::object component = map_component(interner_.get(component_word));
    // the references its nodes make, counted before any is made; a node
    // that is no port of the block may become one of its cell's
    references_.element(name, component, nets.size());
    for (std::string_view net : nets)
        ReferenceCount::port_word(net, parent.widest_port);
    if (direct_) {
        direct_element(parent, name, el, nets, component, comment, where);
        return;
    }
    nb::object ports = steal(PyTuple_New((Py_ssize_t) nets.size()));
    // PyTuple_SET_ITEM takes over the reference, hence release(). It is allowed only because the
    // tuple is new and not yet seen by other code.
    for (size_t i = 0; i < nets.size(); ++i)
        PyTuple_SET_ITEM(ports.ptr(), (Py_ssize_t) i, from_utf8(nets[i]).release().ptr());
    nb::dict settings = ir_settings(globals_, el, names, &interner_);
    nb::object record = conn_.make({id.get(), from_utf8(name), component, ports, settings, parent.id});
    parent.children.append(id.get());
    dict_set(ir_, id.get(), record);
}

// The name in a value written as one quoted name ('w'), which the value
// grammar reads as that parameter: a letter or "_" first (but none that may
// begin "inf" or "nan"), then letters, digits and "_". Empty for any other value.
static std::string_view quoted_name(std::string_view value) {
    // At least three characters, so that the name between the quotes is not empty and front()
    // below is valid.
    if (value.size() < 3 || value.front() != '\'' || value.back() != '\'')
        return {};
    std::string_view name = value.substr(1, value.size() - 2);
    auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    char first = name.front();
    // An empty answer only sends the text on to parse_value, so refusing every name with these
    // first letters, such as 'n1', costs speed and not correctness.
    if (!word(first) || first == 'i' || first == 'I' || first == 'n' || first == 'N')
        return {};
    for (char c : name)
        if (!word(c) && !(c >= '0' && c <= '9'))
            return {};
    return name;
}

// Fills el's settings in one of two forms: a dict marked raw, or a run of entries in the block's
// setting_keys and setting_values. The pairs are all read before the choice, as one value can
// decide it for the whole element.
void Parser::direct_settings(DirectBlock &block, DirectElement &el, const std::vector<std::string_view> &words,
                             const Names &names) {
    // the values in the deck's order, as the records' settings are read
    pairs_.clear();
    // Null when no SharedFloats lives on this thread; number() then makes a new float each time.
    SharedFloats *floats = SharedFloats::active();
    each_setting(words, [&](std::string_view name, std::string_view text) {
        nb::object key = interner_.get(name);
        double number;
        nb::object value;
        // The two cheap forms are tried first, and whatever they do not recognise goes through the
        // full value grammar.
        if (plain_number(text, number))
            value = SharedFloats::number(floats, number);
        else if (std::string_view name = quoted_name(text); !name.empty())
            value = eval_value(globals_, name, names);
        else
            value = parse_value(globals_, text, names);
        pairs_.emplace_back(std::move(key), std::move(value));
    });
    // Without a keymap, or with any value of a float subclass, the element takes the dict form.
    // Once true, `generic` stays true.
    bool generic = !direct_->keymap.is_valid();
    for (auto &[key, value] : pairs_)
        generic = generic || (PyFloat_Check(value.ptr()) && !PyFloat_CheckExact(value.ptr()));
    if (generic) {
        // what the records carry; the netlist builder patches it
        nb::dict raw;
        for (auto &[key, value] : pairs_)
            if (PyDict_SetItem(raw.ptr(), key.ptr(), value.ptr()) < 0)
                throw_error();
        el.settings = std::move(raw);
        el.raw = true;
        return;
    }
    // what the records' settings become in the netlist, made at once
    items_.clear();
    // items_ holds bare pointers borrowed from pairs_, so pairs_ must stay unchanged until the
    // results have been copied into the block.
    for (auto &[key, value] : pairs_)
        items_.emplace_back(key.ptr(), value.ptr());
    patch_setting_pairs(items_, direct_->keymap, scratch_);
    // The start is read before the entries are added. If the block holds 5 settings and this
    // element brings 2, it gets settings_at 5 and settings_count 2. Keys and values are pushed in
    // pairs and must stay in step.
    el.settings_at = (uint32_t) block.setting_keys.size();
    el.settings_count = (uint32_t) scratch_.keys.size();
    for (size_t i = 0; i < scratch_.keys.size(); ++i) {
        // Each pointer stored in the block gets its own reference, because the vectors hold plain
        // pointers.
        block.setting_keys.push_back(nb::handle(scratch_.keys[i]).inc_ref().ptr());
        block.setting_values.push_back(nb::handle(scratch_.values[i]).inc_ref().ptr());
    }
}

void Parser::direct_element(Open &parent, std::string_view name, const std::vector<std::string_view> &words,
                            const std::vector<std::string_view> &nets, nb::handle component,
                            std::string_view comment, long where) {
    DirectBlock &block = *parent.block;
    DirectElement el;
    el.line = (uint32_t) where;
    // Settings come first: if a value fails, no node or comment of this element has been added
    // yet. The element itself is pushed last, when all its offsets are set.
    direct_settings(block, el, words, Names{parent.settings, kwargs_, &work_, true, &interner_});
    el.name = names_.get(name, el.name_id);
    el.component = nb::borrow(component);
    // Comments lie end to end in one buffer, and the element keeps the offset and size of its own;
    // the offset must be taken before the append.
    if (!comment.empty()) {
        el.comment_at = direct_->comments.size();
        el.comment_size = (uint32_t) comment.size();
        direct_->comments.append(comment);
    }
    el.first_node = block.nodes.size();
    el.nodes = (uint32_t) nets.size();
    // The net count is offered as the code for a new net; a net or port met before keeps its old
    // one. With port a, the nets "a x y x" become -1, 0, 1, 0.
    for (std::string_view net : nets)
        block.nodes.push_back(block.codes.code(net, (int32_t) block.codes.nets()));
    block.elements.push_back(std::move(el));
}

// Returns the code already held for `s`, or stores `fresh` and returns it. A caller can therefore
// offer a new code without first asking whether the text is known.
int32_t NetCodes::code(std::string_view s, int32_t fresh) {
    // Checked before the probe, so that an empty slot exists and the loop ends, also in a new
    // table. With 16 slots and 8 entries, 2 * 9 = 18 exceeds 16 and the table doubles.
    if (2 * (entries_.size() + 1) > slots_.size())
        grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = text_hash(s) & mask;; i = (i + 1) & mask) {
        uint32_t slot = slots_[i];
        if (!slot) {
            slots_[i] = (uint32_t) entries_.size() + 1;
            // Negative codes are ports and stay out of nets_. For the others, nets_ lists the
            // entry indices in the order of their codes, provided that callers offer the net count
            // as `fresh`.
            if (fresh >= 0)
                nets_.push_back((uint32_t) entries_.size());
            entries_.push_back(Entry{(uint32_t) texts_.size(), (uint32_t) s.size(), fresh});
            texts_.append(s);
            return fresh;
        }
        const Entry &e = entries_[slot - 1];
        if (e.size == s.size() && same_text(texts_.data() + e.at, s))
            return e.code;
    }
}

void NetCodes::expect(size_t texts) {
    size_t slots = 16;
    // Doubling from 16 keeps the size a power of two, as the masks need: 20 texts ask for 42 slots
    // and get 64. The table is never made smaller.
    while (slots < 2 * (texts + 1))
        slots *= 2;
    if (slots > slots_.size()) {
        entries_.reserve(texts);
        rehash(slots);
    }
}

void NetCodes::grow() { rehash(std::max<size_t>(16, 2 * slots_.size())); }

// Only slots_ is rebuilt; entries_ and texts_ stay, so the indices in nets_ remain valid. The
// entries differ from one another, so finding a free slot needs no comparison. `slots` must be a
// power of two and exceed the number of entries.
void NetCodes::rehash(size_t slots) {
    slots_.assign(slots, 0);
    size_t mask = slots - 1;
    for (size_t k = 0; k < entries_.size(); ++k) {
        size_t i = text_hash(text(entries_[k])) & mask;
        while (slots_[i])
            i = (i + 1) & mask;
        slots_[i] = (uint32_t) k + 1;
    }
}

void Parser::finish() {
    references_.finish();
    for (auto &[where, code] : outside_named_)
        warn(globals_,
             from_utf8("Line " + std::to_string(where) + " is outside any .subckt block and is left out: " + code));
    // With 13 such lines, ten have been named above and this says "3 more lines".
    if (outside_ > max_named_outside)
        warn(globals_, from_utf8(std::to_string(outside_ - max_named_outside) +
                                 " more lines outside any .subckt block are left out; the last is line " +
                                 std::to_string(last_outside_)));
    if (!parents_.empty()) {
        // the outermost unclosed block holds every other one
        const Open &open = parents_.front();
        std::string msg = "Line " + std::to_string(open.where) + " opens the block '" + open.name +
                          "', which no .ends closes: it is left out";
        if (parents_.size() > 1)
            msg += ", with the " + std::to_string(parents_.size() - 1) + " unclosed block" +
                   (parents_.size() > 2 ? "s" : "") + " inside it";
        warn(globals_, from_utf8(msg));
    }
}

nb::object Parser::result() {
    // The warnings are given before the result is handed out, and only here, so a deck that fails
    // while its lines are read does not give them.
    finish();
    return nb::make_tuple(ir_, comments_);
}

nb::object parse_text(nb::handle globals, nb::handle content, nb::handle component_map, nb::handle kwargs) {
    Parser parser(globals, component_map, kwargs);
    read_text(content, parser);
    return parser.result();
}

void read_text(nb::handle content, Parser &parser) {
    // the text's own UTF-8 form when it has one; a copy only for lone surrogates
    std::string copy;
    std::string_view text;
    Py_ssize_t size = 0;
    // The buffer belongs to the str itself, so `content` must stay alive while the lines are read.
    if (const char *data = PyUnicode_AsUTF8AndSize(content.ptr(), &size)) {
        text = std::string_view(data, (size_t) size);
    } else {
        // The pending error must be cleared before other Python calls are made. `copy` is declared
        // outside this branch because `text` goes on pointing into it.
        PyErr_Clear();
        copy = to_utf8(content);
        text = copy;
    }
    RelevantLines lines(text);
    std::string_view line;
    long id = 0;
    // The records hold no cycles; collecting while thousands of them are made
    // only walks the growing IR again and again.
    int was_enabled = PyGC_Disable();
    // The second function runs on failure too, so an error in the deck does not leave the
    // collector switched off.
    try_finally(
        [&] {
            try {
                // the deck's length as its relevant lines measure it, as
                // when they are given one by one
                RelevantLines measure(text);
                size_t length = 0;
                while (measure.next(line))
                    length += line.size();
                parser.expect(length);
                // `id` counts relevant lines from 1, while lines.number() is the line's place in
                // the text; the two part as soon as a line is skipped.
                while (lines.next(line))
                    parser.line(++id, line, lines.number());
            } catch (nb::python_error &e) {
                // The reader still stands on the line that failed, so its number can be attached
                // to the exception before it goes on.
                mark_exception(e, "input_line", nb::int_(lines.number()));
                throw;
            }
        },
        [&] {
            // A collector that was already off stays off, which respects the caller's own choice.
            if (was_enabled)
                PyGC_Enable();
        });
}

nb::object read_deck(nb::handle globals, nb::handle source) {
    // A str is taken as a path, not as deck text. A file opened here is closed here; any other
    // object is just read, and closing it is left to its owner.
    if (PyUnicode_Check(source.ptr()) || pg::isinstance(source, lookup(globals, "Path"))) {
        nb::object f = py::open(source, "r");
        return py::with_closing(f, [&] { return nb::object(f.attr("read")()); });
    }
    return source.attr("read")();
}

namespace {

nb::object parse_lines(nb::handle globals, nb::handle lines, nb::handle component_map, nb::handle kwargs) {
    Parser parser(globals, component_map, kwargs);
    nb::object it = steal(PyObject_GetIter(lines.ptr()));
    // all of them first: the deck's allowance is set by its whole length
    std::vector<std::string> texts;
    size_t length = 0;
    while (true) {
        PyObject *item = PyIter_Next(it.ptr());
        // A null item means either the end or an error raised by the iterator; only
        // PyErr_Occurred() tells them apart.
        if (!item) {
            if (PyErr_Occurred())
                throw_error();
            break;
        }
        nb::object line = nb::steal(item);
        if (!PyUnicode_Check(line.ptr()))
            raise(PyExc_TypeError, "a deck line must be a str, not " + short_type_name(line));
        texts.push_back(to_utf8(line));
        length += texts.back().size();
    }
    // Drops the iterator before the parse, so that what it alone keeps alive can be freed.
    it = nb::object();
    parser.expect(length);
    long id = 0;
    for (std::string &text : texts) {
        // No separate line number is given, so messages use the count of the lines.
        parser.line(++id, text);
        // Swapping with an empty string frees the buffer at once, which clear() need not do. The
        // parser holds no view into the line by now.
        std::string().swap(text);
    }
    return parser.result();
}

nb::object load_deck_into_ir(Call &call) {
    nb::object content = read_deck(call.globals(), call[0]);
    return ir_of_content(call.globals(), content, call[1], call[2]);
}

} // namespace

nb::object ir_of_content(nb::handle globals, nb::handle content, nb::handle component_map, nb::handle kwargs) {
    // A str is cut into lines natively; any other content goes through the module's Python
    // `_iter_relevant_lines` and is then parsed line by line.
    if (PyUnicode_Check(content.ptr()))
        return parse_text(globals, content, component_map, kwargs);
    nb::object lines = lookup(globals, "_iter_relevant_lines")(content);
    return parse_lines(globals, lines, component_map, kwargs);
}

namespace {

nb::object parse_into_ir(Call &call) { return parse_lines(call.globals(), call[0], call[1], call[2]); }

nb::object py_split_comments(Call &call) {
    std::string line = to_utf8(call[0]);
    auto [code, comment] = split_comments(line);
    return nb::make_tuple(from_utf8(code), from_utf8(comment));
}

nb::object py_split_words(Call &call) {
    nb::object line = nb::borrow(call[0]);
    struct State {
        bool started = false;
        std::string text;
        std::vector<std::string_view> words;
        size_t next = 0;
    };
    // Shared between the copies of the iterator function: `words` points into `text`, so the two
    // must live together and stay in place.
    auto st = std::make_shared<State>();
    return make_iterator([line, st]() -> nb::object {
        // The work waits for the first step, so an argument that cannot be converted fails there
        // and not at the call. Empty words are kept here, unlike in split_words().
        if (!st->started) {
            st->started = true;
            st->text = to_utf8(line);
            scan_words(st->text, st->words, true);
        }
        if (st->next >= st->words.size())
            return nb::object();
        return from_utf8(st->words[st->next++]);
    });
}

nb::object py_handle_sources(Call &call) {
    nb::handle words = call[0];
    nb::object seq = steal(PySequence_Fast(words.ptr(), "words must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    std::vector<std::string> owned;
    owned.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i)
        owned.push_back(to_utf8(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    long k = find_source_keyword(owned);
    // Without a keyword the caller gets its own object back, not a copy; otherwise a new list in
    // which the unchanged words are the same objects as before.
    if (k < 0)
        return nb::borrow(words);
    nb::list out;
    for (long i = 0; i <= k; ++i)
        out.append(nb::handle(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    int j = 0;
    for (Py_ssize_t i = k + 1; i < n; ++i) {
        std::string w = rewrite_control(owned[(size_t) i], j);
        if (w == owned[(size_t) i])
            out.append(nb::handle(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
        else
            out.append(from_utf8(w));
    }
    return out;
}

nb::object get_parent_id(Call &call) {
    // No open block gives 0, the same "no parent" id that open_block() uses.
    if (!truthy(call[0]))
        return nb::int_(0);
    nb::object last = steal(PySequence_GetItem(call[0].ptr(), -1));
    return last.attr("id");
}

bool has_eq(nb::handle w) {
    // Asks as Python's `in` does, so a type with its own containment test is respected; a negative
    // answer is an error already set.
    int r = PySequence_Contains(w.ptr(), text("=").ptr());
    if (r < 0)
        throw_error();
    return r == 1;
}

nb::object get_ir_ports(Call &call) {
    nb::list out;
    for (nb::handle w : call[0])
        if (!has_eq(w))
            out.append(w);
    return nb::tuple(out);
}

nb::object get_ir_settings(Call &call) {
    nb::dict out;
    Names names{call[1], nb::handle()};
    for (nb::handle w : call[0]) {
        if (!has_eq(w))
            continue;
        nb::object parts = w.attr("split")("=");
        // The word holds a "=", so a str splits into two parts or more: "a=1" passes, while
        // "a=1=2" gives three and raises.
        if (nb::len(parts) != 2)
            raise_unpack_too_many(2);
        nb::object value = parse_value_obj(call.globals(), parts[1], names);
        out[parts[0]] = value;
    }
    return out;
}

} // namespace

// The order of .params is the order in which each implementation reads call[0], call[1] and so on,
// with the collected keyword arguments last; change the two together.
void def_statements(std::vector<FunctionSpec> &out) {
    out.push_back({.name = "_load_deck_into_ir",
                   .params = {arg("path_or_buf"), arg("component_map"), kwargs("kwargs")},
                   .impl = load_deck_into_ir});
    out.push_back({.name = "_split_comments", .params = {arg("line")}, .impl = py_split_comments});
    out.push_back({.name = "_split_words", .params = {arg("line")}, .impl = py_split_words});
    out.push_back({.name = "_parse_into_ir",
                   .params = {arg("lines"), arg("component_map"), kwargs("kwargs")},
                   .impl = parse_into_ir});
    out.push_back({.name = "_handle_sources", .params = {arg("words")}, .impl = py_handle_sources});
    out.push_back({.name = "_get_parent_id", .params = {arg("parents")}, .impl = get_parent_id});
    out.push_back({.name = "_get_ir_ports", .params = {arg("words")}, .impl = get_ir_ports});
    out.push_back({.name = "_get_ir_settings",
                   .params = {arg("words"), kwargs("kwargs")},
                   .return_annotation = text("dict[str, Any]"),
                   .impl = get_ir_settings});
}

} // namespace deck
