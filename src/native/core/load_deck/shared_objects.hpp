// The tables through which one deck's repeated texts and numbers share one
// object each: they hold objects, but run no Python code.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/py.hpp"

#include "bytes.hpp"

namespace deck {

namespace nb = pg::nb;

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

} // namespace deck
