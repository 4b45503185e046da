"""Figures of the cell builds: watch-mode save-to-GDS latency, make-circuits throughput, CLI start-up.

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
STARTS = 10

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


def circuits_per_second(root: Path) -> float:
    import typer

    from plantegra.core.cli.make_circuits import make_circuits

    make_project(root, CELLS)
    cwd = os.getcwd()
    os.chdir(root)
    try:
        with contextlib.redirect_stdout(io.StringIO()) as out:
            start = time.perf_counter()
            try:
                make_circuits(str(root / "pics"), "demo")
            except typer.Exit as done:
                assert done.exit_code == 0, out.getvalue()
            seconds = time.perf_counter() - start
    finally:
        os.chdir(cwd)
    built = out.getvalue().count("SUCCESS.")
    assert built == CELLS, out.getvalue()[-2000:]
    return CELLS / seconds


def startup_seconds() -> list[float]:
    import lithone
    import plantegra

    roots = [str(Path(m.__file__).resolve().parent.parent) for m in (plantegra, lithone)]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(dict.fromkeys(roots))}
    times = []
    for _ in range(STARTS):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "plantegra", "--help"], env=env, check=True,
                       stdout=subprocess.DEVNULL, cwd=tempfile.gettempdir())
        times.append(time.perf_counter() - start)
    return times


def main() -> None:
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        latencies = save_to_gds(Path(a))
        rate = circuits_per_second(Path(b))
    starts = startup_seconds()
    print(f"watch: save to complete GDS, median of {SAVES} saves: {statistics.median(latencies) * 1000:.1f} ms "
          f"(min {min(latencies) * 1000:.1f}, max {max(latencies) * 1000:.1f})")
    print(f"make-circuits: {rate:.0f} cells/s over {CELLS} generated cells")
    print(f"start-up of 'plantegra --help', median of {STARTS}: {statistics.median(starts) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
