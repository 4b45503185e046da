"""Figures of the cell builds: watch-mode save-to-GDS latency, make-circuits throughput and glue share.

The glue share is the part of make-circuits' per-cell time spent outside the
cell's own build (the PDK's get_component) and its GDS write (write_gds):
folders, paths, the build log, the console verdict and the port file. It is
measured in one in-process run over the generated project, as a ratio of the
time of the build loop (the whole command less its project set-up in
cli_environment). Start-up figures are in bench/bench_startup.py.

Run from the repository:  PYTHONPATH=src:standins python bench/bench_builds.py
(or with the installed package: .venv/bin/python bench/bench_builds.py)
"""

from __future__ import annotations

import contextlib
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SAVES = 20
CELLS = 200

NETLIST = """\
instances:
  s:
    component: straight
    settings: {{length: {length}}}
  b: bend_euler
placements:
  b: {{x: {length}, y: 0, port: o1}}
connections:
  s,o2: b,o1
ports:
  o1: s,o1
  o2: b,o2
"""


def make_project(root: Path, cells: int) -> Path:
    pics = root / "pics"
    pics.mkdir(parents=True)
    (root / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
    for i in range(cells):
        (pics / f"cell{i:03d}.pic.yml").write_text(NETLIST.format(length=10 + i))
    return pics


def wait_for(path: Path, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while not path.exists():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path} never appeared")
        time.sleep(0.0005)


def save_to_gds(root: Path) -> list[float]:
    """Seconds from writing a netlist file to its port file (written right after the GDS) existing."""
    from watchdog.observers import Observer

    from plantegra.core.watcher import PicsWatcher

    pics = make_project(root, 1)
    amp = pics / "cell000.pic.yml"
    with contextlib.redirect_stdout(io.StringIO()):
        watcher = PicsWatcher(str(pics))  # its log lines go to this throw-away buffer
    observer = Observer()
    observer.schedule(watcher, watcher.folder, recursive=True)
    observer.start()
    ports = root / "build" / "gds" / "ports" / "cell000.json"
    times = []
    try:
        # Wait until the observer sees saves at all before measuring.
        while not ports.exists():
            amp.write_text(NETLIST.format(length=5))
            time.sleep(0.2)
        for i in range(SAVES):
            time.sleep(0.3)  # let the rebuilds of the previous save's later events finish
            ports.unlink()
            start = time.perf_counter()
            amp.write_text(NETLIST.format(length=20 + i))
            wait_for(ports)
            times.append(time.perf_counter() - start)
    finally:
        observer.stop()
        observer.join()
        watcher.logger.remove()
    return times


class Stopwatch:
    """Adds up the time spent inside the wrapped callables."""

    def __init__(self) -> None:
        self.seconds = 0.0

    def wrap(self, fn):
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start

        return timed

    def wrap_context(self, make):
        watch = self

        @contextlib.contextmanager
        def timed(*args, **kwargs):
            start = time.perf_counter()
            with make(*args, **kwargs):
                watch.seconds += time.perf_counter() - start
                yield
                start = time.perf_counter()
            watch.seconds += time.perf_counter() - start

        return timed


def make_circuits_run(root: Path) -> dict:
    """One in-process make-circuits over CELLS generated cells, with the time of its parts."""
    import typer
    from cellkern import KCell
    from lithone.pdk import Pdk

    from plantegra.core.cli import make_circuits as mc

    make_project(root, CELLS)
    build, gds, setup = Stopwatch(), Stopwatch(), Stopwatch()
    saved = Pdk.get_component, KCell.write_gds, mc.cli_environment
    Pdk.get_component = build.wrap(Pdk.get_component)
    KCell.write_gds = gds.wrap(KCell.write_gds)
    mc.cli_environment = setup.wrap_context(mc.cli_environment)
    cwd = os.getcwd()
    os.chdir(root)
    try:
        with contextlib.redirect_stdout(io.StringIO()) as out:
            start = time.perf_counter()
            try:
                mc.make_circuits(str(root / "pics"), "demo")
            except typer.Exit as done:
                assert done.exit_code == 0, out.getvalue()
            seconds = time.perf_counter() - start
    finally:
        os.chdir(cwd)
        Pdk.get_component, KCell.write_gds, mc.cli_environment = saved
    built = out.getvalue().count("SUCCESS.")
    assert built == CELLS, out.getvalue()[-2000:]
    loop = seconds - setup.seconds
    return {"total": seconds, "setup": setup.seconds, "loop": loop, "build": build.seconds, "gds": gds.seconds,
            "glue": loop - build.seconds - gds.seconds}


def main(argv: list[str]) -> None:
    if "--glue" in argv:  # the make-circuits figure alone
        with tempfile.TemporaryDirectory() as b:
            runs = [make_circuits_run(Path(b))]
    else:
        with tempfile.TemporaryDirectory() as a:
            latencies = save_to_gds(Path(a))
        print(f"watch: save to complete GDS, median of {SAVES} saves: {statistics.median(latencies) * 1000:.1f} ms "
              f"(min {min(latencies) * 1000:.1f}, max {max(latencies) * 1000:.1f})")
        with tempfile.TemporaryDirectory() as b:
            runs = [make_circuits_run(Path(b))]
    r = runs[0]
    print(f"make-circuits: {CELLS / r['total']:.0f} cells/s over {CELLS} generated cells "
          f"({r['total'] * 1000:.0f} ms: project set-up {r['setup'] * 1000:.0f} ms, build loop {r['loop'] * 1000:.0f} ms)")
    print(f"make-circuits per cell: build {r['build'] / CELLS * 1000:.2f} ms, GDS write {r['gds'] / CELLS * 1000:.2f} ms, "
          f"everything else {r['glue'] / CELLS * 1000:.2f} ms")
    print(f"make-circuits glue share of the build loop: {r['glue'] / r['loop']:.2f} (target <= 0.30)")


if __name__ == "__main__":
    main(sys.argv[1:])
