// Deck lines: the interpreter's whitespace and line boundaries over UTF-8,
// the native line pipeline, and the lazy line stages callers can compose.
#include "deck.hpp"

#include "support/builtins.hpp"
#include "support/iterator.hpp"

namespace deck {

using namespace pg;

// Splits deck text into statements in two ways that share one set of whitespace rules, the scanner
// `space_at`. The native way has `PhysicalLines` cut the text at line boundaries, and
// `RelevantLines` pulls from it, strips, joins "+" lines and collapses blanks, mostly handing out
// views instead of copies. The lazy way builds the same result from small iterator stages over
// interpreter objects, which `iter_relevant_lines` chains by name. A change to whitespace, joining
// or the empty-input error in one way has to be made in the other as well. Text crosses between
// interpreter and UTF-8 through the two converters, which also carry lone surrogates.
std::string to_utf8(nb::handle s) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (data)
        return std::string(data, (size_t) size);
    // Lone surrogates have no strict UTF-8 form and raise this error; they alone go on to the
    // "surrogatepass" encoding below. Other errors, such as running out of memory, are passed to
    // the caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        throw_error();
    PyErr_Clear();
    nb::object b = steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t) PyBytes_GET_SIZE(b.ptr()));
}

nb::str from_utf8(std::string_view s) {
    // ASCII text, most of a deck, is copied as it is; one character goes
    // through the decoder, which hands out the interpreter's shared ones
    if (s.size() > 1 && is_ascii(s)) {
        // A maximum character of 127 gives the compact ASCII form, one byte a character, so the
        // UTF-8 bytes can be copied straight in. This holds only because `is_ascii` was checked
        // first.
        PyObject *o = PyUnicode_New((Py_ssize_t) s.size(), 127);
        if (!o)
            throw_error();
        std::memcpy(PyUnicode_1BYTE_DATA(o), s.data(), s.size());
        return nb::steal<nb::str>(o);
    }
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t) s.size(), "surrogatepass");
    return nb::steal<nb::str>(steal(o).release());
}

namespace {

// Tab to carriage return, 0x1C to 0x1F, and the blank, as `str.isspace` has them. C's `isspace`
// leaves out 0x1C to 0x1F, so it is no substitute.
inline bool ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// The bytes among the eight at p that are not printable ASCII (0x20 to
// 0x7F), as 0x80 in their place: exact up to the first one, the only one
// read (a byte below 0x20 borrows into its top bit, and may set those of
// the bytes above it; a byte of 0x80 or more has it).
inline uint64_t unprintable(const unsigned char *p) {
    uint64_t w = load8((const char *) p);
    // Subtracting 0x20 sets the top bit of a smaller byte: 0x0A becomes 0xEA, while 'A' (0x41)
    // becomes 0x21. The borrow from that 0x0A turns a blank just above it into 0xFF, a false mark,
    // which is why only the lowest mark counts.
    return (((w - each_byte(0x20)) & ~w) | w) & each_byte(0x80);
}

// Whether the eight bytes at p are all printable ASCII.
inline bool printable_ascii_word(const unsigned char *p) { return unprintable(p) == 0; }

} // namespace

// Gives the byte length of the whitespace character at `p`, or 0 when there is none. It reads
// `p[0]` unchecked, so `p` must be before `end`. A continuation byte matches no branch and gives
// 0, which lets callers step through other characters byte by byte.
size_t space_at(const char *p, const char *end) {
    auto c = (unsigned char) p[0];
    if (c < 0x80)
        return ascii_space(c) ? 1 : 0;
    size_t left = (size_t) (end - p);
    // Bytes past the end read as 0, which no sequence below accepts, so a character cut off at the
    // end is not taken for a space.
    auto b = [&](size_t i) { return i < left ? (unsigned char) p[i] : 0; };
    if (c == 0xC2)
        return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    if (c == 0xE1)
        return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    if (c == 0xE2) {
        if (b(1) == 0x80) {
            unsigned char x = b(2);
            // The third byte selects U+2000 to U+200A, U+2028, U+2029 and U+202F; for example E2
            // 80 8A is U+200A.
            return ((x >= 0x80 && x <= 0x8A) || x == 0xA8 || x == 0xA9 || x == 0xAF) ? 3 : 0;
        }
        return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
    }
    if (c == 0xE3)
        return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    return 0;
}

