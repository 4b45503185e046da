// Module initialisation and module-level names.
//
// Every extension module of the package starts with PG_MODULE and binds its
// imports and functions through a Module. An import that fails while the
// module loads makes the module's own import fail with that same exception,
// which is why PG_MODULE restores Python errors as they are instead of
// wrapping them the way nanobind's own module macro does.
#pragma once

#include <initializer_list>
#include <string_view>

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

#define PG_MODULE(name, variable)                                              \
    static void pg_##name##_exec_impl(::pg::Module);                            \
    static int pg_##name##_exec(PyObject *m) {                                 \
        nanobind::detail::internals =                                          \
            NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                         \
        if (!nanobind::detail::internals)                                      \
            return -1;                                                         \
        try {                                                                  \
            pg_##name##_exec_impl(                                             \
                ::pg::Module(nanobind::borrow<nanobind::module_>(m)));         \
            return 0;                                                          \
        } catch (nanobind::python_error &e) {                                  \
            e.restore();                                                       \
        } catch (const std::exception &e) {                                    \
            PyErr_SetString(PyExc_ImportError, e.what());                      \
        }                                                                      \
        return -1;                                                             \
    }                                                                          \
    static PyObject *pg_##name##_def = nullptr;                                \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);       \
    extern "C" PyObject *PyInit_##name(void) {                                 \
        nanobind::detail::init_singletons();                                   \
        if (!nanobind::detail::nb_backend_init(#name))                         \
            return nullptr;                                                    \
        if (!pg_##name##_def)                                                  \
            pg_##name##_def = NB_CALL(module_new)(                             \
                #name, nullptr, (void *) pg_##name##_exec,                     \
                NB_ABI_MINOR_TAG);                                             \
        return pg_##name##_def;                                                \
    }                                                                          \
    void pg_##name##_exec_impl(::pg::Module variable)
