// The writer follows PyYAML's representer, serializer and emitter step by
// step for what safe_dump's defaults reach, keeping the emitter's own state
// (column, whether the last character was white space or indentation, the
// stack of indents) so that line folding and indentation come out the same.
#include "yaml_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace pg::yaml {

namespace {

// Deeper nesting goes to safe_dump, whose representer recurses in Python,
// three frames a level, and meets the interpreter's default recursion limit
// some 330 levels down. The deck reader takes a setting 101 levels deep (100
// brackets in a tuple), which a netlist puts 5 levels down: every netlist it
// reads stays well within this.
constexpr int max_depth = 150;
constexpr size_t best_width = 80;
constexpr size_t piece_size = 64 * 1024;

// One str's code points, read in the str's own width.
template <class C> struct Text {
    const C *p;
    size_t n;
    uint32_t operator[](size_t i) const { return p[i]; }
};

template <class F> decltype(auto) with_text(PyObject *s, F &&f) {
    size_t n = (size_t) PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
        return f(Text<Py_UCS1>{PyUnicode_1BYTE_DATA(s), n});
    case PyUnicode_2BYTE_KIND:
        return f(Text<Py_UCS2>{PyUnicode_2BYTE_DATA(s), n});
    default:
        return f(Text<Py_UCS4>{PyUnicode_4BYTE_DATA(s), n});
    }
}

// Characters that may not start a plain scalar at all.
bool is_leading_indicator(uint32_t ch) {
    switch (ch) {
    case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
    case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
        return true;
    default:
        return false;
    }
}

bool is_break(uint32_t ch) { return ch == '\n' || ch == 0x85 || ch == 0x2028 || ch == 0x2029; }
bool is_blank_or_break(uint32_t ch) {
    return ch == 0 || ch == ' ' || ch == '\t' || ch == '\r' || is_break(ch);
}
bool is_digit(uint32_t ch) { return ch >= '0' && ch <= '9'; }

// What the emitter's analysis of a scalar decides, with allow_unicode off.
struct Analysis {
    bool empty = false, multiline = false, allow_block_plain = true, allow_single_quoted = true;
};

// Printable ASCII that sets none of the analysis' flags past the first
// character: no blank, break, ':' or '#'.
constexpr std::array<bool, 128> quiet = [] {
    std::array<bool, 128> a{};
    for (int c = 0x21; c <= 0x7E; ++c)
        a[(size_t) c] = c != ':' && c != '#';
    return a;
}();

template <class T> Analysis analyze(const T &t) {
    Analysis a;
    size_t n = t.n;
    if (n == 0) {
        a.empty = true;
        return a;
    }
    size_t quiet_run = 0;
    while (quiet_run < n && t[quiet_run] < 128 && quiet[t[quiet_run]])
        ++quiet_run;
    if (quiet_run == n) {
        // only the first character and the document markers can matter
        uint32_t c = t[0];
        a.allow_block_plain =
            !(is_leading_indicator(c) || (n == 1 && (c == '?' || c == '-')) ||
              (n >= 3 && ((c == '-' && t[1] == '-' && t[2] == '-') || (c == '.' && t[1] == '.' && t[2] == '.'))));
        return a;
    }
    bool block_indicators = false, line_breaks = false, special = false;
    bool leading = false, trailing = false, break_space = false, space_break = false;
    if (n >= 3 && ((t[0] == '-' && t[1] == '-' && t[2] == '-') || (t[0] == '.' && t[1] == '.' && t[2] == '.')))
        block_indicators = true;
    bool preceded_by_ws = true;
    bool followed_by_ws = n == 1 || is_blank_or_break(t[1]);
    bool previous_space = false, previous_break = false;
    for (size_t i = 0; i < n; ++i) {
        uint32_t ch = t[i];
        if (i == 0) {
            if (is_leading_indicator(ch))
                block_indicators = true;
            if ((ch == '?' || ch == ':' || ch == '-') && followed_by_ws)
                block_indicators = true;
        } else {
            if (ch == ':' && followed_by_ws)
                block_indicators = true;
            if (ch == '#' && preceded_by_ws)
                block_indicators = true;
        }
        if (is_break(ch))
            line_breaks = true;
        if (!(ch == '\n' || (ch >= 0x20 && ch <= 0x7E)))
            special = true;
        if (ch == ' ') {
            leading = leading || i == 0;
            trailing = trailing || i == n - 1;
            if (previous_break)
                break_space = true;
            previous_space = true;
            previous_break = false;
        } else if (is_break(ch)) {
            leading = leading || i == 0;
            trailing = trailing || i == n - 1;
            if (previous_space)
                space_break = true;
            previous_space = false;
            previous_break = true;
        } else {
            previous_space = previous_break = false;
        }
        preceded_by_ws = is_blank_or_break(ch);
        followed_by_ws = i + 2 >= n || is_blank_or_break(t[i + 2]);
    }
    a.multiline = line_breaks;
    if (leading || trailing || line_breaks || block_indicators)
        a.allow_block_plain = false;
    if (break_space || space_break || special)
        a.allow_block_plain = a.allow_single_quoted = false;
    return a;
}