namespace {

size_t space_before(const char *begin, const char *end) {
    // UTF-8 is self-synchronising: a lead byte found here starts a character.
    size_t n = (size_t) (end - begin);
    if (n >= 1 && ascii_space((unsigned char) end[-1]))
        return 1;
    if (n >= 2 && (unsigned char) end[-2] == 0xC2 && space_at(end - 2, end) == 2)
        return 2;
    // The result must be exactly 3: an ASCII blank three bytes back would answer 1, and that does
    // not reach up to `end`.
    if (n >= 3 && space_at(end - 3, end) == 3)
        return 3;
    return 0;
}

} // namespace

// The result is a view into the caller's bytes, so it lives only as long as they do. Text of
// nothing but whitespace gives an empty view.
std::string_view strip(std::string_view s) {
    // printable ASCII at both ends, the usual case, leaves nothing to strip
    if (!s.empty()) {
        auto first = (unsigned char) s.front(), last = (unsigned char) s.back();
        if (first > 0x20 && first < 0x80 && last > 0x20 && last < 0x80)
            return s;
    }
    const char *b = s.data(), *e = s.data() + s.size();
    while (b < e) {
        size_t n = space_at(b, e);
        if (!n)
            break;
        b += n;
    }
    while (e > b) {
        size_t n = space_before(b, e);
        if (!n)
            break;
        e -= n;
    }
    return std::string_view(b, (size_t) (e - b));
}

// `in` must not view `out`, which is cleared before anything is read.
void collapse(std::string_view in, std::string &out) {
    out.clear();
    const char *p = in.data(), *e = in.data() + in.size();
    bool pending = false;
    while (p < e) {
        size_t n = space_at(p, e);
        if (n) {
            // A blank is only noted here and written when the next word starts, so none appears at
            // either end: "  a \t b " becomes "a b".
            pending = !out.empty();
            p += n;
            continue;
        }
        if (pending) {
            out.push_back(' ');
            pending = false;
        }
        // copy a run of non-space ASCII at once
        const char *q = p + 1;
        // The byte at `p` is taken whatever it is, so the loop always advances. For a character
        // beyond ASCII that is its lead byte; the continuation bytes follow in later rounds, since
        // `space_at` gives 0 for them.
        while (q < e && (unsigned char) *q > 0x20 && (unsigned char) *q < 0x80)
            ++q;
        out.append(p, (size_t) (q - p));
        p = q;
    }
}

bool is_ascii(std::string_view s) {
    const char *p = s.data();
    size_t n = s.size(), i = 0;
    for (; i + 8 <= n; i += 8)
        if (load8(p + i) & each_byte(0x80))
            return false;
    for (; i < n; ++i)
        if ((unsigned char) p[i] >= 0x80)
            return false;
    return true;
}

bool PhysicalLines::next(std::string_view &line) {
    size_t n = text_.size();
    // Text that ends in a line break has no empty line after it: "a\n" gives one line, and empty
    // text gives none.
    if (pos_ >= n)
        return false;
    const auto *s = (const unsigned char *) text_.data();
    for (size_t i = pos_; i < n; ++i) {
        // printable ASCII, most of a deck, ends no line: passed eight bytes
        // at a time, then one by one
        for (;; i += 8) {
            if (i + 8 > n) {
                while (i < n && s[i] >= 0x20 && s[i] < 0x80)
                    ++i;
                break;
            }
            if (uint64_t m = unprintable(s + i)) {
                // The lowest mark belongs to the first stopping byte, and its bit number divided
                // by eight is that byte's index: a mark in byte 2 is bit 23, and 23 >> 3 is 2.
                i += (size_t) (__builtin_ctzll(m) >> 3);
                break;
            }
        }
        if (i == n)
            break;
        unsigned char c = s[i];
        size_t len = 0;
        if (c < 0x80) {
            // 0x1F is whitespace but ends no line, so this range is narrower than the one in
            // `ascii_space`. A "\r\n" pair counts as one break; otherwise each pair would add an
            // empty line and shift the line numbers.
            if ((c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E))
                len = (c == '\r' && i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
        } else if (c == 0xC2) {
            if (i + 1 < n && s[i + 1] == 0x85)
                len = 2;
        } else if (c == 0xE2) {
            if (i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9))
                len = 3;
        }
        // With `len` still 0 the byte was a tab, another control or part of a longer character;
        // the outer loop steps over it and the fast scan resumes.
        if (len) {
            line = text_.substr(pos_, i - pos_);
            pos_ = i + len;
            ++count_;
            return true;
        }
    }
    line = text_.substr(pos_);
    pos_ = n;
    ++count_;
    return true;
}

