// Setting values: the number grammar with one-letter unit suffixes, quotes
// and lists, and a bounded evaluator for single-quoted expressions. Deck
// files come from anywhere, so expressions never reach Python's eval: they
// are parsed here, numbers only, with limits on nesting, on the size of each
// integer and on the total work of one value (and of a whole deck), and
// anything past a limit of one value is a warning and None; past a limit of
// the whole deck, the deck is refused.
#include "deck.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>

namespace deck {

using namespace pg;

void warn(nb::handle globals, nb::handle message) {
    lookup(globals, "warnings").attr("warn")(message, lookup(globals, "ParseWarning"));
}

nb::object Names::find(nb::handle key, bool *in_inner) const {
    for (nb::handle m : {inner, outer}) {
        if (!m.is_valid())
            continue;
        if (in_inner)
            *in_inner = m.ptr() == inner.ptr();
        if (nb::object v = find_item(m, key); v.is_valid())
            return v;
    }
    return nb::object();
}

namespace {

inline bool float_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

bool ieq(std::string_view a, std::string_view b) {
    size_t n = b.size();
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');
        if (c != b[i])
            return false;
    }
    return true;
}

constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

} // namespace

// The usual number of a deck: an optional sign, at most fifteen digits with
// an optional point, an optional short exponent, and nothing else. Such a
// number is an exact integer times or divided by an exact power of ten, and
// one rounding of that gets it right. False for any other text.
bool quick_decimal(std::string_view s, double &out) {
    size_t i = 0, n = s.size();
    if (n == 0)
        return false;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-')
        neg = s[i++] == '-';
    uint64_t mantissa = 0;
    int digits = 0, frac_digits = 0;
    for (; i < n && digit(s[i]); ++i, ++digits)
        mantissa = mantissa * 10 + (uint64_t) (s[i] - '0');
    if (i < n && s[i] == '.')
        for (++i; i < n && digit(s[i]); ++i, ++digits, ++frac_digits)
            mantissa = mantissa * 10 + (uint64_t) (s[i] - '0');
    if (digits == 0 || digits > 15)
        return false;
    long exponent = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        bool exp_neg = false;
        if (++i < n && (s[i] == '+' || s[i] == '-'))
            exp_neg = s[i++] == '-';
        int exp_digits = 0;
        for (; i < n && digit(s[i]) && exp_digits < 4; ++i, ++exp_digits)
            exponent = exponent * 10 + (s[i] - '0');
        if (!exp_digits)
            return false;
        if (exp_neg)
            exponent = -exponent;
    }
    long scale = exponent - frac_digits;
    if (i != n || scale < -22 || scale > 22)
        return false;
    double v = scale >= 0 ? (double) mantissa * powers_of_ten[scale] : (double) mantissa / powers_of_ten[-scale];
    out = neg ? -v : v;
    return true;
}

namespace {

// ASCII text without "_": the grammar of float(), read exactly.
bool parse_ascii_float(std::string_view s, double &out) {
    while (!s.empty() && float_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && float_space(s.back()))
        s.remove_suffix(1);
    if (s.empty())
        return false;
    bool neg = false;
    std::string_view body = s;
    if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (ieq(body, "inf") || ieq(body, "infinity")) {
        out = neg ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    if (ieq(body, "nan")) {
        out = neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    size_t i = 0, n = body.size(), int_digits = 0, frac_digits = 0;
    while (i < n && digit(body[i]))
        ++i, ++int_digits;
    if (i < n && body[i] == '.') {
        ++i;
        while (i < n && digit(body[i]))
            ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0)
        return false;
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < n && (body[i] == '+' || body[i] == '-'))
            ++i;
        size_t exp_digits = 0;
        while (i < n && digit(body[i]))
            ++i, ++exp_digits;
        if (!exp_digits)
            return false;
    }
    if (i != n)
        return false;
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + n, v);
    if (r.ec == std::errc::result_out_of_range || r.ptr != body.data() + n) {
        std::string tmp(body);
        v = std::strtod(tmp.c_str(), nullptr);
    }
    out = neg ? -v : v;
    return true;
}

} // namespace

