/*
 * Turns a cell document into JSON text and prints it, explaining a refused value in terms of its
 * cell. The writer runs first; the recursive search walks the document only after the writer has
 * raised a TypeError or ValueError. The path the search recorded is then joined to the caller's
 * Place to form the message, raised as the caller's error class. The printing side recognises that
 * error by looking up UnwritableValueError, so dumps_json must be given that class or a subclass
 * of it for the one-line message to appear.
 */
#include "shared/document.hpp"

#include <string>
#include <unordered_set>

#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/streams.hpp"
#include "support/with_block.hpp"

namespace pg::document {

namespace {

// Only these keys survive the JSON writer (it turns numbers, booleans and
// None into text itself).
bool writable_key(nb::handle key) {
    PyObject *k = key.ptr();
    return PyUnicode_Check(k) || PyLong_Check(k) || PyFloat_Check(k) || k == Py_None;
}

bool writable_scalar(nb::handle value) {
    // Booleans pass through PyLong_Check, since bool is a subclass of int.
    PyObject *v = value.ptr();
    return v == Py_None || PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v);
}

// State of one walk. After a failure the visit methods return at once without popping, so an
// instance serves for a single search.
struct Search {
    std::vector<nb::object> path;
    std::unordered_set<PyObject *> open; // containers on the current path
    std::optional<Unwritable> found;

    bool fail(nb::handle value, bool is_key, bool circular) {
        // The path is copied as it stands now. For a bad key it leads to the mapping that holds
        // the key; for a circular container, to the place where it is met again.
        found = Unwritable{path, nb::borrow(value), is_key, circular};
        return false;
    }

    // false once something unwritable is found
    bool visit(nb::handle value) {
        if (writable_scalar(value))
            return true;
        bool is_dict = PyDict_Check(value.ptr());
        bool is_sequence = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
        if (!is_dict && !is_sequence)
            return fail(value, false, false);
        // Only containers still being visited count as circular. A list that appears twice side by
        // side was erased after its first visit, so it is walked again and accepted.
        if (open.count(value.ptr()))
            return fail(value, false, true);
        // A deeply nested document must end in RecursionError, not a crash.
        if (Py_EnterRecursiveCall(" while checking a document for JSON"))
            throw_error();
        open.insert(value.ptr());
        bool ok = is_dict ? visit_items(value) : visit_elements(value);
        open.erase(value.ptr());
        Py_LeaveRecursiveCall();
        return ok;
    }

    bool visit_items(nb::handle dict) {
        // A snapshot, so that odd keys with side effects cannot upset the walk.
        nb::list items = nb::steal<nb::list>(steal(PyDict_Items(dict.ptr())).release());
        for (nb::handle item : items) {
            nb::object key = item[0], value = item[1];
            // Checked before the key is pushed, so that the path ends at the mapping and the key
            // is reported as the value.
            if (!writable_key(key))
                return fail(key, true, false);
            path.push_back(key);
            if (!visit(value))
                return false;
            path.pop_back();
        }
        return true;
    }

