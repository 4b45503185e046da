"""convert-deck's YAML writer against yaml.safe_dump: the same text, byte for byte, for every kind of value.

Each document goes through both writers; the native one must have written it itself (no fallback to
safe_dump) wherever it claims the document's types, and give safe_dump's text.
"""

from __future__ import annotations

import collections
import contextlib
import io
import enum
import itertools
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

from plantegra.core.cli import convert_deck as cd

ROOT = Path(__file__).resolve().parents[1]


def written(data, sort_keys=False):
    pieces: list[str] = []
    native = cd._write_yaml(data, pieces.append, sort_keys)
    return native, pieces


def assert_same(data, sort_keys=False, native=True):
    done, pieces = written(data, sort_keys)
    assert done == native
    assert "".join(pieces) == yaml.safe_dump(data, sort_keys=sort_keys)


# -- the choice of style, character by character ----------------------------------------------------------

CHARACTERS = [chr(c) for c in range(0x10000)] + ["\U00010000", "\U0001f600", "\U0010fffe", "\U0010ffff"]


@pytest.mark.parametrize("start", range(0, len(CHARACTERS), 8192))
def test_every_character_alone_embedded_and_as_a_key(start):
    chars = CHARACTERS[start:start + 8192]
    assert_same([c for c in chars])
    assert_same([f"a{c}b {c}" for c in chars])
    assert_same([f"{c} x {c}{c}" for c in chars])
    assert_same({c: c for c in chars})


def every_case(word: str):
    letters = [sorted({ch.lower(), ch.upper()}) for ch in word]
    return {"".join(p) for p in itertools.product(*letters)}


WORDS = ["yes", "no", "true", "false", "on", "off", "null", "y", "n", "inf", "nan", ".inf", "-.inf", "+.inf",
         ".nan", "0b101", "0x1f", "0x", "1e5", "1.0e+5", "1e-06", "-1.5E-3", "2001-12-14", "2001-12-14t21:59:43.10z",
         "2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43.10 +05:30", "2001-1-1 1:00:00"]
LOOKALIKES = ["~", "<<", "=", "!", "&", "*", "", " ", "0", "-0", "+1", "017", "08", "0o17", "1_000", "1__", "_1",
              "1:30", "1:60", "1:5:59.5", "-1:30.", "12:59:59", ".5", "._5", "1.", "1.e5", "1e+5", "12e", "1.2.3",
              "2001-12-14 21:59:43", "2001-12-1421:59:43", "2001-12-14 21:59:43.10 Z", "2001-12-14T21:59:43 + 5",
              "2001-12-14  21:59:43.1 -05:3", "--- a", "---", "...", "..", "- a", "-a", "-", "? a", "?a", ": a", ":a",
              "a: b", "a:b", "a:", "a #b", "a#b", "#a", "@a", "`a", "%a", "|", ">a", "'a", '"a', "a'b", "a ", " a",
              "a\n", "\na", "a\n\nb", "a \nb", "a\n b", "a\tb", "a\\b", "a,b", "[a]", "{a: b}", "a\x85b", "\ufeff"]


@pytest.mark.parametrize("sort_keys", [False, True])
def test_keywords_and_lookalikes_in_every_letter_case(sort_keys):
    texts = sorted({v for w in WORDS for v in every_case(w)} | set(LOOKALIKES))
    assert_same(texts, sort_keys)
    assert_same({t: [t, {t: t}] for t in texts}, sort_keys)
    assert_same({"a": {"b": [[t] for t in texts]}}, sort_keys)


@pytest.mark.parametrize("text", [
    " ".join(["word"] * 60),                           # folded plain
    "x" * 300,                                         # too long to fold
    " ".join(["w" * n for n in range(1, 30)]),        # spaces at every column
    "a  b " * 40,                                      # runs of spaces are not folding points
    " ".join(["it's"] * 40),                           # single quoted, folded
    "- " + " ".join(["z"] * 80),                       # single quoted for its indicator
    " ".join(["\u00e9t\u00e9"] * 40),                  # double quoted with escapes, folded
    "\t" + "ab " * 50 + " ",                            # double quoted with blanks at both ends
    ("line one\nline two " * 12).strip(),              # breaks in a single-quoted text
    "\n\n" + "y " * 60 + "\n",                         # leading and trailing breaks
    "a" * 122, "a" * 123, "a\n" * 3,                   # around the 128 characters of a simple key
])
@pytest.mark.parametrize("depth", [0, 1, 4])
def test_long_texts_fold_as_safe_dump_folds_them(text, depth):
    value: object = text
    for _ in range(depth):
        value = {"key": value, text: [value]}
    assert_same(value)
    assert_same([value, [value]])