bool parse_float(std::string_view s, double &out) {
    if (quick_decimal(s, out))
        return true;
    if (is_ascii(s) && s.find('_') == std::string_view::npos)
        return parse_ascii_float(s, out);
    // Unicode digits and spaces, and underscores: the interpreter decides.
    nb::str t = from_utf8(s);
    PyObject *f = PyFloat_FromString(t.ptr());
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw_error();
        PyErr_Clear();
        return false;
    }
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
}

// ---- expressions -------------------------------------------------------------

namespace {

// Each nesting level of the grammar takes about six recursive steps, so
// this allows about a hundred levels of brackets or signs.
constexpr int max_depth = 600;
// The interpreter's own limit for converting integers to text.
constexpr long max_int_bits = 14284; // about 4300 decimal digits
// The work of one value: operations (each literal, operator and display
// item), and decimal digits of every integer that an operation computes
// beyond a machine word, intermediate ones included (small numbers cost an
// operation each and no more; a literal costs one operation, however long).
// Each is a fixed amount plus a share of the value's text: far beyond any
// circuit parameter, a value's operations never run out however long its
// text, and only results that grow faster than the text (powers and
// products of large numbers) meet the bound on digits, which keeps one
// value to well under a millisecond and its printed form to a few pages.
constexpr long long max_ops = 10'000;
constexpr long long max_digits = 10'000;
constexpr long long per_char = 2;

// Decimal digits of an integer of `bits` bits, rounded up.
long long digits_of_bits(long long bits) { return bits * 30103 / 100000 + 1; }
constexpr long small_int_bits = 64;

struct EvalFail {};

class Evaluator {
public:
    explicit Evaluator(std::string_view s)
        : s_(s), max_ops_(max_ops + per_char * (long long) s.size()),
          max_digits_(max_digits + per_char * (long long) s.size()) {}

    // A value, or values separated by commas: a tuple, as the host's
    // syntax reads "1,2".
    nb::object run() {
        nb::object v = expr(0);
        if (accept(",")) {
            nb::list items;
            items.append(v);
            skip();
            while (pos_ != s_.size()) {
                spend_op();
                items.append(expr(0));
                if (!accept(","))
                    break;
                skip();
            }
            v = steal(PyList_AsTuple(items.ptr()));
        }
        skip();
        if (pos_ != s_.size())
            throw EvalFail{};
        return v;
    }
    // The work done: operations and digits, counted against the deck.
    long long spent() const { return ops_ + digits_; }

private:
    std::string_view s_;
    size_t pos_ = 0;
    long long ops_ = 0, digits_ = 0, max_ops_, max_digits_;

    void spend_op() {
        if (++ops_ > max_ops_)
            throw EvalFail{};
    }
    // Refuses an integer result of `bits` bits before it is worked out.
    void afford_bits(long long bits) const {
        long long d = digits_of_bits(bits);
        if (digits_ + d > max_digits_)
            throw EvalFail{};
    }
    void spend_bits(long long bits) {
        if (bits <= small_int_bits)
            return;
        afford_bits(bits);
        long long d = digits_of_bits(bits);
        digits_ += d;
    }

