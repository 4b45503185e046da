// Puts any object in the browser viewer: figures, charts, kernel cells,
// netlists, files, PDK cell names, buffers, bytes and text each become one
// ShowMessage whose content is always text, sent through send_message.
//
// Every function reaches module-level names (imports and the other helpers)
// through the module namespace at call time, so callers and tests can replace
// any of them between calls.
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/unpack.hpp"

#include <cstring>
#include <string>

namespace {

using namespace pg;

// _validate_into_string puts this marker in front of encoded binary content, and
// _validate_into_message recognises it and cuts it off again. The two helpers share nothing but
// the text itself, so both must keep using this constant.
constexpr const char *base64_marker = "base64:";
// Must equal the length of base64_marker, six characters plus the colon, because the marker is
// stripped by slicing at this index.
constexpr Py_ssize_t base64_marker_len = 7;

nb::object boolean(bool v) { return nb::borrow(v ? Py_True : Py_False); }

// Subclasses of dict pass as well; other mapping types do not, so they are never taken for
// netlists.
bool is_dict(nb::handle o) { return PyDict_Check(o.ptr()); }
bool is_bytes(nb::handle o) { return PyBytes_Check(o.ptr()); }

// `needle in container`, with the container's own __contains__.
bool in(nb::handle container, const char *needle) {
    // On a dict this looks for a key, on a str for a substring; the recognisers below rely on
    // both.
    return contains(container, text(needle));
}

// next(iter(o)): the first key of a mapping, in its own order.
nb::object first_key(nb::handle o) {
    nb::object it = steal(PyObject_GetIter(o.ptr()));
    PyObject *k = PyIter_Next(it.ptr());
    if (!k) {
        // PyIter_Next returns null both at the end and on failure, and only the error indicator
        // tells them apart. An empty mapping therefore ends in StopIteration, while an error
        // raised by the iterator is passed on unchanged.
        if (PyErr_Occurred())
            throw_error();
        raise(PyExc_StopIteration, "");
    }
    return nb::steal(k);
}

// ---------------------------------------------------------------- entry points

nb::object show(Call &call) {
    require_str(call[1], "project_dir");
    // The message is complete before any connection opens: a failure here
    // sends nothing.
    nb::object message = call.g("_construct_message")(call[0], "project_dir"_a = call[1]);
    call.g("send_message")(message);
    return nb::none();
}

nb::object send_error(Call &call) {
    nb::object message =
        call.g("ErrorMessage")("category"_a = call[0], "message"_a = call[1], "path"_a = call[2]);
    call.g("send_message")(message);
    return nb::none();
}

// Writes a kernel cell under <root>/build/gds/kcells with a fresh random name
// and returns the file's absolute path. The files are never cleaned up: the
// viewer may still be reading one when the next is shown.
nb::object write_kernel_cell(Call &call, nb::handle cell, nb::handle project_dir) {
    nb::object root = nb::borrow(project_dir);
    // An empty project_dir, the default of show, means "find the project from where we are"; a
    // non-empty one is used as given, without a lookup.
    if (!truthy(root)) {
        root = call.g("find_wrenly_project_dir")();
        // Outside a project there is no root; say so before anything is written.
        if (root.is_none())
            raise(PyExc_TypeError, "No project to write the cell's layout into: no wrenly.yml in " +
                                       utf8(str(import("os").attr("getcwd")())) +
                                       " or any folder above it (find_wrenly_project_dir() returned NoneType, "
                                       "expected str); show it from inside a project or pass project_dir");
        if (!is_exact_str(root))
            raise(PyExc_TypeError,
                  "find_wrenly_project_dir() returned " + short_type_name(root) + ", expected str");
    }
    nb::object folder = py::os_path(call.globals()).attr("join")(root, "build", "gds", "kcells");
    py::makedirs(folder);
    // Eight random bytes become sixteen hex digits, so each call writes to a new name instead of
    // over a file that is still being shown.
    nb::object name = import("os").attr("urandom")(8).attr("hex")();
    // The message carries this path and not the layout data, so it has to be absolute to mean the
    // same to a reader with another working directory.
    nb::object path = py::abspath(call.globals(), py::join(call.globals(), {folder, concat(name, text(".gds"))}));
    cell.attr("write")(path);
    return path;
}

// The envelope's compact JSON bytes and its mime, for a netlist or, with
// `ports`, for the top cell of a recursive netlist.
std::pair<nb::object, nb::object> serialise_envelope(Call &call, nb::handle netlist, nb::handle ports) {
    // The pair is the envelope dict and its mime. _prepare_netlist works on a deep copy, so adding
    // ports to the envelope below does not touch the caller's netlist.
    auto pair = unpack(call.g("_prepare_netlist")(netlist), 2);
    nb::object envelope = pair[0], mime = pair[1];
    // An invalid handle, not an empty dict, stands for "no ports". A recursive netlist holding
    // only its top cell passes {} and still gets a component_ports entry.
    if (ports.is_valid())
        setitem(getitem(envelope, text("schematic")), text("component_ports"), ports);
    return {call.g("orjson").attr("dumps")(envelope), mime};
}

// Tests the object against one kind after another; the first match converts it, sets the mime and
// finishes. The order decides ambiguous input: a dict with an "instances" key counts as a single
// netlist before the recursive form is tried, and a string naming both a file and a PDK cell is
// shown as the file.
nb::object construct_message(Call &call) {
    nb::object obj = nb::borrow(call[0]);
    nb::handle project_dir = call[1];
    require_str(project_dir, "project_dir");
    // Left as None, the mime tells _validate_into_message to work out the type from the content.
    nb::object mime = nb::none();

    // Captures by reference, so it sees the obj and mime that a branch has assigned just before
    // calling it. Assign both first, then finish.
    auto finish = [&]() { return call.g("_validate_into_message")(obj, "mime"_a = mime); };

    // None belongs here because _plt_to_png replaces it with matplotlib's current figure; that is
    // what show() without arguments displays.
    if (obj.is_none() || pg::isinstance(obj, call.g("Figure"))) {
        // obj is now a buffer of PNG bytes. They contain NUL bytes, so _validate_into_string
        // encodes them as base64, and the message keeps the mime "png" with the marker removed.
        obj = call.g("_plt_to_png")(obj);
        mime = text("png");
        return finish();
    }
    nb::object alt = call.g("alt");
    if (pg::isinstance(obj, nb::make_tuple(alt.attr("Chart"), alt.attr("LayerChart")))) {
        obj = obj.attr("to_html")();
        mime = text("html");
        return finish();
    }
    if (pg::isinstance(obj, call.g("figure"))) {
        obj = call.g("file_html")(obj);
        mime = text("html");
        return finish();
    }
    if (pg::isinstance(obj, call.g("ck").attr("KCell"))) {
        // From here obj is the path of the written file. The mime "gds" makes
        // _validate_into_message pass that path on without reading the file.
        obj = write_kernel_cell(call, obj, project_dir);
        mime = text("gds");
        return finish();
    }
    if (truthy(call.g("_is_netlist")(obj))) {
        std::tie(obj, mime) = serialise_envelope(call, obj, nb::handle());
        return finish();
    }
    if (truthy(call.g("_is_recursive_netlist")(obj))) {
        // Ports are collected from the whole mapping before obj is replaced. For {"top": ...,
        // "mzi": ...} the envelope's netlist is top and component_ports describes mzi only.
        nb::object ports = call.g("_get_ports")(obj);
        nb::object top = getitem(obj, first_key(obj));
        std::tie(obj, mime) = serialise_envelope(call, top, ports);
        return finish();
    }
    if (truthy(call.g("_is_file_path")(obj))) {
        // _is_file_path also accepts pathlib paths; the suffix tests and the fallback below need a
        // str.
        nb::object path = is_str(obj) ? obj : nb::object(str(obj));
        const char *open_mode = nullptr;
        if (endswith(path, ".png")) {
            open_mode = "rb";
            mime = text("png");
        } else if (endswith(path, ".gds") || endswith(path, ".oas")) {
            // Layout files, .oas included, go out as a path under the mime "gds" and are not
            // opened here.
            obj = py::abspath(call.globals(), path);
            mime = text("gds");
            return finish();
        } else if (endswith(path, ".html")) {
            open_mode = "r";
            mime = text("html");
        } else if (endswith(path, ".yaml") || endswith(path, ".yml")) {
            open_mode = "r";
            mime = text("yaml");
        } else if (endswith(path, ".json")) {
            open_mode = "r";
            mime = text("json");
        } else {
            // With an unknown suffix the path itself is handed on with no mime.
            // _validate_into_string then reads the file, and the type is detected from what it
            // holds.
            obj = path;
            return finish();
        }
        // The file is read whole while the message is built; it is closed on
        // every path, a decoding error included.
        nb::object file = py::open(path, open_mode);
        // finish reads obj through the reference it captured, so the open file must be in place
        // before with_closing runs it; _validate_into_string then treats it as a buffer.
        obj = file;
        return py::with_closing(file, finish);
    }
    if (truthy(call.g("_is_pdk_cell_name")(obj))) {
        nb::object pdk = call.g("get_active_pdk")();
        // The factory is called without arguments. Its result goes through _construct_message from
        // the top, so a returned KCell is written out under the same project_dir.
        nb::object cell = getitem(pdk.attr("cells"), obj)();
        // Through the function object, so that a factory naming a PDK cell
        // again ends in RecursionError rather than exhausting the C stack.
        return call.g("_construct_message")(cell, "project_dir"_a = project_dir);
    }
    // Buffers, bytes, other dicts and ordinary text arrive here with no mime. An object that
    // cannot be turned into text raises RuntimeError in _validate_into_string.
    return finish();
}

// ------------------------------------------------------------ netlist envelope

nb::object get_ports(Call &call) {
    // Maps every cell but the first to a dict of port name to side, "w" or "e". The first key is
    // the top cell, which _construct_message picks by the same rule with first_key, so the two
    // must agree.
    nb::handle recnet = call[0];
    nb::dict result;
    nb::object keys = recnet.attr("keys")();
    nb::object it = steal(PyObject_GetIter(keys.ptr()));
    bool first = true;
    while (PyObject *k = PyIter_Next(it.ptr())) {
        nb::object key = nb::steal(k);
        if (first) {
            first = false;
            continue;
        }
        nb::object netlist = getitem(recnet, key);
        // A cell without a "ports" entry gets an empty dict of sides rather than raising.
        nb::object ports = netlist.attr("get")("ports", nb::dict());
        nb::object count = nb::int_(nb::len(ports));
        nb::dict sides;
        nb::object port_it = steal(PyObject_GetIter(ports.ptr()));
        while (PyObject *p = PyIter_Next(port_it.ptr())) {
            nb::object port = nb::steal(p);
            sides[port] = call.g("_port_direction")(port, count);
        }
        // The loop also stops when the iterator fails; without this check a partial result would
        // be returned with an exception still pending.
        if (PyErr_Occurred())
            throw_error();
        result[key] = sides;
    }
    if (PyErr_Occurred())
        throw_error();
    return result;
}

// The prefixes "in" and "out" settle the side before any digits are looked at, so "in3" is west
// whatever the port count. Other names are placed by number.
nb::object port_direction(Call &call) {
    nb::handle p = call[0];
    nb::handle num_ports = call[1];
    require_str(p, "p");
    if (truthy(p.attr("startswith")("in")))
        return text("w");
    if (truthy(p.attr("startswith")("out")))
        return text("e");
    // Drops ASCII letters and underscores: "o12" becomes "12". A name without digits leaves "",
    // which _try_int turns into 0.
    nb::object digits = import("re").attr("sub")("[a-zA-Z_]", "", p);
    nb::object number = call.g("_try_int")(digits, 0);
    nb::object index = steal(PyNumber_Remainder(number.ptr(), nb::int_(4).ptr()));
    nb::object threshold = steal(PyNumber_FloorDivide(num_ports.ptr(), nb::int_(2).ptr()));
    // With four ports the threshold is 2: o1 gives 1 and o4 gives 0, both west, while o2 and o3
    // give 2 and 3, both east. The comparison can itself raise, hence the negative result.
    int below = PyObject_RichCompareBool(index.ptr(), threshold.ptr(), Py_LT);
    if (below < 0)
        throw_error();
    return text(below ? "w" : "e");
}

nb::object try_int(Call &call) {
    nb::handle s = call[0];
    nb::object fallback = nb::borrow(call[1]);
    // Any Python exception from the conversion yields the fallback, not only the ValueError for
    // text such as "".
    return try_value([&] { return py::int_(s); }, [&](nb::python_error &) { return fallback; });
}

nb::object prepare_netlist(Call &call) {
    // The pops below remove keys, so they must work on a copy; otherwise showing a netlist would
    // change it.
    nb::object copy = import("copy").attr("deepcopy")(call[0]);
    // Both keys are optional. Whatever they held is merged into the single "connections" entry,
    // and "nets" is gone from the result.
    nb::object nets = copy.attr("pop")("nets", nb::list());
    nb::object connections = copy.attr("pop")("connections", nb::dict());
    setitem(copy, text("connections"), call.g("_nets_to_connections")(nets, connections));
    nb::dict envelope;
    envelope["netlist"] = copy;
    // Stays empty for a single netlist; for a recursive one serialise_envelope adds
    // component_ports to it, so the key must exist.
    envelope["schematic"] = nb::dict();
    return nb::make_tuple(envelope, text("netlist"));
}

// ------------------------------------------------------------------ recognisers

nb::object is_netlist(Call &call) {
    nb::handle obj = call[0];
    return boolean(is_dict(obj) && in(obj, "instances"));
}

nb::object is_recursive_netlist(Call &call) {
    nb::handle obj = call[0];
    // An empty dict is refused here because first_key would raise StopIteration on it.
    if (!is_dict(obj) || !truthy(obj))
        return boolean(false);
    // Only the first value is examined; the remaining entries are taken to be netlists as well.
    return boolean(truthy(call.g("_is_netlist")(getitem(obj, first_key(obj)))));
}

nb::object is_pdk_cell_name(Call &call) {
    nb::handle obj = call[0];
    // Anything but a string is turned away before the active PDK is requested. That request is not
    // guarded, so its failure reaches the caller.
    if (!is_str(obj))
        return boolean(false);
    nb::object cells = call.g("get_active_pdk")().attr("cells");
    int r = PySequence_Contains(cells.ptr(), obj.ptr());
    if (r < 0)
        throw_error();
    return boolean(r == 1);
}

nb::object is_file_path(Call &call) {
    nb::handle obj = call[0];
    // A Path counts as a file without a look at the disk, so a missing one fails later, on
    // opening. A str has to name an existing file.
    if (pg::isinstance(obj, import("pathlib").attr("Path")))
        return boolean(true);
    // A line break marks the string as content, which spares multi-line text the file system
    // lookup.
    if (!is_str(obj) || in(obj, "\n"))
        return boolean(false);
    // A path that cannot be examined at all (an embedded NUL, a name too
    // long) is simply not a file.
    return try_value([&] { return boolean(py::isfile(call.globals(), obj)); },
                     [&](nb::python_error &) { return boolean(false); });
}

nb::object is_buffer(Call &call) {
    nb::handle obj = call[0];
    // Any failing lookup, not only AttributeError, means "not a buffer".
    return try_value([&] { return boolean(steal(PyObject_GetAttrString(obj.ptr(), "read")).is_valid()); },
                     [&](nb::python_error &) { return boolean(false); });
}

nb::object is_binary(Call &call) {
    nb::handle bts = call[0];
    require_bytes(bts, "bts");
    const char *data = PyBytes_AS_STRING(bts.ptr());
    Py_ssize_t size = PyBytes_GET_SIZE(bts.ptr());
    // One NUL byte makes the data binary; empty data counts as text. Callers decode everything
    // else as UTF-8, so NUL-free bytes that are not valid UTF-8 raise there.
    return boolean(size > 0 && std::memchr(data, 0, (size_t) size) != nullptr);
}

nb::object is_base64(Call &call) {
    require_str(call[0], "obj");
    // Only the prefix is tested; whether the rest decodes is not checked.
    return boolean(truthy(call[0].attr("startswith")(base64_marker)));
}

nb::object is_json(Call &call) {
    nb::handle obj = call[0];
    require_str(obj, "obj");
    // These substring tests rule out most text before the costly parse. They also mean that JSON
    // on a single line, such as {"a": 1}, is not recognised and ends up as "plain".
    if (!in(obj, "\n") || !in(obj, ":") || !in(obj, "}") || !in(obj, "{"))
        return boolean(false);
    return try_value(
        [&] {
            call.g("orjson").attr("loads")(obj);
            return boolean(true);
        },
        [&](nb::python_error &) { return boolean(false); });
}

nb::object is_yaml(Call &call) {
    nb::handle obj = call[0];
    require_str(obj, "obj");
    // A loose test: multi-line text with a colon somewhere counts as YAML once it parses. The
    // parsed value is thrown away.
    if (!in(obj, "\n") || !in(obj, ":"))
        return boolean(false);
    return try_value(
        [&] {
            call.g("yaml").attr("safe_load")(obj);
            return boolean(true);
        },
        [&](nb::python_error &) { return boolean(false); });
}

nb::object is_html(Call &call) {
    nb::handle obj = call[0];
    require_str(obj, "obj");
    // "<html" is matched without its closing bracket so that a tag with attributes, such as <html
    // lang="en">, still counts.
    return boolean(in(obj, "<!DOCTYPE html>") || (in(obj, "<html") && in(obj, "</html>")));
}

// ------------------------------------------------------ content classification

nb::object plt_to_png(Call &call) {
    nb::object fig = nb::borrow(call[0]);
    // gcf creates an empty figure when none is open, so this does not fail for lack of a plot.
    if (fig.is_none())
        fig = call.g("plt").attr("gcf")();
    nb::object buffer = import("io").attr("BytesIO")();
    fig.attr("savefig")(buffer, "transparent"_a = true, "format"_a = "png");
    // savefig leaves the position at the end; without rewinding, the later read() would return
    // nothing.
    buffer.attr("seek")(0);
    return buffer;
}

nb::object decode_utf8(nb::handle bts) { return bts.attr("decode")("utf-8"); }

// Each step works on the result of the one before: a buffer is read, text bytes are decoded, a
// file path is replaced by the file's content, and remaining bytes are encoded. Reordering them
// would change which inputs are understood.
nb::object validate_into_string(Call &call) {
    nb::handle given = call[0];
    nb::object obj = nb::borrow(given);
    if (truthy(call.g("_is_buffer")(obj)))
        obj = obj.attr("read")();
    // The bytes test has to come first, since _is_binary raises on any other type.
    if (is_bytes(obj) && !truthy(call.g("_is_binary")(obj)))
        obj = decode_utf8(obj);
    if (truthy(call.g("_is_file_path")(obj))) {
        obj = py::read_file(obj, "rb");
        if (!truthy(call.g("_is_binary")(obj)))
            obj = decode_utf8(obj);
    }
    // Only binary data is still bytes at this point. For example, the two bytes 0 and 1 become
    // "base64:AAE=".
    if (is_bytes(obj)) {
        nb::object encoded = import("base64").attr("b64encode")(obj).attr("decode")("ascii");
        obj = concat(text(base64_marker), encoded);
    }
    if (is_str(obj)) {
        require_str(obj, "obj");
        return obj;
    }
    // Names the object as it was passed in, since obj may by now hold something read from it.
    raise(PyExc_RuntimeError,
          steal(PyUnicode_FromFormat("Could not parse given object %S as string.", given.ptr())));
}

nb::object validate_into_message(Call &call) {
    nb::handle obj = call[0];
    nb::handle mime = call[1];
    nb::object ShowMessage = call.g("ShowMessage");
    // Comes first because the content is a path to an existing file, which _validate_into_string
    // would replace with the file's data.
    if (equals(mime, "gds"))
        return ShowMessage("mime"_a = "gds", "content"_a = obj);
    // A dict is sent as compact JSON, {"a":1}, and always labelled "dict", even if the caller
    // passed another mime.
    if (is_dict(obj)) {
        nb::object content = decode_utf8(call.g("orjson").attr("dumps")(obj));
        return ShowMessage("mime"_a = "dict", "content"_a = content);
    }
    nb::object content = call.g("_validate_into_string")(obj);
    bool chosen = truthy(mime);
    // A mime given by the caller wins; the detected one is used only when it is None or empty.
    // content is captured by reference, so the slice below is what gets sent.
    auto make = [&](const char *detected) {
        nb::object m = chosen ? nb::borrow(mime) : nb::object(text(detected));
        return ShowMessage("mime"_a = m, "content"_a = content);
    };
    // Runs even when the mime is already chosen, because the marker must not reach the viewer:
    // "base64:AAE=" is sent as "AAE=".
    if (truthy(call.g("_is_base64")(content))) {
        content = steal(PySequence_GetSlice(content.ptr(), base64_marker_len, PY_SSIZE_T_MAX));
        return make("base64");
    }
    // JSON is tried before YAML because the YAML parser accepts most JSON too and would claim it
    // first.
    if (truthy(call.g("_is_json")(content)))
        return make("json");
    if (truthy(call.g("_is_yaml")(content)))
        return make("yaml");
    if (truthy(call.g("_is_html")(content)))
        return make("html");
    return make("plain");
}

} // namespace

