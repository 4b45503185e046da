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


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    text = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 4096))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        native = outcome(lambda: ld._load_deck_into_ir(io.StringIO(text), {}, w=1.0))
        staged = outcome(lambda: ld._parse_into_ir(ld._iter_relevant_lines(text), {}, w=1.0))
        if not same(native, staged):
            raise AssertionError(f"native and staged readers differ on {text!r}: {native!r} != {staged!r}")
        for line in text.splitlines()[:8]:
            ld._parse_value(line, w=2.0)
            outcome(lambda: ld._parse_location_comment(line))


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
