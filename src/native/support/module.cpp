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
        fromlist.append(text(e.substr(0, e.find(' '))));
    }
    nb::object mod = steal(PyImport_ImportModuleLevel(module, dict_.ptr(), nullptr, fromlist.ptr(), 0));
    for (const char *entry : names) {
        std::string_view e(entry);
        auto sp = e.find(" as ");
        std::string attr(sp == std::string_view::npos ? e : e.substr(0, sp));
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
    std::string name = spec.name;
    nb::object fn = make_function(std::move(spec), dict_);
    set(name.c_str(), fn);
    return fn;
}

nb::object Module::def_class(const char *name, nb::handle bases, nb::dict ns) {
    if (!ns.contains("__module__"))
        ns["__module__"] = lookup(dict_, "__name__");
    nb::object cls = steal(PyObject_CallFunction((PyObject *) &PyType_Type, "sOO", name, bases.ptr(), ns.ptr()));
    set(name, cls);
    return cls;
}

} // namespace pg
