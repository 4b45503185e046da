"""Fuzz target: one input is one deck text.

The deck must either give records and a netlist or one of the errors the
reader documents (ParseError, ValueError, IndexError, and the RuntimeError of
an empty deck); anything else, a sanitizer report included, is a finding. The
native text pass must agree with the same text pushed through the composable
line stages, and load_deck (which reads a text without records) with its two
steps called one after the other: result, failure and warnings.

Run through fuzz/run_fuzz.sh, which builds the instrumented module.
"""

from __future__ import annotations

import io
import sys
import warnings

import atheris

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


def text_of(data: bytes) -> str:
    # lone surrogates are deck text the reader must carry too
    try:
        return data.decode("utf-8", "surrogatepass")
    except UnicodeDecodeError:
        return data.decode("utf-8", "replace")


def warned(fn):
    """The outcome of fn and the texts of the warnings it issued, in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = outcome(fn)
    return result, [str(w.message) for w in caught]


def in_two_steps(text: str):
    ir, comments = ld._load_deck_into_ir(io.StringIO(text), {}, w=1.0)
    return ld._recursive_netlist_from_ir(ir, {"w": "width"}, comments)


def test_one_input(data: bytes) -> None:
    text = text_of(data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        native = outcome(lambda: ld._load_deck_into_ir(io.StringIO(text), {}, w=1.0))
        staged = outcome(lambda: ld._parse_into_ir(ld._iter_relevant_lines(text), {}, w=1.0))
        if not same(native, staged):
            raise AssertionError(f"native and staged readers differ on {text!r}: {native!r} != {staged!r}")
    # load_deck reads a text without records; the two steps go through them
    direct = warned(lambda: ld.load_deck(io.StringIO(text), {"w": "width"}, None, w=1.0))
    records = warned(lambda: in_two_steps(text))
    if not same(direct, records):
        raise AssertionError(f"load_deck and its two steps differ on {text!r}: {direct!r} != {records!r}")


def main() -> None:
    import demopdk

    demopdk.get_pdk().activate()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
