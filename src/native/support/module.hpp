// Module initialisation and module-level names.
//
// Every extension module of the package starts with PG_MODULE and binds its
// imports and functions through a Module. An import that fails while the
// module loads makes the module's own import fail with that same exception.
// nanobind's module macro would wrap it in an ImportError of its own, so the
// module's body does not run inside that macro: NB_MODULE makes a module
// definition whose start-up ties the module to nanobind (with an empty
// body), and PG_MODULE hands Python a copy of that definition whose start-up
// runs nanobind's and then the body, restoring its errors as they are. Only
// the Python protocol of multi-phase module start-up is relied upon, and
// that NB_MODULE's definition has a single exec step: checked against the
// nanobind release pinned in pyproject.toml, which a test compares with the
// release the package was built with.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "function.hpp"
#include "py.hpp"

namespace pg {

class Module {
public:
    explicit Module(nb::module_ m);

    nb::handle ptr() const { return module_; }
    nb::dict dict() const { return dict_; }
    const char *name() const;

    // import <module> as <as_name>
    nb::object import_as(const char *module, const char *as_name);
    // from <module> import <name> [as <as_name>]; each entry is either
    // "name" or "name as alias".
    void from_import(const char *module, std::initializer_list<const char *> names);
    // Binds a value under a name in the module namespace.
    void set(const char *name, nb::handle value);
    // Creates a function object bound to this module's namespace.
    nb::object def(FunctionSpec spec);
    // Builds a class with type(name, bases, namespace) and binds it.
    nb::object def_class(const char *name, nb::handle bases, nb::dict ns);

private:
    nb::module_ module_;
    nb::dict dict_;
};

} // namespace pg

namespace pg {

// One module's start-up: the module definition handed to Python and the
// start-up of nanobind's own definition that it runs first.
struct ModuleStart {
    const char *name;
    void (*body)(Module);
    PyModuleDef def{};
    std::vector<PyModuleDef_Slot> slots{};
    int (*nanobind_exec)(PyObject *) = nullptr;
};

// PyInit: the copy of `made` (the definition from nanobind's PyInit) whose
// start-up is `exec`, made once.
PyObject *module_init(ModuleStart &start, PyObject *made, int (*exec)(PyObject *));
// The start-up of a module: nanobind's, then the body.
int module_exec(ModuleStart &start, PyObject *m);

} // namespace pg

#define PG_MODULE(name, variable)                                              \
    NB_MODULE(name##_nanobind, pg_nanobind_module_) {                          \
        (void) pg_nanobind_module_;                                            \
    }                                                                          \
    static void pg_##name##_body(::pg::Module);                                \
    static ::pg::ModuleStart pg_##name##_start{#name, pg_##name##_body};         \
    static int pg_##name##_exec(PyObject *m) {                                 \
        return ::pg::module_exec(pg_##name##_start, m);                        \
    }                                                                          \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);       \
    extern "C" PyObject *PyInit_##name(void) {                                 \
        return ::pg::module_init(pg_##name##_start,                            \
                                 PyInit_##name##_nanobind(), pg_##name##_exec); \
    }                                                                          \
    void pg_##name##_body(::pg::Module variable)
