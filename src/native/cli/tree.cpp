// `plantegra tree`: every cell of the active PDK, its own and the project's,
// with its parameter defaults, its ports from the build tree, where it is
// defined, its simulation model and the paths of its build outputs, printed
// as YAML or JSON by file, by kind of cell or as one flat list. The helpers
// for arguments, keys, defaults and ports serve `node-detail` as well.

#include "shared/document.hpp"
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/open_file.hpp"
#include "support/unpack.hpp"
#include "support/yaml_writer.hpp"

namespace {

using namespace pg;

nb::str repr_of(nb::handle o) { return nb::steal<nb::str>(steal(PyObject_Repr(o.ptr())).release()); }

nb::object normalised(nb::handle value) { return str(value).attr("lower")().attr("strip")(); }

bool is_one_of(nb::handle value, std::initializer_list<const char *> choices) {
    for (const char *choice : choices)
        if (equals(value, choice))
            return true;
    return false;
}

// f"{name}{suffix}"
nb::object file_name(nb::handle name, const char *suffix) {
    nb::object formatted = steal(PyObject_Format(name.ptr(), nullptr));
    return concat(formatted, text(suffix));
}

nb::object validate_args(Call &call) {
    nb::object path = nb::borrow(call[0]);
    nb::object by = normalised(call[1]);
    nb::object format = normalised(call[2]);
    if (!is_one_of(by, {"cell", "file", "flat"}))
        raise(PyExc_ValueError,
              concat(concat(text("Invalid value for 'by'. Valid values: 'cell', 'file' or 'flat'. Got: "), by),
                     text(".")));
    if (!is_one_of(format, {"yaml", "json"}))
        raise(PyExc_ValueError,
              concat(concat(text("Invalid value for 'format'. Valid values: 'yaml', 'json'. Got: "), format),
                     text(".")));

    nb::object pics_name = call.g("s").attr("name");
    if (!truthy(path) || path.equal(pics_name))
        path = py::join(call.globals(), {call.g("find_wrenly_project_dir")(), pics_name});
    nb::object ospath = py::os_path(call.globals());
    auto refuse = [&](const char *problem) {
        nb::str shown = repr_of(path);
        raise(PyExc_ValueError,
              concat(concat(concat(concat(concat(text("Path "), shown), text(problem)), text(" Got: ")), shown),
                     text(".")));
    };
    if (!truthy(ospath.attr("exists")(path)))
        refuse(" does not exist.");
    if (!truthy(ospath.attr("isdir")(path)))
        refuse(" is not a folder.");
    return nb::make_tuple(ospath.attr("abspath")(path), by, format);
}

// A key that goes on past a value without named entries (a list, a text, a
// number, None) is the user's slip, not the program's: the error names the
// key, where it stopped and what it found there. It stays a TypeError for
// callers that catch the interpreter's own.
[[noreturn]] void raise_key_past(Call &call, nb::handle key, const std::vector<nb::object> &parts, size_t at,
                                 nb::handle value, nb::python_error &cause) {
    HandlingScope handling(cause.value());
    nb::list walked;
    for (size_t i = 0; i < at; ++i)
        walked.append(parts[i]);
    nb::object where = text(".").attr("join")(walked);
    std::string found = value.is_none() ? "None" : "a value of type " + short_type_name(value);
    std::string message = "Key " + utf8(nb::repr(key)) + ": " +
                          (at ? utf8(nb::repr(where)) : std::string("the document")) + " holds " + found +
                          ", not a mapping, so it has no entry " + utf8(nb::repr(parts[at])) + ".";
    raise_from(call.g("KeyPathError")(text(message)), cause.value());
}

nb::object select_key(Call &call) {
    nb::object value = nb::borrow(call[0]);
    nb::handle key = call[1];
    if (!truthy(key))
        return value;
    std::vector<nb::object> parts = document::key_parts(key);
    for (size_t i = 0; i < parts.size(); ++i) {
        try {
            value = getitem(value, parts[i]);
        } catch (nb::python_error &e) {
            // A mapping's own complaints pass unchanged.
            if (!e.matches(PyExc_TypeError) || PyDict_Check(value.ptr()))
                throw;
            raise_key_past(call, key, parts, i, value, e);
        }
    }
    return value;
}

nb::object get_args(Call &call) {
    nb::object signature = call.g("inspect").attr("signature")(call[0]);
    nb::object safe_dump = call.g("yaml").attr("safe_dump");
    nb::dict args;
    for (nb::handle item : signature.attr("parameters").attr("items")()) {
        nb::object name = item[0], parameter = item[1];
        nb::object default_value = parameter.attr("default");
        if (truthy(steal(PyObject_RichCompare(default_value.ptr(), parameter.attr("empty").ptr(), Py_EQ))))
            continue;
        // Only what the YAML writer can show is listed.
        bool showable = true;
        nb::dict probe;
        probe["x"] = default_value;
        try_except([&] { safe_dump(probe, "sort_keys"_a = false); }, [&](nb::python_error &) { showable = false; });
        if (showable)
            args[name] = default_value;
    }
    return args;
}

nb::object remove_empty_defaults(Call &call) {
    nb::handle obj = call[0], none_str = call[1];
    if (PyDict_Check(obj.ptr())) {
        nb::dict cleaned;
        for (nb::handle item : obj.attr("items")()) {
            nb::object key = item[0], value = item[1];
            if (equals(key, "defaults") && !truthy(value))
                continue;
            cleaned[key] = call.g("_remove_empty_defaults")(value, "none_str"_a = none_str);
        }
        return cleaned;
    }
    if (PyList_Check(obj.ptr())) {
        nb::list cleaned;
        for (nb::handle element : obj)
            cleaned.append(call.g("_remove_empty_defaults")(element, "none_str"_a = none_str));
        return cleaned;
    }
    if (obj.is_none() && !none_str.is_none())
        return str(none_str);
    return nb::borrow(obj);
}

// Far above the ports of any one cell (a million ports take some 100 MB);
// a larger file is damage, and reading it whole could exhaust the memory.
constexpr long long port_file_limit = 256LL << 20;

// The port data in a port file; an invalid object when it cannot be read.
// Only a regular file of a sane size is read: a pipe left in its place would
// block the command at the opening, a device such as /dev/zero never ends.
nb::object read_port_file(Call &call, nb::handle path) {
    nb::object ports;
    try_except(
        [&] {
            RegularFile opened = open_regular(path, "r");
            if (!opened.file.is_valid())
                return;
            ports = py::with_closing(opened.file, [&]() -> nb::object {
                if (opened.size > port_file_limit)
                    return nb::object();
                return call.g("json").attr("load")(opened.file);
            });
        },
        [&](nb::python_error &) { ports = nb::object(); });
    return ports;
}

nb::object source_to_ports(Call &call) {
    nb::handle repo_dir = call[0], source = call[1], name = call[2];
    nb::dict g = call.globals();
    nb::object path = py::join(g, {repo_dir, text("build"), text("gds"), py::dirname(g, source), text("ports"),
                                   file_name(name, ".json")});
    nb::object ports = read_port_file(call, path);
    return ports.is_valid() ? ports : nb::dict();
}

nb::object pdk_name_to_ports(Call &call) {
    nb::handle repo_dir = call[0], name = call[1];
    nb::object path = py::join(call.globals(), {repo_dir, text("build"), text("gds"), text("pdk"), text("ports"),
                                                file_name(name, ".json")});
    nb::object ports = read_port_file(call, path);
    return ports.is_valid() ? ports : call.g("try_get_ports")(name);
}

// The file that defines a project cell; invalid when the factory names none:
// no `_path`, or one that is no path text (None, "", a number, bytes).
nb::object source_file(nb::handle cell) {
    nb::object path = getattr_or_null(cell, "_path");
    if (!path.is_valid() || path.is_none())
        return nb::object();
    PyObject *fs = PyOS_FSPath(path.ptr());
    if (!fs) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw_error();
        PyErr_Clear();
        return nb::object();
    }
    nb::object fs_text = steal(fs);
    if (!PyUnicode_Check(fs_text.ptr()) || PyUnicode_GetLength(fs_text.ptr()) == 0)
        return nb::object();
    return path;
}

