"""Speed and memory of convert-deck against a process that only reads the deck, on generated decks.

Decks of 20,000, 200,000 and 2,000,000 element lines (bench_load_deck.make_deck: chains of straights in
blocks of 1,000 nested in a top block) are written to files. For each size, in fresh processes taken in
turns, best of a few rounds:

- convert-deck: `python -m plantegra convert-deck DECK --pdk demo`, its netlist going to a file, the
  whole process (start-up, reading, writing the YAML);
- read only: a process that activates the same PDK and calls load_deck on the same path, nothing else;
- the ratio of their times (target: at most 2) and the peak resident memory of each (target: convert-deck
  at most 1.5 times the read-only process).

Each size is measured three times: the deck as generated, the same deck with one element's setting an
int beyond 64 bits (w='2**64'), and with one element's setting nested as deep as the reader takes
(w='1,[[...]]', lists 100 deep in a tuple); the writer must take both itself like any other value.

At 20,000 and 200,000 elements also the YAML writer alone (convert-deck's writer on the netlist already
read, its text handed to a sink that drops it) against yaml.safe_dump and against yaml.dump with the
C emitter (CSafeDumper), each on the same netlist in one process; the writer's text is checked to be
safe_dump's.

Usage: python bench/bench_convert_deck.py [SIZE ...]
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_load_deck import make_deck  # noqa: E402

SIZES = (20_000, 200_000, 2_000_000)
WRITER_SIZES = (20_000, 200_000)


def run(cmd: list[str], out) -> tuple[float, float]:
    """Wall time in s and peak resident memory in MB of one process."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if status != 0:
        raise SystemExit(f"{cmd} failed ({status}):\n{err}")
    return elapsed, usage.ru_maxrss / 1024


def read_only(path: str) -> None:
    import demopdk

    from plantegra.core.load_deck import load_deck

    demopdk.get_pdk().activate()
    load_deck(path)


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def writer_alone(path: str) -> None:
    import demopdk
    import yaml

    from plantegra.core.cli import convert_deck as cd
    from plantegra.core.load_deck import load_deck

    demopdk.get_pdk().activate()
    netlist = load_deck(path)
    pieces: list[str] = []
    assert cd._write_yaml(netlist, pieces.append)
    text = "".join(pieces)
    del pieces
    assert text == yaml.safe_dump(netlist, sort_keys=False), "the writer's text is not safe_dump's"
    size = len(text)
    del text
    ours = best(lambda: cd._write_yaml(netlist, lambda piece: None), 3)
    python = best(lambda: yaml.safe_dump(netlist, sort_keys=False), 1)
    c_emitter = best(lambda: yaml.dump(netlist, Dumper=yaml.CSafeDumper, sort_keys=False), 1)
    print(json.dumps({"ours": ours, "safe_dump": python, "csafe": c_emitter, "size": size}))


DEEPEST = "1," + "[" * 100 + "]" * 100


def with_setting(text: str, value: str) -> str:
    """The deck with one element given the setting w='value' (the line's "$" keeps "*" from starting a comment)."""
    at = text.index(" $ location=")
    return text[:at] + f" w='{value}'" + text[at:]


def measure(n: int, folder: str, rounds: int, extra: str = "") -> None:
    deck = os.path.join(folder, f"deck{n}.sp")
    with open(deck, "w") as f:
        f.write(with_setting(make_deck(n), {"big int": "2**64", "deepest": DEEPEST}[extra]) if extra
                else make_deck(n))
    mb = os.path.getsize(deck) / 1e6
    convert = [sys.executable, "-m", "plantegra", "convert-deck", deck, "--pdk", "demo"]
    read = [sys.executable, __file__, "--read", deck]
    c_times, r_times, c_mem, r_mem = [], [], [], []
    out_path = os.path.join(folder, "out.yml")
    for _ in range(rounds):
        with open(out_path, "wb") as out:
            t, m = run(convert, out)
        c_times.append(t)
        c_mem.append(m)
        t, m = run(read, subprocess.DEVNULL)
        r_times.append(t)
        r_mem.append(m)
    c, r = min(c_times), min(r_times)
    cm, rm = min(c_mem), min(r_mem)
    out_mb = os.path.getsize(out_path) / 1e6
    if extra == "big int":
        with open(out_path) as f:
            assert "w: 18446744073709551616\n" in f.read(), "the big int is missing from the netlist"
    if extra == "deepest":
        with open(out_path) as f:
            assert "- []\n" in f.read(), "the deepest setting is missing from the netlist"
    label = {"big int": "elements, one int of 65 bits", "deepest": "elements, one setting 101 deep"}.get(
        extra, "elements")
    print(f"{n:>9,} {label} ({mb:6.1f} MB deck, {out_mb:6.1f} MB netlist): convert-deck {c:7.2f} s, "
          f"read only {r:7.2f} s, ratio {c / r:4.2f} (target <= 2); peak memory {cm:7.0f} MB vs {rm:7.0f} MB, "
          f"ratio {cm / rm:4.2f} (target <= 1.5)", flush=True)
    os.remove(out_path)
    if n in WRITER_SIZES and extra != "big int":
        result = subprocess.run([sys.executable, __file__, "--writer", deck], capture_output=True, text=True)
        if result.returncode:
            raise SystemExit(result.stderr)
        w = json.loads(result.stdout)
        print(f"{'':>9}  writer alone {w['ours']:7.3f} s ({w['size'] / 1e6 / w['ours']:5.0f} MB/s); "
              f"safe_dump {w['safe_dump']:7.2f} s, ratio {w['ours'] / w['safe_dump']:.4f}; "
              f"CSafeDumper {w['csafe']:7.2f} s, ratio {w['ours'] / w['csafe']:.4f}", flush=True)
    os.remove(deck)


def main(argv: list[str]) -> None:
    if argv[:1] == ["--read"]:
        return read_only(argv[1])
    if argv[:1] == ["--writer"]:
        return writer_alone(argv[1])
    sizes = [int(a) for a in argv] or list(SIZES)
    with tempfile.TemporaryDirectory() as folder:
        for n in sizes:
            for extra in ("", "big int", "deepest"):
                measure(n, folder, rounds=2 if n >= 1_000_000 else 3, extra=extra)


if __name__ == "__main__":
    main(sys.argv[1:])
