"""Layout files are whole or absent: a build killed or interrupted while it
writes a GDS file leaves the previous file or the new one, a later
``make-circuits --skip-existing`` never trusts a part of one, and a GDS or
OASIS write that fails leaves no temporary file behind."""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path

import klayout.db as kdb
import pytest

import lithone
import plantegra
from conftest import installed_plantegra

SIDE = 600  # SIDE * SIDE boxes: a file of some 20 MB, long enough to be caught while it is written

DRAW = f'''\
import klayout.db as kdb
import lithone as lt


def draw(c):
    unit = c.layout.create_cell("unit")
    unit.shapes(c.layout.layer(1, 0)).insert(kdb.Box(0, 0, 100, 100))
    array = kdb.CellInstArray(unit.cell_index(), kdb.Trans(), kdb.Vector(200, 0), kdb.Vector(0, 200), {SIDE}, {SIDE})
    c.kdb_cell.insert(array)
    c.kdb_cell.flatten(True)
    return c


@lt.cell
def big() -> lt.Component:
    return draw(lt.Component())
'''


def env() -> dict[str, str]:
    roots = [str(Path(m.__file__).resolve().parent.parent) for m in (plantegra, lithone)]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(dict.fromkeys(roots))}


def boxes(path: Path) -> int:
    layout = kdb.Layout()
    layout.read(str(path))
    top = layout.top_cell()
    return sum(1 for _ in top.begin_shapes_rec(layout.layer(1, 0)))


@pytest.fixture
def project(tmp_path) -> Path:
    root = tmp_path / "project"
    (root / "pics").mkdir(parents=True)
    (root / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
    (root / "pics" / "big.py").write_text(DRAW)
    return root


def make_circuits(project: Path, *args: str) -> list[str]:
    return [*installed_plantegra(), "make-circuits", *args]


def interrupt_while_writing(cmd, cwd: Path, folder: Path, whole_size: int, sig: int) -> bool:
    """Run ``cmd`` and send ``sig`` as soon as a file in ``folder`` is partly written.

    Returns whether the signal went out while a write was under way (the
    command may finish before one is seen)."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sent = False
    try:
        while proc.poll() is None and not sent:
            try:
                sizes = [entry.stat().st_size for entry in os.scandir(folder) if entry.is_file()]
            except FileNotFoundError:
                sizes = []
            if any(0 < size < whole_size for size in sizes):
                proc.send_signal(sig)
                sent = True
            else:
                time.sleep(0.0005)  # leave the CPU to the build on small machines
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return sent


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGINT], ids=["killed", "interrupted"])
@pytest.mark.parametrize("old", [True, False], ids=["over-old", "fresh"])
def test_an_interrupted_build_leaves_the_old_file_or_the_new_one(project, old, sig):
    folder = project / "build" / "gds"
    target = folder / "big.gds"
    cmd = make_circuits(project)
    done = subprocess.run(cmd, cwd=project, env=env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    whole = target.stat().st_size
    assert boxes(target) == SIDE * SIDE
    if not old:
        target.unlink()

    caught = 0
    for _ in range(3):  # a write the poll never saw proves nothing; try again
        caught += interrupt_while_writing(cmd, project, folder, whole, sig)
        leftovers = sorted(p.name for p in folder.iterdir() if p.is_file() and p != target)
        if sig == signal.SIGKILL:
            # Nothing can clean up after a kill; what is left is hidden and no layout file.
            assert all(n.startswith(".big.") and n.endswith(".tmp") for n in leftovers), leftovers
        else:
            assert leftovers == []
        if target.exists():
            assert boxes(target) == SIDE * SIDE
        else:
            assert not old
        if caught:
            break
    if not caught:
        pytest.skip("every write finished before it could be interrupted")

    done = subprocess.run(make_circuits(project, "--skip-existing"), cwd=project, env=env(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert boxes(target) == SIDE * SIDE


class FailingLayout:
    """A layout whose writer gives up half-way with ``error``."""

    def __init__(self, layout, error):
        self._layout, self._error = layout, error

    def __getattr__(self, name):
        return getattr(self._layout, name)

    def write(self, path, options):
        with open(path, "wb") as f:
            f.write(b"\x00\x06\x00\x02\x02\x58")  # a GDS header and nothing else
        raise self._error


@pytest.mark.parametrize("error", [RuntimeError("disk full"), KeyboardInterrupt(), SystemExit(3)])
@pytest.mark.parametrize("name", ["cell.gds", "cell.oas"])
def test_a_failed_write_keeps_the_old_file_and_removes_its_temporary(tmp_path, error, name):
    from lithone import Component

    target = tmp_path / name
    target.write_bytes(b"old")
    target.chmod(0o640)
    c = Component("cell")
    c.kdb_cell.shapes(c.layout.layer(1, 0)).insert(kdb.Box(0, 0, 10, 10))
    real = c.layout
    c.layout = FailingLayout(real, error)
    with pytest.raises(type(error)):
        c.write(target)
    assert target.read_bytes() == b"old" and sorted(tmp_path.iterdir()) == [target]
    c.layout = real
    assert c.write(target) == str(target)
    layout = kdb.Layout()
    layout.read(str(target))
    assert layout.top_cell().name == "cell" and oct(target.stat().st_mode & 0o777) == "0o640"
    assert sorted(tmp_path.iterdir()) == [target]


def derive_spec(project: Path, target: Path) -> None:
    from plantegra.core.cli.derive_spec import derive_spec as command

    command(str(project / "pics" / "amp.pic.yml"), str(target), "demo")


def post_schema(project: Path, target: Path) -> None:
    from plantegra.core.cli.rewrite_wiring import rewrite_wiring_post

    rewrite_wiring_post(str(project / "pics" / "amp.pic.yml"), "", str(target), "demo")


def write_layout(project: Path, target: Path) -> None:
    from lithone import Component

    Component("amp").write(target)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("write, name", [(derive_spec, "schemas/amp.json"), (post_schema, "schemas/amp.json"),
                                         (write_layout, "gds/amp.gds"), (write_layout, "gds/amp.oas")])
def test_a_finished_temporary_file_is_hidden_from_readers_and_removed(tmp_project, monkeypatch, write, name, error):
    (tmp_project / "pics" / "amp.pic.yml").write_text("instances:\n  s: straight\n")
    target = tmp_project / "build" / name
    target.parent.mkdir(parents=True)
    target.write_text("old")
    seen = []

    def stopped_before_the_rename(source, destination):
        seen.append(sorted(target.parent.iterdir()))
        raise error()

    monkeypatch.setattr(os, "replace", stopped_before_the_rename)
    with pytest.raises(error):
        write(tmp_project, target)
    [listing] = seen
    [temporary] = [p for p in listing if p != target]
    assert temporary.name.startswith(".") and temporary.name.endswith(".tmp")
    assert not temporary.match("*" + target.suffix) and not temporary.match("*.json")
    assert sorted(target.parent.iterdir()) == [target] and target.read_text() == "old"