// Only a first path component of exactly ".." leaves the folder: a sub-folder
// may well be called "..old".
bool outside_folder(Call &call, nb::handle source) {
    if (equals(source, ".."))
        return true;
    nb::object os = call.g("os");
    nb::object sep_main = os.attr("sep"), sep_alt = os.attr("altsep");
    for (nb::handle sep : {sep_main, sep_alt}) {
        if (sep.is_none())
            continue;
        int r = PyUnicode_Tailmatch(source.ptr(), concat(text(".."), sep).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0)
            throw_error();
        if (r)
            return true;
    }
    return false;
}

// What one call of _tree works with.
struct TreeCall {
    Call &call;
    nb::object path;     // the absolute folder whose project cells are listed
    nb::object pdk;      // the active PDK
    nb::object repo_dir; // the project root, whose build tree is read
    nb::object get_args;
    nb::object pics{};   // the pics directory, when the settings name one
    nb::dict output_folders{}; // project cell name -> its folder in the build tree
    nb::object real_path{};    // `path` with its links resolved, once needed
};

// The pics directory of the project, or an invalid object when there is
// none to compute.
nb::object pics_directory(Call &call, nb::handle repo_dir) {
    nb::object name = call.g("s").attr("name");
    if (!is_str(repo_dir) || !is_str(name) || !truthy(name))
        return nb::object();
    nb::object ospath = py::os_path(call.globals());
    return ospath.attr("abspath")(py::join(call.globals(), {repo_dir, name}));
}

