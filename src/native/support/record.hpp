// Plain mutable record classes: every field given (by position or keyword)
// when an instance is made, field-wise equality, a repr that lists the
// fields, no hash. The class is made through type(...) from native
// functions, so it behaves like a class written in Python.
#pragma once

#include <utility>
#include <vector>

#include "module.hpp"

namespace pg {

struct RecordField {
    const char *name;
    const char *annotation; // stored as text, never checked
};

// Creates the class and binds it in the module under `name`.
nb::object def_record(Module &m, const char *name, std::vector<RecordField> fields);

// A new instance with the field values in field order, bypassing argument
// binding (for native callers that already hold every value).
nb::object new_record(nb::handle cls, std::initializer_list<nb::handle> values);

// The same for many instances of one class: the field slots are looked up
// once. Falls back to attribute assignment for a class without slots.
class RecordMaker {
public:
    explicit RecordMaker(nb::handle cls);
    nb::object make(std::initializer_list<nb::handle> values) const;

private:
    nb::object cls_;
    std::vector<nb::object> slots_; // member descriptors, in field order
    nb::object names_;
};

} // namespace pg
