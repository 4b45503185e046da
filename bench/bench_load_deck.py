"""Speed and memory of the deck reader on generated decks, as ratios measured in one run.

Decks of 2,000, 20,000 and 200,000 element lines (chains of straights in
blocks of 1,000 nested in a top block that chains them) are written to files
and read by path, as convert-deck reads them. For each size, in a fresh
process:

- load_deck: the whole call, best of a few runs, and its cost per element;
- platform calls: the outside calls that load_deck has to make for that deck
  (reading the file, the active PDK and its model for every element, the port
  names of every model, natural sorting of each distinct port list, and the
  normalisation by ohmlet with model_dump), recorded from one load_deck run
  and replayed alone with the same arguments; load_deck / platform is the
  reader's own overhead, the median of the ratios of rounds in which both run
  back to back, in turns first (this machine's speed drifts between runs
  seconds apart, and the two runs of one round see the same drift);
- records pass: _load_deck_into_ir against pickle.loads of the same records
  (the cost of making the same Python objects with no parsing at all);
- memory, in a process of its own: peak resident memory of one load_deck by
  path, above what the imports alone take, as a multiple of the deck's size.

Then the cost per element at the largest size against the smallest (1.0 is
linear). Every timed stretch runs with the collector paused, the platform
calls and pickle.loads included, so no side is charged for collections that
the other avoids.

With --against DIR (a work tree whose src/ and standins/ hold another build,
for example main before a change), load_deck on the 20,000-element deck is
timed in alternating processes of both trees, and the speed-up printed.

Usage: python bench/bench_load_deck.py [--against DIR] [SIZE ...]
"""

from __future__ import annotations

import gc
import io
import json
import os
import pickle
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SIZES = (2_000, 20_000, 200_000)
PER_BLOCK = 1_000
HERE = Path(__file__).resolve().parent


def make_deck(n: int) -> str:
    blocks = max(1, n // PER_BLOCK)
    per = n // blocks
    out = ["* generated deck", ".subckt top in0 out0 scale=1u"]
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
    was = gc.isenabled()
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - start)
        finally:
            if was:
                gc.enable()
    return best


def paired(first, second, rounds: int) -> tuple[float, float, float]:
    """Times two functions back to back in every round, in turns first.

    Returns the best time of each and the median of the per-round ratios
    first / second: this machine's speed drifts between runs seconds apart,
    and a round's two runs see the same drift.
    """
    a, b, ratios = [], [], []
    for i in range(rounds):
        order = (first, second) if i % 2 == 0 else (second, first)
        times = {}
        for fn in order:
            times[fn] = best_of(fn, 1)
        a.append(times[first])
        b.append(times[second])
        ratios.append(times[first] / times[second])
    return min(a), min(b), statistics.median(ratios)


def record_platform_calls(ld, path: str):
    """Runs load_deck once with recorders on its outside calls; returns a replay of them."""
    import natsort
    import ohmlet

    pdk_calls = 0
    models: list = []
    components: list = []
    nets_seen: list = []
    real_pdk, real_get_ports, real_netlist = ld.get_active_pdk, ohmlet.get_ports, ohmlet.netlist

    def get_active_pdk():
        nonlocal pdk_calls
        pdk_calls += 1
        return real_pdk()

    def get_ports(model):
        models.append(model)
        return real_get_ports(model)

    def netlist(nets):
        nets_seen.append(nets)
        return real_netlist(nets)

    ld.get_active_pdk, ohmlet.get_ports, ohmlet.netlist = get_active_pdk, get_ports, netlist
    try:
        ld.load_deck(path)
    finally:
        ld.get_active_pdk, ohmlet.get_ports, ohmlet.netlist = real_pdk, real_get_ports, real_netlist

    # Which component each PDK lookup was for, in the order the reader asks.
    ir, _ = ld._load_deck_into_ir(path, {})
    for rec in ir.values():
        if isinstance(rec, ld.Subckt) and rec.children_ids:
            components.extend(ir[i].component for i in rec.children_ids)
    missing = sum(1 for c in components if c not in real_pdk().models)
    assert pdk_calls == len(components) + missing, (pdk_calls, len(components), missing)
    # The reader sorts each distinct port list once per load (its inputs first, then the rest).
    distinct = {}
    for model in models:
        names = tuple(real_get_ports(model))
        distinct[names] = ([p for p in names if p.startswith("in")], [p for p in names if not p.startswith("in")])
    natsorted = natsort.natsorted
    (nets,) = nets_seen

    def replay():
        with open(path) as fh:
            fh.read()
        cells = None
        for component in components:
            pdk = real_pdk()
            model = pdk.models.get(component)
            if model is not None:
                real_get_ports(model)
            else:  # no model: the reader asks again and builds the cell
                cells = real_pdk().cells
                factory = cells.get(component)
                if factory is not None:
                    try:
                        factory()
                    except Exception:
                        pass
        for ins, others in distinct.values():
            natsorted(ins)
            natsorted(others)
        real_netlist(nets).model_dump()

    return replay


