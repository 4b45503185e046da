"""Fuzz target: one input is one document for convert-deck's YAML writer.

The input's bytes choose a document of mappings, lists, tuples, texts, ints
(of up to 64 bits, far beyond, and around the most digits str() converts),
floats, booleans and None, with containers met more than once (and now and
then a list that holds itself), texts made of the characters that steer the
choice of style (indicators, blanks, breaks, quotes, non-ASCII, look-alikes
of numbers, booleans, null and dates) and of any code point, long enough to
be folded, and now and then the whole of it nested in lists around the
deepest the writer takes. The writer must give exactly yaml.safe_dump's
text for it, with sort_keys both ways, and raise what safe_dump raises when
it refuses one.

Run through fuzz/run_fuzz.sh, which builds the instrumented module.
"""

from __future__ import annotations

import sys

import atheris
import yaml

from plantegra.core.cli import convert_deck as cd

PIECES = ["-", "?", ":", "#", " ", "  ", "\n", "\t", "'", '"', "\\", ",", "[", "]", "{", "}", "&", "*", "!",
          "|", ">", "%", "@", "`", ".", "...", "---", "~", "=", "<<", "0", "1", "9", "_", "e", "E", "+", "x",
          "b", "o", "inf", ".nan", "yes", "No", "TRUE", "off", "null", "2001-12-14", " 21:59:43.10 -5", "t",
          "1:30", "0x1F", "é", "\x85", "\u2028", "\ufeff", "\x00", "\x7f", "\ud800", "\U0001f600", "word",
          "w" * 40]


def make_text(fdp: atheris.FuzzedDataProvider) -> str:
    kind = fdp.ConsumeIntInRange(0, 3)
    if kind == 0:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 12))
    if kind == 1:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 4))
    parts = [PIECES[fdp.ConsumeIntInRange(0, len(PIECES) - 1)] for _ in range(fdp.ConsumeIntInRange(1, 30))]
    return "".join(parts) * (1 if kind == 2 else fdp.ConsumeIntInRange(1, 6))


def make_scalar(fdp: atheris.FuzzedDataProvider):
    kind = fdp.ConsumeIntInRange(0, 6)
    if kind == 0:
        return None
    if kind == 1:
        return fdp.ConsumeBool()
    if kind == 2:
        size = fdp.ConsumeIntInRange(0, 3)
        if size == 0:  # around the limit of str(): 4300 digits by default
            return (-1) ** fdp.ConsumeIntInRange(0, 1) * (10 ** fdp.ConsumeIntInRange(4290, 4310) - 1)
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, (8, 10, 64)[size - 1]))
    if kind == 3:
        return fdp.ConsumeRegularFloat() if fdp.ConsumeBool() else fdp.ConsumeFloat()
    return make_text(fdp)


def make(fdp: atheris.FuzzedDataProvider, pool: list, depth: int):
    kind = fdp.ConsumeIntInRange(0, 9)
    if depth > 6 or kind < 4:
        return make_scalar(fdp)
    if kind == 4 and pool:
        return pool[fdp.ConsumeIntInRange(0, len(pool) - 1)]
    size = fdp.ConsumeIntInRange(0, 6)
    if kind in (5, 6):
        value: object = {}
        for _ in range(size):
            value[make_scalar(fdp)] = make(fdp, pool, depth + 1)
    elif kind == 7:
        value = tuple(make(fdp, pool, depth + 1) for _ in range(size))
    else:
        value = [make(fdp, pool, depth + 1) for _ in range(size)]
        if size and fdp.ConsumeIntInRange(0, 15) == 0:
            value.append(value)
    pool.append(value)
    return value


def outcome(fn):
    try:
        return ("ok", fn())
    except (yaml.YAMLError, ValueError) as exc:  # ValueError: an int with too many digits
        return (type(exc).__name__, str(exc))


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    document = make(fdp, [], 0)
    if fdp.ConsumeIntInRange(0, 31) == 0:
        for _ in range(fdp.ConsumeIntInRange(140, 160)):
            document = [document]
    sort_keys = fdp.ConsumeBool()
    pieces: list[str] = []
    want = outcome(lambda: yaml.safe_dump(document, sort_keys=sort_keys))
    got = outcome(lambda: cd._write_yaml(document, pieces.append, sort_keys))
    if got[0] == "ok":
        got = ("ok", "".join(pieces))
    elif pieces:
        raise AssertionError("a refused document wrote something")
    if got != want:
        raise AssertionError(f"the writers differ on {document!r} (sort_keys={sort_keys}):\n{want!r}\n{got!r}")


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