// The implicit resolvers of PyYAML's Resolver, on text of printable ASCII:
// true when the text would read back as something other than a string.
template <class T> struct Scan {
    const T &t;
    size_t i = 0;
    bool end() const { return i >= t.n; }
    uint32_t peek() const { return i < t.n ? t[i] : 0; }
    bool eat(uint32_t ch) {
        if (peek() != ch || end())
            return false;
        ++i;
        return true;
    }
    bool eat_any(const char *set) {
        uint32_t ch = peek();
        if (end() || ch == 0 || !std::strchr(set, (int) ch))
            return false;
        ++i;
        return true;
    }
    bool eat_digit() { return is_digit(peek()) && !end() ? (++i, true) : false; }
    size_t digits() {
        size_t k = 0;
        while (eat_digit())
            ++k;
        return k;
    }
    void digits_or_underscores() {
        while (eat_digit() || eat('_')) {
        }
    }
    // (?::[0-5]?[0-9])+ followed by something that is no digit
    bool sexagesimal() {
        size_t groups = 0;
        while (eat(':')) {
            size_t start = i, k = digits();
            if (k == 0 || k > 2 || (k == 2 && t[start] > '5'))
                return false;
            ++groups;
        }
        return groups > 0;
    }
};

template <class T> bool matches_float(const T &t) {
    auto alt = [&](auto body) {
        Scan<T> s{t};
        return body(s) && s.end();
    };
    auto exponent = [](Scan<T> &s) {
        size_t at = s.i;
        if (s.eat_any("eE") && s.eat_any("-+") && s.digits() > 0)
            return true;
        s.i = at;
        return true;
    };
    if (alt([&](Scan<T> &s) {
            s.eat_any("-+");
            if (!s.eat_digit())
                return false;
            s.digits_or_underscores();
            if (!s.eat('.'))
                return false;
            s.digits_or_underscores();
            return exponent(s);
        }))
        return true;
    if (alt([&](Scan<T> &s) {
            if (!s.eat('.') || !s.eat_digit())
                return false;
            s.digits_or_underscores();
            return exponent(s);
        }))
        return true;
    if (alt([&](Scan<T> &s) {
            s.eat_any("-+");
            if (!s.eat_digit())
                return false;
            s.digits_or_underscores();
            // [0-9_]* took the digits of no group: a ':' must follow
            if (!s.sexagesimal() || !s.eat('.'))
                return false;
            s.digits_or_underscores();
            return true;
        }))
        return true;
    std::string rest;
    for (size_t i = 0; i < t.n; ++i)
        rest += (char) t[i];
    std::string_view v = rest;
    if (!v.empty() && (v[0] == '-' || v[0] == '+'))
        v.remove_prefix(1);
    if (v == ".inf" || v == ".Inf" || v == ".INF")
        return true;
    return rest == ".nan" || rest == ".NaN" || rest == ".NAN";
}

template <class T> bool matches_int(const T &t) {
    auto alt = [&](auto body) {
        Scan<T> s{t};
        s.eat_any("-+");
        return body(s) && s.end();
    };
    auto run_of = [](Scan<T> &s, const char *set) {
        size_t k = 0;
        while (s.eat_any(set))
            ++k;
        return k;
    };
    if (alt([&](Scan<T> &s) { return s.eat('0') && s.eat('b') && run_of(s, "01_") > 0; }))
        return true;
    if (alt([&](Scan<T> &s) { return s.eat('0') && run_of(s, "01234567_") > 0; }))
        return true;
    if (alt([&](Scan<T> &s) {
            if (s.eat('0'))
                return true;
            if (!s.eat_any("123456789"))
                return false;
            s.digits_or_underscores();
            return true;
        }))
        return true;
    if (alt([&](Scan<T> &s) { return s.eat('0') && s.eat('x') && run_of(s, "0123456789abcdefABCDEF_") > 0; }))
        return true;
    return alt([&](Scan<T> &s) {
        if (!s.eat_any("123456789"))
            return false;
        s.digits_or_underscores();
        return s.sexagesimal();
    });
}

