/*
 * Makes dataclasses from lists of fields and fills their instances without running the generated
 * initialiser. Values are matched to names by position, through the class's __match_args__;
 * new_record reads that tuple on each call, while RecordMaker reads it once and keeps it.
 */
#include "record.hpp"

namespace pg {

nb::object def_record(Module &m, const char *name, std::vector<RecordField> fields) {
    nb::dict ns;
    nb::dict annotations;
    // Insertion order matters: dataclass takes its field order from the annotations.
    for (const auto &f : fields)
        annotations[text(f.name)] = text(f.annotation);
    ns["__annotations__"] = annotations;
    ns["__qualname__"] = text(name);
    nb::object cls = m.def_class(name, nb::make_tuple(), ns);
    nb::object decorated = import("dataclasses").attr("dataclass")(cls);
    m.set(name, decorated);
    return decorated;
}

namespace {

nb::object field_names(nb::handle cls) {
    nb::object names = steal(PyObject_GetAttrString(cls.ptr(), "__match_args__"));
    if (!PyTuple_Check(names.ptr()))
        raise(PyExc_TypeError, "a record class needs a tuple of field names in __match_args__");
    return names;
}

nb::object fill_record(nb::handle cls, nb::handle names, std::initializer_list<nb::handle> values) {
    if ((size_t) PyTuple_GET_SIZE(names.ptr()) != values.size())
        raise(PyExc_TypeError, "a record takes one value per field");
    nb::object empty = steal(PyTuple_New(0));
    // Calls object's own tp_new with no arguments, so no __init__ runs, and with it no defaults or
    // __post_init__; hence the count check above.
    nb::object self = steal(PyBaseObject_Type.tp_new((PyTypeObject *) cls.ptr(), empty.ptr(), nullptr));
    // Creates the instance's dict if it has none yet.
    nb::object dict = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    Py_ssize_t i = 0;
    for (nb::handle v : values)
        if (PyDict_SetItem(dict.ptr(), PyTuple_GET_ITEM(names.ptr(), i++), v.ptr()) < 0)
            throw_error();
    return self;
}

} // namespace

nb::object new_record(nb::handle cls, std::initializer_list<nb::handle> values) {
    return fill_record(cls, field_names(cls), values);
}

RecordMaker::RecordMaker(nb::handle cls) : cls_(nb::borrow(cls)), names_(field_names(cls)) {}

nb::object RecordMaker::make(std::initializer_list<nb::handle> values) const { return fill_record(cls_, names_, values); }

} // namespace pg