    bool visit_elements(nb::handle sequence) {
        nb::object items = steal(PySequence_Fast(sequence.ptr(), "a list"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            path.push_back(nb::int_(i));
            if (!visit(nb::handle(PySequence_Fast_GET_ITEM(items.ptr(), i))))
                return false;
            path.pop_back();
        }
        return true;
    }
};

// A value as the reader would write it, on one line and of bounded length.
std::string shown(nb::handle value) {
    std::string text;
    try_except([&] { text = utf8(steal(PyObject_Repr(value.ptr()))); },
               [&](nb::python_error &) { text = "<" + short_type_name(value) + " object>"; });
    for (char &c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    // The limit counts bytes and includes the dots: a longer text keeps its first 117 bytes and
    // gains "...".
    constexpr size_t limit = 120;
    if (text.size() > limit)
        text = text.substr(0, limit - 3) + "...";
    return text;
}

// A key as text for the one-line message: line breaks and characters that
// UTF-8 cannot carry (names taken from undecodable file names) escaped.
std::string key_text(nb::handle key) {
    nb::object encoded = str(key).attr("encode")("utf-8", "backslashreplace");
    std::string out;
    for (char c : std::string_view(PyBytes_AS_STRING(encoded.ptr()), (size_t) PyBytes_GET_SIZE(encoded.ptr()))) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string dotted(const std::vector<nb::object> &parts, size_t from) {
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
        if (!out.empty())
            out += ".";
        out += key_text(parts[i]);
    }
    return out;
}

// A given cell name takes precedence over cell_depth. Otherwise, with no key parts, depth 0 and
// the path ["a", "settings", 2], the cell is 'a' and the place is "settings.2". With one key part,
// depth 1 and an empty path, no component names a cell, so the text speaks of the document.
std::string describe(const Unwritable &u, const Place &place) {
    std::vector<nb::object> full = place.key_parts;
    full.insert(full.end(), u.path.begin(), u.path.end());

    std::string who, where;
    if (place.cell_name.is_valid()) {
        who = "Cell " + shown(place.cell_name);
        where = dotted(full, 0);
    } else if (full.size() > place.cell_depth) {
        who = "Cell " + shown(full[place.cell_depth]);
        where = dotted(full, place.cell_depth + 1);
    } else {
        who = "The document";
        where = dotted(full, 0);
    }
    // Empty when the cell's whole value is at fault, or when a bad key sits at the top.
    if (where.empty())
        where = "its entry";
    std::string what;
    if (u.circular)
        what = where + " contains itself";
    else if (u.is_key)
        what = where + " has the key " + shown(u.value) + " (" + short_type_name(u.value) + ")";
    else
        what = where + " is " + shown(u.value) + " (" + short_type_name(u.value) + ")";
    return who + " cannot be written as JSON: " + what + ", which JSON cannot hold; --format yaml shows it.";
}

} // namespace

std::optional<Unwritable> find_unwritable(nb::handle document) {
    Search search;
    search.visit(document);
    return search.found;
}

std::vector<nb::object> key_parts(nb::handle key) {
    std::vector<nb::object> parts;
    // Splitting an empty string would give one empty part, not none, so it is handled first.
    if (!truthy(key))
        return parts;
    for (nb::handle part : key.attr("split")("."))
        parts.push_back(nb::borrow(part));
    return parts;
}

nb::object dumps_json(Call &call, nb::handle document, const Place &place, nb::handle error_class) {
    nb::object dumps = call.g("json").attr("dumps");
    try {
        return dumps(document);
    } catch (nb::python_error &e) {
        // The writer reports a wrong type as TypeError and a circular reference as ValueError.
        // Others, RecursionError among them, pass through unchanged.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError))
            throw;
        HandlingScope handling(e.value());
        std::optional<Unwritable> found = find_unwritable(document);
        // The search may accept what the writer refused; the writer's own error then goes on as it
        // was.
        if (!found)
            throw;
        nb::object error = error_class(text(describe(*found, place)));
        raise_from(error, e.value());
    }
}

void print_in_context(Call &call, nb::handle pdk, const std::function<nb::object()> &make_text) {
    nb::object error_class = call.g("UnwritableValueError");
    nb::object text_out;
    try {
        // Project code runs while the document is made (cell files are
        // imported, cells built for their ports): what it prints goes to
        // standard error, and standard output holds the document alone.
        stdout_to_stderr([&] {
            with_block(call.g("cli_environment")(true, false, pdk), [&] { text_out = make_text(); });
        });
    } catch (nb::python_error &e) {
        if (!e.matches(error_class))
            throw;
        py::print_to_stderr(concat(text("Error: "), str(e.value())));
        nb::object Exit = call.g("typer").attr("Exit");
        raise(Exit, Exit("code"_a = 1));
    }
    // A context manager can swallow an exception raised in its block, which would leave the text
    // unset here.
    require_bound(text_out, "text");
    py::print(text_out);
}

void add_to_search_path(Call &call, nb::handle folder) {
    nb::object search_path = call.g("sys").attr("path");
    // Compares by equality, so another spelling of the same folder counts as absent. A negative
    // result means that a comparison raised.
    int present = PySequence_Contains(search_path.ptr(), folder.ptr());
    if (present < 0)
        throw_error();
    if (!present)
        search_path.attr("insert")(0, folder);
}

} // namespace pg::document
