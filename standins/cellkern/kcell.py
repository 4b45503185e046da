"""The kernel cell: one top cell in its own KLayout layout, written as GDS or OASIS."""

from __future__ import annotations

import contextlib
import itertools
import os
import tempfile

import klayout.db as kdb

DBU = 0.001  # micrometres per database unit

_counter = itertools.count()


def default_gds_dir() -> str:
    """Folder where cells written without an explicit path end up."""
    return os.path.join(tempfile.gettempdir(), "cellkern", "gds")


class KCell:
    """A layout cell owning a private ``klayout.db.Layout``.

    Each cell has its own layout so that building one cell never renames or
    disturbs another; children are copied in when they are referenced.
    """

    def __init__(self, name: str | None = None) -> None:
        self.layout = kdb.Layout()
        self.layout.dbu = DBU
        if name is None:
            name = f"Unnamed_{next(_counter)}"
        self._cell = self.layout.create_cell(name)

    # -- naming --------------------------------------------------------------
    @property
    def name(self) -> str:
        return self._cell.name

    @name.setter
    def name(self, value: str) -> None:
        self._cell.name = str(value)

    @property
    def kdb_cell(self) -> kdb.Cell:
        return self._cell

    # -- geometry ------------------------------------------------------------
    def layer_index(self, layer) -> int:
        layer, datatype = _layer_tuple(layer)
        return self.layout.layer(layer, datatype)

    def dbbox(self) -> kdb.DBox:
        return self._cell.dbbox()

    def layers(self) -> list[tuple[int, int]]:
        """Layers that carry shapes anywhere in this cell's tree, sorted."""
        found = []
        for li in self.layout.layer_indexes():
            if not kdb.Region(self._cell.begin_shapes_rec(li)).is_empty():
                info = self.layout.get_info(li)
                found.append((info.layer, info.datatype))
        return sorted(set(found))

    def get_polygons(self) -> dict[tuple[int, int], list[list[tuple[float, float]]]]:
        """Flattened polygons per layer, in micrometres."""
        out: dict[tuple[int, int], list[list[tuple[float, float]]]] = {}
        for li in self.layout.layer_indexes():
            info = self.layout.get_info(li)
            polys = []
            for poly in kdb.Region(self._cell.begin_shapes_rec(li)).each():
                dpoly = poly.to_dtype(self.layout.dbu)
                polys.append([(p.x, p.y) for p in dpoly.each_point_hull()])
            if polys:
                out.setdefault((info.layer, info.datatype), []).extend(polys)
        return out

    # -- output --------------------------------------------------------------
    def write(self, path) -> str:
        """Write this cell and its children to ``path`` (GDS, or OASIS for ``.oas``).

        The file is written whole beside the target and renamed over it, so a
        reader or a later ``--skip-existing`` build sees the old file or the
        new one, never a part; a write cut short by an exception removes its
        temporary file.
        """
        path = os.path.abspath(os.fspath(path))
        options = kdb.SaveLayoutOptions()
        options.format = "OASIS" if path.endswith(".oas") else "GDS2"
        options.clear_cells()
        options.select_cell(self._cell.cell_index())
        layout = self._layout_to_write()
        # KLayout takes a file name as bytes too: a path that is not UTF-8
        # text (a folder named in another encoding) is written as it is.
        _write_whole(path, lambda target: layout.write(os.fsencode(target), options))
        return path

    def _layout_to_write(self) -> kdb.Layout:
        """The layout that ``write`` saves; subclasses add what the shapes alone do not say."""
        return self.layout

    def write_gds(self, path=None) -> str:
        """Write the cell and return the absolute path; without a path, into a temp folder."""
        if path is None:
            folder = default_gds_dir()
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, f"{self.name}.gds")
        return self.write(path)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r})"


def _write_whole(path: str, write) -> None:
    """Run ``write(temporary)`` and rename the finished file over ``path``.

    The temporary name starts with "." and ends in ".tmp" (".tmp.gz" where
    the writer compresses by name), so no reader that looks for layout, port
    or schema files takes it for one.
    """
    folder, name = os.path.split(path)
    suffix = ".tmp.gz" if name.endswith(".gz") else ".tmp"
    tmp = os.path.join(folder, f".{name[:100]}.{os.urandom(6).hex()}{suffix}")
    keep_mode = None
    with contextlib.suppress(FileNotFoundError):
        keep_mode = os.stat(path).st_mode & 0o7777
    try:
        write(tmp)
        fd = os.open(tmp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        if keep_mode is not None:
            os.chmod(tmp, keep_mode)
        os.replace(tmp, path)
    except BaseException:
        # A second signal (Ctrl-C after SIGTERM) strikes at the first place
        # the interpreter checks for one: after the unlink call, or at its
        # start inside the try below. Either way it is dropped and the
        # removal is tried again; the first exception is the one that leaves.
        # Nothing before the call may check for signals: no function of our
        # own is entered on the way (a context manager would be).
        while True:
            try:
                os.unlink(tmp)
                break
            except OSError:
                break
            except BaseException:
                pass
        raise


def _layer_tuple(layer) -> tuple[int, int]:
    if isinstance(layer, kdb.LayerInfo):
        return layer.layer, layer.datatype
    if isinstance(layer, int):
        return layer, 0
    layer, datatype = layer
    return int(layer), int(datatype)