// The cell's file as the builds name it: relative to the pics directory,
// whose sub-folders the build tree repeats, whichever folder is being
// listed. A file outside the pics directory keeps its listed source.
nb::object built_source(TreeCall &t, nb::handle defined_in, nb::handle source) {
    if (t.pics.is_valid()) {
        nb::object in_pics = py::os_path(t.call.globals()).attr("relpath")(defined_in, t.pics);
        if (!outside_folder(t.call, in_pics))
            return in_pics;
    }
    return nb::borrow(source);
}

// The cell's file relative to the listed folder, or an invalid object when
// the file is not below it. The folder may be reached through a symbolic
// link, and so may the pics directory the project's cells were read from:
// when the paths as written do not meet, they are compared with the links
// of their folders resolved (the file's own name is kept, so a cell file
// that links elsewhere still belongs where it is listed).
nb::object in_folder(TreeCall &t, nb::handle defined_in) {
    nb::object ospath = py::os_path(t.call.globals());
    nb::object relpath = ospath.attr("relpath");
    nb::object source = relpath(defined_in, t.path);
    if (!outside_folder(t.call, source))
        return source;
    nb::object realpath = ospath.attr("realpath");
    nb::dict g = t.call.globals();
    nb::object resolved = py::join(g, {realpath(py::dirname(g, defined_in)), ospath.attr("basename")(defined_in)});
    if (!t.real_path.is_valid())
        t.real_path = realpath(t.path);
    source = relpath(resolved, t.real_path);
    return outside_folder(t.call, source) ? nb::object() : source;
}

// The group "pdk": one entry per own cell of the PDK, in the PDK's order.
nb::dict pdk_group(TreeCall &t) {
    Call &call = t.call;
    nb::object cells = t.pdk.attr("cells");
    nb::dict group;
    for (nb::handle name : call.g("get_pdk_cell_names")(t.pdk)) {
        nb::dict entry;
        entry["defaults"] = t.get_args(getitem(cells, name));
        entry["source"] = text("pdk");
        entry["ports"] = call.g("_pdk_name_to_ports")(t.repo_dir, name);
        entry["name"] = name;
        group[name] = entry;
    }
    return group;
}

// One group per source file of the project cells below the folder, in the
// order of the PDK's registry.
void add_project_groups(TreeCall &t, nb::handle own_names, nb::dict &groups) {
    Call &call = t.call;
    for (nb::handle item : t.pdk.attr("cells").attr("items")()) {
        nb::object name = item[0], cell = item[1];
        int own = PySet_Contains(own_names.ptr(), name.ptr());
        if (own < 0)
            throw_error();
        if (own)
            continue;
        // A cell registered from somewhere without a file has no place in
        // the project's folders.
        nb::object defined_in = source_file(cell);
        if (!defined_in.is_valid())
            continue;
        nb::object source = in_folder(t, defined_in);
        if (!source.is_valid())
            continue;
        if (!groups.contains(source))
            groups[source] = nb::dict();
        nb::object built_as = built_source(t, defined_in, source);
        t.output_folders[name] = py::dirname(call.globals(), built_as);
        nb::dict entry;
        entry["source"] = source;
        entry["ports"] = call.g("_source_to_ports")(t.repo_dir, built_as, name);
        entry["name"] = name;
        setitem(groups[source], name, entry);
        nb::object defaults = t.get_args(cell);
        if (truthy(defaults))
            entry["defaults"] = defaults;
    }
}