    void skip() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\f'))
            ++pos_;
    }
    bool peek(std::string_view tok) {
        skip();
        return s_.substr(pos_, tok.size()) == tok;
    }
    bool accept(std::string_view tok) {
        if (!peek(tok))
            return false;
        pos_ += tok.size();
        return true;
    }
    static void depth_check(int depth) {
        if (depth > max_depth)
            throw EvalFail{};
    }
    static bool numeric(nb::handle v) {
        return PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr());
    }
    static long bits(nb::handle v) { return PyLong_CheckExact(v.ptr()) ? (long) bit_length(v) : 0; }
    // A computed result; `literal`: one written out, whose digits are its text.
    nb::object checked(PyObject *r, bool literal = false) {
        if (!r)
            throw_error();
        nb::object v = nb::steal(r);
        if (PyComplex_Check(v.ptr()) || bits(v) > max_int_bits)
            throw EvalFail{};
        spend_op();
        if (!literal && PyLong_CheckExact(v.ptr()))
            spend_bits(bits(v));
        return v;
    }

    nb::object expr(int depth) {
        depth_check(depth);
        nb::object left = term(depth + 1);
        while (true) {
            if (accept("+")) {
                nb::object right = term(depth + 1);
                left = binary('+', left, right);
            } else if (accept("-")) {
                nb::object right = term(depth + 1);
                left = binary('-', left, right);
            } else {
                return left;
            }
        }
    }

    nb::object term(int depth) {
        depth_check(depth);
        nb::object left = unary(depth + 1);
        while (true) {
            char op;
            if (peek("**"))
                return left;
            if (accept("//"))
                op = 'f';
            else if (accept("*"))
                op = '*';
            else if (accept("/"))
                op = '/';
            else if (accept("%"))
                op = '%';
            else
                return left;
            nb::object right = unary(depth + 1);
            left = binary(op, left, right);
        }
    }

    nb::object unary(int depth) {
        depth_check(depth);
        if (accept("+")) {
            nb::object v = unary(depth + 1);
            if (!numeric(v))
                throw EvalFail{};
            return checked(PyNumber_Positive(v.ptr()));
        }
        if (accept("-")) {
            nb::object v = unary(depth + 1);
            if (!numeric(v))
                throw EvalFail{};
            return checked(PyNumber_Negative(v.ptr()));
        }
        return power(depth + 1);
    }

    nb::object power(int depth) {
        depth_check(depth);
        nb::object base = atom(depth + 1);
        if (accept("**")) {
            nb::object exp = unary(depth + 1);
            return binary('^', base, exp);
        }
        return base;
    }

    nb::object binary(char op, nb::handle a, nb::handle b) {
        if (!numeric(a) || !numeric(b))
            throw EvalFail{};
        bool ints = PyLong_CheckExact(a.ptr()) && PyLong_CheckExact(b.ptr());
        switch (op) {
            case '+': return checked(PyNumber_Add(a.ptr(), b.ptr()));
            case '-': return checked(PyNumber_Subtract(a.ptr(), b.ptr()));
            case '*':
                if (ints && bits(a) + bits(b) > max_int_bits + 1)
                    throw EvalFail{};
                if (ints)
                    afford_bits(bits(a) + bits(b) - 1);
                return checked(PyNumber_Multiply(a.ptr(), b.ptr()));
            case '/': return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
            case 'f': return checked(PyNumber_FloorDivide(a.ptr(), b.ptr()));
            case '%': return checked(PyNumber_Remainder(a.ptr(), b.ptr()));
            default: break;
        }
        // power: an integer result is bounded before it is computed
        if (ints && PyObject_RichCompareBool(b.ptr(), nb::int_(0).ptr(), Py_GT) == 1) {
            long base_bits = bits(a);
            if (base_bits > 1) {
                if (bits(b) > 32)
                    throw EvalFail{};
                long e = PyLong_AsLong(b.ptr());
                if ((base_bits - 1) * e > max_int_bits)
                    throw EvalFail{};
                afford_bits((base_bits - 1) * e + 1);
            }
        }
        return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
    }

    nb::object number() {
        size_t start = pos_, n = s_.size();
        auto digits = [&]() {
            size_t count = 0;
            while (pos_ < n && digit(s_[pos_])) {
                ++pos_, ++count;
                if (pos_ + 1 < n && s_[pos_] == '_' && digit(s_[pos_ + 1]))
                    ++pos_;
            }
            return count;
        };
        size_t int_digits = digits();
        bool is_float = false;
        if (pos_ < n && s_[pos_] == '.') {
            ++pos_;
            is_float = true;
            if (pos_ < n && digit(s_[pos_]))
                digits();
            else if (!int_digits)
                throw EvalFail{};
        }
        if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
            if (!digits())
                throw EvalFail{};
            is_float = true;
        }
        // 1abc, 1j, 1_ and the like are no literals of this grammar
        if (pos_ < n) {
            char c = s_[pos_];
            if (std::isalnum((unsigned char) c) || c == '_' || c == '.' || (unsigned char) c >= 0x80)
                throw EvalFail{};
        }
        std::string lit(s_.substr(start, pos_ - start));
        if (!is_float) {
            // leading zeros only in a literal that is all zeros
            if (lit.size() > 1 && lit[0] == '0' && lit.find_first_not_of("0_") != std::string::npos)
                throw EvalFail{};
            return checked(PyLong_FromString(lit.c_str(), nullptr, 10), true);
        }
        nb::str t = from_utf8(lit);
        return checked(PyFloat_FromString(t.ptr()));
    }

    // Items up to `close`; `had_comma` tells a tuple from a parenthesised value.
    nb::list items(int depth, std::string_view close, bool &had_comma) {
        nb::list out;
        had_comma = false;
        if (accept(close))
            return out;
        while (true) {
            spend_op();
            out.append(expr(depth + 1));
            if (accept(close))
                return out;
            if (!accept(","))
                throw EvalFail{};
            had_comma = true;
            if (accept(close))
                return out;
        }
    }

    nb::object atom(int depth) {
        depth_check(depth);
        skip();
        if (pos_ >= s_.size())
            throw EvalFail{};
        char c = s_[pos_];
        bool comma = false;
        if (c == '(') {
            ++pos_;
            nb::list v = items(depth + 1, ")", comma);
            if (nb::len(v) == 1 && !comma)
                return v[0];
            return steal(PyList_AsTuple(v.ptr()));
        }
        if (c == '[') {
            ++pos_;
            return items(depth + 1, "]", comma);
        }
        if (c == '{') {
            ++pos_;
            nb::list v = items(depth + 1, "}", comma);
            if (!nb::len(v))
                throw EvalFail{}; // {} is a mapping, not a set
            return steal(PySet_New(v.ptr()));
        }
        if (digit(c) || (c == '.' && pos_ + 1 < s_.size() && digit(s_[pos_ + 1])))
            return number();
        throw EvalFail{};
    }
};

