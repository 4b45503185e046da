// Netlist rewriting for the netlist editor and the layout web viewer.
//
// `plantegra rewrite-wiring` and `rewrite_wiring_post` rewrite a `.pic.yml`
// netlist, stamp the PDK name into it and head it with the schema line that
// the editor's YAML language server reads. `changed` and `modify_body` serve
// the layout web viewer: the page is patched with a script that polls
// `changed` once a second and reloads the layout when the shown file changes.
//
// `changed` and `rewrite_wiring_post` are reached from web requests, so the
// paths they are handed are outside input: the schema line refuses line
// breaks, the schema file is a JSON file of the netlist's own project, the
// poll answers only for files of its project, and the change-poll state
// lives in a folder private to the user and is only ever replaced whole.
#include <string>
#include <string_view>

#include "shared/pic_file.hpp"
#include "support/atomic_file.hpp"
#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"
#include "support/unpack.hpp"
#include "support/with_block.hpp"
#include "support/yaml_writer.hpp"

namespace {

using namespace pg;

constexpr const char *schema_line = "# yaml-language-server: $schema=";
constexpr const char *no_schema_line = "# yaml-language-server: $schema=...\n";

// YAML ends a comment at any of these, so one in the schema path would turn
// the rest of the header line into netlist content.
constexpr std::u32string_view yaml_line_breaks = U"\n\r\u0085\u2028\u2029";

bool has_line_break(nb::handle s) {
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void *data = PyUnicode_DATA(s.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (yaml_line_breaks.find((char32_t) PyUnicode_READ(kind, data, i)) != std::u32string_view::npos)
            return true;
    return false;
}

// ---------------------------------------------------------------- rewriting

nb::object validate_args(Call &call) {
    nb::handle path = call[0], outpath = call[1], schemapath = call[2], pdk = call[3];
    pic::check_netlist_path(call, path);
    nb::object os = call.g("os");
    if (truthy(schemapath)) {
        // Checked on the absolute form: the header's relative path is made
        // of its parts, the working folder's included.
        nb::object absolute = py::os_path(call.globals()).attr("abspath")(schemapath);
        if (is_str(absolute) && has_line_break(absolute))
            raise(PyExc_ValueError, "Schema path must not contain a line break.");
    }
    nb::object out = pic::output_path(call, outpath);
    nb::object schema = truthy(schemapath) ? pic::absolute_with_folder(call, schemapath) : nb::borrow(schemapath);
    auto [folder, cell] = pic::folder_and_cell(call, path);
    nb::object pdkname = str(pdk).attr("lower")().attr("strip")();
    return nb::make_tuple(folder, out, schema, pdkname, cell);
}

// Whether two paths name one file: the same path once every link is
// resolved, or two names (hard links) of one existing file.
bool same_file(Call &call, nb::handle a, nb::handle b) {
    nb::object ospath = py::os_path(call.globals());
    if (ospath.attr("realpath")(a).equal(ospath.attr("realpath")(b)))
        return true;
    return truthy(ospath.attr("exists")(a)) && truthy(ospath.attr("exists")(b)) &&
           truthy(ospath.attr("samefile")(a, b));
}

// The schema file is written before the output: a schema path that names
// the netlist (or the output file) would write the schema over it. Checked
// before anything is created; `outpath` is "stdout" where there is none.
void refuse_schema_over_files(Call &call, nb::handle path, nb::handle outpath, nb::handle schemapath) {
    if (!truthy(schemapath))
        return;
    pic::check_netlist_path(call, path);
    auto [folder, cell] = pic::folder_and_cell(call, path);
    if (same_file(call, schemapath, pic::netlist_file_path(call, folder, cell)))
        raise(PyExc_ValueError, "Schema path must not name the netlist file itself.");
    if (!equals(outpath, "stdout") && !equals(outpath, "stderr") && same_file(call, schemapath, outpath))
        raise(PyExc_ValueError, "Schema path must not name the output file.");
}

struct Validated {
    nb::object picsdir, outpath, schemapath, pdkname, cellname;
};

Validated validated(Call &call, nb::handle path, nb::handle outpath, nb::handle schemapath, nb::handle pdk) {
    auto v = unpack(call.g("validate_args")(path, outpath, schemapath, pdk), 5);
    return {v[0], v[1], v[2], v[3], v[4]};
}

nb::object load_file(Call &call, nb::object file) {
    return py::with_closing(file, [&] { return nb::object(call.g("yaml").attr("safe_load")(file)); });
}

// The loaded netlist rewritten, stamped with the PDK name and headed by the
// schema line; the schema file is written when one is asked for.
nb::object rewritten_text(Call &call, nb::handle netlist, const Validated &v) {
    if (!PyDict_Check(netlist.ptr()))
        raise(PyExc_ValueError, "Could not parse netlist yaml.");
    nb::object rewired = call.g("_rewrite_wiring")(v.cellname, netlist);
    if (PyObject_SetItem(rewired.ptr(), text("pdk").ptr(), v.pdkname.ptr()) < 0)
        throw_error();
    nb::object yaml_text = yaml::dump_text(rewired, false, call.g("yaml").attr("safe_dump"));
    if (!truthy(v.schemapath))
        return concat(text(no_schema_line), yaml_text);
    nb::object schema = call.g("get_netlist_schema")(rewired);
    // Serialised before the file is touched, and written whole, so a schema
    // that cannot be serialised leaves the previous file as it was.
    nb::object schema_json = call.g("json").attr("dumps")(schema);
    write_text_atomic(v.schemapath, schema_json);
    nb::object relative = py::os_path(call.globals()).attr("relpath")(v.schemapath, v.picsdir);
    return concat(concat(concat(text(schema_line), relative), text("\n")), yaml_text);
}

nb::object rewrite_wiring(Call &call) {
    require_str(call[1], "outpath");
    require_str(call[2], "pdk");
    require_str(call[4], "schemapath");
    nb::object path = nb::borrow(call[0]), pdk = nb::borrow(call[2]);
    nb::object stdin_flag = nb::borrow(call[3]);
    nb::object outpath = nb::borrow(call[1]), schemapath = nb::borrow(call[4]);

    nb::object content;
    with_block(call.g("cli_environment")(true, false, pdk), [&] {
        refuse_schema_over_files(call, path, outpath, schemapath);
        Validated v = validated(call, path, outpath, schemapath, pdk);
        outpath = v.outpath;
        // Standard input is read through descriptor 0 without taking it
        // over: closing the stream must leave the process's stdin open.
        nb::object source = truthy(stdin_flag) ? call.g("open")(0, "closefd"_a = false)
                                       : call.g("open")(pic::netlist_file_path(call, v.picsdir, v.cellname));
        nb::object netlist = load_file(call, source);
        content = rewritten_text(call, netlist, v);
    });
    require_bound(content, "content");
    call.g("print_to_file")(outpath, content);
    return nb::none();
}

// Whether `path`, with every symlink resolved, is `root` or lies below it.
bool lies_inside(Call &call, nb::handle path, nb::handle root) {
    nb::object ospath = py::os_path(call.globals());
    nb::object real_root = ospath.attr("realpath")(root);
    nb::object real_path = ospath.attr("realpath")(path);
    try {
        return ospath.attr("commonpath")(nb::make_tuple(real_root, real_path)).equal(real_root);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) // different drives
            throw;
        return false;
    }
}

// The project that holds the netlist: the nearest folder at or above the
// netlist's own that has a wrenly.yml, or the netlist's folder where none has.
nb::object project_of(Call &call, nb::handle path) {
    nb::object ospath = py::os_path(call.globals());
    nb::object own = ospath.attr("realpath")(ospath.attr("dirname")(ospath.attr("abspath")(path)));
    for (nb::object folder = own;;) {
        if (truthy(ospath.attr("isfile")(ospath.attr("join")(folder, "wrenly.yml"))))
            return folder;
        nb::object parent = ospath.attr("dirname")(folder);
        if (parent.equal(folder))
            return own;
        folder = parent;
    }
}

// The schema path arrives with a web request: it may only ever name a JSON
// file of the netlist's own project, wherever its symlinks lead, so that no
// page can overwrite the user's files, the settings or another netlist.
void check_schema_place(Call &call, nb::handle path, nb::handle schemapath) {
    nb::object ospath = py::os_path(call.globals());
    nb::object real = ospath.attr("realpath")(schemapath);
    if (!endswith(schemapath, ".json") || !endswith(real, ".json"))
        raise(PyExc_ValueError, "Schema path must name a \".json\" file.");
    nb::object project = project_of(call, path);
    if (!lies_inside(call, real, project))
        raise(PyExc_ValueError, "Schema path must lie inside the project folder " + utf8(str(project)) + ".");
}

nb::object rewrite_wiring_post(Call &call) {
    const char *names[] = {"path", "body", "schemapath", "pdk"};
    for (size_t i = 0; i < 4; ++i)
        require_str(call[i], names[i]);
    nb::handle path = call[0], body = call[1], schemapath = call[2], pdk = call[3];

    // Every check of the schema path comes before validation, which creates
    // the schema's folder.
    if (truthy(schemapath)) {
        refuse_schema_over_files(call, path, text("stdout"), schemapath);
        check_schema_place(call, path, py::os_path(call.globals()).attr("abspath")(schemapath));
    }
    // There is no output path here; "stdout" keeps validation from making
    // one out of the server's working folder.
    Validated v = validated(call, path, text("stdout"), schemapath, pdk);
    nb::object netlist = truthy(body) ? nb::object(call.g("yaml").attr("safe_load")(body))
                                      : load_file(call, call.g("open")(pic::netlist_file_path(call, v.picsdir, v.cellname)));
    return rewritten_text(call, netlist, v);
}

// ------------------------------------------------------------- change poll

[[noreturn]] void refuse_state_folder(nb::handle folder) {
    raise(PyExc_PermissionError,
          "Refusing the change-poll state folder " + utf8(str(folder)) +
              ": it must be a real folder that belongs to this user and that no one else can write to.");
}

// Makes sure <temp>/layoutserver exists private to the user, and refuses it
// when anyone else could have put something in it.
void secure_state_folder(Call &call, nb::handle folder) {
    nb::object os = call.g("os");
    os.attr("makedirs")(folder, 0700, true);
    nb::object st = os.attr("lstat")(folder);
    if (!truthy(call.g("stat").attr("S_ISDIR")(st.attr("st_mode"))))
        refuse_state_folder(folder);
    nb::object getuid = getattr_or_null(os, "getuid");
    if (getuid.is_valid()) {
        long mode = as_long(st.attr("st_mode"));
        if (!st.attr("st_uid").equal(getuid()) || (mode & 022))
            refuse_state_folder(folder);
    }
}

// The state file of a polled path: a digest of its absolute form less the
// last four characters, so that each project's files have their own state
// while names that differ only in their extension (amp.gds, amp.oas) in one
// folder share one, and the name has a fixed length whatever was polled.
nb::object state_path(Call &call, nb::handle folder, nb::handle absolute) {
    nb::object os = call.g("os");
    nb::object key = absolute[nb::slice(nb::none(), nb::int_(-4), nb::none())];
    nb::object digest = call.g("hashlib").attr("sha256")(os.attr("fsencode")(key)).attr("hexdigest")();
    return py::os_path(call.globals()).attr("join")(folder, concat(digest, text(".txt")));
}

nb::object load_text(nb::handle os, nb::handle fd) {
    nb::object file;
    try {
        file = os.attr("fdopen")(fd);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    return py::with_closing(file, [&] { return nb::object(file.attr("read")()); });
}

nb::object read_state(Call &call, nb::handle txtpath) {
    nb::object os = call.g("os");
    long flags = as_long(os.attr("O_RDONLY")) | os_flag(os, "O_NOFOLLOW") | os_flag(os, "O_CLOEXEC");
    nb::object fd;
    try {
        fd = os.attr("open")(txtpath, flags);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError))
            throw;
        return nb::int_(0);
    }
    nb::object content = load_text(os, fd);
    return py::int_(content.attr("strip")());
}

