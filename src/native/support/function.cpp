/*
 * Builds callable Python objects out of a C++ callable and a parameter list, and runs the calls
 * made to them. make_function stores the spec in a new FunctionObject and fills its instance dict
 * with the metadata that Python code reads. A call enters through fn_vectorcall, which has bind
 * turn the raw argument array into one value per parameter, hands these to the spec's impl in a
 * Call, and turns C++ exceptions into Python ones. Binding works from the spec alone, so later
 * changes to the instance dict alter what introspection shows, not how a call binds.
 */
#include "function.hpp"

#include <structmember.h>

#include <new>

namespace pg {

Param arg(const char *name, nb::object annotation) {
    // The invalid default is what marks the parameter as required: bind reports it as missing when
    // a call gives no value.
    return Param{name, Kind::positional_or_keyword, nb::object(), std::move(annotation)};
}
Param opt(const char *name, nb::object default_value, nb::object annotation) {
    return Param{name, Kind::positional_or_keyword, std::move(default_value), std::move(annotation)};
}
Param kwonly(const char *name, nb::object default_value, nb::object annotation) {
    return Param{name, Kind::keyword_only, std::move(default_value), std::move(annotation)};
}
Param varargs(const char *name) { return Param{name, Kind::var_positional, {}, {}}; }
Param kwargs(const char *name) { return Param{name, Kind::var_keyword, {}, {}}; }

namespace {

// The memory comes from PyObject_GC_New, which runs no C++ constructors, so the members are plain
// pointers. dict and globals are owned references that fn_clear releases; spec is owned too and
// deleted in fn_dealloc.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *globals;
    FunctionSpec *spec;
};

std::string plural(size_t n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string quoted_list(const std::vector<std::string> &names) {
    // Python's wording: 'a', 'b' and 'c'
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // The separator goes before each name but the first, and the last one depends on the
        // total: two names give 'a' and 'b', three give 'a', 'b', and 'c'.
        if (i > 0)
            out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// Returns a reference into the spec, so the result must not outlive it.
const std::string &display_name(const FunctionSpec &s) { return s.qualname.empty() ? s.name : s.qualname; }

// Returns one owned value per parameter, in parameter order, or raises TypeError. An invalid entry
// in values means "not given yet" throughout: the keyword loop uses it to detect duplicates, the
// last loop to apply defaults. Positional-or-keyword parameters must come first in the spec, since
// positional argument i goes straight into slot i.
std::vector<nb::object> bind(const FunctionSpec &spec, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    const auto &params = spec.params;
    std::vector<nb::object> values(params.size());
    size_t npos = 0;
    Py_ssize_t var_pos = -1, var_kw = -1;
    for (size_t i = 0; i < params.size(); ++i) {
        switch (params[i].kind) {
            case Kind::positional_or_keyword: ++npos; break;
            case Kind::var_positional: var_pos = (Py_ssize_t) i; break;
            case Kind::var_keyword: var_kw = (Py_ssize_t) i; break;
            default: break;
        }
    }

    size_t i = 0;
    for (; i < (size_t) nargs && i < npos; ++i)
        values[i] = nb::borrow(args[i]);
    if (var_pos >= 0) {
        // With npos 2 and nargs 5, extra is 3 and the tuple takes args[2] to args[4]. Without a
        // surplus the tuple is empty but still valid, so the slot does not count as missing later.
        Py_ssize_t extra = nargs > (Py_ssize_t) npos ? nargs - (Py_ssize_t) npos : 0;
        PyObject *t = PyTuple_New(extra);
        if (!t)
            throw_error();
        for (Py_ssize_t k = 0; k < extra; ++k) {
            // PyTuple_SET_ITEM steals a reference while args holds borrowed ones, so the tuple
            // needs a reference of its own.
            Py_INCREF(args[npos + k]);
            PyTuple_SET_ITEM(t, k, args[npos + k]);
        }
        values[var_pos] = nb::steal(t);
    }
    nb::dict extra_kw;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // Vectorcall puts the keyword values right after the positional ones: with nargs 2,
            // the value for the first keyword is args[2].
            PyObject *value = args[nargs + k];
            bool found = false;
            for (size_t p = 0; p < params.size(); ++p) {
                const Param &param = params[p];
                // A keyword spelled like the *args or **kwargs parameter does not match it; it is
                // collected in extra_kw or rejected like an unknown one.
                if (param.kind != Kind::positional_or_keyword && param.kind != Kind::keyword_only)
                    continue;
                if (PyUnicode_CompareWithASCIIString(key, param.name.c_str()) != 0)
                    continue;
                if (values[p].is_valid())
                    raise(PyExc_TypeError, display_name(spec) + "() got multiple values for argument '" +
                                               param.name + "'");
                values[p] = nb::borrow(value);
                found = true;
                break;
            }
            if (found)
                continue;
            if (var_kw < 0) {
                // %S: a keyword that UTF-8 cannot carry is still named, not a new error
                std::string name = display_name(spec);
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", name.c_str(), key);
                throw_error();
            }
            if (PyDict_SetItem(extra_kw.ptr(), key, value) < 0)
                throw_error();
        }
    }
    // Assigned even when empty, so impl gets a dict and the check for missing arguments passes
    // over the slot.
    if (var_kw >= 0)
        values[var_kw] = extra_kw;

    // Python reports keyword errors before a surplus of positional
    // arguments, and counts the keyword-only arguments that were given.
    if ((size_t) nargs > npos && var_pos < 0) {
        size_t required = 0, defaulted = 0, kwonly_given = 0;
        // For parameters (a, b=0) this gives required 1 and defaulted 1, so three arguments read
        // "takes from 1 to 2 positional arguments but 3 were given".
        for (size_t p = 0; p < npos; ++p)
            (params[p].default_value.is_valid() ? defaulted : required) += 1;
        for (size_t p = 0; p < params.size(); ++p)
            if (params[p].kind == Kind::keyword_only && values[p].is_valid())
                ++kwonly_given;
        std::string takes = defaulted == 0 ? plural(npos, "positional argument")
                                           : "from " + std::to_string(required) + " to " +
                                                 std::to_string(npos) + " positional arguments";
        std::string given = std::to_string(nargs);
        // Only with keyword-only arguments is the noun repeated, as in "but 2 positional arguments
        // (and 1 keyword-only argument) were given".
        if (kwonly_given)
            given += std::string(" positional argument") + (nargs == 1 ? "" : "s") + " (and " +
                     plural(kwonly_given, "keyword-only argument") + ")";
        raise(PyExc_TypeError, display_name(spec) + "() takes " + takes + " but " + given +
                                   (nargs == 1 && !kwonly_given ? " was" : " were") + " given");
    }

    std::vector<std::string> missing_pos, missing_kw;
    for (size_t p = 0; p < params.size(); ++p) {
        if (values[p].is_valid())
            continue;
        // The default is shared, not copied, as in Python: an impl that mutates it changes what
        // later calls receive.
        if (params[p].default_value.is_valid())
            values[p] = params[p].default_value;
        else if (params[p].kind == Kind::keyword_only)
            missing_kw.push_back(params[p].name);
        else
            missing_pos.push_back(params[p].name);
    }
    // Both lists are complete by now, so one message names all the missing positional arguments;
    // missing keyword-only ones are reported only when no positional one is missing.
    if (!missing_pos.empty())
        raise(PyExc_TypeError, display_name(spec) + "() missing " +
                                   plural(missing_pos.size(), "required positional argument") + ": " +
                                   quoted_list(missing_pos));
    if (!missing_kw.empty())
        raise(PyExc_TypeError, display_name(spec) + "() missing " +
                                   plural(missing_kw.size(), "required keyword-only argument") + ": " +
                                   quoted_list(missing_kw));
    return values;
}

PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = (FunctionObject *) self;
    // Native code recursing through Python calls would otherwise overflow the
    // C stack; the recursion limit turns that into RecursionError.
    if (!enter_native_level(" while calling a native function"))
        return nullptr;
    PyObject *result = nullptr;
    try {
        // PyVectorcall_NARGS strips the flag bit that a caller may set in nargsf. The Call borrows
        // globals and the function, so self has to stay alive until impl returns.
        Call call(f->globals, bind(*f->spec, args, PyVectorcall_NARGS(nargsf), kwnames), self);
        nb::object r = f->spec->impl(call);
        // An impl may return an invalid object to mean None. Otherwise release hands its reference
        // on to the caller.
        result = r.is_valid() ? r.release().ptr() : Py_NewRef(Py_None);
    } catch (nb::python_error &e) {
        // Puts the original Python exception back unchanged. The handler for std::exception has to
        // stay last, since it would also catch the types handled before it.
        e.restore();
    } catch (const nb::cast_error &) {
        PyErr_SetString(PyExc_TypeError, "an argument or result has an unexpected type");
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // The handlers fall through to here rather than return, so the level entered above is left
    // after a failure as well as after a result.
    leave_native_level();
    return result;
}

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Access through the class gives the plain function; access through an instance gives a bound
    // method that passes obj first.
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *fn_repr(PyObject *self) {
    auto *f = (FunctionObject *) self;
    return PyUnicode_FromFormat("<function %s at %p>", display_name(*f->spec).c_str(), self);
}

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (FunctionObject *) self;
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    // An instance of a heap type owns a reference to its type, so the collector has to be told of
    // it.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Py_CLEAR nulls each field, so the second run, from fn_dealloc after the collector's own, does
// nothing.
int fn_clear(PyObject *self) {
    auto *f = (FunctionObject *) self;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    return 0;
}

void fn_dealloc(PyObject *self) {
    auto *f = (FunctionObject *) self;
    PyTypeObject *tp = Py_TYPE(self);
    // Untracking comes first so that a collection set off by the releases below cannot visit a
    // half-dismantled object. It is harmless on an object that make_function had not tracked yet.
    PyObject_GC_UnTrack(self);
    fn_clear(self);
    delete f->spec;
    tp->tp_free(self);
    // The instance's reference to its type goes last, because tp_free is still read from the type.
    Py_DECREF(tp);
}

// PyType_FromSpec takes the two offsets from members with these special names; they tell the
// interpreter where each instance keeps its attribute dict and its call entry.
PyMemberDef fn_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Like a Python function, copying or pickling one hands back the function
// itself, found again by module and qualified name.
PyObject *fn_reduce(PyObject *self, PyObject *) {
    auto *f = (FunctionObject *) self;
    const std::string &name = display_name(*f->spec);
    return PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t) name.size());
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The dict offset gives instances attribute storage, but a type made from a spec shows no __dict__
// attribute without this entry.
PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyVectorcall_Call turns a tuple-and-dict call into a vectorcall, so both ways of calling end in
// fn_vectorcall.
PyType_Slot fn_slots[] = {
    {Py_tp_call, (void *) PyVectorcall_Call},
    {Py_tp_descr_get, (void *) fn_descr_get},
    {Py_tp_repr, (void *) fn_repr},
    {Py_tp_traverse, (void *) fn_traverse},
    {Py_tp_clear, (void *) fn_clear},
    {Py_tp_dealloc, (void *) fn_dealloc},
    {Py_tp_members, (void *) fn_members},
    {Py_tp_methods, (void *) fn_methods},
    {Py_tp_getset, (void *) fn_getset},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without building a
// bound method. That holds only as long as fn_descr_get binds in the same way.
PyType_Spec fn_spec = {
    "plantegra.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    fn_slots,
};

PyTypeObject *function_type() {
    // One type per extension module; it lives as long as the process.
    static PyTypeObject *type = nullptr;
    if (!type) {
        // A failure leaves the pointer null, so the next call tries again.
        type = (PyTypeObject *) PyType_FromSpec(&fn_spec);
        if (!type)
            throw_error();
    }
    return type;
}

void set_item(nb::handle dict, const char *key, nb::handle value) {
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) < 0)
        throw_error();
}

