"""What a hostile deck of about 2 MB costs, next to an ordinary one.

Each kind of deck is read by `load_deck` and written as YAML the way
`convert-deck` writes it, in a process of its own; the script prints the
deck's size, the CPU seconds of reading and of writing, the size of the YAML,
how many values were refused with a warning (past a bound of one value), and
whether the whole deck was refused (past a bound of the whole deck: then the
CPU seconds until the refusal, and no YAML).

Kinds: "ordinary" (the chains of bench_load_deck.py), "powers" (every value
an integer as large as allowed), "power-lists" (every value a list of them),
"divisions" (long sums of large quotients), "references" (every element
names a large block parameter), "text-references" (the same with a long text
parameter), "placements" (large integers in placement comments) and
"small" (many small expressions), "emoji" (every element names a text of
emoji, which YAML writes as escapes) and "port-names" (a cell with long port
names placed by every element); "instance-name" (one element whose long name
is written again in the reference of each of its 10,000 nodes, the block's
ports) and "instance-names" (two such elements joined at every node:
connections). Ordinary decks with many nodes: "many-nodes" (4-node
elements with 60-character names in chains) and "wide-cell" (a cell of
20,000 ports, placed once, and cells with 24-character port names placed by
every element). The YAML is written by convert-deck's writer; the last
column is the process's peak memory.

Usage: python bench/bench_hostile_deck.py [KIND ...] [--mb SIZE]
"""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
import time

BIG = "2**14283"


def lines_until(make, mb: float):
    out, size, i = [], 0, 0
    while size < mb * 1e6:
        line = make(i)
        out.append(line)
        size += len(line) + 1
        i += 1
    return out


def make_deck(kind: str, mb: float) -> str:
    head, tail = ".subckt top a b", ".ends"
    if kind == "ordinary":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from bench_load_deck import make_deck as ordinary

        n = 1000
        while len(ordinary(n)) < mb * 1e6:
            n *= 2
        return ordinary(n)
    if kind == "powers":
        body = lines_until(lambda i: f"X{i} a{i} b{i} straight " + " ".join(f"w{j}='{BIG}'" for j in range(8)) + " $", mb)
    elif kind == "power-lists":
        body = lines_until(lambda i: f"X{i} a{i} b{i} straight w='[{','.join([BIG] * 40)}]' $", mb)
    elif kind == "divisions":
        body = lines_until(lambda i: f"X{i} a{i} b{i} straight w='{'+'.join(['7**5000//3**4000'] * 20)}' $", mb)
    elif kind == "references":
        head = f".subckt top a b p='{BIG}' $"
        body = lines_until(lambda i: f"X{i} a{i} b{i} straight w='p' v='p' u='p' $", mb)
    elif kind == "text-references":
        head = ".subckt top a b p=" + "x" * 100_000
        body = lines_until(lambda i: f"X{i} a{i} b{i} straight w='p' v='p' u='p'", mb)
    elif kind == "placements":
        body = lines_until(lambda i: f"X{i} a{i} b{i} straight $ location=('{BIG}','{BIG}','{BIG}')", mb)
    elif kind == "emoji":
        head = ".subckt top a b p=" + "\U0001F600" * 2000
        body = lines_until(lambda i: f"X{i} a{i} b{i} straight w='p'", mb)
    elif kind == "port-names":
        names = [f"P{j}" + "q" * 1000 for j in range(8)]
        head = "\n".join([f".subckt sub {' '.join(names)}", *(f"S{j} {n} z{j} straight" for j, n in enumerate(names)),
                          ".ends", ".subckt top a b"])
        body = lines_until(lambda i: f"X{i} " + " ".join(f"n{i}_{j}" for j in range(8)) + " sub", mb)
    elif kind in ("instance-name", "instance-names"):
        # the deck's size is the instance names': 10,000 nodes each
        nodes, count = 10_000, 1 if kind == "instance-name" else 2
        nets = " ".join(f"n{i}" for i in range(nodes))
        head = f".subckt top {nets}" if count == 1 else ".subckt top"
        body = [f"X{k}" + "a" * int(mb * 1e6 / count) + f" {nets} straight" for k in range(count)]
    elif kind == "many-nodes":
        body = lines_until(lambda i: f"X{i}_{'stage' * 11} n{i} n{i + 1} m{i} k{i} straight w=0.5u $", mb)
    elif kind == "wide-cell":
        names = [f"port_{j}_of_a_wide_cell_" + "x" * 6 for j in range(4)]
        head = "\n".join([f".subckt sub {' '.join(names)}", *(f"S{j} {n} z{j} straight" for j, n in enumerate(names)),
                          ".ends", ".subckt top " + " ".join(f"w{i}" for i in range(20_000)),
                          "Xwide_cell_instance " + " ".join(f"w{i}" for i in range(20_000)) + " straight"])
        body = lines_until(lambda i: f"X{i} " + " ".join(f"n{i}_{j}" for j in range(4)) + " sub", mb)
    elif kind == "small":
        body = lines_until(lambda i: f"X{i} a{i} b{i} straight w='(1+2)*3' l='[1,2.5,{i}]' $", mb)
    else:
        raise SystemExit(f"unknown kind {kind!r}")
    return "\n".join([head, *body, tail]) + "\n"


def measure(kind: str, mb: float) -> dict:
    import warnings

    import resource

    import demopdk

    from plantegra.core import load_deck as ld
    from plantegra.core.cli import convert_deck as cd

    demopdk.get_pdk().activate()
    deck = make_deck(kind, mb)
    deck_refused = False
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        start = time.process_time()
        try:
            net = ld.load_deck(io.StringIO(deck))
        except ValueError as exc:
            if not str(exc).startswith("deck refused: "):
                raise
            net, deck_refused = None, True
        read = time.process_time() - start
    start = time.process_time()
    size = 0

    def count(piece: str) -> None:
        nonlocal size
        size += len(piece)

    if not deck_refused:
        cd._write_yaml(net, count)
    write = time.process_time() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3
    return {"kind": kind, "deck_mb": len(deck) / 1e6, "read_s": read, "yaml_s": write,
            "yaml_mb": size / 1e6, "refused": len(caught), "deck_refused": deck_refused, "peak_mb": peak}


def main() -> None:
    args = sys.argv[1:]
    mb = 2.0
    if "--mb" in args:
        i = args.index("--mb")
        mb = float(args[i + 1])
        del args[i:i + 2]
    if args and args[0] == "--one":
        print(json.dumps(measure(args[1], mb)))
        return
    kinds = args or ["ordinary", "powers", "power-lists", "divisions", "references", "text-references",
                     "placements", "small", "emoji", "port-names", "instance-name", "instance-names",
                     "many-nodes", "wide-cell"]
    print(f"{'deck':16} {'MB':>6} {'read s':>8} {'yaml s':>8} {'yaml MB':>8} {'values':>8} {'deck':>8} {'peak MB':>8}")
    for kind in kinds:
        out = subprocess.run([sys.executable, __file__, "--one", kind, "--mb", str(mb)],
                             capture_output=True, text=True, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{r['kind']:16} {r['deck_mb']:6.2f} {r['read_s']:8.2f} {r['yaml_s']:8.2f} {r['yaml_mb']:8.2f} "
              f"{r['refused']:8d} {'refused' if r['deck_refused'] else 'kept':>8} {r['peak_mb']:8.0f}", flush=True)


if __name__ == "__main__":
    main()