nb::object modification_time(Call &call, nb::handle path) {
    // One stat instead of exists-then-getmtime: a file removed in between
    // counts as missing rather than failing the poll.
    try {
        nb::object st = call.g("os").attr("stat")(path);
        return py::int_(st.attr("st_mtime"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError))
            throw;
        return nb::int_(0);
    }
}

nb::object changed(Call &call) {
    require_str(call[0], "project_dir");
    require_str(call[1], "file_name");
    nb::handle project_dir = call[0], file_name = call[1];
    nb::object os = call.g("os");
    nb::object ospath = py::os_path(call.globals());

    nb::object path = ospath.attr("join")(project_dir, file_name);
    nb::object absolute = ospath.attr("abspath")(path);
    nb::object folder = ospath.attr("join")(call.g("tempfile").attr("gettempdir")(), "layoutserver");
    nb::object txtpath = state_path(call, folder, absolute);

    // The poll is a plain GET that any web page can fire: it creates the
    // polled file's folder only inside the project, and a file outside it,
    // however reached, is answered for as if it did not exist, so the poll
    // tells nothing about the rest of the machine.
    nb::object polled_folder = ospath.attr("dirname")(absolute);
    if (lies_inside(call, polled_folder, project_dir))
        os.attr("makedirs")(polled_folder, "exist_ok"_a = true);
    secure_state_folder(call, folder);

    nb::object prevts = read_state(call, txtpath);
    nb::object ts = lies_inside(call, path, project_dir) ? modification_time(call, path) : nb::int_(0);
    bool is_changed = !ts.equal(prevts);
    if (is_changed)
        write_text_atomic(txtpath, str(ts), 0600);

    nb::dict result;
    result["changed"] = nb::bool_(is_changed);
    result["ts"] = ts;
    result["prevts"] = prevts;
    result["path"] = path;
    return result;
}

