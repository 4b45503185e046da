"""Figures of render-solid on a memory macro of about 1 MB (GDS) and its OASIS twin.

Run from the repository:  PYTHONPATH=src:standins python bench/bench_render_solid.py
(or with the installed package: .venv/bin/python bench/bench_render_solid.py)

The macro comes from tests/data/layouts/generate.py: seven levels of
hierarchy, regular arrays and 9216 individually placed bit-cell pairs. The
whole command is timed as a user runs it (a fresh process, start-up
included), then the phases of one in-process run. Target: under 10 s for the
GDS file.
"""

from __future__ import annotations

import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNS = 3
TARGET = 10.0
HERE = Path(__file__).resolve().parent
LAYOUTS = HERE.parent / "tests" / "data" / "layouts"


def generator():
    spec = importlib.util.spec_from_file_location("layout_generator", LAYOUTS / "generate.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def command(path: Path, cwd: Path) -> tuple[float, int]:
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "plantegra", "render-solid", str(path), "--pdk", "demo"],
                          cwd=cwd, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0 or not done.stdout.endswith("</html>\n"):
        raise SystemExit(f"render-solid failed on {path}:\n{done.stderr}")
    return elapsed, len(done.stdout)


def phases(path: Path) -> dict[str, float]:
    import lithone as lt
    import trimesh.viewer

    t0 = time.perf_counter()
    comp = lt.import_gds(str(path))
    t1 = time.perf_counter()
    scene = comp.to_3d()
    t2 = time.perf_counter()
    trimesh.viewer.scene_to_html(scene)
    t3 = time.perf_counter()
    return {"read": t1 - t0, "mesh": t2 - t1, "page": t3 - t2,
            "nodes": len(scene.graph.nodes_geometry), "meshes": len(scene.geometry),
            "triangles": sum(len(g.faces) for g in scene.geometry.values())}


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        gen = generator()
        for suffix in ("gds", "oas"):
            path = Path(gen.memory_macro(str(tmp / f"memory_macro.{suffix}")))
            times, size = [], 0
            for _ in range(RUNS):
                elapsed, size = command(path, tmp)
                times.append(elapsed)
            p = phases(path)
            verdict = "" if suffix != "gds" else (" (target < %.0f s: %s)" % (TARGET, "met" if max(times) < TARGET else "MISSED"))
            print(f"render-solid memory_macro.{suffix} ({path.stat().st_size / 1e6:.2f} MB): "
                  f"median {statistics.median(times):.2f} s, worst {max(times):.2f} s over {RUNS} runs{verdict}; "
                  f"page {size / 1e6:.1f} MB")
            print(f"  in process: read {p['read']:.2f} s, mesh {p['mesh']:.2f} s, page {p['page']:.2f} s; "
                  f"{p['meshes']} meshes, {p['nodes']} placements, {p['triangles']} triangles")
        start = time.perf_counter()
        env = {**os.environ}
        subprocess.run([sys.executable, "-m", "plantegra", "--help"], capture_output=True, env=env, check=True)
        print(f"command start-up (--help): {time.perf_counter() - start:.2f} s")


if __name__ == "__main__":
    main()