void warn_unparsed(nb::handle globals, nb::handle text) {
    warn(globals, steal(PyUnicode_FromFormat(
        "Could not parse '%U'. Setting it to None (to be specified during the circuit call). You can also set "
        "the value of '%U' as a keyword argument of ltx.load_deck",
        text.ptr(), text.ptr())));
}

// Deeper than any printer goes (a caller's value may even contain itself).
constexpr int max_print_depth = 1000;

// The indentation of a setting's value in a printed netlist (cell,
// instances, instance, settings), and two more for each level of lists.
constexpr long long setting_indent = 10;
long long indent_at(int depth) { return setting_indent + 2LL * depth; }

void scan_char(Py_UCS4 c, TextWidth &t) {
    if (c >= 0x20 && c < 0x7f) {
        // a quote or backslash may be doubled or escaped
        t.width += (c == '\'' || c == '"' || c == '\\') ? 2 : 1;
        t.spaces += c == ' ';
    } else if (c == '\n') {
        t.width += 2;
        ++t.breaks;
    } else {
        // \x85, \u00e9, \U0001F600
        t.escaped = true;
        t.width += c < 0x100 ? 4 : c < 0x10000 ? 6 : 10;
    }
}

template <class Char> void scan_text(const Char *p, Py_ssize_t n, TextWidth &t) {
    for (Py_ssize_t i = 0; i < n; ++i)
        scan_char(p[i], t);
}

void scan_text(PyObject *s, TextWidth &t) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void *data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: scan_text((const Py_UCS1 *) data, n, t); break;
        case PyUnicode_2BYTE_KIND: scan_text((const Py_UCS2 *) data, n, t); break;
        default: scan_text((const Py_UCS4 *) data, n, t); break;
    }
}

// A text's printed size at this indentation: its characters, two quotes,
// and for every line it may fold into (a double-quoted text anywhere, any
// other at its spaces) and every line break a single-quoted text writes
// twice, a line break with the indentation and an escape; a long mapping
// key is written as a complex key.
long long printed_text(const TextWidth &t, long long indent) {
    long long room = std::max(40 - indent / 2, 1LL);
    long long folds = t.width / room + 1;
    if (!t.escaped)
        folds = std::min(folds, t.spaces);
    return t.width + 2 + (folds + t.breaks) * (indent + 3) + (t.width > 100 ? indent + 4 : 0);
}

} // namespace