void add_models(TreeCall &t, nb::dict &groups) {
    nb::object models = t.pdk.attr("models");
    for (nb::handle group : groups.values()) {
        for (nb::handle item : group.attr("items")()) {
            nb::object name = item[0], entry = item[1];
            int has_model = PySequence_Contains(models.ptr(), name.ptr());
            if (has_model < 0)
                throw_error();
            if (!has_model)
                continue;
            nb::object model = getitem(models, name);
            nb::object model_name = getattr_or_null(model, "__name__");
            nb::dict model_entry;
            model_entry["name"] = model_name.is_valid() ? model_name : name;
            model_entry["defaults"] = t.get_args(model);
            setitem(entry, text("model"), model_entry);
        }
    }
}

// The cell view {"pdk": ..., "custom": ...}; its entries, shared with the
// file view, gain the paths of their build outputs.
nb::dict cell_view(TreeCall &t, nb::dict &groups) {
    Call &call = t.call;
    nb::dict g = call.globals();
    nb::dict own_cells, project_cells;
    for (nb::handle group_item : groups.items()) {
        nb::object group_name = group_item[0], group = group_item[1];
        bool is_pdk = equals(group_name, "pdk");
        for (nb::handle item : group.attr("items")()) {
            nb::object name = item[0], entry = item[1];
            for (auto [field, suffix] : {std::pair{"gds", ".gds"}, {"logs", ".log"}, {"drc", ".lyrdb"}}) {
                nb::object output =
                    is_pdk ? py::join(g, {group_name, py::dirname(g, group_name), file_name(name, suffix)})
                           : py::join(g, {getitem(t.output_folders, name), file_name(name, suffix)});
                setitem(entry, text(field), output);
            }
            (is_pdk ? own_cells : project_cells)[name] = entry;
        }
    }
    nb::dict view;
    view["pdk"] = own_cells;
    view["custom"] = project_cells;
    return view;
}

// Every cell by name in natural order; a project cell hides a PDK cell of
// the same name.
nb::dict flat_view(Call &call, nb::dict &cells_by_kind) {
    nb::dict merged;
    merged.update(cells_by_kind["pdk"]);
    merged.update(cells_by_kind["custom"]);
    nb::dict view;
    for (nb::handle name : call.g("natsorted")(merged))
        view[name] = getitem(merged, name);
    return view;
}

nb::object tree_impl(Call &call) {
    require_str(call[0], "path");
    require_str(call[2], "key");
    nb::handle key = call[2];
    auto validated = unpack(call.g("validate_args")(call[0], call[1], call[3]), 3);
    nb::object path = py::os_path(call.globals()).attr("abspath")(validated[0]);
    nb::object by = validated[1], format = validated[2];

    document::add_to_search_path(call, py::dirname(call.globals(), path));
    TreeCall t{call, path, call.g("get_active_pdk")(), call.g("find_wrenly_project_dir")(), call.g("get_args")};
    t.pics = pics_directory(call, t.repo_dir);
    nb::object own_names = steal(PySet_New(call.g("get_pdk_cell_names")(t.pdk).ptr()));

    // A key that leads into one branch of the cell or file view spares the
    // work on the other; the flat view mixes both kinds, so it needs both.
    std::vector<nb::object> parts = document::key_parts(key);
    bool flat = equals(by, "flat");
    bool only_pdk = !flat && !parts.empty() && equals(parts[0], "pdk");
    bool only_project = equals(by, "cell") && !parts.empty() && equals(parts[0], "custom");

    nb::dict groups;
    if (!only_project)
        groups["pdk"] = pdk_group(t);
    if (!only_pdk)
        add_project_groups(t, own_names, groups);
    add_models(t, groups);

    auto dump = [&](nb::handle view) -> nb::object {
        nb::object selected = call.g("select_key")(view, key);
        if (equals(format, "json"))
            return document::dumps_json(call, selected, {parts, flat ? 0u : 1u, {}}, call.g("UnwritableValueError"));
        return yaml::dump_text(selected, true, call.g("yaml").attr("safe_dump"));
    };
    if (equals(by, "file"))
        return dump(groups);
    nb::dict by_kind = cell_view(t, groups);
    if (!flat)
        return dump(by_kind);
    return dump(flat_view(call, by_kind));
}