def test_numbers_booleans_and_none():
    floats = [0.0, -0.0, 1.0, 0.1, 1e-6, 1e-5, 1.5e-7, 1e15, 1e16, 1e17, 1.5e300, 5e-324, 2.0**0.5, 123456789.0,
              float("inf"), -float("inf"), float("nan"), 44.99999999999999]
    ints = [0, 1, -1, 2**63 - 1, -2**63, 10**18, 2**63, -2**63 - 1, 2**64, -2**70, 10**40, 10**4299, -10**4299]
    assert_same([*floats, *ints, True, False, None])
    assert_same({"float": floats, "int": ints, True: False, None: None, 1.5: 2, 7: "seven"})
    assert_same(3.25)
    assert_same(2**64)
    assert_same(None)
    assert_same("")
    assert_same("a plain root")


@pytest.mark.parametrize("sort_keys", [False, True])
def test_ints_of_any_size_as_values_and_keys(sort_keys):
    # keys around the 128 characters of a simple key, and ints met more than once
    big = [2**64, -2**64, 2**200, -(10**121), 10**122, 10**123, -(10**200), 10**4299]
    assert_same({k: [k, {k: -k}] for k in big}, sort_keys)
    assert_same({"a": big, "b": big, 2**64: True, 1: 2**64, False: None, 1.5: -2**64}, sort_keys)
    assert_same([{"w": 2**64, "l": 1e-6}] * 3, sort_keys)


# -- shared values, order of keys --------------------------------------------------------------------------

def test_values_met_twice_get_anchors_in_safe_dumps_order():
    leaf, empty_list, empty_dict = [1, 2], [], {}
    inner = {"leaf": leaf, "again": leaf}
    data = {"b": inner, "a": [inner, empty_list, empty_list, empty_dict, empty_dict, (), (), (leaf,)],
            "c": "text", "d": "text", "e": 10**6, "f": 10**6}
    for sort_keys in (False, True):
        assert_same(data, sort_keys)
        assert_same([data, data], sort_keys)
    loop: list = [1]
    loop.append(loop)
    assert_same({"loop": loop, "again": [loop]})


def test_sort_keys_orders_what_can_be_ordered():
    assert_same({"b": 1, "a": {"d": 1, "c": [{"z": 0, "y": 1}]}, "B": 2}, True)
    # keys of different kinds cannot be compared: safe_dump keeps their order
    assert_same({"b": 1, 2: {"y": 1, "x": 2}, None: 3}, True)
    assert_same({2.5: 1, 1: 2, False: 3}, True)


# -- what goes to safe_dump --------------------------------------------------------------------------------

class Text(str):
    pass


def nested(depth: int, leaf: object = "end") -> object:
    for _ in range(depth):
        leaf = [leaf]
    return leaf


@pytest.mark.parametrize("data", [
    {"a": {1, 2}},
    [b"bytes"],
    {(1, 2): "tuple key"},
    {"deep": nested(160)},
])
def test_other_values_go_to_safe_dump_with_its_text(data):
    assert_same(data, native=False)


class Number(int):
    pass


def test_values_safe_dump_refuses_raise_its_error_and_write_nothing():
    for data in ({"a": object()}, [1, {"b": Text}], {"a": Text("sub")}, collections.OrderedDict(a=1), [10**5000],
                 {2**64: [1], 10**5000: 2}, [2**64, Number(3)], [2**70, enum.IntEnum("E", "A").A]):
        with pytest.raises(Exception) as expected:
            yaml.safe_dump(data, sort_keys=False)
        pieces: list[str] = []
        with pytest.raises(type(expected.value)) as raised:
            cd._write_yaml(data, pieces.append)
        assert (str(raised.value), pieces) == (str(expected.value), [])


# -- in pieces ---------------------------------------------------------------------------------------------

def test_a_large_document_is_written_in_pieces():
    data = {f"cell{i}": {"instances": {f"X{j}": {"component": "straight", "settings": {"length": j * 0.1}}
                                       for j in range(200)}} for i in range(40)}
    native, pieces = written(data)
    assert native and len(pieces) > 5
    assert all(len(p) <= 64 * 1024 + 512 for p in pieces)
    assert "".join(pieces) == yaml.safe_dump(data, sort_keys=False)