nb::object optional_str(const char *s) { return s ? nb::object(text(s)) : nb::none(); }

} // namespace

// The module's own names hide builtins. The borrowed result is wrapped in an owning reference at
// once, since rebinding the name could otherwise free the value while it is in use.
nb::object lookup(nb::handle globals, const char *name) {
    PyObject *v = PyDict_GetItemString(globals.ptr(), name); // borrowed
    if (v)
        return nb::borrow(v);
    PyObject *builtins = PyEval_GetBuiltins(); // borrowed
    if (builtins) {
        v = PyDict_GetItemString(builtins, name);
        if (v)
            return nb::borrow(v);
    }
    raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

nb::object Call::g(const char *name) const { return lookup(globals_, name); }

nb::object make_function(FunctionSpec spec, nb::handle module_dict) {
    PyTypeObject *tp = function_type();
    auto *f = PyObject_GC_New(FunctionObject, tp);
    if (!f)
        throw_error();
    // PyObject_GC_New leaves these fields uninitialised. Each is set before steal takes ownership,
    // because a later throw destroys self and fn_dealloc then reads them.
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->globals = Py_NewRef(module_dict.ptr());
    f->spec = nullptr;
    nb::object self = nb::steal((PyObject *) f);
    f->spec = new FunctionSpec(std::move(spec));
    f->dict = PyDict_New();
    if (!f->dict)
        throw_error();
    // Tracking waits until dict and globals are set, since from here on the collector may call
    // fn_traverse.
    PyObject_GC_Track((PyObject *) f);

    const FunctionSpec &s = *f->spec;
    nb::handle dict(f->dict);
    nb::object inspect = import("inspect");
    nb::object Parameter = inspect.attr("Parameter");
    // Stands for "absent" in a Parameter or Signature; None cannot, as it is a legitimate default.
    nb::object empty = Parameter.attr("empty");

    nb::list sig_params;
    nb::list defaults;
    nb::dict kwdefaults, annotations;
    // For (a, b=1, *, c=2) this leaves defaults as [1] and kwdefaults as {"c": 2}, the split that
    // Python functions use.
    for (const Param &p : s.params) {
        const char *kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
            case Kind::keyword_only: kind = "KEYWORD_ONLY"; break;
            case Kind::var_positional: kind = "VAR_POSITIONAL"; break;
            case Kind::var_keyword: kind = "VAR_KEYWORD"; break;
            default: break;
        }
        nb::object dflt = p.default_value.is_valid() ? p.default_value : empty;
        nb::object ann = p.annotation.is_valid() ? p.annotation : empty;
        sig_params.append(Parameter(text(p.name), Parameter.attr(kind), "default"_a = dflt, "annotation"_a = ann));
        if (p.annotation.is_valid())
            annotations[text(p.name)] = p.annotation;
        if (p.default_value.is_valid()) {
            if (p.kind == Kind::keyword_only)
                kwdefaults[text(p.name)] = p.default_value;
            else
                defaults.append(p.default_value);
        }
    }
    if (s.return_annotation.is_valid())
        annotations["return"] = s.return_annotation;
    // Signature rejects parameters in an invalid order and duplicate names, so a malformed spec
    // fails here and not at its first call.
    nb::object signature = inspect.attr("Signature")(
        sig_params, "return_annotation"_a = s.return_annotation.is_valid() ? s.return_annotation : empty);

    nb::object module_name = lookup(module_dict, "__name__");
    set_item(dict, "__name__", text(s.name));
    set_item(dict, "__qualname__", text(display_name(s)));
    set_item(dict, "__module__", module_name);
    set_item(dict, "__doc__", optional_str(s.doc));
    set_item(dict, "__signature__", signature);
    set_item(dict, "__annotations__", annotations);
    // A Python function without defaults has None here, not an empty tuple or dict.
    set_item(dict, "__defaults__", nb::len(defaults) ? nb::object(nb::tuple(defaults)) : nb::none());
    set_item(dict, "__kwdefaults__", nb::len(kwdefaults) ? nb::object(kwdefaults) : nb::none());
    set_item(dict, "__globals__", module_dict);
    return self;
}

void annotate_with_texts(nb::handle function, std::initializer_list<std::pair<const char *, const char *>> texts) {
    // The new dict replaces the old one whole, so a parameter not listed in texts has no entry
    // afterwards.
    nb::dict annotations;
    for (auto [name, annotation] : texts)
        annotations[text(name)] = text(annotation);
    if (PyObject_SetAttrString(function.ptr(), "__annotations__", annotations.ptr()) < 0)
        throw_error();
}

nb::object argument_annotation(nb::handle tp) {
    nb::object annotated = import("typing").attr("Annotated");
    nb::object argument = import("typer").attr("Argument")();
    return steal(PyObject_GetItem(annotated.ptr(), nb::make_tuple(tp, argument).ptr()));
}

} // namespace pg
