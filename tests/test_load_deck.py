"""The deck reader: lines, statements, values, netlists, and its failures."""

from __future__ import annotations

import ast
import dataclasses
import io
import random
import struct
import warnings
from pathlib import Path

import pytest
import yaml

from plantegra.core import load_deck as ld

pytestmark = pytest.mark.usefixtures("netlists_written_as_safe_dump")

DATA = Path(__file__).parent / "data"
MZI = DATA / "mzi.sp"


def block(*lines: str) -> str:
    return "\n".join((".subckt t a b", *lines, ".ends")) + "\n"


def ir_of(text: str, **kwargs):
    return ld._load_deck_into_ir(io.StringIO(text), {}, **kwargs)


def generic_ir_of(text: str, **kwargs):
    """The same deck through the stages that callers compose themselves."""
    return ld._parse_into_ir(ld._iter_relevant_lines(text), {}, **kwargs)


def outcome(fn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = fn()
        except Exception as exc:  # noqa: BLE001 - compared as data
            result = (type(exc), str(exc))
    return result, [str(w.message) for w in caught]


# -- records ------------------------------------------------------------------
def test_records_are_plain_mutable_records():
    a = ld.Subckt(id=1, component="x", ports=("a",), settings={}, parent_id=0, children_ids=())
    b = ld.Subckt(1, "x", ("a",), {}, 0, ())
    assert a == b and a != ld.Conn(id=1, name="x", component="x", ports=("a",), settings={}, parent_id=0)
    b.children_ids = (2,)
    assert a != b
    assert repr(a) == "Subckt(id=1, component='x', ports=('a',), settings={}, parent_id=0, children_ids=())"
    with pytest.raises(TypeError):
        {a}
    with pytest.raises(TypeError):
        ld.Conn(id=1, name="x")
    assert issubclass(ld.ParseError, RuntimeError) and issubclass(ld.ParseWarning, Warning)
    # genuine dataclasses, also the records that the parser makes
    assert [f.name for f in dataclasses.fields(ld.Conn)] == ["id", "name", "component", "ports", "settings",
                                                            "parent_id"]
    assert dataclasses.fields(ld.Subckt)[3].type == "dict[str, float | str]"
    ir, _ = ir_of(block("X1 a b cell w=1"))
    assert dataclasses.asdict(ir[2]) == {"id": 2, "name": "X1", "component": "cell", "ports": ("a", "b"),
                                         "settings": {"w": 1.0}, "parent_id": 1}
    assert dataclasses.replace(ir[1], children_ids=()) == ld.Subckt(1, "t", ("a", "b"), {}, 0, ())


# -- the fixture deck -----------------------------------------------------------
def test_fixture_deck_records_and_comments():
    ir, comments = ld._load_deck_into_ir(str(MZI), {})
    s1 = ld.Conn(id=5, name="S1", component="straight", ports=("ain", "n1"),
                 settings={"length": 9.999999999999999e-06, "width": 5.000000000000001e-07}, parent_id=4)
    arm = ld.Subckt(id=4, component="arm", ports=("ain", "aout"), settings={"length": 9.999999999999999e-06},
                    parent_id=0, children_ids=(5, 6))
    assert list(ir) == [5, 6, 4, 9, 10, 11, 12, 8]
    assert ir[5] == s1 and ir[4] == arm
    assert ir[6].settings == {"length": 4.9999999999999996e-06}
    assert ir[11].settings == {"length": 2e-06} and ir[8].children_ids == (9, 10, 11, 12)
    assert list(comments) == [1, 2, 5, 6, 9, 11, 12]
    assert comments[11] == "* second arm" and comments[12] == "$ location=(o1)(100,0,180)"
    assert ld._load_deck_into_ir(MZI, {}) == (ir, comments)


def test_fixture_deck_recursive_netlist():
    net = ld.load_deck(MZI)
    assert list(net) == ["mzi", "arm"]
    mzi, arm = net["mzi"], net["arm"]
    assert mzi["instances"]["A1"] == {"component": "arm", "settings": {"length": 12.0}}
    assert mzi["connections"] == {"M1,o2": "A1,ain", "M1,o3": "A2,ain", "A1,aout": "M2,o2", "A2,aout": "M2,o3"}
    assert mzi["ports"] == {"in0": "M1,o1", "out0": "M2,o1"}
    assert mzi["placements"] == {"M1": {"x": 0.0, "y": 0.0, "rotation": 0.0},
                                 "M2": {"x": 100.0, "y": 0.0, "rotation": 180.0, "port": "o1"}}
    assert mzi["settings"] == {"delta": 2.0}
    assert arm["instances"]["S1"]["settings"] == {"length": 10.0, "width": 0.5000000000000001}
    assert arm["connections"] == {"S1,o2": "S2,o1"} and arm["ports"] == {"ain": "S1,o1", "aout": "S2,o2"}
    text = yaml.safe_dump(net, sort_keys=False)
    assert text.startswith("mzi:\n  instances:\n    M1:\n      component: mmi1x2\n")


@pytest.mark.parametrize("maps", [{}, {"settings_keymap": None, "component_map": None},
                                  {"settings_keymap": {}, "component_map": {}}])
def test_missing_and_empty_maps_behave_alike(maps):
    assert ld.load_deck(MZI, **maps) == ld.load_deck(MZI)


def test_load_deck_reaches_its_steps_through_the_module(monkeypatch):
    reader = ld._load_deck_into_ir
    monkeypatch.setattr(ld, "_load_deck_into_ir", lambda *args, **kwargs: list(reader(*args, **kwargs)))
    assert list(ld.load_deck(MZI)) == ["mzi", "arm"]


# -- line pipeline --------------------------------------------------------------
@pytest.mark.parametrize("text, lines", [
    ("R1 a b 10\n+ w=2", ["R1 a b 10 w=2"]),
    ("R1 a b 10\n   +   w=2  ", ["R1 a b 10 w=2"]),
    ("R1 a b\n+\n+ c", ["R1 a b c"]),
    ("+ first\nsecond", ["+ first", "second"]),
    ("A\n\n+ b", ["A", "b"]),
    ("R1 a b\n* note\n+ c", ["R1 a b", "* note c"]),
    ("R1\ta   b\n \t \nX", ["R1 a b", "X"]),
    ("a\r\nb\rc\nd\x0be\x1cf\u2028g\x85h", list("abcdefgh")),
    ("a\u00a0\u3000b\x1f", ["a b"]),
    ("a\ufeffb", ["a\ufeffb"]),
    ("\n\n\n", []),
])
def test_relevant_lines(text, lines):
    assert list(ld._iter_relevant_lines(text)) == lines
    # the native pass numbers the same lines
    deck = "\n".join("* " + line if not line.startswith("*") else line for line in text.splitlines())
    assert ir_of(deck) == generic_ir_of(deck)


def test_native_lines_match_the_stages_on_long_lines():
    # single blanks with one longer run of white space at a random place, so
    # that it falls at every place within and across eight-byte steps; a
    # comment keeps what the pass makes of its white space
    rnd = random.Random(3)
    lines = []
    for i in range(600):
        words = [f"X{i}"] + ["n" * rnd.randint(1, 12) + str(k) for k in range(rnd.randint(2, 6))] + ["cell"]
        words += [f"k{k}={'v' * rnd.randint(1, 9)}" for k in range(rnd.randint(0, 3))]
        words += ["$"] + ["c" * rnd.randint(1, 9) for _ in range(rnd.randint(0, 6))]
        gaps = [" "] * (len(words) - 1)
        gaps[rnd.randrange(len(gaps))] = rnd.choice(["  ", "   ", "\t", " \t ", "\u00a0", "\x1f"])
        line = "".join(w + g for w, g in zip(words, gaps)) + words[-1]
        lines.append(rnd.choice(["", " ", "  "]) + line + rnd.choice(["", " ", "\t"]))
    deck = block(*lines)
    assert list(ld._iter_relevant_lines(deck)) == [" ".join(line.split()) for line in deck.splitlines()]
    assert ir_of(deck) == generic_ir_of(deck)


def test_empty_deck_fails_lazily():
    lines = ld._iter_relevant_lines("")
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$"):
        next(lines)
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$"):
        ld.load_deck(io.StringIO(""))


def test_stage_helpers():
    assert ld._chain()(5) == 5
    assert ld._chain(lambda x: x + 1, lambda x: x * 2)(3) == 8
    stage = ld._join_continuations(["a", "+b"])
    with pytest.raises(TypeError):
        next(stage)
    assert list(ld._strip_comments(["a $ b * c", "x * y", "z"])) == ["a ", "x ", "z"]
    assert list(ld._filter_empty(["", "a", None, "b"])) == ["a", "b"]
    assert list(ld._standardize_spaces(["a \t b "])) == ["a b "]


# -- statements -----------------------------------------------------------------
def test_nested_blocks_keep_their_own_elements():
    text = ".subckt A p q\nX1 p q cell\n.subckt B r s\nX2 r s cell\n.ends\nX3 p q cell\n.ends\n"
    ir, _ = ir_of(text)
    assert list(ir) == [2, 4, 3, 6, 1]
    assert (ir[3].children_ids, ir[3].parent_id) == ((4,), 1)
    assert (ir[1].children_ids, ir[1].parent_id) == ((2, 6), 0)
    assert ir[4].parent_id == 3


@pytest.mark.parametrize("line, component, ports, settings", [
    ("R1 a b 1k", "1k", ("a", "b"), {}),
    ("X1 a b amp w=1u extra", "extra", ("a", "b", "amp"), {"w": 1e-06}),
    ('X1 a b amp w="a b"', "amp", ("a", "b"), {"w": "a b"}),
    ("X1 a b amp w='unclosed x", "amp", ("a", "b"), None),
    ("E1 out 0 in 0 VCVS 10 k1 x=2", "VCVS", ("out", "0", "in", "0"), {"gain": 10.0, "k1": None, "x": 2.0}),
    ("E1 a b vccs x vcvs 3", "vcvs", ("a", "b", "vccs", "x"), {"gain": 3.0}),
    ("G1 a b Vccs 1 2", "Vccs", ("a", "b"), {"gain": 1.0, "unknown1": 2.0}),
])
def test_element_lines(line, component, ports, settings):
    (conn, _), _ = outcome(lambda: ir_of(block(line))[0].values())
    assert (conn.component, conn.ports) == (component, ports)
    if settings is not None:
        assert conn.settings == settings


@pytest.mark.parametrize("line, code, comment", [
    ("X1 a b amp $ location=(0,0,0) * note", "X1 a b amp", "$ location=(0,0,0) * note"),
    ("X1 a b amp w='x*2'", "X1 a b amp w='x", "*2'"),
    ("X1 * a $ b", "X1 * a", "$ b"),
    ("plain", "plain", ""),
])
def test_split_comments(line, code, comment):
    assert ld._split_comments(line) == (code, comment)


def test_split_words_is_a_generator_that_keeps_quotes():
    words = ld._split_words("a  'b c' \"d 'e\"")
    assert iter(words) is words
    assert list(words) == ["a", "", "'b c'", "\"d 'e\""]
    same = ["a", "b"]
    assert ld._handle_sources(same) is same


def test_component_map_and_block_parameters():
    text = ".subckt amp a b w=1u\nX1 a b amp l='w'\n.ends\n"
    ir, _ = ld._load_deck_into_ir(io.StringIO(text), {"amp": "amp_v2"}, w=5.0)
    assert ir[1].component == "amp_v2" and ir[2].component == "amp_v2"
    assert ir[2].settings == {"l": 1e-06}


def test_parameter_names_cannot_clash_with_helper_arguments():
    text = ".subckt r a b value=2 words=3\nR1 a b res r='value' s='words' t='key_or_value'\n.ends\n"
    ir, _ = ir_of(text, key_or_value=7)
    assert ir[2].settings == {"r": 2.0, "s": 3.0, "t": 7}


def test_shared_values_keep_their_identity():
    taps = [1, 2]
    ir, _ = ir_of(block("X1 a b cell t='taps'"), taps=taps)
    assert ir[2].settings["t"] is taps


@pytest.mark.parametrize("text, exc, message", [
    (".subckt t a\nX1 a b c\n.ends\n.end\n", ld.ParseError, "Unsupported command: .end."),
    (".SUBCKT amp a b\n", ld.ParseError, "Unsupported command: .SUBCKT."),
    (".param x=1\n", ld.ParseError, "Unsupported command: .param."),
    (".subckt t a\n.ends\n.ends\n", ld.ParseError, ".ends before begin."),
    (block("X1 a b straight k=a=b"), ValueError, "too many values to unpack (expected 2)"),
    (block("X1"), IndexError, "tuple index out of range"),
    (".subckt\n", IndexError, "list index out of range"),
])
def test_statement_errors(text, exc, message):
    with pytest.raises(exc) as info:
        ir_of(text)
    assert str(info.value) == message
    with pytest.raises(exc):
        generic_ir_of(text)


def test_unclosed_and_outside_lines_are_dropped():
    (ir, comments), caught = outcome(lambda: ir_of("R0 x y z\n.subckt t a\nX1 a b c $ c1\n"))
    assert list(ir) == [3] and comments == {3: "$ c1"}
    assert len(caught) == 2
    assert ld._get_parent_id([]) == 0


OUTSIDE = "Line {} is outside any .subckt block and is left out: {}"
UNCLOSED = "Line {} opens the block '{}', which no .ends closes: it is left out"


@pytest.mark.parametrize("text, warned", [
    # numbered as the author sees the text: blank lines and continuations count
    ("R0 x y z\n\n\n.subckt t a\nX1 a b c\n+ w=1 $ c1\n\nX2 a b c\n",
     [OUTSIDE.format(1, "R0 x y z"), UNCLOSED.format(4, "t")]),
    (".subckt t a\nX1 a b c\n.ends\nX9 p q\n+ r cell\n", [OUTSIDE.format(4, "X9 p q r cell")]),
    (".subckt top a\n.subckt in b\n.subckt deep c\n.ends\n",
     [UNCLOSED.format(1, "top") + ", with the 1 unclosed block inside it"]),
    (".subckt a\n.subckt b\n.subckt c\n", [UNCLOSED.format(1, "a") + ", with the 2 unclosed blocks inside it"]),
    ("X1 " + "n " * 40 + "cell\n", [OUTSIDE.format(1, ("X1 " + "n " * 40)[:60] + "...")]),
    # comments, dot-commands and blocks that close are not left out
    ("* title\n.global gnd\n$ note\n.subckt t a\n.ends\n", []),
])
def test_left_out_lines_are_named_in_a_warning(text, warned):
    for read in (ir_of, generic_ir_of):
        (ir, _), caught = outcome(lambda: read(text))
        if read is ir_of:
            assert caught == warned
        else:
            # the line stages number the lines they give, not the text's lines
            assert len(caught) == len(warned)


@pytest.mark.parametrize("text", [".subckt t a\nX1 a b straight\n", "X1 a b straight\n"])
def test_a_deck_with_nothing_closed_gives_no_cells_and_says_why(text):
    result, caught = outcome(lambda: ld.load_deck(io.StringIO(text)))
    assert result == {} and len(caught) == 1 and caught[0].startswith("Line 1 ")


def test_many_left_out_lines_are_counted_not_each_named():
    text = "".join(f"R{i} a b c\n" for i in range(25)) + ".subckt t a\nX1 a b c\n.ends\n"
    (ir, _), caught = outcome(lambda: ir_of(text))
    assert list(ir) == [27, 26]
    assert caught == [OUTSIDE.format(i + 1, f"R{i} a b c") for i in range(10)] + [
        "15 more lines outside any .subckt block are left out; the last is line 25"]


def test_a_deck_that_fails_says_only_why():
    # the first line of a deck saved with a byte-order mark reads as an element line
    result, caught = outcome(lambda: ir_of("\ufeff.subckt t a\nX1 a b c\n.ends\n"))
    assert result == (ld.ParseError, ".ends before begin.") and caught == []


def test_left_out_lines_stop_the_load_when_warnings_are_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error", ld.ParseWarning)
        with pytest.raises(ld.ParseWarning, match="Line 1 opens the block 't'"):
            ld.load_deck(io.StringIO(".subckt t a\nX1 a b straight\n"))


# -- values ---------------------------------------------------------------------
NAN = float("nan")
WARN = "Could not parse '{0}'. Setting it to None (to be specified during the circuit call). " \
       "You can also set the value of '{0}' as a keyword argument of ltx.load_deck"


@pytest.mark.parametrize("text, value, warned", [
    ("", None, None),
    ("5", 5.0, None),
    ("5u", 4.9999999999999996e-06, None),
    ("3M", 0.003, None),
    ("7p", 7e-12, None),
    ("2n", 2e-09, None),
    ("1e-6", 1e-06, None),
    ("1k", 1.0, None),
    ("1meg", "1meg", None),
    ("1e", 1.0, None),
    ("m", "m", None),
    ("-5", -5.0, None),
    ("inf", float("inf"), None),
    ("1_000", 1000.0, None),
    ("\u0665", 5.0, None),
    ("5\x1f", 5.0, None),
    ('"5"', 5.0, None),
    ('""x""', "x", None),
    ('"', "", None),
    ("{1,2}", "[1,2]", None),
    ("'{1,2}'", [1, 2], None),
    ("'({1,2})'", [1, 2], None),
    ("'2*3'", 6, None),
    ("'1/4'", 0.25, None),
    ("'7//2'", 3, None),
    ("'-7%3'", 2, None),
    ("'2**-1'", 0.5, None),
    ("'-2**2'", -4, None),
    ("'(1,)'", (1,), None),
    # values separated by commas are a tuple, as in the host's syntax
    ("'1,2'", (1, 2), None),
    ("'1, 2.5 ,'", (1, 2.5), None),
    ("'(1,2),3'", ((1, 2), 3), None),
    ("'[1],'", ([1],), None),
    ("'1,,2'", None, "1,,2"),
    ("',1'", None, ",1"),
    ("','", None, ","),
    ("'[1.5, (2)]'", [1.5, 2], None),
    # a quoted number: what the expression reads, else the number it is unquoted
    ("'7'", 7, None),
    ("'1.5'", 1.5, None),
    ("'-5'", -5, None),
    ("' 5 '", 5, None),
    ("'1_000'", 1000, None),
    ("'1e3'", 1000.0, None),
    ("'5u'", 4.9999999999999996e-06, None),
    ("'0.9u'", 9e-07, None),
    ("'3M'", 0.003, None),
    ("'1k'", 1.0, None),
    ("'1e'", 1.0, None),
    ("'007'", 7.0, None),
    ("'inf'", float("inf"), None),
    ("'\u0665'", 5.0, None),
    ("\"'5u'\"", 4.9999999999999996e-06, None),
    ("'1meg'", None, "1meg"),
    ("'5uu'", None, "5uu"),
    ("'\"5\"'", None, '"5"'),
    ("'1/0'", None, "1/0"),
    ("'w*2'", None, "w*2"),
    ("'zz'", None, "zz"),
    ("'\"a\"'", None, '"a"'),
    ("'9**9**9'", None, "9**9**9"),
    ("'10**5000'", None, "10**5000"),
    ("'[0]*10**9'", None, "[0]*10**9"),
    ("'" + "(" * 400 + "1" + ")" * 400 + "'", None, "(" * 400 + "1" + ")" * 400),
    ("'(-8)**0.5'", None, "(-8)**0.5"),
    ("'__import__(1)'", None, "__import__(1)"),
    ("'1j*2'", None, "1j*2"),
    ("'01+1'", None, "01+1"),
])
def test_parse_value(text, value, warned):
    result, caught = outcome(lambda: ld._parse_value(text))
    assert caught == ([WARN.format(warned)] if warned is not None else [])
    assert result == value and type(result) is type(value)


def numbers_of_every_shape():
    rnd = random.Random(5)
    texts = ["0", "-0", "+0.0", ".5", "5.", "0.1", "1e22", "1e23", "123456789012345e-22", "1234567890123456e-22",
             "9007199254740993", "9007199254740993.0", "5e-324", "1e-0000", "1E+05", "00000000000000000012.5",
             "1.7976931348623157e308", "2e308", "0.30000000000000004"]
    for _ in range(3000):
        digits = "".join(rnd.choice("0123456789") for _ in range(rnd.randint(1, 20)))
        point = rnd.randint(0, len(digits))
        text = rnd.choice(["", "-", "+"]) + digits[:point] + rnd.choice([".", ""]) + digits[point:]
        if rnd.random() < 0.5:
            text += rnd.choice("eE") + rnd.choice(["", "-", "+"]) + str(rnd.randint(0, 30))
        texts.append(text)
    return texts


def test_numbers_read_exactly_as_the_interpreter_reads_them():
    for text in numbers_of_every_shape():
        expected = float(text)
        try:
            # in quotes, a number that is a literal of the host's syntax keeps its type (7 stays an int)
            literal = ast.literal_eval(text)
        except (ValueError, SyntaxError):  # 0012: no literal, the number as it is unquoted
            literal = expected
        for written, value in ((text, expected), (text + "u", expected * 1e-6), (f"'{text}'", literal),
                               (f"'{text}u'", expected * 1e-6)):
            result, caught = outcome(lambda: ld._parse_value(written))
            assert caught == [] and type(result) is type(value), written
            assert result == value if type(value) is int else struct.pack("<d", result) == struct.pack("<d", value), \
                written


BIG = "2**14283"  # an integer as large as one may be
LONG = "9" * 4000  # a literal nearly as large


@pytest.mark.parametrize("text, fits", [
    (f"[{BIG}, {BIG}]", True),
    # three such integers are more digits than one value may make
    (f"[{BIG}, {BIG}, {BIG}]", False),
    ("7**5000//3**4000", True),
    # intermediate results count: each half fits, the sum of their work does not
    ("7**5000//3**4000 + 7**5000//3**4000", False),
    ("[" + "1," * 4000 + "]", True),
    ("+".join(["1"] * 4000), True),
    # work in proportion to the text always fits, however long the value:
    # many small numbers, long literals, and sums of them
    ("[" + "1," * 12_000 + "]", True),
    ("(" + "0.5," * 30_000 + ")", True),
    ("[" + ",".join([LONG] * 5) + "]", True),
    ("+".join([LONG] * 5), True),
    ("[" + ",".join(["-" + LONG] * 5) + "]", True),
])
def test_one_value_has_a_work_budget(text, fits):
    for evaluate in (lambda: ld._eval(text), lambda: ld._parse_value(f"'{text}'")):
        result, caught = outcome(evaluate)
        assert (result is not None, caught) == (fits, [] if fits else [WARN.format(text)])


def conn_settings(ir, key):
    return [r.settings[key] for r in ir.values() if isinstance(r, ld.Conn)]


def port_names_deck(length: int, placed: int, ports: int = 8) -> str:
    """A cell with long port names, placed many times: every reference names a port again."""
    names = [f"P{j}" + "q" * length for j in range(ports)]
    sub = [f".subckt sub {' '.join(names)}"] + [f"S{j} {names[j]} z{j} straight" for j in range(ports)] + [".ends"]
    top = [".subckt top a b"] + [f"X{i} " + " ".join(f"n{i}_{j}" for j in range(ports)) + " sub"
                                  for i in range(placed)] + [".ends"]
    return "\n".join(sub + top) + "\n"


def long_name_deck(name: str, nodes: int, ports: bool = True, instances: int = 1) -> str:
    """Elements with one long name each, whose every node makes a reference that names it again: the nodes are
    the block's ports, or nets joining the elements (connections)."""
    nets = " ".join(f"n{i}" for i in range(nodes))
    head = f".subckt top {nets}" if ports else ".subckt top"
    return "\n".join([head, *(f"X{k}{name} {nets} straight" for k in range(instances)), ".ends"]) + "\n"


WORK = "its expressions would do more than"
PRINTED = "its settings would print more than"
PRINTED_REFERENCES = "its settings and references would print more than"
REFERENCES = "its connections and ports would print"


@pytest.mark.parametrize("deck, refusal", [
    # every value within its own budget, but together more work than a deck
    # of this length may do: computed anew on every line
    (block(*[f"X{i} a{i} b{i} cell w='{BIG}' $" for i in range(1000)]),
     (WORK, "plus 2 for each byte of the deck (")),
    # a block parameter whose printed size dwarfs the line that names it,
    # named by so many elements that the printed netlist, which writes it
    # out at each of them, would be hundreds of times the deck
    ("\n".join([f".subckt t a b p='{BIG}' $"] + [f"X{i} a{i} b{i} c w='p'" for i in range(20_000)] + [".ends"]),
     (PRINTED, "plus 128 bytes for each byte of the deck (")),
    ("\n".join([".subckt t a b p=" + "x" * 100_000] + [f"X{i} a{i} b{i} cell w='p'" for i in range(1000)] + [".ends"]),
     (PRINTED, "plus 128 bytes for each byte of the deck (")),
    # printed as escapes of ten characters each: 69 MB of YAML from 0.1 MB
    ("\n".join([".subckt t a b p=" + "\U0001F600" * 2000] + [f"X{i} a{i} b{i} cell w='p'" for i in range(3000)]
                + [".ends"]), (PRINTED, "plus 128 bytes for each byte of the deck (")),
    # a port name is written out again in every reference to it
    (port_names_deck(1000, 3000), (REFERENCES, "plus 16 bytes for each character of them as placed (")),
    (port_names_deck(2000, 6000), (PRINTED_REFERENCES, "plus 128 bytes for each byte of the deck (")),
    # an instance name is written out again in the reference of each of its
    # nodes: 0.2 MB of deck, once 1 GB of YAML; in ports and in connections
    (long_name_deck("a" * 100_000, 10_000), (PRINTED_REFERENCES, "plus 128 bytes for each byte of the deck (")),
    (long_name_deck("a" * 50_000, 10_000, ports=False, instances=2),
     (PRINTED_REFERENCES, "plus 128 bytes for each byte of the deck (")),
    # placement numbers are read like values, from the comments
    (block(*[f"X{i} a{i} b{i} straight $ location=('{BIG}',0,0)" for i in range(400)]),
     (WORK, "plus 2 for each byte of the deck's comments (")),
])
def test_a_deck_past_a_bound_of_the_whole_deck_is_refused_whole(deck, refusal, tmp_path):
    # One error that names the bound, whatever the order of the lines; no
    # value is dropped for it. The two steps refuse it alike.
    path = tmp_path / "deck.sp"
    path.write_text(deck, encoding="utf-8")

    def two_steps():
        ir, comments = ld._load_deck_into_ir(io.StringIO(deck), {})
        return ld._recursive_netlist_from_ir(ir, {}, comments)

    outcomes = [outcome(lambda: ld.load_deck(io.StringIO(deck))), outcome(lambda: ld.load_deck(str(path))),
                outcome(two_steps)]
    (kind, message), caught = outcomes[0]
    assert outcomes[1:] == [outcomes[0]] * 2 and caught == []
    assert kind is ValueError and message.startswith("deck refused: " + refusal[0]) and refusal[1] in message


@pytest.mark.parametrize("text", [
    "'" * 4000,  # single quotes, each written twice
    "\\\"\x01\t" * 1000,  # double quotes: escapes
    "ab\n" * 2000,  # line breaks, each written twice with the indentation
    "ab " * 3000,  # folded at the spaces
    "\xe9" * 2000, "\u20ac" * 1500, "\U0001F600" * 1000,  # \xE9, \u20AC, \U0001F600
    "\u2028a \x85" * 800,  # line separators and spaces: double quotes, folded anywhere
])
def test_what_a_deck_names_is_counted_as_yaml_prints_it(text):
    # A text named by just enough elements that its YAML passes the bound:
    # the count is an upper bound of what the printer writes, so the deck
    # is refused.
    def printed(value):
        return len(yaml.safe_dump({"t": {"instances": {"X1": {"component": "c", "settings": {"w": value}}}}}))

    each = printed(text) - printed("")
    line = len("X99999 a99999 b99999 c w='p'\n")
    elements = int(1.02 * 16e6 / (each - 128 * line)) + 1
    deck = block("X0 a b c w=1", *[f"X{i} a{i} b{i} c w='p'" for i in range(1, elements)])
    deck = deck.replace(".subckt t a b", ".subckt t a b p='q'", 1)
    assert each * (elements - 1) > 16e6 + 128 * len(deck)
    with pytest.raises(ValueError, match="^deck refused: its settings would print more than"):
        ld.load_deck(io.StringIO(deck), q=text)


def written(data) -> int:
    """The length of the YAML that convert-deck writes for data."""
    from plantegra.core.cli import convert_deck as cd

    size = 0

    def count(piece):
        nonlocal size
        size += len(piece)

    cd._write_yaml(data, count)
    return size


# texts a deck word may be: no blanks, commas, "=" or comment marks
WORDS = ["x" * 3000, "\\\"\x01" * 1000, "\xe9" * 2000, "\u20ac" * 1500, "\U0001F600" * 1000, "''" * 1500]


@pytest.mark.parametrize("word", WORDS)
@pytest.mark.parametrize("where", ["instance name", "port name"])
def test_references_are_counted_as_yaml_prints_them(word, where):
    # A deck whose references alone print 2 % more than the bound, as the
    # writer of convert-deck writes them: the count is an upper bound of
    # what is printed, so the deck is refused.
    bound = lambda deck: 16e6 + 128 * sum(len(line.encode()) for line in ld._iter_relevant_lines(deck))  # noqa: E731
    if where == "instance name":
        def make(n):
            deck = long_name_deck(word, n, ports=False)
            return deck, {"top": {"ports": {f"n{i}": f"X0{word},o{i + 1}" for i in range(n)}}}
    else:
        def make(n):
            sub = [f".subckt sub P{word}0 P{word}1", f"S0 P{word}0 z0 straight", f"S1 P{word}1 z1 straight", ".ends"]
            top = [".subckt top", *(f"X{i} n{i}_0 n{i}_1 sub" for i in range(n)), ".ends"]
            refs = {f"n{i}_{j}": f"X{i},P{word}{j}" for i in range(n) for j in range(2)}
            return "\n".join(sub + top) + "\n", {"top": {"ports": refs}}
    n = 100
    while True:
        deck, refs = make(n)
        if written(refs) > 1.02 * bound(deck):
            break
        n = int(n * 1.02 * bound(deck) / written(refs)) + 10
    with pytest.raises(ValueError, match="^deck refused: " + PRINTED_REFERENCES):
        ld.load_deck(io.StringIO(deck))


def test_a_refusal_names_its_bound():
    deck = "\n".join([".subckt t a b p=" + "x" * 100_000] + [f"X{i} a{i} b{i} cell w='p'" for i in range(1000)]
                      + [".ends"]) + "\n"
    with pytest.raises(ValueError) as info:
        ld.load_deck(io.StringIO(deck))
    # the deck's length: the bytes of its relevant lines
    length = sum(len(line.encode()) for line in ld._iter_relevant_lines(deck))
    assert length == len(deck) - 1002
    assert str(info.value) == (
        f"deck refused: its settings would print more than {(16e6 + 128 * length) / 1e6:.1f} MB, the bound of "
        f"16.0 MB plus 128 bytes for each byte of the deck ({length}); a block parameter is printed again for "
        "each element that names it")
    # a bound of the whole deck: no line of it is to blame
    assert info.value.input_line is None


def taps_deck(parameter: str, elements: int) -> str:
    lines = [f".subckt top n0 n{elements} taps={parameter}"]
    lines += [f"X{i} n{i} n{i + 1} straight taps='taps'" for i in range(elements)]
    return "\n".join(lines + [".ends"]) + "\n"


@pytest.mark.parametrize("parameter, elements", [
    # a list of 100 numbers named by 10,000 elements, 20 numbers by 100,000,
    # a 120-character text by 40,000
    ("'[" + ",".join(f"{0.001 * i:.4f}" for i in range(100)) + "]'", 10_000),
    ("'[" + ",".join(f"{0.01 * i:.2f}" for i in range(20)) + "]'", 100_000),
    ("abcdefghij" * 12, 40_000),
    # a list is printed once, whatever names it: even one of 20,000 numbers
    ("'[" + "0.5," * 20_000 + "]'", 1000),
])
def test_every_element_gets_a_block_parameter_it_names(parameter, elements):
    # the elements share the parameter's one object, whatever its size
    deck = taps_deck(parameter, elements)
    (ir, _), caught = outcome(lambda: ir_of(deck))
    taps = conn_settings(ir, "taps")
    assert caught == [] and len(taps) == elements
    assert all(t is taps[0] for t in taps) and taps[0] == ld._parse_value(parameter)
    net, caught = outcome(lambda: ld.load_deck(io.StringIO(deck)))
    assert caught == [] and [i["settings"]["taps"] for i in net["top"]["instances"].values()] == taps


def test_a_callers_value_that_holds_itself_is_refused_through_a_block_parameter():
    # its printed size has no end: counting it once overran the stack
    loop = []
    loop.append(loop)
    deep = []
    for _ in range(5000):
        deep = [deep]
    for value in (loop, deep):
        (ir, _), caught = outcome(lambda: ir_of(".subckt t a b p='q'\nX1 a b cell w='p'\n.ends\n", q=value))
        assert conn_settings(ir, "w") == [None] and caught == [WARN.format("p")]


def test_a_long_literal_in_a_deck_keeps_its_value():
    numbers = list(range(12_000))
    deck = block("X1 a b straight taps='[" + ",".join(map(str, numbers)) + "]'")
    net, caught = outcome(lambda: ld.load_deck(io.StringIO(deck)))
    assert caught == [] and net["t"]["instances"]["X1"]["settings"]["taps"] == numbers


def test_an_ordinary_large_deck_keeps_every_value():
    lines = [".subckt t n0 n30000 w=1u"]
    lines += [f"X{i} n{i} n{i + 1} straight w='w' l='2*3' t='[1,2.5,3]' $ location=({i},0,0)"
              for i in range(30_000)]
    (ir, _), caught = outcome(lambda: ir_of("\n".join(lines + [".ends"])))
    assert caught == []
    assert conn_settings(ir, "w")[-1] == 1e-06 and conn_settings(ir, "t")[-1] == [1, 2.5, 3]


def test_placements_share_the_deck_budget():
    # placement numbers are read like values: a few large ones fit the deck
    lines = [f"X{i} a{i} b{i} straight $ location=('{BIG}',0,0)" for i in range(100)]
    net, caught = outcome(lambda: ld.load_deck(io.StringIO(block(*lines))))
    xs = [p["x"] for p in net["t"]["placements"].values()]
    assert caught == [] and xs == [2**14283] * 100


@pytest.mark.parametrize("parameter, elements", [
    # 20,000 elements naming one 2,000-character block parameter (0.75 MB),
    # 100,000 naming a 1,000-character text (3.9 MB): 40 and 100 MB printed
    ("abcdefghij" * 200, 20_000),
    ("abcdefghij" * 100, 100_000),
    # the same 2,000 characters named by 3,000 elements, as letters
    ("x" * 2000, 3000),
])
def test_large_ordinary_decks_keep_every_value(parameter, elements):
    deck = taps_deck(parameter, elements)
    net, caught = outcome(lambda: ld.load_deck(io.StringIO(deck)))
    assert caught == []
    taps = [i["settings"]["taps"] for i in net["top"]["instances"].values()]
    assert len(taps) == elements and all(t == parameter for t in taps)


def test_cells_with_descriptive_port_names_placed_many_times_keep_their_references():
    net, caught = outcome(lambda: ld.load_deck(io.StringIO(port_names_deck(24, 20_000, 4))))
    assert caught == [] and len(net["top"]["ports"]) == 80_000
    assert net["top"]["ports"]["n19999_3"] == "X19999,P3" + "q" * 24


@pytest.mark.parametrize("deck, instances, refs", [
    # one cell of 20,000 ports placed once under a descriptive name
    (long_name_deck("_amplifier_stage_with_a_long_descriptive_name", 20_000), 1, 20_000),
    # 3,000 elements of 60-character names, joined in a chain of 4-node cells
    ("\n".join([".subckt top n0 n3000"]
               + [f"X{i}_{'stage' * 11} n{i} n{i + 1} m{i} k{i} straight" for i in range(3000)] + [".ends"]) + "\n",
     3000, 12_000),
])
def test_realistic_decks_with_many_nodes_keep_every_reference(deck, instances, refs):
    net, caught = outcome(lambda: ld.load_deck(io.StringIO(deck)))
    top = net["top"]
    assert caught == [] and len(top["instances"]) == instances
    assert len(top["ports"]) + 2 * len(top["connections"]) == refs


def test_a_bare_tuple_in_a_setting_and_a_block_parameter():
    deck = ".subckt t a b k='3,4'\nX1 a b straight v='1,2' w='k' u='(1,2)'\n.ends\n"
    (ir, _), caught = outcome(lambda: ir_of(deck))
    assert caught == [] and [r.settings for r in ir.values() if isinstance(r, ld.Conn)] == [
        {"v": (1, 2), "w": (3, 4), "u": (1, 2)}]
    net, caught = outcome(lambda: ld.load_deck(io.StringIO(deck)))
    settings = net["t"]["instances"]["X1"]["settings"]
    assert caught == [] and settings["v"] == settings["u"] and list(settings["w"]) == [3, 4]


def test_quoted_numbers_in_a_deck_keep_their_values():
    # memory compilers quote transistor widths; a quoted block parameter is named by an element (the "$"
    # keeps the "*" of the expression from starting a comment)
    deck = ".subckt t a b k='0.9u'\nM_1 a b p W='0.9u' L=1.2u length='7' area='2*3' w='k' $\n.ends\n"
    expected = {"W": ld._parse_value("0.9u"), "L": ld._parse_value("1.2u"), "length": 7, "area": 6,
                "w": ld._parse_value("0.9u")}
    for read in (ir_of, generic_ir_of):
        (ir, _), caught = outcome(lambda: read(deck))
        assert caught == [] and conn_settings(ir, "W") == [expected["W"]]
        [settings] = [r.settings for r in ir.values() if isinstance(r, ld.Conn)]
        assert settings == expected and type(settings["length"]) is int
    net, caught = outcome(lambda: ld.load_deck(io.StringIO(deck)))
    settings = net["t"]["instances"]["M_1"]["settings"]
    assert caught == [] and settings == {"W": 0.8999999999999999, "L": 1.2, "length": 7, "area": 6,
                                         "w": 0.8999999999999999}
    # as the same deck without quotes, the types of the expressions' ints aside
    unquoted, _ = outcome(lambda: ld.load_deck(io.StringIO(deck.replace("'2*3'", "6").replace("'k'", "0.9u")
                                                           .replace("'", ""))))
    assert unquoted == net and type(unquoted["t"]["instances"]["M_1"]["settings"]["length"]) is float


def test_5x1f_is_not_a_float_for_python():
    # float() refuses U+001F although str.isspace() accepts it; the suffix rule then reads "5".
    with pytest.raises(ValueError):
        float("5\x1f")


@pytest.mark.parametrize("text, value", [
    ("2*3**2", 18), ("2**3**2", 512), ("10-2-3", 5), ("8/2/2", 2.0), ("-(1+2)*3", -9), ("+-+1", -1),
    ("1e3", 1000.0), ("1_0", 10), (".5 + 1.", 1.5), ("(1)", 1), ("()", ()), ("[]", []), ("[1,]", [1]),
    ("7 % -3", -2), ("-7 // 2", -4), ("2**0.5*2**0.5", 2.0000000000000004), ("{2, 2}", [2]),
])
def test_expression_grammar(text, value):
    result = ld._eval(text)
    assert result == value and type(result) is type(value)


def test_expression_names():
    assert ld._parse_value("'w'", w=2e-06) == 2e-06
    result, caught = outcome(lambda: ld._parse_value("'w'", w=None))
    assert result is None and caught == []
    assert ld._eval("w*2", **{"w*2": 3}) == 3
    assert outcome(lambda: ld._eval(5.0)) == (None, [WARN.format("5.0")])
    with warnings.catch_warnings():
        warnings.simplefilter("error", ld.ParseWarning)
        with pytest.raises(ld.ParseWarning):
            ld._parse_value("'zz'")


# -- settings, ports, placements, patching -------------------------------------------
def test_settings_mapping_and_micrometres():
    original = {"w": 5e-07, "l": 1e-05, "a": 0.01, "b": 1e-10, "c": 1e-15, "d": -5e-07, "e": 1, "f": [1e-6]}
    patched = ld._patch_settings(original, {"w": "width"})
    assert list(patched) == ["a", "b", "c", "d", "e", "f", "l", "width"]
    assert patched == {"a": 0.01, "b": 1e-10, "c": 1e-15, "d": -5e-07, "e": 1, "f": [1e-6], "l": 10.0,
                       "width": 0.5}
    assert original["w"] == 5e-07
    assert ld._map_settings_keys({"b": 2.0, "a": 1.0}, {"a": "x", "b": "x"}) == {"x": 2.0}

    class Metres(float):  # a float subclass scales itself
        def __mul__(self, other):
            return Metres(float(self) * other)

    scaled = ld._convert_um({"w": Metres(5e-07), "big": Metres(1.0)})
    assert type(scaled["w"]) is Metres and scaled == {"w": 0.5, "big": 1.0}


def test_port_names():
    assert ld._sort_ports(["o1", "in0", "o2", "in1", "o10"]) == ("in0", "in1", "o1", "o2", "o10")
    assert ld._sort_ports(["In1", "input", "o1", "in_a"]) == ("in_a", "input", "In1", "o1")
    assert ld._get_port(("in0", "o1"), 2) == "o3"
    import demopdk

    demopdk.get_pdk().activate()
    assert ld._get_ports("mmi1x2") == ("o1", "o2", "o3")
    assert ld._get_ports("nowhere") == []


def test_port_names_from_the_pdk(monkeypatch):
    from types import SimpleNamespace

    import demopdk

    pdk = demopdk.get_pdk()
    pdk.activate()

    def broken():
        raise RuntimeError("cannot build")

    def odd():
        return SimpleNamespace(ports=[SimpleNamespace(name=None), SimpleNamespace(name="o2"),
                                      SimpleNamespace(name="in1")])

    monkeypatch.setitem(pdk.cells, "broken", broken)
    monkeypatch.setitem(pdk.cells, "odd", odd)
    monkeypatch.setitem(pdk.models, "straight", lambda wl=1.55: {})
    assert ld._get_ports("broken") == []
    assert ld._get_ports("odd") == ("in1", "", "o2")
    assert ld._get_ports("straight") == ("o1", "o2")  # a model without ports: the built cell's
    # a replaced natsorted is used at once, also inside one load
    monkeypatch.setattr(ld, "natsorted", lambda names: sorted(names, reverse=True))
    net = ld.load_deck(io.StringIO(block("X1 x y mmi1x2", "X2 y z mmi1x2")))
    assert net["t"]["connections"] == {"X1,o2": "X2,o3"}


def test_a_replaced_natsorted_is_called_for_every_element(monkeypatch):
    import natsort

    import demopdk

    demopdk.get_pdk().activate()
    calls = []
    monkeypatch.setattr(ld, "natsorted", lambda names: calls.append(names) or natsort.natsorted(names))
    ld.load_deck(io.StringIO(block("X1 x y mmi1x2", "X2 y z mmi1x2")))
    assert len(calls) == 4  # inputs and outputs, for each element


@pytest.mark.parametrize("comment, placement", [
    ("$ location=(10,20,90)", {"x": 10.0, "y": 20.0, "rotation": 90.0}),
    ("* location=10,20,90", {"x": 10.0, "y": 20.0, "rotation": 90.0}),
    ("$ location=(o1)(0,0,180) rest", {"x": 0.0, "y": 0.0, "rotation": 180.0, "port": "o1"}),
    ("$ location=((o1))((1,2,3)))", {"x": 1.0, "y": 2.0, "rotation": 3.0, "port": "o1"}),
    ("$ location=()(1,2,3)", {"x": 1.0, "y": 2.0, "rotation": 3.0}),
    ("$ location=(1u,2u,0)", {"x": 1e-06, "y": 2e-06, "rotation": 0.0}),
    ("$ location=(1,,3)", {"x": 1.0, "y": None, "rotation": 3.0}),
    ("$ location=(a,b,c)", {"x": "a", "y": "b", "rotation": "c"}),
    ("$ Location=(1,2,3)", None),
    ("$ location=(1, 2, 3)", (ValueError, "need more than 2 values to unpack")),
    ("$ location= (1,2,3)", (ValueError, "need more than 1 value to unpack")),
    ("$ location=(1,2,3,4)", (ValueError, "too many values to unpack (expected 3)")),
    ("$ location=(a)(b)(1,2,3)", (ValueError, "too many values to unpack (expected 2)")),
    ("$ location=(1,2,3) location=(4,5,6)", (ValueError, "too many values to unpack (expected 2)")),
])
def test_location_comments(comment, placement):
    assert outcome(lambda: ld._parse_location_comment(comment))[0] == placement


def test_patch_ports():
    net = {
        "sub": {"instances": {"R1": {"component": "r"}}, "connections": {}, "ports": {"b": "R1,o1", "a": "R1,o2"}},
        "top": {"instances": {"X1": {"component": "sub"}, "R9": {"component": "r"}},
                "connections": {"X1,o2": "R9,o1", "X1,o3": "Y1,o1", "X1,O1": "ghost,o1"},
                "ports": {"out": "X1,o1"}},
    }
    assert ld._patch_ports(net) is None
    assert net["top"]["connections"] == {"X1,a": "R9,o1", "X1,o3": "Y1,o1", "X1,O1": "ghost,o1"}
    assert net["top"]["ports"] == {"out": "X1,b"}
    bad = {"c": {"instances": {}, "connections": {"X1,o1,extra": "a,b"}, "ports": {}}}
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        ld._patch_ports(bad)
    with pytest.raises(ValueError, match="^need more than 1 value to unpack$"):
        ld._patch_ports({"c": {"instances": {}, "connections": {}, "ports": {"p": "nocomma"}}})


def test_netlist_building_rules():
    text = block(
        "X1 a n1 straight",
        "X2 n1 b straight",
        "X3 a free straight",
        "X4 c1 c2 sub",
        ".subckt sub p q",
        "Y1 q p straight",
        ".ends",
    )
    net = ld.load_deck(io.StringIO(text))
    assert list(net) == ["t", "sub"]
    assert list(net["t"]) == ["instances", "connections", "ports", "settings", "placements"]
    assert net["t"]["settings"] == {} and net["t"]["placements"] == {}
    assert net["t"]["ports"] == {"a": "X3,o1", "b": "X2,o2", "free": "X3,o2", "c1": "X4,q", "c2": "X4,p"}
    assert net["t"]["connections"] == {"X1,o2": "X2,o1"}


# Placements, a cell defined in the deck (placeholder ports), a component
# known neither as a model nor as a cell, nested blocks, a controlled source
# and a key map: the reader's inline paths against its helpers called one by
# one through the module namespace, as replaced helpers would be.
MIXED = block(
    "X1 a n1 straight w=0.5u $ location=(1,0,90)",
    "X2 n1 n2 mystery l=2u",
    "X3 n2 n3 sub $ location=(o1)(4,5,0)",
    "E1 n3 b 0 0 vcvs 2.0",
    ".subckt sub p q r w=1u",
    "Y1 q p straight length='w' $ location=(0,0,0)",
    "Y2 r rr mmi1x2",
    ".ends",
)


@pytest.mark.parametrize("deck", [MIXED, MZI.read_text()], ids=["mixed", "mzi"])
def test_helpers_through_the_namespace_give_the_same_netlist(monkeypatch, deck):
    expected = ld.load_deck(io.StringIO(deck), {"w": "width"})
    for name in ("_get_ports", "_get_ports_from_model", "_get_ports_from_component", "_load_deck_into_ir",
                 "_recursive_netlist_from_ir"):
        real = getattr(ld, name)
        monkeypatch.setattr(ld, name, lambda *a, _real=real, **k: _real(*a, **k))
    assert ld.load_deck(io.StringIO(deck), {"w": "width"}) == expected


def test_building_leaves_the_callers_records_alone():
    ir, comments = ir_of(MIXED)
    before = (dict(ir), dict(comments))
    net = ld._recursive_netlist_from_ir(ir, {}, comments)
    assert (ir, comments) == before
    assert net["t"]["placements"]["X3"] == {"x": 4.0, "y": 5.0, "rotation": 0.0, "port": "o1"}


def test_three_way_net_is_refused():
    text = block("X1 n p straight", "X2 n q straight", "X3 n r straight")
    with pytest.raises(ld.ParseError) as info:
        ld.load_deck(io.StringIO(text))
    assert str(info.value) == ("Net 'n' is connected to more than two ports: ['X1,o1', 'X2,o1', 'X3,o1']. "
                               "This is currently not supported.")


def test_a_failing_value_warns_and_the_load_goes_on():
    with pytest.warns(ld.ParseWarning, match="Could not parse 'zz'"):
        net = ld.load_deck(io.StringIO(block("X1 a b straight w='zz' $ note")))
    assert net["t"]["instances"]["X1"]["settings"] == {"w": None}


def test_load_deck_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    deck = tmp_path / "d.sp"
    deck.write_text(MZI.read_text())
    ld.load_deck(str(deck))
    assert [p.name for p in tmp_path.iterdir()] == ["d.sp"]


# -- load_deck against its two steps ---------------------------------------------
def _bench_deck(n: int) -> str:
    import importlib.util

    path = Path(__file__).parent.parent / "bench" / "bench_load_deck.py"
    spec = importlib.util.spec_from_file_location("bench_load_deck", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.make_deck(n)


class Metres(float):
    """A float subclass: scaled through its own operators."""

    def __mul__(self, other):
        return Metres(float(self) * other)


class Lookup:
    """A key map or component map of the caller's own type, which logs its look-ups."""

    def __init__(self, data, log):
        self.data, self.log = data, log

    def __bool__(self):
        return True

    def get(self, key, default=None):
        self.log.append(("get", key))
        return self.data.get(key, default)


TWO_BLOCKS = "\n".join([
    ".subckt inner p q w=2u",
    "Y1 p n1 straight length='w' $ location=(o1)(1,2,90)",
    "Y2 n1 q mmi1x2 $ location=(0,0,0)",
    "Y3 m1 m2 m3 straight $ just a note",
    ".ends",
    ".subckt top a b c",
    "X1 a x inner l=1u $ location=(5,6,0)",
    "X2 x y z b inner",
    "X3 y c unknown_cell w=3n w=4n W=5",
    "X4 z dangling straight",
    "E1 c 0 s1 s2 vcvs 2.0",
    ".ends",
]) + "\n"
FAULTS_IN_BUILD = TWO_BLOCKS.replace("$ location=(0,0,0)", "$ location=(0,0)").replace("X2 x y z", "X2 x x x")
LARGE_VALUES = "\n".join([f".subckt t a b p='{BIG}' $"] + [f"X{i} a{i} b{i} cell w='p' $ location=('{BIG}',0,0)"
                                                           for i in range(300)] + [".ends"]
                         # a block parameter that only some of its elements get
                         + [".subckt u a b q=" + "x" * 100_000] + [f"Y{i} a{i} b{i} cell w='q'" for i in range(300)]
                         + [".ends"])


def _decks():
    mzi = MZI.read_text()
    return [
        ("mzi", mzi, {}),
        ("mzi-maps", mzi, {"settings_keymap": {"length": "len", "delta": "length"},
                           "component_map": {"straight": "wg", "arm": "branch"}}),
        ("nested-seed", (Path(__file__).parent.parent / "fuzz" / "seeds" / "nested.sp").read_text(), {"k1": 3}),
        ("bench", _bench_deck(2000), {}),
        ("mixed", MIXED, {"settings_keymap": {"w": "width"}}),
        ("two-blocks", TWO_BLOCKS, {"settings_keymap": {"w": "x", "W": "x", "length": "w"}}),
        ("keymap-not-text", TWO_BLOCKS, {"settings_keymap": {"w": 1, "l": ("a", "b")}}),
        ("faults-in-build", FAULTS_IN_BUILD, {}),
        ("parse-fault-wins", FAULTS_IN_BUILD + ".param x=1\n", {}),
        ("three-way", block("X1 n p straight", "X2 n q straight $ location=(1,2,3)", "X3 n r straight"), {}),
        ("two-faulty-nets", block("X1 n m straight", "X2 n m straight", "X3 n m straight"), {}),
        ("net-fault-first", block("X1 n p straight", "X2 n q straight", "X3 n r straight")
         + block("X1 a b straight $ location=(1,2)"), {}),
        ("location-fault-first", block("X1 n p straight", "X2 n q straight", "X3 n r straight $ location=(1)"), {}),
        ("left-out", "R0 x y z\n.subckt t a\nX1 a b straight w='zz'\n.subckt u c\nY1 c d cell\n.ends\n", {}),
        ("nothing-closed", ".subckt t a\nX1 a b straight\n", {}),
        ("block-parameters", ".subckt t a b w=1u l='w/2'\nX1 a b straight width='w' length='l' s='q'\n.ends\n",
         {"q": [1, 2]}),
        ("large-values", LARGE_VALUES, {}),
        ("float-subclass", block("X1 a b straight w='m' v='n'"), {"m": Metres(5e-7), "n": Metres(3.0)}),
        ("odd-values", block("X1 a b straight a=nan b=1e-10 c=0.01 d=-5e-7 e=inf f='[1u]' g=\"x y\" h="), {}),
        ("non-ascii", ".subckt blöck pört q\nXé pört nœud straight wïdth=1u $ location=(1,2,3)\n"
                      "Y\U0001F600 nœud q straight $ location=(ä)(1,2,3)\n.ends\n", {"settings_keymap": {"wïdth": "ß"}}),
        ("surrogates", ".subckt t a\nX1 a \ud800 straight\nX2 \ud800 b straight $ \udfff\n.ends\n", {}),
        ("same-names", block("X1 a n straight", "X1 n b straight") + block("Z1 a b straight"), {}),
        # settings of one shape line after line, a list among the values, two
        # keys that the key map makes one, and shapes that take turns
        ("shapes", block(*[f"X{i} a{i} b{i} straight w={i}u l='[1, {i}]' $ location=({i},0.5,90)" for i in range(6)],
                         *[f"Y{i} c{i} d{i} straight a={i} A={i + 1} $ location=(o1)({i},0,0)" for i in range(3)],
                         *[f"Z{i} e{i} f{i} mmi1x2 {'p=1 q=2' if i % 2 else 'q=3 p=4'}" for i in range(4)])
         + block(*[f"X{i} a{i} b{i} straight w={i}u" for i in range(3)]),
         {"settings_keymap": {"a": "x", "A": "x"}}),
        ("comma-in-name", block("X,1 a b straight"), {}),
        ("value-faults", block("X1 a b straight k=a=b"), {}),
        ("no-nets", block("X1"), {}),
        ("empty", "", {}),
        ("blank", "\n\n", {}),
    ]


DECKS = _decks()


def untracked(value, path="") -> list[str]:
    """The dicts in value that the collector does not follow as it follows one built key by key."""
    import gc

    if not isinstance(value, dict):
        return []
    out = [path] if gc.is_tracked(value) != gc.is_tracked({k: v for k, v in value.items()}) else []
    for key, item in value.items():
        out += untracked(item, f"{path}/{key}")
    return out


@pytest.fixture
def traced(monkeypatch):
    """Runs a call with its outside calls, warnings and outcome recorded."""
    import natsort
    import ohmlet

    import demopdk

    demopdk.get_pdk().activate()
    log: list = []
    real_pdk, real_get_ports, real_netlist = ld.get_active_pdk, ohmlet.get_ports, ohmlet.netlist

    def get_active_pdk():
        if not any(entry[0] == "records" for entry in log):
            import gc

            log.append(("records", any(isinstance(o, (ld.Conn, ld.Subckt)) for o in gc.get_objects())))
        log.append(("pdk",))
        return real_pdk()

    monkeypatch.setattr(ld, "get_active_pdk", get_active_pdk)
    monkeypatch.setattr(ohmlet, "get_ports", lambda model: log.append(("ports", model.__name__)) or
                        real_get_ports(model))
    monkeypatch.setattr(ohmlet, "netlist", lambda nets: log.append(("netlist", repr(nets), untracked(nets))) or
                        real_netlist(nets))

    def run(fn):
        del log[:]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = repr(fn())
            except Exception as exc:  # noqa: BLE001 - compared as data
                result = (type(exc), str(exc))
        return result, [(w.category, str(w.message)) for w in caught], list(log)

    run.log = log
    run.natsort = natsort
    return run


@pytest.mark.parametrize("replace", [None, "_get_ports", "_get_ports_from_model", "natsorted", "maps"])
@pytest.mark.parametrize("name, deck, options", DECKS, ids=[d[0] for d in DECKS])
def test_load_deck_matches_its_steps(traced, monkeypatch, tmp_path, name, deck, options, replace):
    # load_deck reads a text without records between its steps; the result,
    # the warnings, the failure and every outside call must be those of the
    # two steps called one after the other.
    if replace is not None and name in ("bench", "large-values"):
        pytest.skip("the large decks run once")
    options = dict(options)
    if replace in ("_get_ports", "_get_ports_from_model"):
        real = getattr(ld, replace)
        monkeypatch.setattr(ld, replace, lambda c: traced.log.append((replace, c)) or real(c))
    elif replace == "natsorted":
        monkeypatch.setattr(ld, "natsorted",
                            lambda names: traced.log.append(("natsorted", list(names))) or traced.natsort.natsorted(names))
    elif replace == "maps":
        options["settings_keymap"] = Lookup(options.get("settings_keymap") or {"w": "width"}, traced.log)
        options["component_map"] = Lookup(options.get("component_map") or {}, traced.log)
    path = tmp_path / "deck.sp"
    path.write_text(deck, encoding="utf-8", errors="surrogatepass")
    keymap, cmap = options.pop("settings_keymap", None), options.pop("component_map", None)

    def records(source):
        ir, comments = ld._load_deck_into_ir(source, cmap or {}, **options)
        return ld._recursive_netlist_from_ir(ir, keymap or {}, comments)

    for source in (lambda: io.StringIO(deck), lambda: str(path)):
        if "\ud800" in deck and not isinstance(source(), io.StringIO):
            continue  # a file holds no lone surrogates
        (result, caught, calls), seen = split(traced(lambda: ld.load_deck(source(), keymap, cmap, **options)))
        expected, seen_then = split(traced(lambda: records(source())))
        assert (result, caught, calls) == expected
        assert [entry[2] for entry in calls if entry[0] == "netlist"] in ([], [[]])
        # the direct path was taken: no records exist while the cells are built
        assert (seen, seen_then) in (([], []), ([False], [True]))


def test_names_rebound_while_a_deck_is_read_are_read_anew(monkeypatch):
    # the model port look-up is bound again after the first element: every
    # later element sees the new binding, on both ways of reading
    import ohmlet

    real = ohmlet.get_ports
    deck = block("X1 a n straight", "X2 n b straight", "X3 b c straight")

    def first(model):
        monkeypatch.setattr(ohmlet, "get_ports", lambda model: ("in9", "out9"))
        return real(model)

    def run(load):
        monkeypatch.setattr(ohmlet, "get_ports", first)
        return load()

    direct = run(lambda: ld.load_deck(io.StringIO(deck)))
    ir, comments = ld._load_deck_into_ir(io.StringIO(deck), {})
    steps = run(lambda: ld._recursive_netlist_from_ir(ir, {}, comments))
    assert direct == steps
    assert direct["t"]["connections"] == {"X1,o2": "X2,in9"}
    assert direct["t"]["ports"] == {"a": "X1,o1", "b": "X3,in9", "c": "X3,out9"}


def test_port_names_are_read_when_they_are_looked_up(monkeypatch):
    # a port look-up that hands out one list, changed on every call: each
    # element gets the names of its own look-up, on both ways of reading
    shared = []

    def get_ports(component):
        shared[:] = [f"{component}_in{len(seen)}", f"{component}_out{len(seen)}"]
        seen.append(component)
        return shared

    deck = block("X1 a n straight", "X2 n m straight $ location=(1,2,3)", "X3 m b straight")
    seen = []
    monkeypatch.setattr(ld, "_get_ports", get_ports)
    direct = ld.load_deck(io.StringIO(deck))
    seen.clear()
    ir, comments = ld._load_deck_into_ir(io.StringIO(deck), {})
    assert direct == ld._recursive_netlist_from_ir(ir, {}, comments)
    assert direct["t"]["connections"] == {"X1,straight_out0": "X2,straight_in1",
                                          "X2,straight_out1": "X3,straight_in2"}


def split(outcome):
    """The outcome without the note whether records existed, and that note."""
    result, caught, calls = outcome
    return (result, caught, [c for c in calls if c[0] != "records"]), [c[1] for c in calls if c[0] == "records"]