def test_convert_deck_prints_in_pieces_and_nothing_when_the_netlist_cannot_be_written(monkeypatch, capsys):
    big = {f"c{i}": {"instances": {f"X{j}": {"component": "straight"} for j in range(500)}} for i in range(20)}
    printed: list[tuple[str, str]] = []
    monkeypatch.setattr(cd, "load_deck", lambda path: big)
    monkeypatch.setattr(cd, "print_to_file", lambda target, text: printed.append((target, text)))
    cd.convert_deck("deck.sp", pdk="demo")
    assert len(printed) > 1 and {t for t, _ in printed} == {"stdout"}
    assert "".join(text for _, text in printed) == yaml.safe_dump(big, sort_keys=False)
    monkeypatch.undo()
    monkeypatch.setattr(cd, "load_deck", lambda path: {"top": {"instances": {"X1": object()}}})
    with pytest.raises(yaml.representer.RepresenterError):
        cd.convert_deck("deck.sp", pdk="demo")
    assert capsys.readouterr().out == ""


# -- a sink that runs any code ----------------------------------------------------------------------------

SINKS = {
    "clears the list": ("doc = [['x' * 100] * 10 for _ in range(2000)]", "doc.clear()", False, "RuntimeError"),
    "clears the mapping": ("doc = {f'k{i}': ['x' * 100] * 10 for i in range(2000)}", "doc.clear()", False,
                           "RuntimeError"),
    "clears the sorted mapping": ("doc = {f'k{i}': ['x' * 100] * 10 for i in range(2000)}", "doc.clear()", True,
                                  "RuntimeError"),
    "replaces the items": ("doc = [['x' * 100] * 10 for _ in range(2000)]", "doc[:] = [object()] * len(doc)",
                           False, "RuntimeError"),
    "swaps a sorted key": ("doc = {f'k{i}': ['x' * 100] * 10 for i in range(2000)}",
                           "doc.pop('k1999', None); doc['new'] = 1", True, "RuntimeError"),
    # the same size, with a key already written gone: in place, or where the
    # mapping is full and makes itself anew
    **{f"swaps a key already written{', sorted' * sort_keys}{', in a full mapping' * (n == 5)}": (
        f"doc = {{f'k{{i}}': ['x' * 9000] * 10 for i in range({n})}}",
        "if 'k0' in doc: doc.pop('k0'); doc['new'] = 1", sort_keys, "RuntimeError")
       for n in (5, 2000) for sort_keys in (False, True)},
    "nests deeper": ("doc = [['x' * 100] * 10 for _ in range(2000)]",
                     "inner = doc[-1]\nfor _ in range(5000):\n    inner[0] = [inner[0]]; inner = inner[0]", False,
                     "RuntimeError"),
    "calls the writer again, deep": ("doc = 'x' * 70000\nfor _ in range(90):\n    doc = [doc]",
                                     "cd._write_yaml(doc, sink, False)", False, "RecursionError"),
    "calls the writer again, flat": ("doc = ['x' * 100] * 700", "cd._write_yaml(doc, sink, True)", True,
                                     "RecursionError"),
}