long long printed_size(nb::handle v, long long cap, int depth) {
    PyObject *o = v.ptr();
    if (PyLong_CheckExact(o))
        return digits_of_bits(bit_length(o)) + 1;
    if (PyFloat_CheckExact(o))
        return 24; // -1.2345678901234567e-100
    if (PyUnicode_Check(o)) {
        TextWidth t;
        scan_text(o, t);
        return printed_text(t, indent_at(depth));
    }
    bool sequence = PyList_CheckExact(o) || PyTuple_CheckExact(o), mapping = PyDict_CheckExact(o);
    if (!sequence && !mapping)
        return 5; // null, false
    if (depth >= max_print_depth)
        return too_deep_to_print;
    // an anchor, as the value may be referred back to; each item on a line
    long long size = 10, line = 3 + indent_at(depth);
    auto add = [&](PyObject *item) {
        long long s = printed_size(item, cap - size, depth + 1);
        if (s == too_deep_to_print)
            return false;
        size += s;
        return true;
    };
    if (sequence) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        for (Py_ssize_t i = 0; i < n && size <= cap; ++i) {
            size += line;
            if (!add(PySequence_Fast_GET_ITEM(o, i)))
                return too_deep_to_print;
        }
        return size;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (size <= cap && PyDict_Next(o, &pos, &key, &item)) {
        size += line;
        if (!add(key) || !add(item))
            return too_deep_to_print;
    }
    return size;
}

long long printed_ref_size(nb::handle a, nb::handle b) {
    TextWidth t;
    for (nb::handle s : {a, b}) {
        if (PyUnicode_Check(s.ptr()))
            scan_text(s.ptr(), t);
        else
            t.width += 24;
    }
    t.width += 1; // the comma
    return printed_text(t, setting_indent);
}

std::string megabytes(long long bytes) {
    char out[32];
    std::snprintf(out, sizeof out, "%.1f MB", (double) bytes / 1e6);
    return out;
}

void refuse_deck(const std::string &reason) {
    nb::object error = steal(PyObject_CallOneArg(PyExc_ValueError, from_utf8("deck refused: " + reason).ptr()));
    // a bound on the whole deck: no line of it is to blame
    if (PyObject_SetAttrString(error.ptr(), "input_line", Py_None) < 0)
        throw_error();
    raise(nb::handle(PyExc_ValueError), error);
}

void WorkAllowance::spend(long long amount) {
    left_ -= amount;
    if (left_ < 0)
        refuse_deck("its expressions would do more than " + std::to_string(base + per_byte * length_) +
                    " operations and digits of large integers, the bound of " + std::to_string(base) + " plus " +
                    std::to_string(per_byte) + " for each " + measure_ + " (" + std::to_string(length_) + ")");
}

void WorkAllowance::spend_printed(long long size, const char *what, const char *why) {
    printed_left_ -= size;
    if (printed_left_ < 0)
        refuse_deck(std::string("its ") + what + " would print more than " +
                    megabytes(printed_base + printed_per_byte * length_) + ", the bound of " +
                    megabytes(printed_base) + " plus " + std::to_string(printed_per_byte) + " bytes for each " +
                    measure_ + " (" + std::to_string(length_) + "); " + why);
}

namespace {
constexpr const char *settings_printed = "settings", *settings_why =
    "a block parameter is printed again for each element that names it";
} // namespace

void WorkAllowance::print_references(long long size) {
    spend_printed(size, "settings and references",
                  "an instance name is printed again in the reference of each of its nodes, and a port name of "
                  "the deck's own cells in each reference to that port");
}

void scan_text(std::string_view word, TextWidth &t) {
    // a deck's text is UTF-8, lone surrogates included (surrogatepass)
    const auto *p = (const unsigned char *) word.data(), *end = p + word.size();
    while (p < end) {
        unsigned char lead = *p++;
        int more = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        Py_UCS4 c = more ? lead & (0x3F >> more) : lead;
        for (; more && p < end; --more)
            c = (c << 6) | (*p++ & 0x3F);
        scan_char(c, t);
    }
}

