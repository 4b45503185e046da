// Function objects that look like Python functions.
//
// The command-line library and `inspect` read a command's name, doc text,
// signature, defaults and annotations, and callers replace module-level names
// between calls. A native function made here carries __name__, __qualname__,
// __module__, __doc__, __signature__, __annotations__, __defaults__,
// __kwdefaults__ and __globals__ in an ordinary instance __dict__, binds its
// arguments by Python's rules, binds as a method when stored on a class, and
// guards against unbounded recursion with the interpreter's own limit.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "py.hpp"

namespace pg {

enum class Kind { positional_or_keyword, keyword_only, var_positional, var_keyword };

struct Param {
    std::string name;
    Kind kind = Kind::positional_or_keyword;
    nb::object default_value; // invalid: required
    nb::object annotation;    // invalid: no annotation
};

// A required parameter.
Param arg(const char *name, nb::object annotation = {});
// A parameter with a default value.
Param opt(const char *name, nb::object default_value, nb::object annotation = {});
// Keyword-only parameters.
Param kwonly(const char *name, nb::object default_value = {}, nb::object annotation = {});
// *name and **name.
Param varargs(const char *name);
Param kwargs(const char *name);

class Call;
using Impl = std::function<nb::object(Call &)>;

struct FunctionSpec {
    std::string name{};
    std::string qualname{};               // empty: the name
    std::vector<Param> params{};
    const char *doc = nullptr;           // nullptr: no doc text (None)
    nb::object return_annotation{};       // invalid: none
    Impl impl{};
};

// The bound arguments of one call, in parameter order. A *args parameter
// holds a tuple, a **kwargs parameter a dict.
class Call {
public:
    Call(nb::handle globals, std::vector<nb::object> values, nb::handle function)
        : globals_(globals), values_(std::move(values)), function_(function) {}

    nb::handle operator[](size_t i) const { return values_[i]; }
    size_t size() const { return values_.size(); }
    // The module namespace, for names looked up afresh at each call.
    nb::dict globals() const { return nb::borrow<nb::dict>(globals_); }
    // A module-level name (or a builtin), looked up now; NameError if missing.
    nb::object g(const char *name) const;
    nb::handle function() const { return function_; }

private:
    nb::handle globals_;
    std::vector<nb::object> values_;
    nb::handle function_;
};

// Creates a function object whose __module__ and __globals__ come from the
// given module namespace.
nb::object make_function(FunctionSpec spec, nb::handle module_dict);

// Looks a name up in a namespace, then in builtins; NameError if missing.
nb::object lookup(nb::handle globals, const char *name);

// typing.Annotated[tp, typer.Argument()]: how a command declares a
// positional command-line argument.
nb::object argument_annotation(nb::handle tp);

// Gives a function the annotation texts of a module whose annotations are
// postponed, in its __annotations__ (name, text; "return" for the result),
// while its signature keeps the evaluated annotations that the
// command-line library reads from it.
void annotate_with_texts(nb::handle function, std::initializer_list<std::pair<const char *, const char *>> texts);

} // namespace pg
