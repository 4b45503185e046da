/*
 * Runs a module's start-up and fills its namespace. module_init puts the module's own exec
 * function in place of nanobind's in a copy of nanobind's definition, and saves the replaced one;
 * module_exec then runs the saved one and after it the body, so module_init has to come first. The
 * body gets a Module, whose binding methods go through set into the module's dict, the same dict
 * in which functions made by def look names up.
 */
#include "module.hpp"

#include <string>

namespace pg {

Module::Module(nb::module_ m) : module_(std::move(m)) {
    dict_ = nb::borrow<nb::dict>(PyModule_GetDict(module_.ptr()));
}

const char *Module::name() const { return PyModule_GetName(module_.ptr()); }

void Module::set(const char *name, nb::handle value) {
    if (PyDict_SetItemString(dict_.ptr(), name, value.ptr()) < 0)
        throw_error();
}

nb::object Module::import_as(const char *module, const char *as_name) {
    // import a.b as c binds the submodule itself
    nb::object mod = import(module);
    set(as_name, mod);
    return mod;
}

void Module::from_import(const char *module, std::initializer_list<const char *> names) {
    nb::list fromlist;
    for (const char *entry : names) {
        std::string_view e(entry);
        // Only the text before the first space is imported, so "path as p" asks for "path". A
        // non-empty list also makes an import of a.b return a.b and not the top package a.
        fromlist.append(text(e.substr(0, e.find(' '))));
    }
    nb::object mod = steal(PyImport_ImportModuleLevel(module, dict_.ptr(), nullptr, fromlist.ptr(), 0));
    for (const char *entry : names) {
        std::string_view e(entry);
        auto sp = e.find(" as ");
        std::string attr(sp == std::string_view::npos ? e : e.substr(0, sp));
        // In "path as p" the separator is found at 4, so attr is the first four characters and the
        // alias starts at 8.
        std::string alias(sp == std::string_view::npos ? e : e.substr(sp + 4));
        PyObject *value = PyObject_GetAttrString(mod.ptr(), attr.c_str());
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                throw_error();
            PyErr_Clear();
            // "from pkg import sub" also finds a submodule not yet loaded
            std::string sub = std::string(module) + "." + attr;
            value = PyImport_ImportModule(sub.c_str());
            if (!value) {
                if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
                    PyErr_Clear();
                    raise(PyExc_ImportError,
                          "cannot import name '" + attr + "' from '" + std::string(module) + "'");
                }
                throw_error();
            }
        }
        nb::object v = nb::steal(value);
        set(alias.c_str(), v);
    }
}

nb::object Module::def(FunctionSpec spec) {
    // Copied first, because spec is moved away before the name is bound.
    std::string name = spec.name;
    nb::object fn = make_function(std::move(spec), dict_);
    set(name.c_str(), fn);
    return fn;
}

nb::object Module::def_class(const char *name, nb::handle bases, nb::dict ns) {
    // Without this entry type() would take the module name from whatever Python frame is running,
    // such as the importer's. The key is added to the caller's own dict, as nb::dict is a
    // reference.
    if (!ns.contains("__module__"))
        ns["__module__"] = lookup(dict_, "__name__");
    nb::object cls = steal(PyObject_CallFunction((PyObject *) &PyType_Type, "sOO", name, bases.ptr(), ns.ptr()));
    set(name, cls);
    return cls;
}

PyObject *module_init(ModuleStart &start, PyObject *made, int (*exec)(PyObject *)) {
    if (!made)
        return nullptr;
    // The saved start-up doubles as the mark that the copy is made. start is written only after
    // both checks pass, so a failure leaves it untouched.
    if (!start.nanobind_exec) {
        if (!PyObject_TypeCheck(made, &PyModuleDef_Type)) {
            PyErr_SetString(PyExc_ImportError, "nanobind's module start-up made no module definition: this build "
                                               "of nanobind starts modules in a way plantegra does not follow");
            return nullptr;
        }
        const PyModuleDef &theirs = *(const PyModuleDef *) made;
        std::vector<PyModuleDef_Slot> slots;
        int (*nanobind_exec)(PyObject *) = nullptr;
        int execs = 0;
        for (const PyModuleDef_Slot *s = theirs.m_slots; s && s->slot; ++s) {
            slots.push_back(*s);
            if (s->slot == Py_mod_exec) {
                ++execs;
                nanobind_exec = (int (*)(PyObject *)) s->value;
                slots.back().value = (void *) exec;
            }
        }
        if (execs != 1) {
            PyErr_SetString(PyExc_ImportError, "nanobind's module definition has not one start-up: this build of "
                                               "nanobind starts modules in a way plantegra does not follow");
            return nullptr;
        }
        slots.push_back(PyModuleDef_Slot{0, nullptr});
        start.slots = std::move(slots);
        start.nanobind_exec = nanobind_exec;
        start.def = theirs;
        PyModuleDef_Base base = PyModuleDef_HEAD_INIT;
        // The copy brought along the object header of nanobind's definition; a fresh one makes
        // this a separate definition object.
        start.def.m_base = base;
        start.def.m_name = start.name;
        // Points into the vector held by start, which must therefore stay unchanged for as long as
        // Python uses the definition.
        start.def.m_slots = start.slots.data();
    }
    return PyModuleDef_Init(&start.def);
}

int module_exec(ModuleStart &start, PyObject *m) {
    if (start.nanobind_exec(m) < 0)
        return -1;
    try {
        start.body(Module(nb::borrow<nb::module_>(m)));
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

} // namespace pg