void ReferenceCount::element(std::string_view name, nb::handle component, size_t nodes) {
    if (nodes == 0)
        return;
    TextWidth n;
    scan_text(name, n);
    // "<name>,o<i>" for every node, as printed_ref_size counts it
    long long total = 0;
    TextWidth t;
    t.escaped = n.escaped;
    for (size_t i = 1, digits = 1, next = 10; i <= nodes; ++i) {
        if (i == next) {
            ++digits;
            next *= 10;
        }
        t.width = n.width + 2 + (long long) digits;
        total += printed_text(t, setting_indent);
    }
    work_.print_references(total);
    if (!last_ || last_->component.ptr() != component.ptr()) {
        auto [at, added] = placed_.try_emplace(component.ptr());
        if (added)
            at->second.component = nb::borrow(component);
        last_ = &at->second;
    }
    last_->refs += (long long) nodes;
    last_->name_width += (long long) nodes * n.width;
    last_->escaped = last_->escaped || n.escaped;
}

void ReferenceCount::cell(nb::handle component, const TextWidth &widest) {
    if (!PyUnicode_Check(component.ptr()))
        return;
    TextWidth &known = cells_[to_utf8(component)];
    known.width = std::max(known.width, widest.width);
    known.escaped = known.escaped || widest.escaped;
}

void ReferenceCount::finish() {
    long long total = 0;
    for (auto &[ptr, placed] : placed_) {
        if (!PyUnicode_Check(ptr))
            continue;
        auto cell = cells_.find(to_utf8(placed.component));
        if (cell == cells_.end())
            continue;
        // A reference counted with its placeholder may name a port of at
        // most this width instead: its characters, and, once either side
        // needs escapes (a text in double quotes folds anywhere), a fold
        // for every `room` characters of the whole reference; past 100
        // characters it may become a complex key (printed_text).
        long long port = cell->second.width, room = std::max(40 - setting_indent / 2, 1LL);
        long long more = placed.refs * (port + setting_indent + 4);
        if (cell->second.escaped || placed.escaped)
            more += ((placed.name_width + placed.refs * (port + 1)) / room + placed.refs) * (setting_indent + 3);
        total += more;
    }
    placed_.clear();
    last_ = nullptr;
    work_.print_references(total);
}

bool WorkAllowance::hand_over(nb::handle value) {
    auto [at, added] = sizes_.try_emplace(value.ptr());
    Size &known = at->second;
    if (added) {
        known.value = nb::borrow(value);
        known.size = printed_size(value, std::max(printed_left_, 0LL));
    }
    if (known.size == too_deep_to_print)
        return false;
    if (known.list_handed)
        return true;
    spend_printed(known.size, settings_printed, settings_why);
    known.list_handed = PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr()) ||
                        PyDict_CheckExact(value.ptr());
    return true;
}

void WorkAllowance::print(nb::handle value) {
    long long size = printed_size(value, std::max(printed_left_, 0LL));
    if (size != too_deep_to_print) // no expression nests that deep
        spend_printed(size, settings_printed, settings_why);
}

nb::object eval_value(nb::handle globals, std::string_view s, const Names &names, const double *number) {
    nb::object key = names.interner ? names.interner->get(s) : nb::object(from_utf8(s));
    bool in_inner = false;
    nb::object found = names.find(key, &in_inner);
    if (found.is_valid()) {
        if (!names.work || !names.inner_from_deck || !in_inner)
            return found;
        // every element that names a block parameter shares its one object
        names.work->spend(1);
        if (names.work->hand_over(found))
            return found;
        warn_unparsed(globals, key); // too deep to print: a bound of the value's own
        return nb::none();
    }
    nb::object result;
    Evaluator evaluator(s);
    try {
        result = evaluator.run();
    } catch (EvalFail &) {
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
    }
    if (names.work)
        names.work->spend(evaluator.spent());
    if (!result.is_valid()) {
        // '0.9u', 'inf', '007': no expression, but a number all the same
        if (number)
            return steal(PyFloat_FromDouble(*number));
        warn_unparsed(globals, key);
        return nb::none();
    }
    if (PySet_Check(result.ptr()))
        result = steal(PySequence_List(result.ptr()));
    if (names.work && (PyList_CheckExact(result.ptr()) || PyTuple_CheckExact(result.ptr())))
        names.work->print(result);
    return result;
}

namespace {

bool strip_pair(std::string_view &t, char q) {
    bool any = false;
    while (!t.empty() && t.front() == q && t.back() == q) {
        t = t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string_view();
        any = true;
    }
    return any;
}

bool may_end_float(char c) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return !letter || c == 'f' || c == 'F' || c == 'y' || c == 'Y' || c == 'n' || c == 'N';
}