template <class T> bool matches_timestamp(const T &t) {
    Scan<T> s{t};
    if (s.digits() != 4 || !s.eat('-'))
        return false;
    size_t month = s.digits();
    if (month < 1 || month > 2 || !s.eat('-'))
        return false;
    size_t day = s.digits();
    if (s.end())
        return month == 2 && day == 2;
    if (day < 1 || day > 2)
        return false;
    if (!s.eat_any("Tt")) {
        if (!s.eat_any(" \t"))
            return false;
        while (s.eat_any(" \t")) {
        }
    }
    size_t hour = s.digits();
    if (hour < 1 || hour > 2 || !s.eat(':') || s.digits() != 2 || !s.eat(':') || s.digits() != 2)
        return false;
    if (s.eat('.'))
        s.digits();
    if (s.end())
        return true;
    while (s.eat_any(" \t")) {
    }
    if (s.eat('Z'))
        return s.end();
    if (!s.eat_any("-+"))
        return false;
    size_t zone = s.digits();
    if (zone < 1 || zone > 2)
        return false;
    if (s.eat(':') && s.digits() != 2)
        return false;
    return s.end();
}

template <class T> bool resolves_implicitly(const T &t) {
    size_t n = t.n;
    if (n == 0)
        return true;
    uint32_t first = t[0];
    auto is = [&](std::string_view word) {
        if (word.size() != n)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (t[i] != (unsigned char) word[i])
                return false;
        return true;
    };
    static constexpr std::string_view words[] = {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE",
                                                 "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF",
                                                 "~", "null", "Null", "NULL", "<<", "=", "!", "&", "*"};
    if (n <= 5 && !is_digit(first) && first != '-' && first != '+' && first != '.')
        for (std::string_view w : words)
            if ((unsigned char) w[0] == first && is(w))
                return true;
    if (first < 128 && first != 0 && std::strchr("-+0123456789.", (int) first)) {
        if (matches_float(t))
            return true;
        if (first != '.' && matches_int(t))
            return true;
        if (is_digit(first) && matches_timestamp(t))
            return true;
    }
    return false;
}

// The length of the tag the emitter prepares for a scalar key ('!!str'),
// which counts towards the 128 characters of a simple key.
size_t tag_length(PyObject *o) {
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o))
        return 5;
    if (PyFloat_CheckExact(o))
        return 7;
    return 6; // !!bool, !!null
}

bool is_scalar(PyObject *o) {
    return PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
           o == Py_None;
}

// A scalar other than str or int as the representer writes it.
std::string scalar_text(PyObject *o) {
    if (o == Py_None)
        return "null";
    if (o == Py_True)
        return "true";
    if (o == Py_False)
        return "false";
    double v = PyFloat_AS_DOUBLE(o);
    if (std::isnan(v))
        return ".nan";
    if (std::isinf(v))
        return v > 0 ? ".inf" : "-.inf";
    char *r = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!r)
        throw_error();
    std::string s(r);
    PyMem_Free(r);
    if (s.find('.') == std::string::npos) {
        size_t e = s.find('e');
        if (e != std::string::npos)
            s.insert(e, ".0");
    }
    return s;
}

struct Node {
    nb::object held; // so that no other object takes its address meanwhile
    uint32_t anchor = 0; // 0: none
    bool seen_twice = false;
    bool written = false;
};

// The text of a document that the sink changed while it was written.
constexpr const char *changed = "the document changed while it was written";

// One level of the writing pass against the interpreter's recursion guard: a
// sink that calls a writer again nests one writer's levels in another's.
class Level {
public:
    Level() {
        if (!enter_native_level(" while writing YAML"))
            throw_error();
    }
    ~Level() { leave_native_level(); }
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;
};

class Writer {
public:
    Writer(bool sort_keys, const Sink &sink) : sort_keys_(sort_keys), sink_(sink) {}

    // The first pass: false when the document is not for this writer.
    // `root` is held by the caller.
    bool prepare(PyObject *root) {
        // read before anything is borrowed: the sys module may hold anything
        nb::object limit = import("sys").attr("get_int_max_str_digits")();
        max_int_digits_ = PyLong_AsLongLong(limit.ptr());
        if (max_int_digits_ == -1 && PyErr_Occurred())
            throw_error();
        return visit(root, 0);
    }

