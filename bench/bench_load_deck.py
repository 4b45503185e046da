"""Throughput and memory of the deck reader on generated decks.

For decks of 1,000, 10,000 and 100,000 element lines (chains of straights in
blocks nested inside a top block that chains them), prints lines per second
and MB per second of the text-to-records pass alone (`_load_deck_into_ir`)
and of the whole `load_deck`, and the peak resident memory of the process
that read the deck. Each size runs in its own process so peaks do not mix.

Usage: python bench/bench_load_deck.py [SIZE ...]
"""

from __future__ import annotations

import io
import json
import os
import resource
import subprocess
import sys
import time

SIZES = (1_000, 10_000, 100_000)
PER_BLOCK = 1_000


def make_deck(n: int) -> str:
    blocks = max(1, n // PER_BLOCK)
    per = n // blocks
    out = ["* generated deck", f".subckt top in0 out0 scale=1u"]
    for b in range(blocks):
        out.append(f".subckt chain{b} n0 n{per} length=1u")
        for i in range(per):
            out.append(f"X{i} n{i} n{i + 1} straight length={i % 97 + 1}u width='length' $ location=({i},0,0)")
            if i % 10 == 0:
                out.append("+ extra=1n")
        out.append(f".ends chain{b}")
    for b in range(blocks):
        left = "in0" if b == 0 else f"m{b}"
        right = "out0" if b == blocks - 1 else f"m{b + 1}"
        out.append(f"C{b} {left} {right} chain{b}")
    out.append(".ends top")
    return "\n".join(out) + "\n"


def best_of(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def measure(n: int) -> dict:
    import demopdk

    from plantegra.core import load_deck as ld

    demopdk.get_pdk().activate()
    deck = make_deck(n)
    mb = len(deck.encode()) / 1e6
    lines = deck.count("\n")
    base_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    repeat = 5 if n <= 10_000 else 2
    records = best_of(lambda: ld._load_deck_into_ir(io.StringIO(deck), {}), repeat)
    records_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    whole = best_of(lambda: ld.load_deck(io.StringIO(deck)), 1 if n > 10_000 else 3)
    peak_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"elements": n, "lines": lines, "mb": mb,
            "records_s": records, "load_s": whole,
            "rss_base_mb": base_rss / 1024, "rss_records_mb": records_rss / 1024, "rss_peak_mb": peak_rss / 1024}


def main(argv: list[str]) -> None:
    if argv and argv[0] == "--child":
        print(json.dumps(measure(int(argv[1]))))
        return
    sizes = [int(a) for a in argv] or list(SIZES)
    print(f"{'elements':>9} {'lines':>8} {'MB':>6} | {'records l/s':>12} {'MB/s':>7} | "
          f"{'load_deck l/s':>13} {'MB/s':>6} | {'RSS base':>8} {'+records':>8} {'peak':>7}")
    for n in sizes:
        out = subprocess.run([sys.executable, __file__, "--child", str(n)], capture_output=True, text=True,
                             env=os.environ, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{r['elements']:>9} {r['lines']:>8} {r['mb']:>6.2f} | {r['lines'] / r['records_s']:>12,.0f} "
              f"{r['mb'] / r['records_s']:>7.1f} | {r['lines'] / r['load_s']:>13,.0f} {r['mb'] / r['load_s']:>6.2f} | "
              f"{r['rss_base_mb']:>7.0f}M {r['rss_records_mb'] - r['rss_base_mb']:>7.0f}M "
              f"{r['rss_peak_mb']:>6.0f}M")


if __name__ == "__main__":
    main(sys.argv[1:])