double suffix_factor(std::string_view last) {
    if (last.size() != 1)
        return 1.0;
    switch (last[0]) {
        case 'p': case 'P': return 1e-12;
        case 'n': case 'N': return 1e-9;
        case 'u': case 'U': return 1e-6;
        case 'm': case 'M': return 1e-3;
        default: return 1.0;
    }
}

// Byte length of the last code point.
size_t last_char_len(std::string_view s) {
    size_t n = s.size(), k = 1;
    while (k < n && k < 4 && ((unsigned char) s[n - k] & 0xC0) == 0x80)
        ++k;
    return std::min(k, n);
}

} // namespace

namespace {

// A number, perhaps with a one-letter unit: true with its value.
bool number_text(std::string_view t, double &number) {
    if (t.empty())
        return false;
    // nor does any start with an ASCII letter but those of "inf" and "nan"
    char first = t.front();
    if (((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) && first != 'i' && first != 'I' &&
        first != 'n' && first != 'N')
        return false;
    // No float text ends in an ASCII letter other than those of "inf",
    // "infinity" and "nan": a value with a unit letter is read once, without it.
    if (may_end_float(t.back()) && parse_float(t, number))
        return true;
    size_t k = last_char_len(t);
    if (!parse_float(t.substr(0, t.size() - k), number))
        return false;
    number = number * suffix_factor(t.substr(t.size() - k));
    return true;
}

} // namespace

bool plain_number(std::string_view value, double &number) {
    if (value.empty() || value.front() == '"' || value.front() == '\'' || value.front() == '{')
        return false;
    return number_text(value, number);
}

nb::object parse_value(nb::handle globals, std::string_view value, const Names &names) {
    if (value.empty())
        return nb::none();
    // Quotes only take characters off the ends, and braces only change a
    // value that starts with one: the usual value (a number, perhaps with a
    // unit, or a quoted name) is read where it lies.
    std::string copy;
    std::string_view t = value;
    bool expression = false;
    if (value.front() == '"' || value.front() == '\'' || value.front() == '{') {
        strip_pair(t, '"');
        expression = strip_pair(t, '\'');
        if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
            copy = t;
            copy.front() = '[';
            copy.back() = ']';
            t = copy;
        }
    }
    double number = 0;
    bool is_number = number_text(t, number);
    // Decks quote plain numbers too (W='0.9u'): the expression reads what it
    // can ('7' is the integer 7, as '2*3' is 6), and a number with a unit,
    // which no expression is, keeps the value it has unquoted.
    if (expression)
        return eval_value(globals, t, names, is_number ? &number : nullptr);
    if (is_number)
        return steal(PyFloat_FromDouble(number));
    return from_utf8(t);
}

nb::object parse_value_obj(nb::handle globals, nb::handle value, const Names &names) {
    if (!PyUnicode_Check(value.ptr())) {
        // not a text: the truth test and the quote tests of the generic grammar
        if (!truthy(value))
            return nb::none();
        raise(PyExc_AttributeError, "'" + short_type_name(value) + "' object has no attribute 'startswith'");
    }
    return parse_value(globals, to_utf8(value), names);
}

namespace {

nb::object py_parse_value(Call &call) {
    Names names{call[1], nb::handle()};
    return parse_value_obj(call.globals(), call[0], names);
}

nb::object py_eval(Call &call) {
    Names names{call[1], nb::handle()};
    if (!PyUnicode_Check(call[0].ptr())) {
        // A number is no expression text: unless it names a value, it
        // cannot be evaluated.
        nb::object found = names.find(call[0]);
        if (found.is_valid())
            return found;
        warn_unparsed(call.globals(), str(call[0]));
        return nb::none();
    }
    return eval_value(call.globals(), to_utf8(call[0]), names);
}

} // namespace

void def_values(std::vector<FunctionSpec> &out) {
    out.push_back({.name = "_parse_value", .params = {arg("value"), kwargs("kwargs")}, .impl = py_parse_value});
    out.push_back({.name = "_eval", .params = {arg("key_or_value"), kwargs("kwargs")}, .impl = py_eval});
}

} // namespace deck
