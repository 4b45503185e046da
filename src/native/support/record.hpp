// Plain mutable records: classes made by the standard `dataclasses.dataclass`
// decorator (no options) from a namespace with text annotations, so that
// callers get a genuine dataclass: fields(), asdict(), replace(), a
// generated initialiser, repr and equality, and no hash.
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

// The same for many instances of one class: the field names are looked up
// once, and the values go straight into the instance's __dict__, which is
// where the generated initialiser puts them.
class RecordMaker {
public:
    explicit RecordMaker(nb::handle cls);
    nb::object make(std::initializer_list<nb::handle> values) const;

private:
    nb::object cls_;
    nb::object names_; // tuple of field names, in field order
};

} // namespace pg
