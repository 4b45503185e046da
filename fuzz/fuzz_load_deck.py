"""Fuzz target: one input is one deck text.

The deck must either give records and a netlist or one of the errors the
reader documents (ParseError, ValueError, IndexError, and the RuntimeError of
an empty deck); anything else, a sanitizer report included, is a finding. The
native text pass must agree with the same text pushed through the composable
line stages.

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


def test_one_input(data: bytes) -> None:
    text = text_of(data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        native = outcome(lambda: ld._load_deck_into_ir(io.StringIO(text), {}, w=1.0))
        staged = outcome(lambda: ld._parse_into_ir(ld._iter_relevant_lines(text), {}, w=1.0))
        if not same(native, staged):
            raise AssertionError(f"native and staged readers differ on {text!r}: {native!r} != {staged!r}")
        if native[0] == "ok" and native[1][0]:
            outcome(lambda: ld._recursive_netlist_from_ir(native[1][0], {"w": "width"}, native[1][1]))


def main() -> None:
    import demopdk

    demopdk.get_pdk().activate()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
