"""The native modules use the interpreter's public API only.

The interpreter's private names (``_Py…``) and the fields of its own
structures (the thread state, frames, an object's header, a dict's or a
str's insides) change between releases without notice: what the modules need
from them has a documented call (``PyErr_GetHandledException``, ``Py_TYPE``,
``Py_REFCNT``, ``PyType_GetSlot``...). The documented fields of a type
object may be read, never written.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

NATIVE = Path(__file__).resolve().parents[1] / "src" / "native"

# What each pattern catches, in code with its comments and literals blanked.
PRIVATE = [
    (r"\b_Py\w*", "a private name of the interpreter"),
    (r"\bPy_BUILD_CORE\w*|\binternal/pycore_", "the interpreter's internal headers"),
    (r"\bPyThreadState_(?:Get|GET|GetUnchecked)\s*\(\s*\)\s*->", "a field of the thread state"),
    (r"(?:->|\.)\s*(?:exc_info|exc_state|exc_value|exc_type|exc_traceback|curexc_\w+|current_exception"
     r"|cframe|current_frame|interp|recursion_\w+|py_recursion_\w+|c_recursion_\w+|f_\w+|co_\w+)\b",
     "a field of the thread state, a frame or a code object"),
    (r"\bob_\w+", "a field of an object's header or insides (Py_REFCNT, Py_TYPE, Py_SIZE... read them)"),
    (r"(?:->|\.)\s*ma_\w+", "a field of a dict's insides"),
    (r"(?:->|\.)\s*(?:state\s*\.\s*(?:ascii|compact|kind|interned)|wstr\w*|utf8_length)\b",
     "a field of a str's insides"),
    (r"\btp_\w+\s*(?:[|&^+\-]?=)(?!=)", "a type object's field written"),
]

_LITERAL_OR_COMMENT = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/', re.S)


def _code_only(source: str) -> str:
    """The source with comments and literals blanked, line breaks kept."""
    return _LITERAL_OR_COMMENT.sub(lambda m: "".join(c if c == "\n" else " " for c in m.group()), source)


def private_uses(source: str) -> list[tuple[int, str, str]]:
    """(line, text, what) for each use of the interpreter's private API in C++ source text."""
    code = _code_only(source)
    lines = source.splitlines()
    found = []
    for pattern, what in PRIVATE:
        for match in re.finditer(pattern, code):
            line = code.count("\n", 0, match.start()) + 1
            found.append((line, lines[line - 1].strip(), what))
    return sorted(found)


@pytest.mark.parametrize("snippet, flagged", [
    ("PyObject *v = PyThreadState_Get()->exc_info->exc_value;", True),
    ("tstate->curexc_type = nullptr;", True),
    ("PyObject *e = state->current_exception;", True),
    ("frame->f_back", True),
    ("if (o->ob_refcnt == 1)", True),
    ("PyTypeObject *t = o->ob_type;", True),
    ("PyObject *first = ((PyTupleObject *) t)->ob_item[0];", True),
    ("uint64_t tag = ((PyDictObject *) d)->ma_version_tag;", True),
    ("if (((PyASCIIObject *) s)->state.ascii)", True),
    ("tp->tp_flags |= Py_TPFLAGS_HEAPTYPE;", True),
    ("type->tp_call = call;", True),
    ("_PyObject_GetDictPtr(o);", True),
    ("#define Py_BUILD_CORE", True),
    # the public way
    ("PyObject *v = PyErr_GetHandledException();", False),
    ("const char *name = Py_TYPE(o)->tp_name;", False),
    ("tp->tp_free(self);", False),
    ("if (Py_TYPE(x)->tp_hash == PyTuple_Type.tp_hash)", False),
    ("Py_ssize_t n = Py_REFCNT(o);", False),
    ('nb::object s = text("ws://127.0.0.1:7777 _Py ob_refcnt");  // not ->exc_info', False),
    ("std::atomic<bool> fired_{false};", False),
])
def test_the_check_tells_private_from_public(snippet, flagged):
    assert bool(private_uses(snippet)) == flagged


def test_the_native_modules_use_the_public_api_only():
    sources = sorted(p for p in NATIVE.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc"))
    assert sources, f"no C++ sources under {NATIVE}"
    found = [f"{path.relative_to(NATIVE)}:{line}: {what}: {text}"
             for path in sources for line, text, what in private_uses(path.read_text())]
    assert found == []
