"""Fuzz target for the deck reader.

Each input is read as deck text and must either give records or one of the
errors the reader documents (ParseError, ValueError, IndexError, and the
RuntimeError of an empty deck); anything else is a finding. The native pass
must agree with the same text pushed through the composable line stages,
and values and placement comments are fuzzed on their own as well.

Run through fuzz/run_fuzz.sh, which bounds the time.
"""

from __future__ import annotations

import io
import sys
import warnings

import atheris

with atheris.instrument_imports():
    from plantegra.core import load_deck as ld

EXPECTED = (ld.ParseError, ValueError, IndexError)


def outcome(fn):
    try:
        return ("ok", fn())
    except EXPECTED as exc:
        return (type(exc).__name__, str(exc))
    except RuntimeError as exc:
        if str(exc) != "generator raised StopIteration":
            raise
        return ("empty", str(exc))


def same(a, b) -> bool:
    # NaN settings compare unequal to themselves; compare their text forms then
    return a == b or repr(a) == repr(b)


# Pieces of decks, so that most inputs reach the statement and value rules
# rather than stopping at the first odd character.
NAMES = ["a", "b", "n1", "n2", "in0", "out", "0", "p", "q"]
COMPONENTS = ["straight", "mmi1x2", "sub", "top", "VCVS", "cccs", "1k"]
VALUES = ["1u", "5m", "2.5e-3", "inf", "", "'w'", "'2**10'", "'(1,[2,{3}])'", "{1,2}", "\"a b\"", "'9**9**9'",
          "'1/0'", "'-2**2'", "7p", "1meg", "'5'", "\u0665", "x=y", "'((((1))))'", "1_0"]
COMMENTS = ["", "", "$ location=(1,2,3)", "$ location=(o1)(0,0,180)", "* note", "$ location=(1, 2, 3)",
            "$ location=1,2", "* location=(a)(b)(1,2,3)", "$ x * y"]
JUNK = ["'", "\"", "$", "*", "+", "=", "(", ")", ",", "\t", "\u00a0", "\u2028", "\x1f", "\ufeff", "\ud800",
        ".end", ".SUBCKT", ".param", "\r\n", "\x0c"]


def deck_line(fdp: atheris.FuzzedDataProvider) -> str:
    kind = fdp.ConsumeIntInRange(0, 9)
    words: list[str] = []
    if kind == 0:
        words = [".subckt", fdp.PickValueInList(COMPONENTS)]
        words += [fdp.PickValueInList(NAMES) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    elif kind == 1:
        words = [".ends"]
    elif kind == 2:
        words = ["+"]
    elif kind == 3:
        return fdp.PickValueInList(COMMENTS)
    else:
        words = [f"X{fdp.ConsumeIntInRange(0, 5)}"]
        words += [fdp.PickValueInList(NAMES) for _ in range(fdp.ConsumeIntInRange(0, 4))]
        words.append(fdp.PickValueInList(COMPONENTS))
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        words.append(fdp.PickValueInList(["w", "l", "length", "value"]) + "=" + fdp.PickValueInList(VALUES))
    if fdp.ConsumeIntInRange(0, 7) == 0:
        words.insert(fdp.ConsumeIntInRange(0, len(words)), fdp.PickValueInList(JUNK))
    return fdp.PickValueInList(["", "  ", "\t"]) + " ".join(words) + " " + fdp.PickValueInList(COMMENTS)


def deck_text(fdp: atheris.FuzzedDataProvider) -> str:
    if fdp.ConsumeIntInRange(0, 3) == 0:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 4096))
    lines = [deck_line(fdp) for _ in range(fdp.ConsumeIntInRange(0, 60))]
    return fdp.PickValueInList(["\n", "\r\n", "\r"]).join(lines)


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    text = deck_text(fdp)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        native = outcome(lambda: ld._load_deck_into_ir(io.StringIO(text), {}, w=1.0))
        staged = outcome(lambda: ld._parse_into_ir(ld._iter_relevant_lines(text), {}, w=1.0))
        if not same(native, staged):
            raise AssertionError(f"native and staged readers differ on {text!r}: {native!r} != {staged!r}")
        if native[0] == "ok" and native[1][0]:
            outcome(lambda: ld._recursive_netlist_from_ir(native[1][0], {"w": "width"}, native[1][1]))
        for line in text.splitlines()[:8]:
            ld._parse_value(line, w=2.0)
            outcome(lambda: ld._parse_location_comment(line))


def main() -> None:
    import demopdk

    demopdk.get_pdk().activate()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