def measure_speed(n: int, path: str) -> dict:
    import demopdk

    from plantegra.core import load_deck as ld

    demopdk.get_pdk().activate()
    with open(path) as fh:
        text = fh.read()
    repeat = 5 if n <= 20_000 else 2
    replay = record_platform_calls(ld, path)
    load, platform, ratio = paired(lambda: ld.load_deck(path), replay, 9 if n <= 20_000 else 5)
    records = best_of(lambda: ld._load_deck_into_ir(io.StringIO(text), {}), repeat)
    blob = pickle.dumps(ld._load_deck_into_ir(io.StringIO(text), {}), protocol=pickle.HIGHEST_PROTOCOL)
    unpickle = best_of(lambda: pickle.loads(blob), repeat)
    return {"elements": n, "mb": len(text.encode()) / 1e6, "load_s": load, "platform_s": platform,
            "load_ratio": ratio, "records_s": records, "pickle_s": unpickle}


def measure_memory(path: str) -> dict:
    import demopdk

    from plantegra.core import load_deck as ld

    demopdk.get_pdk().activate()
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    ld.load_deck(path)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"base_mb": base / 1024, "above_mb": (peak - base) / 1024}


def child(args: list[str], pythonpath: str | None = None) -> dict:
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, env=env)
    if out.returncode:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def against(other: Path, path: str, rounds: int = 5) -> tuple[float, float]:
    ours_path = os.environ.get("PYTHONPATH")
    theirs_path = os.pathsep.join(str(other / p) for p in ("src", "standins"))
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(child(["--time-load", path], ours_path)["load_s"])
        theirs.append(child(["--time-load", path], theirs_path)["load_s"])
    return statistics.median(ours), statistics.median(theirs)


def time_load(path: str) -> dict:
    import demopdk

    from plantegra.core import load_deck as ld

    demopdk.get_pdk().activate()
    return {"load_s": best_of(lambda: ld.load_deck(path), 3)}


def main(argv: list[str]) -> None:
    if argv and argv[0] == "--speed":
        print(json.dumps(measure_speed(int(argv[1]), argv[2])))
        return
    if argv and argv[0] == "--memory":
        print(json.dumps(measure_memory(argv[1])))
        return
    if argv and argv[0] == "--time-load":
        print(json.dumps(time_load(argv[1])))
        return
    other = None
    if argv and argv[0] == "--against":
        other, argv = Path(argv[1]).resolve(), argv[2:]
    sizes = [int(a) for a in argv] or list(SIZES)
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for n in sizes:
            paths[n] = os.path.join(tmp, f"deck{n}.sp")
            Path(paths[n]).write_text(make_deck(n))
        print(f"{'elements':>9} {'MB':>6} | {'load_deck':>9} {'us/el':>6} | {'platform':>8} {'ratio':>5} | "
              f"{'records':>8} {'pickle':>7} {'ratio':>5} | {'peak above imports':>18} {'x deck':>6}")
        per_element = {}
        for n in sizes:
            r = child(["--speed", str(n), paths[n]])
            m = child(["--memory", paths[n]])
            per_element[n] = r["load_s"] / n
            print(f"{n:>9} {r['mb']:>6.2f} | {r['load_s']:>8.3f}s {r['load_s'] / n * 1e6:>6.1f} | "
                  f"{r['platform_s']:>7.3f}s {r['load_ratio']:>5.2f} | "
                  f"{r['records_s']:>7.3f}s {r['pickle_s']:>6.3f}s {r['records_s'] / r['pickle_s']:>5.2f} | "
                  f"{m['above_mb']:>16.0f}MB {m['above_mb'] / r['mb']:>6.1f}")
        print()
        print("ratio: load_deck / platform calls alone (target <= 1.3); records pass / pickle.loads "
              "(target <= 1.5); peak memory above imports / deck size (target <= 20 at 200,000)")
        if len(sizes) > 1:
            lo, hi = min(sizes), max(sizes)
            print(f"cost per element at {hi:,} / at {lo:,}: {per_element[hi] / per_element[lo]:.2f} (target <= 1.1)")
        if other is not None:
            n = 20_000 if 20_000 in paths else sizes[0]
            ours, theirs = against(other, paths[n])
            print(f"load_deck on {n:,} elements: {ours:.3f}s here, {theirs:.3f}s in {other}: "
                  f"{theirs / ours:.2f} times faster (target >= 2.5)")


if __name__ == "__main__":
    main(sys.argv[1:])