// --------------------------------------------------------------- page patch

// The page's style and script text live in package resource files
// (plantegra/core/cli/resources), read once; a file's last line end is not
// part of its text. The poll address is the script's only variable part.
constexpr const char *style_file = "layout_page_style.html";
constexpr const char *script_file = "layout_page_script.html";
constexpr std::string_view poll_marker = "{poll_path}";

std::string page_resource(const char *name) {
    nb::object folder = import("importlib.resources").attr("files")("plantegra.core.cli").attr("joinpath")("resources");
    std::string content = utf8(folder.attr("joinpath")(name).attr("read_text")("encoding"_a = "utf-8"));
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    return content;
}

struct PagePatch {
    std::string style;       // replaces "</head>"
    std::string script_head; // then the percent-encoded poll address
    std::string script_tail; // replaces "</body>" with the two above
};

const PagePatch &page_patch() {
    static const PagePatch patch = [] {
        PagePatch p;
        p.style = page_resource(style_file) + "\n   </head>";
        std::string script = page_resource(script_file);
        std::size_t at = script.find(poll_marker);
        if (at == std::string::npos || script.find(poll_marker, at + 1) != std::string::npos)
            raise(PyExc_RuntimeError, std::string(script_file) + " must hold {poll_path} exactly once");
        p.script_head = script.substr(0, at);
        p.script_tail = script.substr(at + poll_marker.size()) + "\n        </body>\n        ";
        return p;
    }();
    return patch;
}