nb::object tree_command(Call &call) {
    nb::handle path = call[0], pdk = call[1], by = call[2], key = call[3], format = call[4];
    require_str(pdk, "pdk");
    require_str(by, "by");
    require_str(key, "key");
    require_str(format, "format");
    document::print_in_context(call, pdk, [&] { return call.g("_tree")(path, by, key, format); });
    return nb::none();
}

} // namespace

PG_MODULE(tree, m) {
    m.import_as("inspect", "inspect");
    m.import_as("json", "json");
    m.import_as("os", "os");
    m.import_as("sys", "sys");
    m.from_import("functools", {"partial"});
    m.from_import("typing", {"Annotated", "Any", "Literal"});
    m.import_as("typer", "typer");
    m.import_as("yaml", "yaml");
    m.from_import("natsort", {"natsorted"});
    m.from_import("plantegra.core.netlist", {"try_get_ports"});
    m.from_import("plantegra.settings", {"SETTINGS as s", "find_wrenly_project_dir"});
    m.from_import("plantegra.core.shared", {"cli_environment", "get_active_pdk", "get_pdk_cell_names"});
    m.from_import("plantegra.core.cli.app", {"app"});

    nb::object s = lookup(m.dict(), "s");
    nb::object str_t = str_type();

    nb::object path_default = s.attr("name");
    nb::object pdk_default = str_or_none(s.attr("pdk").attr("name"), "pdk");
    nb::object command = make_function({.name = "tree",
                                        .params = {opt("path", path_default, argument_annotation(str_t)),
                                                   opt("pdk", pdk_default, str_t), opt("by", text("cell"), str_t),
                                                   opt("key", text(""), str_t), opt("format", text("yaml"), str_t)},
                                        .impl = tree_command},
                                       m.dict());
    annotate_with_texts(command, {{"path", "Annotated[str, typer.Argument()]"},
                                  {"pdk", "str"},
                                  {"by", "str"},
                                  {"key", "str"},
                                  {"format", "str"}});
    m.set("tree", lookup(m.dict(), "app").attr("command")()(command));

    nb::object str_text = text("str");
    m.def({.name = "_tree",
           .params = {opt("path", str_or_none(s.attr("name"), "path"), str_text),
                      opt("by", text("cell"), text("Literal['cell', 'file', 'flat']")), opt("key", text(""), str_text),
                      opt("format", text("yaml"))},
           .doc = "Returns component tree.",
           .return_annotation = str_text,
           .impl = tree_impl});
    m.def({.name = "select_key", .params = {arg("dct"), arg("key")}, .impl = select_key});
    m.def({.name = "get_args", .params = {arg("func")}, .impl = get_args});
    m.def({.name = "_remove_empty_defaults",
           .params = {arg("obj", text("Any")), opt("none_str", nb::none())},
           .impl = remove_empty_defaults});
    m.def({.name = "_source_to_ports", .params = {arg("repo_dir"), arg("source"), arg("name")}, .impl = source_to_ports});
    m.def({.name = "_pdk_name_to_ports", .params = {arg("repo_dir"), arg("name")}, .impl = pdk_name_to_ports});
    m.def({.name = "validate_args",
           .params = {arg("path"), arg("by"), arg("format")},
           .return_annotation = text("tuple[str, Literal['cell', 'file', 'flat'], str]"),
           .impl = validate_args});

    nb::dict ns;
    ns["__doc__"] = text("A value of a cell document that the JSON writer cannot hold.");
    m.def_class("UnwritableValueError", nb::make_tuple(nb::handle(PyExc_TypeError)), ns);

    nb::dict key_ns;
    key_ns["__doc__"] = text("A dotted key that goes on past a value without named entries.");
    m.def_class("KeyPathError", nb::make_tuple(nb::handle(PyExc_ValueError), nb::handle(PyExc_TypeError)), key_ns);
}