@pytest.mark.parametrize("name", SINKS)
def test_whatever_the_sink_does_the_writer_never_crashes(name):
    make, body, sort_keys, raised = SINKS[name]
    indented = "\n".join("    " + line for line in body.splitlines())
    code = (f"from plantegra.core.cli import convert_deck as cd\n{make}\ndef sink(piece):\n{indented}\n"
            f"try:\n    cd._write_yaml(doc, sink, {sort_keys})\nexcept Exception as exc:\n"
            f"    print(type(exc).__name__, exc)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    if raised == "RuntimeError":
        assert done.stdout == "RuntimeError the document changed while it was written\n"
    else:  # the writer's guard or the interpreter's, whichever comes first
        assert done.stdout.startswith("RecursionError maximum recursion depth exceeded")


# -- code that runs while the first pass looks ----------------------------------------------------------
# The first pass converts no int to text (with no limit on digits, CPython converts a long one in Python
# code, where a signal handler or another thread runs) and holds what it looks at, where a collection
# (3.11 starts one as the sorted keys' list is made) may run callbacks and finalizers.

MEANWHILE = {
    "a signal handler, while a long int could be converted": (
        "import signal\nsys.set_int_max_str_digits(0)\n"
        "doc = [[10**60000 + i for i in range(3)] for _ in range(20)]\n"
        "signal.signal(signal.SIGALRM, change)\nsignal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)", False,
        "signal.setitimer(signal.ITIMER_REAL, 0)"),
    "a thread, while a long int could be converted": (
        "import threading\nsys.set_int_max_str_digits(0)\nsys.setswitchinterval(1e-6)\n"
        "doc = [[10**60000 + i for i in range(3)] for _ in range(20)]\n"
        "threading.Thread(target=lambda: [change() for _ in range(10**5) if doc], daemon=True).start()", False, ""),
    # one collection every other list made: the twentieth falls among the 200 key lists
    "a collection, while the sorted keys are listed": (
        "import gc, itertools\ndoc = {f'k{i}': {f'j{j}': [i, j] for j in range(5)} for i in range(200)}\n"
        "ticks = itertools.count()\n"
        "gc.callbacks.append(lambda phase, info: armed and phase == 'start' and next(ticks) == 20 and change())\n"
        "gc.set_threshold(1)", True, "gc.set_threshold(700)"),
}


@pytest.mark.parametrize("name", MEANWHILE)
def test_code_that_changes_the_document_during_the_first_pass_crashes_nothing(name):
    setup, sort_keys, after = MEANWHILE[name]
    code = (f"import sys\nfrom plantegra.core.cli import convert_deck as cd\narmed = False\n"
            f"def change(*args):\n    if armed:\n        for part in doc if isinstance(doc, list) else doc.values():\n"
            f"            part.clear()\n        doc.clear()\n"
            f"def sink(piece):\n    pass\n{setup}\narmed = True\n"
            f"try:\n    print('native' if cd._write_yaml(doc, sink, {sort_keys}) else 'safe_dump')\n"
            f"except Exception as exc:\n    print(type(exc).__name__, exc)\n"
            f"armed = False\n{after}\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout in ("native\n", "safe_dump\n", "RuntimeError the document changed while it was written\n")


# -- the decks of the tests, the examples, the fuzz seeds and corpus, and a generated one -------------------

def deck_files():
    found = [*sorted((ROOT / "tests" / "data").glob("*.sp")), *sorted((ROOT / "tests" / "fixtures").glob("*.sp")),
             *sorted((ROOT / "examples").rglob("*.sp")), *sorted((ROOT / "fuzz" / "seeds").iterdir())]
    corpus = ROOT / "_build" / "fuzz" / "corpus" / "deck"
    return found + (sorted(corpus.iterdir()) if corpus.is_dir() else [])


def test_netlists_of_every_deck_at_hand():
    import warnings

    from plantegra.core import load_deck as ld

    sys.path.insert(0, str(ROOT / "bench"))
    try:
        from bench_load_deck import make_deck
    finally:
        sys.path.remove(str(ROOT / "bench"))
    texts = [path.read_bytes().decode("utf-8", "replace") for path in deck_files()] + [make_deck(3000)]
    read = 0
    for text in texts:
        netlist = None
        with warnings.catch_warnings(), contextlib.suppress(Exception):
            warnings.simplefilter("ignore")
            netlist = ld.load_deck(io.StringIO(text))
        if netlist is not None:
            read += 1
            for sort_keys in (False, True):
                assert_same(netlist, sort_keys)
    assert read >= 4


def test_the_deepest_setting_the_reader_takes_is_written_natively():
    from plantegra.core import load_deck as ld

    sys.path.insert(0, str(ROOT / "bench"))
    try:
        from bench_load_deck import make_deck
    finally:
        sys.path.remove(str(ROOT / "bench"))
    text = make_deck(20)
    at = text.index(" $ location=")

    def read(setting):
        import warnings

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            netlist = ld.load_deck(io.StringIO(text[:at] + f" w='{setting}'" + text[at:]))
        return netlist, caught

    deepest = "1," + "[" * 100 + "]" * 100  # a tuple of lists 100 deep
    netlist, caught = read(deepest)
    assert not caught
    settings = [i["settings"] for c in netlist.values() for i in c.get("instances", {}).values()
                if "w" in i.get("settings", {})]
    assert settings and settings[0]["w"] == (1, nested(99, []))
    for sort_keys in (False, True):
        assert_same(netlist, sort_keys)
    # one level more is past the reader's bound
    netlist, caught = read("1," + "[" * 101 + "]" * 101)
    assert [str(w.message) for w in caught if "Could not parse" in str(w.message)]