// Percent-encoding of a query value: every byte of the UTF-8 form outside
// the unreserved set becomes %XX, so the result can close neither the
// script's string nor its element.
std::string percent_encoded(nb::handle file) {
    if (!is_str(file))
        raise(PyExc_TypeError, "modify_body() argument 'file' must be str, not " + short_type_name(file));
    std::string bytes = utf8(file); // lone surrogates raise UnicodeEncodeError
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += (char) c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

nb::object replace_all(nb::handle s, nb::handle old, nb::handle replacement) {
    return steal(PyUnicode_Replace(s.ptr(), old.ptr(), replacement.ptr(), -1));
}

nb::object modify_body(Call &call) {
    nb::object body = nb::borrow(call[0]);
    nb::handle theme = call[1], file = call[2];
    if (theme.equal(text("light")))
        body = replace_all(body, text("data-bs-theme=\"dark\""), text("data-bs-theme=\"light\""));
    const PagePatch &patch = page_patch();
    body = replace_all(body, text("</head>"), text(patch.style));
    std::string script = patch.script_head + percent_encoded(file) + patch.script_tail;
    body = replace_all(body, text("</body>"), text(script));
    return replace_all(body, text(" shadow "), text(" shadow-none "));
}

} // namespace

PG_MODULE(rewrite_wiring, m) {
    m.import_as("hashlib", "hashlib");
    m.import_as("json", "json");
    m.import_as("os", "os");
    m.import_as("stat", "stat");
    m.import_as("tempfile", "tempfile");
    m.from_import("typing", {"Annotated"});
    m.import_as("typer", "typer");
    m.import_as("yaml", "yaml");
    m.from_import("plantegra.settings", {"SETTINGS as s"});
    m.from_import("plantegra.core.netlist", {"rewrite_wiring as _rewrite_wiring"});
    m.from_import("plantegra.core.schema", {"get_netlist_schema"});
    m.from_import("plantegra.core.shared", {"cli_environment", "print_to_file"});
    m.from_import("plantegra.core.cli.app", {"app"});

    nb::object str = str_type();
    nb::object boolean = bool_type();
    nb::object register_command = lookup(m.dict(), "app").attr("command")();
    nb::object default_pdk = pic::default_pdk(lookup(m.dict(), "s"));
    nb::object command = make_function({.name = "rewrite_wiring",
                                        .params = {arg("path", argument_annotation(str)),
                                                   opt("outpath", text("stdout"), str),
                                                   opt("pdk", default_pdk, str),
                                                   opt("stdin", nb::bool_(false), boolean),
                                                   opt("schemapath", text(""), str)},
                                        .impl = rewrite_wiring},
                                       m.dict());
    m.set("rewrite_wiring", register_command(command));

    nb::object tuple_type = nb::borrow((PyObject *) &PyTuple_Type);
    m.def({.name = "validate_args",
           .params = {arg("path"), arg("outpath"), arg("schemapath"), arg("pdk")},
           .return_annotation = tuple_type[nb::make_tuple(str, str, str, str, str)],
           .impl = validate_args});
    m.def({.name = "rewrite_wiring_post",
           .params = {arg("path", str), arg("body", str), arg("schemapath", str), arg("pdk", str)},
           .return_annotation = str,
           .impl = rewrite_wiring_post});
    m.def({.name = "changed",
           .params = {arg("project_dir", str), arg("file_name", str)},
           .impl = changed});
    m.def({.name = "modify_body", .params = {arg("body"), arg("theme"), arg("file")}, .impl = modify_body});
}