// The names bound here, imports and helpers alike, are the ones call.g looks up by string.
// Renaming one means changing each call.g that uses it, and a mismatch shows only when that call
// runs.
PG_MODULE(show, m) {
    m.import_as("altair", "alt");
    m.import_as("cellkern", "ck");
    m.import_as("matplotlib.pyplot", "plt");
    m.import_as("orjson", "orjson");
    m.import_as("yaml", "yaml");
    m.from_import("bokeh.embed", {"file_html"});
    m.from_import("bokeh.plotting", {"figure"});
    m.from_import("matplotlib.figure", {"Figure"});
    m.from_import("ohmlet.netlist", {"_nets_to_connections"});
    m.from_import("plantegra.models", {"ErrorMessage", "Message", "ShowMessage"});
    m.from_import("plantegra.settings", {"find_wrenly_project_dir"});
    m.from_import("plantegra.core.communication", {"send_message"});
    m.from_import("plantegra.core.shared", {"get_active_pdk"});

    nb::object none = nb::none();
    nb::object empty = text("");
    // Builds the annotation `str | None` by applying Python's | operator to the two objects.
    nb::object str_or_none = steal(PyNumber_Or(str_type().ptr(), none.ptr()));
    // Reads Figure from the module's own dict, so the imports above have to come first.
    nb::object figure_or_none = steal(PyNumber_Or(lookup(m.dict(), "Figure").ptr(), none.ptr()));

    // Parameters are listed in the order in which the implementation indexes them: obj is call[0]
    // and project_dir is call[1]. The same holds for the definitions below.
    m.def({.name = "show",
           .params = {opt("obj", none), opt("project_dir", empty, str_type())},
           .doc = "Show an object in the browser.",
           .impl = show});
    m.def({.name = "send_error", .params = {arg("category"), arg("message"), arg("path")}, .impl = send_error});
    m.def({.name = "_construct_message",
           .params = {opt("obj", none), opt("project_dir", empty, str_type())},
           .doc = "Construct a message from an object.",
           .return_annotation = lookup(m.dict(), "Message"),
           .impl = construct_message});
    m.def({.name = "_get_ports", .params = {arg("recnet", nb::borrow((PyObject *) &PyDict_Type))},
           .return_annotation = nb::borrow((PyObject *) &PyDict_Type), .impl = get_ports});
    m.def({.name = "_port_direction", .params = {arg("p", str_type()), arg("num_ports", int_type())},
           .return_annotation = str_type(), .impl = port_direction});
    m.def({.name = "_try_int", .params = {arg("s"), arg("default")}, .impl = try_int});
    m.def({.name = "_prepare_netlist", .params = {arg("net", nb::borrow((PyObject *) &PyDict_Type))},
           .impl = prepare_netlist});
    m.def({.name = "_is_netlist", .params = {arg("obj")}, .return_annotation = bool_type(), .impl = is_netlist});
    m.def({.name = "_is_recursive_netlist", .params = {arg("obj")}, .return_annotation = bool_type(),
           .impl = is_recursive_netlist});
    m.def({.name = "_is_pdk_cell_name", .params = {arg("obj")}, .return_annotation = bool_type(),
           .impl = is_pdk_cell_name});
    m.def({.name = "_plt_to_png", .params = {opt("fig", none, figure_or_none)}, .impl = plt_to_png});
    m.def({.name = "_validate_into_message", .params = {arg("obj"), opt("mime", none, str_or_none)},
           .return_annotation = lookup(m.dict(), "ShowMessage"), .impl = validate_into_message});
    m.def({.name = "_validate_into_string", .params = {arg("obj")}, .return_annotation = str_type(),
           .impl = validate_into_string});
    m.def({.name = "_is_buffer", .params = {arg("obj")}, .return_annotation = bool_type(), .impl = is_buffer});
    m.def({.name = "_is_file_path", .params = {arg("obj")}, .return_annotation = bool_type(),
           .impl = is_file_path});
    m.def({.name = "_is_binary", .params = {arg("bts", bytes_type())}, .return_annotation = bool_type(),
           .impl = is_binary});
    m.def({.name = "_is_base64", .params = {arg("obj", str_type())}, .return_annotation = bool_type(),
           .impl = is_base64});
    m.def({.name = "_is_yaml", .params = {arg("obj", str_type())}, .return_annotation = bool_type(),
           .impl = is_yaml});
    m.def({.name = "_is_json", .params = {arg("obj", str_type())}, .return_annotation = bool_type(),
           .impl = is_json});
    m.def({.name = "_is_html", .params = {arg("obj", str_type())}, .return_annotation = bool_type(),
           .impl = is_html});
}