namespace {

// A statement that collapsing leaves as it is: ASCII, single blanks between
// words and none at either end.
bool collapsed_already(std::string_view s) {
    // A false answer merely costs a pass through `collapse`, so doubtful text is refused; a wrong
    // true would hand out uncollapsed text.
    if (s.empty() || s.front() == ' ' || s.back() == ' ')
        return s.empty();
    // printable ASCII without two blanks in a row, eight bytes at a time;
    // a blank may end one word and another start the next
    const auto *p = (const unsigned char *) s.data();
    size_t i = 0, n = s.size();
    uint64_t carried = 0;
    for (; i + 8 <= n; i += 8) {
        if (!printable_ascii_word(p + i))
            break;
        uint64_t blanks = bytes_equal(load8((const char *) p + i), ' ');
        // Shifting by one byte lines each blank up with its successor, and `carried` supplies the
        // last byte of the previous word. A blank at index 7 and another at index 8 are caught
        // this way.
        if ((blanks & ((blanks << 8) | carried)) != 0)
            return false;
        carried = blanks >> 56;
    }
    // With 13 bytes, `i` is 8 and the last word covers bytes 5 to 12. Byte 7 is among them, so a
    // pair of blanks across the boundary is still seen.
    if (i < n && i + 8 > n && n >= 8 && printable_ascii_word(p + n - 8)) {
        // the last eight bytes, some seen already, the one before the rest among them
        uint64_t blanks = bytes_equal(load8((const char *) p + n - 8), ' ');
        return (blanks & (blanks << 8)) == 0;
    }
    char prev = i ? s[i - 1] : 0;
    for (char ch : s.substr(i)) {
        auto c = (unsigned char) ch;
        if (c >= 0x80 || (c < 0x20 && ascii_space(c)) || (c == ' ' && prev == ' '))
            return false;
        prev = ch;
    }
    return true;
}

} // namespace

// Works one line ahead, since a statement ends only where a line without "+" follows or the deck
// stops. `out` may view `joined_` or `collapsed_`, so it must be used or copied before the next
// call.
bool RelevantLines::next(std::string_view &out) {
    std::string_view l;
    while (!done_) {
        if (!has_cur_) {
            if (!lines_.next(l)) {
                // A deck without a single line raises the same error as the lazy
                // `join_continuations` does on an empty source.
                if (first_)
                    raise(PyExc_RuntimeError, "generator raised StopIteration");
                done_ = true;
                return false;
            }
            first_ = false;
            cur_ = strip(l);
            is_joined_ = false;
            cur_number_ = lines_.count();
            has_cur_ = true;
        }
        bool ended = true;
        while (lines_.next(l)) {
            std::string_view sl = strip(l);
            if (!sl.empty() && sl[0] == '+') {
                // The statement is copied only at its first continuation; one that stands on a
                // single line stays a view of the deck text.
                if (!is_joined_) {
                    joined_.assign(cur_);
                    is_joined_ = true;
                }
                joined_.push_back(' ');
                joined_.append(strip(sl.substr(1)));
            } else {
                // A blank line ends a statement too: "R1 a", "", "+ b" gives "R1 a" and then "b",
                // because the "+" line joins the empty one.
                nxt_ = sl;
                nxt_number_ = lines_.count();
                ended = false;
                break;
            }
        }
        std::string_view whole = is_joined_ ? std::string_view(joined_) : cur_;
        if (collapsed_already(whole)) {
            out = whole;
        } else {
            collapse(whole, collapsed_);
            out = collapsed_;
        }
        // The number reported is that of the statement's first physical line, however many
        // continuations followed.
        number_ = cur_number_;
        if (ended) {
            done_ = true;
            has_cur_ = false;
        } else {
            // `joined_` is written again only by the next call
            cur_ = nxt_;
            is_joined_ = false;
            cur_number_ = nxt_number_;
        }
        if (!out.empty())
            return true;
    }
    return false;
}

