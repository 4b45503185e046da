#include "layout_tree.hpp"

#include <string>
#include <vector>

#include "support/checks.hpp"
#include "support/streams.hpp"

namespace pg::layout_tree {

namespace {

// One reference of a cell to a child: a single placement or an array.
struct Ref {
    size_t child;
    uint64_t copies;
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// A count the library gives as a Python int, UINT64_MAX when larger.
uint64_t count(nb::handle n) {
    unsigned long long v = PyLong_AsUnsignedLongLong(n.ptr());
    if (v == (unsigned long long) -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            throw_error();
        PyErr_Clear();
        return UINT64_MAX;
    }
    return v;
}

size_t index(nb::handle n) {
    size_t v = PyLong_AsSize_t(n.ptr());
    if (v == (size_t) -1 && PyErr_Occurred())
        throw_error();
    return v;
}

// 1234567 -> "1,234,567"
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// The file read into a new layout of the library. The library sorts the
// hierarchy while it reads, and a cycle makes it print an internal error of
// its own before it raises: that print is held back. The reader's warnings
// are turned off (whoever reads the file next shows them). The layout is kept
// from sorting again, so that its references can be walked even when the
// read failed. False when the read failed.
bool read(nb::handle kdb, nb::handle layout, nb::handle path) {
    nb::object file = import("os").attr("fsdecode")(path); // the library takes text only
    nb::object options = kdb.attr("LoadLayoutOptions")();
    options.attr("warn_level") = 0;
    bool done = true;
    hold_stderr([&] {
        try_except([&] { layout.attr("read")(file, options); }, [&](nb::python_error &) { done = false; });
        return done;
    });
    layout.attr("start_changes")();
    return done;
}

// Every cell's references, in the layout's cell order.
std::vector<std::vector<Ref>> references(nb::handle layout) {
    size_t n = index(layout.attr("cells")());
    std::vector<std::vector<Ref>> refs(n);
    for (size_t ci = 0; ci < n; ++ci) {
        nb::object cell = layout.attr("cell")(ci);
        if (cell.is_none())
            continue;
        for (nb::handle inst : cell.attr("each_inst")()) {
            size_t child = index(inst.attr("cell_index"));
            if (child < n)
                refs[ci].push_back({child, count(inst.attr("size")())});
        }
    }
    return refs;
}

[[noreturn]] void raise_cycle(nb::handle layout, nb::handle path, const std::vector<size_t> &cycle) {
    auto name = [&](size_t ci) { return utf8(nb::repr(layout.attr("cell_name")(ci))); };
    std::string text = "Cannot read layout file " + utf8(str(path)) +
                       ": the cell hierarchy is recursive: cell " + name(cycle[0]) + " contains itself";
    constexpr size_t shown = 3;
    for (size_t i = 1; i < cycle.size() && i <= shown; ++i)
        text += (i == 1 ? " through " : ", ") + name(cycle[i]);
    if (cycle.size() > shown + 1)
        text += " and " + grouped(cycle.size() - 1 - shown) + " more";
    raise(PyExc_ValueError, text + ".");
}

// Which cells another cell places.
std::vector<bool> placed_somewhere(const std::vector<std::vector<Ref>> &refs) {
    std::vector<bool> placed(refs.size(), false);
    for (const auto &cell : refs)
        for (const Ref &ref : cell)
            placed[ref.child] = true;
    return placed;
}

// The cells, every child before its parents, by a depth-first search that
// looks at each cell and each reference once; it starts from the top cells,
// so a cycle is named by its first cell seen from above. Raises on a cycle.
std::vector<size_t> children_first(nb::handle layout, nb::handle path, const std::vector<std::vector<Ref>> &refs,
                                   const std::vector<bool> &placed) {
    enum State : unsigned char { unseen, open, finished };
    std::vector<State> state(refs.size(), unseen);
    std::vector<size_t> order;
    order.reserve(refs.size());
    struct Frame {
        size_t cell, next;
    };
    std::vector<Frame> stack;
    auto search = [&](size_t root) {
        state[root] = open;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (top.next == refs[top.cell].size()) {
                state[top.cell] = finished;
                order.push_back(top.cell);
                stack.pop_back();
                continue;
            }
            size_t child = refs[top.cell][top.next++].child;
            if (state[child] == open) {
                // the cells on the stack from the child on form the cycle
                size_t at = stack.size() - 1;
                while (stack[at].cell != child)
                    --at;
                std::vector<size_t> cycle;
                for (; at < stack.size(); ++at)
                    cycle.push_back(stack[at].cell);
                raise_cycle(layout, path, cycle);
            }
            if (state[child] == unseen) {
                state[child] = open;
                stack.push_back({child, 0});
            }
        }
    };
    for (bool tops : {true, false})
        for (size_t root = 0; root < refs.size(); ++root)
            if (state[root] == unseen && placed[root] != tops)
                search(root);
    return order;
}

} // namespace

std::optional<uint64_t> placements(nb::handle path) {
    nb::object kdb = import("klayout.db");
    nb::object layout = kdb.attr("Layout")();
    bool done = read(kdb, layout, path);
    std::vector<std::vector<Ref>> refs = references(layout);
    std::vector<bool> placed = placed_somewhere(refs);
    std::vector<size_t> order = children_first(layout, path, refs, placed);
    if (!done)
        return std::nullopt;

    // Each top cell stands once; parents hand their copies on to children.
    std::vector<uint64_t> copies(refs.size());
    for (size_t ci = 0; ci < refs.size(); ++ci)
        copies[ci] = placed[ci] ? 0 : 1;
    uint64_t total = 0;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        for (const Ref &ref : refs[*it])
            copies[ref.child] = saturating_add(copies[ref.child], saturating_mul(copies[*it], ref.copies));
        total = saturating_add(total, copies[*it]);
    }
    return total;
}

void require_within_limit(nb::handle path, const char *what) {
    std::optional<uint64_t> n = placements(path);
    if (!n || *n <= max_placements)
        return;
    std::string count = *n == UINT64_MAX ? "at least " + grouped(*n) : grouped(*n);
    raise(PyExc_ValueError, "Layout file " + utf8(str(path)) + " is too large " + what + ": " + count +
                                " placed cells (at most " + grouped(max_placements) + ").");
}

} // namespace pg::layout_tree
