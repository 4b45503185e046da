// SPICE export: a cell, a kernel cell or a GDS file becomes SPICE netlist
// text, through netlist extraction and the exporter of the plug-in package.
#include "shared/layout_tree.hpp"
#include "support/builtins.hpp"
#include "support/module.hpp"

namespace {

using namespace pg;

bool line_end(Py_UCS4 c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

nb::object emit_deck(Call &call) {
    nb::handle inp = call[0], flavor = call[1];
    // Imported on every call: the export half of the plug-in is optional.
    nb::object av = import("addonry.vlsir");
    nb::object cls = nb::make_tuple(call.g("lt").attr("Component"), call.g("ck").attr("KCell"));
    nb::object gdspath;
    if (pg::isinstance(inp, cls))
        gdspath = inp.attr("write_gds")();
    else
        gdspath = str(inp);
    // Extraction works on every placed cell: a recursive hierarchy, or a few
    // bytes of arrays standing for billions of cells, is refused before.
    // A missing file is left to the extractor to report.
    if (py::isfile(call.globals(), gdspath))
        layout_tree::require_within_limit(gdspath, "to extract");
    nb::object kdbnetlist = call.g("get_netlist")(gdspath);
    nb::object ir = av.attr("kdb_vlsir")(kdbnetlist, "domain"_a = "plantegra");
    nb::object out = call.g("StringIO")();
    av.attr("export_netlist")(ir, "dest"_a = out, "fmt"_a = flavor);
    nb::object net = out.attr("getvalue")();
    if (!PyUnicode_Check(net.ptr()))
        raise(PyExc_TypeError, "the exporter wrote " + short_type_name(net) + ", not text");

    // splitlines, rstrip, drop empty, join with "\n": one pass over the text
    Py_ssize_t n = PyUnicode_GetLength(net.ptr());
    int kind = PyUnicode_KIND(net.ptr());
    const void *data = PyUnicode_DATA(net.ptr());
    nb::list lines;
    Py_ssize_t start = 0;
    auto take = [&](Py_ssize_t b, Py_ssize_t e) {
        while (e > b && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, e - 1)))
            --e;
        if (e > b)
            lines.append(steal(PyUnicode_Substring(net.ptr(), b, e)));
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!line_end(c))
            continue;
        take(start, i);
        if (c == '\r' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '\n')
            ++i;
        start = i + 1;
    }
    take(start, n);
    return steal(PyUnicode_Join(text("\n").ptr(), lines.ptr()));
}

} // namespace

PG_MODULE(emit_deck, m) {
    m.from_import("io", {"StringIO"});
    m.from_import("pathlib", {"Path"});
    m.from_import("typing", {"Literal"});
    m.import_as("lithone", "lt");
    m.import_as("cellkern", "ck");
    m.from_import("addonry.klayout.get_netlist", {"get_netlist"});

    nb::object lt = lookup(m.dict(), "lt");
    nb::object inp_ann = steal(PyNumber_Or(steal(PyNumber_Or(lt.attr("Component").ptr(), lookup(m.dict(), "Path").ptr())).ptr(),
                                           (PyObject *) &PyUnicode_Type));
    nb::object literal = steal(PyObject_GetItem(lookup(m.dict(), "Literal").ptr(),
                                                nb::make_tuple("spectre", "xyce", "ngspice").ptr()));
    m.def({.name = "emit_deck",
           .params = {arg("inp", inp_ann), opt("flavor", text("spectre"), literal)},
           .impl = emit_deck});
}