// ---- the stages as callers see them ----------------------------------------

namespace {

nb::object iter_of(nb::handle o) { return steal(PyObject_GetIter(o.ptr())); }

// Pulls one item; invalid at the end.
nb::object pull(nb::handle it) {
    PyObject *v = PyIter_Next(it.ptr());
    if (!v) {
        // `PyIter_Next` returns null both at the end and on failure; only the pending error tells
        // them apart.
        if (PyErr_Occurred())
            throw_error();
        return nb::object();
    }
    return nb::steal(v);
}

nb::object str_strip(nb::handle s) { return steal(PyObject_CallMethod(s.ptr(), "strip", nullptr)); }

// Accepts text only, and raises the `re` module's messages for anything else. A text subclass
// comes back as a plain `str`.
nb::object str_transform(nb::handle item, void (*fn)(std::string_view, std::string &)) {
    if (PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr()))
        raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
    if (!PyUnicode_Check(item.ptr()))
        raise(PyExc_TypeError, "expected string or bytes-like object, got '" + short_type_name(item) + "'");
    std::string in = to_utf8(item), out;
    fn(in, out);
    return from_utf8(out);
}

// Cuts at whichever of '$' and '*' comes first, even inside a word. Blanks before the mark stay:
// "R1 a $ x" becomes "R1 a ".
void cut_comments(std::string_view in, std::string &out) {
    auto d = in.find('$');
    if (d != std::string_view::npos)
        in = in.substr(0, d);
    auto s = in.find('*');
    if (s != std::string_view::npos)
        in = in.substr(0, s);
    out.assign(in);
}

nb::object strip_lines(Call &call) {
    nb::object it = iter_of(call[0]);
    return make_iterator([it]() -> nb::object {
        nb::object v = pull(it);
        return v.is_valid() ? str_strip(v) : v;
    });
}

nb::object join_continuations(Call &call) {
    nb::object src = nb::borrow(call[0]);
    struct State {
        bool started = false, done = false;
        nb::object cur;
    };
    // The callable reaches its progress through a pointer because a lambda's own captures are
    // constant when it is called.
    auto st = std::make_shared<State>();
    return make_iterator([src, st]() -> nb::object {
        if (st->done)
            return nb::object();
        // The source is checked and read only when the first item is asked for, as in a generator.
        // It must already be an iterator: a list is refused with a TypeError here, whereas the
        // other stages call `iter_of` at once.
        if (!st->started) {
            st->started = true;
            if (!PyIter_Check(src.ptr()))
                raise(PyExc_TypeError, "'" + short_type_name(src) + "' object is not an iterator");
            st->cur = pull(src);
            if (!st->cur.is_valid())
                raise(PyExc_RuntimeError, "generator raised StopIteration");
        }
        nb::str plus = text("+");
        while (true) {
            nb::object line = pull(src);
            if (!line.is_valid()) {
                st->done = true;
                return std::move(st->cur);
            }
            int starts = 0;
            if (PyUnicode_Check(line.ptr())) {
                // Direction -1 matches at the start. Just the first character is looked at, so an
                // indented "+" is missed unless the lines were stripped before.
                Py_ssize_t r = PyUnicode_Tailmatch(line.ptr(), plus.ptr(), 0, PY_SSIZE_T_MAX, -1);
                if (r < 0)
                    throw_error();
                starts = (int) r;
            } else {
                nb::object r = steal(PyObject_CallMethod(line.ptr(), "startswith", "O", plus.ptr()));
                starts = truthy(r);
            }
            if (starts) {
                // The "+" is dropped and the rest stripped, then added after one blank: "R1 a" and
                // "+  b" give "R1 a b".
                nb::object rest = steal(PySequence_GetSlice(line.ptr(), 1, PY_SSIZE_T_MAX));
                st->cur = steal(PyNumber_Add(st->cur.ptr(), text(" ").ptr()));
                st->cur = steal(PyNumber_Add(st->cur.ptr(), str_strip(rest).ptr()));
            } else {
                nb::object out = std::move(st->cur);
                st->cur = line;
                return out;
            }
        }
    });
}

