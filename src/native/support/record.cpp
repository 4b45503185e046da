#include "record.hpp"

#include <string>

namespace pg {

nb::object def_record(Module &m, const char *name, std::vector<RecordField> fields) {
    nb::dict ns;
    nb::list names;
    nb::dict annotations;
    std::vector<Param> init_params{arg("self")};
    for (const auto &f : fields) {
        names.append(text(f.name));
        annotations[text(f.name)] = text(f.annotation);
        init_params.push_back(arg(f.name));
    }
    nb::tuple field_names(names);
    ns["__slots__"] = field_names;
    ns["__match_args__"] = field_names;
    ns["__annotations__"] = annotations;
    ns["__hash__"] = nb::none();
    ns["__qualname__"] = text(name);

    std::string cls_name = name;
    ns["__init__"] = make_function(
        {.name = "__init__",
         .qualname = cls_name + ".__init__",
         .params = init_params,
         .return_annotation = nb::none(),
         .impl =
             [field_names](Call &call) {
                 for (size_t i = 0; i < nb::len(field_names); ++i)
                     if (PyObject_SetAttr(call[0].ptr(), field_names[i].ptr(), call[i + 1].ptr()) < 0)
                         throw_error();
                 return nb::none();
             }},
        m.dict());

    auto values_of = [field_names](nb::handle self) {
        size_t n = nb::len(field_names);
        nb::object t = steal(PyTuple_New((Py_ssize_t) n));
        for (size_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t) i, steal(PyObject_GetAttr(self.ptr(), field_names[i].ptr())).release().ptr());
        return t;
    };

    ns["__eq__"] = make_function(
        {.name = "__eq__",
         .qualname = cls_name + ".__eq__",
         .params = {arg("self"), arg("other")},
         .impl =
             [values_of](Call &call) -> nb::object {
                 if (Py_TYPE(call[0].ptr()) != Py_TYPE(call[1].ptr()))
                     return nb::borrow(Py_NotImplemented);
                 if (call[0].is(call[1]))
                     return nb::borrow(Py_True);
                 return steal(PyObject_RichCompare(values_of(call[0]).ptr(), values_of(call[1]).ptr(), Py_EQ));
             }},
        m.dict());

    ns["__repr__"] = make_function(
        {.name = "__repr__",
         .qualname = cls_name + ".__repr__",
         .params = {arg("self")},
         .impl =
             [field_names](Call &call) -> nb::object {
                 nb::object qual = steal(PyObject_GetAttrString((PyObject *) Py_TYPE(call[0].ptr()), "__qualname__"));
                 nb::object out = str(qual);
                 out = concat(out, text("("));
                 for (size_t i = 0; i < nb::len(field_names); ++i) {
                     if (i)
                         out = concat(out, text(", "));
                     out = concat(out, field_names[i]);
                     out = concat(out, text("="));
                     nb::object v = steal(PyObject_GetAttr(call[0].ptr(), field_names[i].ptr()));
                     out = concat(out, steal(PyObject_Repr(v.ptr())));
                 }
                 return concat(out, text(")"));
             }},
        m.dict());

    return m.def_class(name, nb::make_tuple(), ns);
}

nb::object new_record(nb::handle cls, std::initializer_list<nb::handle> values) {
    nb::object empty = steal(PyTuple_New(0));
    nb::object self = steal(PyBaseObject_Type.tp_new((PyTypeObject *) cls.ptr(), empty.ptr(), nullptr));
    nb::object names = steal(PyObject_GetAttrString(cls.ptr(), "__slots__"));
    size_t i = 0;
    for (nb::handle v : values) {
        if (PyObject_SetAttr(self.ptr(), PyTuple_GET_ITEM(names.ptr(), (Py_ssize_t) i), v.ptr()) < 0)
            throw_error();
        ++i;
    }
    return self;
}

RecordMaker::RecordMaker(nb::handle cls) : cls_(nb::borrow(cls)) {
    names_ = steal(PyObject_GetAttrString(cls.ptr(), "__slots__"));
    for (nb::handle name : names_) {
        PyObject *d = _PyType_Lookup((PyTypeObject *) cls.ptr(), name.ptr()); // borrowed
        if (!d || !Py_TYPE(d)->tp_descr_set) {
            slots_.clear();
            return;
        }
        slots_.push_back(nb::borrow(d));
    }
}

nb::object RecordMaker::make(std::initializer_list<nb::handle> values) const {
    if (slots_.size() != values.size())
        return new_record(cls_, values);
    nb::object empty = steal(PyTuple_New(0));
    nb::object self = steal(PyBaseObject_Type.tp_new((PyTypeObject *) cls_.ptr(), empty.ptr(), nullptr));
    size_t i = 0;
    for (nb::handle v : values) {
        PyObject *d = slots_[i++].ptr();
        if (Py_TYPE(d)->tp_descr_set(d, self.ptr(), v.ptr()) < 0)
            throw_error();
    }
    return self;
}

} // namespace pg
