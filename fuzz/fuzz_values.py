"""Fuzz target: one input is one setting value, as the value parser reads it.

The same text also goes through the expression evaluator on its own, the
placement comment reader and the word and comment splitters. Values must come
back (None with a ParseWarning when they cannot be worked out; never for a
number in single quotes, with a unit or without) and stay
within the evaluator's bounds: no more digits of integers beyond a machine
word in all than one value may produce. Placement comments may
fail only with the ValueError of a malformed placement.

Run through fuzz/run_fuzz.sh, which builds the instrumented module.
"""

from __future__ import annotations

import sys
import warnings

import atheris

from fuzz_load_deck import same, text_of

from plantegra.core import load_deck as ld

MAX_DIGITS = 10_000


def digits(value, depth=0) -> int:
    if type(value) is int:
        return len(str(abs(value))) if abs(value) >= 2**64 else 0
    if type(value) in (list, tuple):
        assert depth < 200, "nesting beyond the evaluator's bound"
        return sum(digits(v, depth + 1) for v in value)
    assert value is None or type(value) in (float, str), f"unexpected value type {type(value)}"
    return 0


def quoted_number(text: str) -> None:
    """A number in single quotes, with a unit or without: the expression's value where the expression
    reads it (7 stays an int), else the number the text is unquoted; never None."""
    plain = ld._parse_value(text)
    if type(plain) is not float or text[:1] in ("'", '"', "{"):
        return
    quoted = ld._parse_value(f"'{text}'")
    evaluated = ld._eval(text)
    expected = plain if evaluated is None else evaluated
    assert same(quoted, expected) and type(quoted) is type(expected), f"'{text}' gives {quoted!r}, not {expected!r}"


def test_one_input(data: bytes) -> None:
    text = text_of(data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        value = ld._parse_value(text, w=2.0, p=[1, 2])
        assert digits(value) <= MAX_DIGITS, "a value beyond its budget"
        result = ld._eval(text)
        assert digits(result) <= MAX_DIGITS, "an expression beyond its budget"
        quoted_number(text)
        quoted_number(text + "u")
        try:
            ld._parse_location_comment(text)
        except ValueError:
            pass
        code, comment = ld._split_comments(text)
        assert comment[:1] in ("", "$", "*"), "a comment that starts with no mark"
        words = list(ld._split_words(text))
        assert " ".join(words) == text, "words that do not make up their line"
        ld._handle_sources([w for w in words if w])


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