    void write_document(PyObject *root) {
        nb::object held = nb::borrow(root);
        buf_.reserve(piece_size + 256);
        node(root, true, false, false, 0);
        write_indent();
        if (open_ended_) {
            indicator("...", true);
            write_indent();
        }
        flush();
    }

private:
    // -- the first pass: types, depth, shared containers and key order
    //
    // It runs no Python code but a collection on 3.11, which may start where a
    // key list is made, with its callbacks and finalizers; what it visits is
    // held all the same (each item by one reference of its own, as each
    // level below the root), so that such code can change the document but
    // never free what is being looked at.

    bool visit(PyObject *o, int depth) {
        if (PyUnicode_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) || o == Py_None)
            return true;
        if (PyLong_CheckExact(o))
            return int_text_known(o);
        bool list = PyList_CheckExact(o), tuple = PyTuple_CheckExact(o), dict = PyDict_CheckExact(o);
        if (!list && !tuple && !dict)
            return false;
        if (depth >= max_depth)
            return false;
        // the representer keeps every container but the empty tuple by
        // identity; one held in a single place (its container, besides this
        // pass) cannot be met twice
        if (!(tuple && PyTuple_GET_SIZE(o) == 0) && (depth == 0 || Py_REFCNT(o) > 2)) {
            auto [it, fresh] = nodes_.try_emplace(o);
            if (fresh)
                it->second.held = nb::borrow(o);
            if (!fresh) {
                if (!it->second.seen_twice) {
                    it->second.seen_twice = true;
                    it->second.anchor = ++last_anchor_;
                }
                return true;
            }
        }
        if (list) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
                nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
                if (!visit(item.ptr(), depth + 1))
                    return false;
            }
            return true;
        }
        if (tuple) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
                nb::object item = nb::borrow(PyTuple_GET_ITEM(o, i));
                if (!visit(item.ptr(), depth + 1))
                    return false;
            }
            return true;
        }
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value))
            if (!is_scalar(key) || (PyLong_CheckExact(key) && !int_text_known(key)))
                return false;
        if (sort_keys_ && PyDict_GET_SIZE(o) > 1 && !sort(o))
            return false;
        bool ok = true;
        for_values(o, [&](PyObject *v) {
            if (!ok)
                return;
            if (!v) { // a collection changed the mapping: safe_dump takes it as it is now
                ok = false;
                return;
            }
            nb::object held = nb::borrow(v);
            ok = visit(v, depth + 1);
        });
        return ok;
    }

    // False for an int that str() refuses (more digits than the interpreter
    // converts), which safe_dump then raises itself. Told from its size, not
    // by converting it: a conversion of many digits runs Python code. An int
    // within a digit of the limit goes to safe_dump too, which writes it.
    bool int_text_known(PyObject *o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (overflow == 0 || max_int_digits_ <= 0)
            return true;
        long long bits = bit_length(o);
        // at most this many decimal digits (30103 / 100000 is a little over
        // log10(2))
        return bits * 30103 / 100000 + 1 <= max_int_digits_;
    }

    // An int as the representer writes it: str(), its decimal text.
    std::string int_text(PyObject *o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred())
            throw_error();
        if (overflow == 0) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            return std::string(buf, r.ptr);
        }
        auto it = big_ints_.find(o);
        if (it != big_ints_.end())
            return it->second.text;
        // made once for each such int: str() of many digits runs Python code
        nb::object held = nb::borrow(o);
        before_python();
        std::string text = utf8(str(o));
        big_ints_.emplace(o, BigInt{held, text});
        return text;
    }

    std::string text_of(PyObject *o) { return PyLong_CheckExact(o) ? int_text(o) : scalar_text(o); }

    // sorted(mapping.items()) as the representer tries it: keys are unique
    // scalars, so the items compare as their keys do; a TypeError keeps the
    // mapping's own order.
    bool sort(PyObject *dict) {
        PyObject *keys = PyDict_Keys(dict);
        if (!keys) {
            PyErr_Clear();
            return false;
        }
        nb::object held = nb::steal(keys);
        if (PyList_Sort(keys) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                return false;
            }
            PyErr_Clear();
            return true;
        }
        sorted_[dict] = Sorted{nb::borrow(dict), held};
        return true;
    }

    // The values of a mapping in the order they are written, each borrowed
    // (null for a key that a collection took away meanwhile).
    template <class F> void for_values(PyObject *dict, F &&f) {
        if (sort_keys_) {
            auto it = sorted_.find(dict);
            if (it != sorted_.end()) {
                PyObject *keys = it->second.keys.ptr();
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
                    PyObject *v = PyDict_GetItemWithError(dict, PyList_GET_ITEM(keys, i));
                    if (!v)
                        PyErr_Clear();
                    f(v);
                }
                return;
            }
        }
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &key, &value))
            f(value);
    }

    // A mapping being written. Once Python code may have run (the sink,
    // str() of a long int) while it is open, its keys as they were before
    // are kept, and what follows must come in that order: a mapping that
    // changed shows as one, a key gone, one more, or keys in another order
    // (the mapping made anew), as its items are written or after its last.
    struct Open {
        PyObject *dict = nullptr;
        Py_ssize_t pos = 0;
        size_t done = 0;
        std::vector<nb::object> keys; // all of them, once taken
        bool taken = false;
    };

    // Called before any Python code runs while writing.
    void before_python() {
        ++python_runs_;
        for (Open *m : open_) {
            if (m->taken)
                continue;
            m->taken = true;
            m->keys.reserve((size_t) PyDict_GET_SIZE(m->dict));
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(m->dict, &pos, &key, &value))
                m->keys.push_back(nb::borrow(key));
        }
    }

    void has_all_keys(PyObject *dict, PyObject *keys, Py_ssize_t size) {
        if (PyDict_GET_SIZE(dict) != size)
            raise(PyExc_RuntimeError, changed);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
            int found = PyDict_Contains(dict, PyList_GET_ITEM(keys, i));
            if (found < 0)
                throw_error();
            if (!found)
                raise(PyExc_RuntimeError, changed);
        }
    }

    // The items while writing, when the sink runs between two items and may
    // change anything: each key and value is held while it is written, and a
    // mapping whose size or keys changed stops the writing.
    template <class F> void for_items_held(PyObject *dict, F &&f) {
        Py_ssize_t size = PyDict_GET_SIZE(dict);
        auto value_of = [&](PyObject *k) {
            PyObject *v = PyDict_GetItemWithError(dict, k);
            if (!v && PyErr_Occurred())
                throw_error();
            if (!v || PyDict_GET_SIZE(dict) != size)
                raise(PyExc_RuntimeError, changed);
            return nb::borrow(v);
        };
        if (sort_keys_) {
            auto it = sorted_.find(dict);
            if (it != sorted_.end()) {
                nb::object keys = it->second.keys;
                uint64_t runs = python_runs_;
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
                    nb::object k = nb::borrow(PyList_GET_ITEM(keys.ptr(), i));
                    f(k.ptr(), value_of(k.ptr()));
                }
                if (runs != python_runs_)
                    has_all_keys(dict, keys.ptr(), size);
                return;
            }
        }
        Open m;
        m.dict = dict;
        open_.push_back(&m);
        struct Close {
            std::vector<Open *> &open;
            ~Close() { open.pop_back(); }
        } close{open_};
        PyObject *key, *value;
        for (;;) {
            if (PyDict_GET_SIZE(dict) != size)
                raise(PyExc_RuntimeError, changed);
            if (!PyDict_Next(dict, &m.pos, &key, &value))
                break;
            if (m.taken && (m.done == m.keys.size() || m.keys[m.done].ptr() != key))
                raise(PyExc_RuntimeError, changed);
            ++m.done;
            nb::object k = nb::borrow(key);
            f(k.ptr(), nb::borrow(value));
        }
        if (!m.taken)
            return;
        // the keys already written are still there, in the same places
        Py_ssize_t pos = 0;
        size_t i = 0;
        while (PyDict_Next(dict, &pos, &key, &value))
            if (i == m.keys.size() || m.keys[i++].ptr() != key)
                raise(PyExc_RuntimeError, changed);
        if (i != m.keys.size())
            raise(PyExc_RuntimeError, changed);
    }

    // -- output

    void out(const char *s, size_t n) {
        buf_.append(s, n);
        if (buf_.size() >= piece_size)
            flush();
    }
    void out(char c) {
        buf_.push_back(c);
        if (buf_.size() >= piece_size)
            flush();
    }
    void flush() {
        if (!buf_.empty()) {
            before_python();
            sink_(buf_.data(), buf_.size());
            buf_.clear();
        }
    }
    template <class T> void out_text(const T &t, size_t start, size_t end) {
        if constexpr (sizeof(*t.p) == 1) {
            out((const char *) t.p + start, end - start);
            return;
        }
        for (size_t i = start; i < end; ++i)
            out((char) t[i]); // printable ASCII only: the rest is escaped
    }

    // -- the emitter's writers

    void indicator(std::string_view text, bool need_whitespace, bool whitespace = false, bool indention = false) {
        if (!(whitespace_ || !need_whitespace)) {
            out(' ');
            ++column_;
        }
        out(text.data(), text.size());
        column_ += text.size();
        whitespace_ = whitespace;
        indention_ = indention_ && indention;
        open_ended_ = false;
    }

    void write_indent() {
        size_t indent = indent_ < 0 ? 0 : (size_t) indent_;
        if (!indention_ || column_ > indent || (column_ == indent && !whitespace_))
            line_break();
        if (column_ < indent) {
            whitespace_ = true;
            static const std::string spaces(256, ' ');
            while (column_ < indent) {
                size_t k = std::min(indent - column_, spaces.size());
                out(spaces.data(), k);
                column_ += k;
            }
        }
    }

    void line_break() {
        whitespace_ = indention_ = true;
        column_ = 0;
        out('\n');
    }

    void push_indent(bool flow, bool indentless) {
        indents_.push_back(indent_);
        if (indent_ < 0)
            indent_ = flow ? 2 : 0;
        else if (!indentless)
            indent_ += 2;
    }
    void pop_indent() {
        indent_ = indents_.back();
        indents_.pop_back();
    }

    template <class T> void write_plain(const T &t, bool split) {
        if (root_context_)
            open_ended_ = true;
        if (t.n == 0)
            return;
        if (!whitespace_) {
            out(' ');
            ++column_;
        }
        whitespace_ = indention_ = false;
        bool spaces = false;
        size_t start = 0;
        for (size_t end = 0; end <= t.n; ++end) {
            bool at_end = end == t.n;
            uint32_t ch = at_end ? 0 : t[end];
            if (spaces) {
                if (at_end || ch != ' ') {
                    if (start + 1 == end && column_ > best_width && split) {
                        write_indent();
                        whitespace_ = indention_ = false;
                    } else {
                        out_text(t, start, end);
                        column_ += end - start;
                    }
                    start = end;
                }
            } else if (at_end || ch == ' ') {
                out_text(t, start, end);
                column_ += end - start;
                start = end;
            }
            if (!at_end)
                spaces = ch == ' ';
        }
    }

    template <class T> void write_single_quoted(const T &t, bool split) {
        indicator("'", true);
        bool spaces = false, breaks = false;
        size_t start = 0, n = t.n;
        for (size_t end = 0; end <= n; ++end) {
            bool at_end = end == n;
            uint32_t ch = at_end ? 0 : t[end];
            if (spaces) {
                if (at_end || ch != ' ') {
                    if (start + 1 == end && column_ > best_width && split && start != 0 && end != n) {
                        write_indent();
                    } else {
                        out_text(t, start, end);
                        column_ += end - start;
                    }
                    start = end;
                }
            } else if (breaks) {
                if (at_end || !is_break(ch)) {
                    // only '\n' reaches here: other breaks are escaped
                    if (t[start] == '\n')
                        line_break();
                    for (size_t i = start; i < end; ++i)
                        line_break();
                    write_indent();
                    start = end;
                }
            } else if (at_end || ch == ' ' || is_break(ch) || ch == '\'') {
                if (start < end) {
                    out_text(t, start, end);
                    column_ += end - start;
                    start = end;
                }
            }
            if (ch == '\'' && !at_end) {
                out("''", 2);
                column_ += 2;
                start = end + 1;
            }
            if (!at_end) {
                spaces = ch == ' ';
                breaks = is_break(ch);
            }
        }
        indicator("'", false);
    }

    template <class T> void write_double_quoted(const T &t, bool split) {
        indicator("\"", true);
        size_t start = 0, n = t.n;
        for (size_t end = 0; end <= n; ++end) {
            bool at_end = end == n;
            uint32_t ch = at_end ? 0 : t[end];
            if (at_end || ch == '"' || ch == '\\' || ch < 0x20 || ch > 0x7E) {
                if (start < end) {
                    out_text(t, start, end);
                    column_ += end - start;
                    start = end;
                }
                if (!at_end) {
                    char esc[12];
                    size_t k = escape(ch, esc);
                    out(esc, k);
                    column_ += k;
                    start = end + 1;
                }
            }
            if (0 < end && end + 1 < n && (ch == ' ' || start >= end) &&
                (long) column_ + (long) end - (long) start > (long) best_width && split) {
                // the text from start to end, then a backslash
                if (start < end) {
                    out_text(t, start, end);
                    column_ += end - start;
                    start = end;
                }
                out('\\');
                ++column_;
                write_indent();
                whitespace_ = indention_ = false;
                if (t[start] == ' ') {
                    out('\\');
                    ++column_;
                }
            }
        }
        indicator("\"", false);
    }

    static size_t escape(uint32_t ch, char *esc) {
        char short_form = 0;
        switch (ch) {
        case 0: short_form = '0'; break;
        case 0x07: short_form = 'a'; break;
        case 0x08: short_form = 'b'; break;
        case 0x09: short_form = 't'; break;
        case 0x0A: short_form = 'n'; break;
        case 0x0B: short_form = 'v'; break;
        case 0x0C: short_form = 'f'; break;
        case 0x0D: short_form = 'r'; break;
        case 0x1B: short_form = 'e'; break;
        case '"': short_form = '"'; break;
        case '\\': short_form = '\\'; break;
        case 0x85: short_form = 'N'; break;
        case 0xA0: short_form = '_'; break;
        case 0x2028: short_form = 'L'; break;
        case 0x2029: short_form = 'P'; break;
        default: break;
        }
        if (short_form) {
            esc[0] = '\\';
            esc[1] = short_form;
            return 2;
        }
        static const char hex[] = "0123456789ABCDEF";
        size_t digits = ch <= 0xFF ? 2 : ch <= 0xFFFF ? 4 : 8;
        esc[0] = '\\';
        esc[1] = digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
        for (size_t i = 0; i < digits; ++i)
            esc[2 + i] = hex[(ch >> (4 * (digits - 1 - i))) & 0xF];
        return 2 + digits;
    }

    // -- nodes

    // A scalar in the block context (empty collections are the only flow
    // ones, and they hold no scalar).
    void scalar(PyObject *o, bool simple_key) {
        push_indent(true, false);
        if (PyUnicode_CheckExact(o)) {
            with_text(o, [&](const auto &t) {
                Analysis a = analyze(t);
                if (!(simple_key && (a.empty || a.multiline)) && a.allow_block_plain && !resolves_implicitly(t))
                    write_plain(t, !simple_key);
                else if (a.allow_single_quoted && !(simple_key && a.multiline))
                    write_single_quoted(t, !simple_key);
                else
                    write_double_quoted(t, !simple_key);
            });
        } else if (PyFloat_CheckExact(o)) {
            // netlists repeat their numbers: each one's text is made once
            double v = PyFloat_AS_DOUBLE(o);
            uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            if (float_texts_.empty())
                float_texts_.resize(size_t(1) << float_cache_bits);
            FloatText &slot = float_texts_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - float_cache_bits)];
            if (!slot.used || slot.bits != bits) {
                std::string s = scalar_text(o);
                slot.used = s.size() <= sizeof slot.text;
                slot.bits = bits;
                slot.size = (uint8_t) std::min(s.size(), sizeof slot.text);
                std::memcpy(slot.text, s.data(), slot.size);
                if (!slot.used) {
                    write_plain(Text<char>{s.data(), s.size()}, !simple_key);
                    pop_indent();
                    return;
                }
            }
            write_plain(Text<char>{slot.text, slot.size}, !simple_key);
        } else {
            std::string s = text_of(o);
            write_plain(Text<char>{s.data(), s.size()}, !simple_key);
        }
        pop_indent();
    }

    // check_simple_key for a scalar key
    bool simple_key(PyObject *key) {
        size_t length;
        if (PyUnicode_CheckExact(key)) {
            length = (size_t) PyUnicode_GET_LENGTH(key);
            // a key of 123 characters or more is never simple
            if (length + 5 >= 128 || length == 0)
                return false;
            bool multiline = with_text(key, [](const auto &t) {
                for (size_t i = 0; i < t.n; ++i)
                    if (is_break(t[i]))
                        return true;
                return false;
            });
            if (multiline)
                return false;
        } else {
            length = text_of(key).size();
        }
        return length + tag_length(key) < 128;
    }

    // `o` is held by the caller for as long as this runs.
    void node(PyObject *o, bool root, bool mapping, bool is_simple_key, int depth) {
        root_context_ = root;
        if (is_scalar(o)) {
            scalar(o, is_simple_key);
            return;
        }
        bool list = PyList_CheckExact(o), dict = PyDict_CheckExact(o);
        // what the first pass let through, unless the sink has changed it
        if ((!list && !dict && !PyTuple_CheckExact(o)) || depth >= max_depth)
            raise(PyExc_RuntimeError, changed);
        Level level;
        bool mapping_context = mapping;
        Node *shared = nullptr;
        if (!nodes_.empty()) {
            auto it = nodes_.find(o);
            if (it != nodes_.end() && it->second.seen_twice)
                shared = &it->second;
        }
        if (shared) {
            char name[16];
            int k = std::snprintf(name, sizeof name, "%c" "id%03u", shared->written ? '*' : '&', shared->anchor);
            indicator(std::string_view(name, (size_t) k), true);
            if (shared->written)
                return;
            shared->written = true;
        }
        if (dict) {
            if (PyDict_GET_SIZE(o) == 0) {
                flow_empty("{", "}");
                return;
            }
            push_indent(false, false);
            for_items_held(o, [&](PyObject *key, const nb::object &value) {
                if (!is_scalar(key))
                    raise(PyExc_RuntimeError, changed);
                write_indent();
                if (simple_key(key)) {
                    node(key, false, true, true, depth + 1);
                    indicator(":", false);
                } else {
                    indicator("?", true, false, true);
                    node(key, false, true, false, depth + 1);
                    write_indent();
                    indicator(":", true, false, true);
                }
                node(value.ptr(), false, true, false, depth + 1);
            });
            pop_indent();
            return;
        }
        Py_ssize_t size = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
        if (size == 0) {
            flow_empty("[", "]");
            return;
        }
        push_indent(false, mapping_context && !indention_);
        for (Py_ssize_t i = 0; i < size; ++i) {
            // a list may lose its items while they are written
            if (list && PyList_GET_SIZE(o) != size)
                raise(PyExc_RuntimeError, changed);
            nb::object item = nb::borrow(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
            write_indent();
            indicator("-", true, false, true);
            node(item.ptr(), false, false, false, depth + 1);
        }
        pop_indent();
    }

    void flow_empty(const char *open, const char *close) {
        indicator(open, true, true);
        push_indent(true, false);
        pop_indent();
        indicator(close, false);
    }

    static constexpr int float_cache_bits = 10;
    struct FloatText {
        uint64_t bits = 0;
        bool used = false;
        uint8_t size = 0;
        char text[32];
    };
    std::vector<FloatText> float_texts_;

    struct Sorted {
        nb::object dict, keys; // the mapping held, and its keys in order
    };
    struct BigInt {
        nb::object held;
        std::string text;
    };

    bool sort_keys_;
    const Sink &sink_;
    std::unordered_map<PyObject *, Node> nodes_;
    std::unordered_map<PyObject *, Sorted> sorted_;
    std::unordered_map<PyObject *, BigInt> big_ints_;
    uint32_t last_anchor_ = 0;
    long long max_int_digits_ = 0; // 0: no limit
    std::vector<Open *> open_;      // the mappings being written, outermost first
    uint64_t python_runs_ = 0;

    std::string buf_;
    size_t column_ = 0;
    bool whitespace_ = true, indention_ = true, open_ended_ = false, root_context_ = false;
    long indent_ = -1; // -1: none yet
    std::vector<long> indents_;
};

} // namespace

bool write(nb::handle data, bool sort_keys, const Sink &sink) {
    Writer w(sort_keys, sink);
    if (!w.prepare(data.ptr()))
        return false;
    w.write_document(data.ptr());
    return true;
}

void dump(nb::handle data, bool sort_keys, nb::handle safe_dump, const std::function<void(nb::handle)> &write_piece) {
    bool written = write(data, sort_keys, [&](const char *s, size_t n) {
        write_piece(steal(PyUnicode_DecodeASCII(s, (Py_ssize_t) n, "strict")));
    });
    if (!written)
        write_piece(safe_dump(data, "sort_keys"_a = sort_keys));
}

nb::object dump_text(nb::handle data, bool sort_keys, nb::handle safe_dump) {
    std::string text;
    if (!write(data, sort_keys, [&](const char *s, size_t n) { text.append(s, n); }))
        return safe_dump(data, "sort_keys"_a = sort_keys);
    return steal(PyUnicode_DecodeASCII(text.data(), (Py_ssize_t) text.size(), "strict"));
}

} // namespace pg::yaml