nb::object standardize_spaces(Call &call) {
    nb::object it = iter_of(call[0]);
    return make_iterator([it]() -> nb::object {
        nb::object v = pull(it);
        if (!v.is_valid())
            return v;
        // \s+ -> " " without the final strip
        return str_transform(v, [](std::string_view in, std::string &out) {
            out.clear();
            const char *p = in.data(), *e = in.data() + in.size();
            while (p < e) {
                size_t n = space_at(p, e);
                if (n) {
                    out.push_back(' ');
                    // `n` is measured anew for each character, as whitespace takes one to three
                    // bytes. A run at either end also leaves one blank: " a\t\tb " becomes " a b
                    // ".
                    while (p < e && (n = space_at(p, e)))
                        p += n;
                    continue;
                }
                out.push_back(*p++);
            }
        });
    });
}

nb::object filter_empty(Call &call) {
    nb::object it = iter_of(call[0]);
    return make_iterator([it]() -> nb::object {
        while (true) {
            nb::object v = pull(it);
            // The end is tested before truth, so an invalid object never reaches `truthy`.
            if (!v.is_valid() || truthy(v))
                return v;
        }
    });
}

nb::object strip_comments(Call &call) {
    nb::object it = iter_of(call[0]);
    return make_iterator([it]() -> nb::object {
        nb::object v = pull(it);
        return v.is_valid() ? str_transform(v, cut_comments) : v;
    });
}

nb::object chain(Call &call) {
    nb::object funcs = nb::borrow(call[0]);
    FunctionSpec spec{.name = "chained",
                      .qualname = "_chain.<locals>.chained",
                      .params = {arg("x")},
                      .impl = [funcs](Call &inner) -> nb::object {
                          nb::object v = nb::borrow(inner[0]);
                          // Functions apply from left to right, each to the result of the one
                          // before; with none, the argument itself is returned.
                          for (nb::handle f : nb::borrow<nb::tuple>(funcs))
                              v = steal(PyObject_CallOneArg(f.ptr(), v.ptr()));
                          return v;
                      }};
    return make_function(std::move(spec), call.globals());
}

nb::object iter_relevant_lines(Call &call) {
    nb::object lines = steal(PyObject_CallMethod(call[0].ptr(), "splitlines", nullptr));
    // The order matters: stripping first brings "+" to the front for the join, and the second
    // strip removes the end blanks that `standardize_spaces` keeps. Filtering comes last, since
    // dropping empty lines before the join would attach a "+" line to an earlier statement.
    nb::object chained = steal(PyObject_CallFunctionObjArgs(
        call.g("_chain").ptr(), call.g("_strip_lines").ptr(), call.g("_join_continuations").ptr(),
        call.g("_standardize_spaces").ptr(), call.g("_strip_lines").ptr(), call.g("_filter_empty").ptr(), nullptr));
    return steal(PyObject_CallOneArg(chained.ptr(), lines.ptr()));
}

} // namespace

// The names registered here are the ones `iter_relevant_lines` looks up, so renaming a stage means
// changing both places.
void def_lines(nb::handle, std::vector<FunctionSpec> &out) {
    out.push_back({.name = "_chain", .params = {varargs("funcs")}, .impl = chain});
    out.push_back({.name = "_strip_lines", .params = {arg("lines")}, .impl = strip_lines});
    out.push_back({.name = "_join_continuations", .params = {arg("lines")}, .impl = join_continuations});
    out.push_back({.name = "_strip_comments", .params = {arg("lines")}, .impl = strip_comments});
    out.push_back({.name = "_standardize_spaces", .params = {arg("lines")}, .impl = standardize_spaces});
    out.push_back({.name = "_filter_empty", .params = {arg("lines")}, .impl = filter_empty});
    out.push_back({.name = "_iter_relevant_lines", .params = {arg("content")}, .impl = iter_relevant_lines});
}

} // namespace deck
