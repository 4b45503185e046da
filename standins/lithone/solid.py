"""Extrusion of a component's layers into a 3D scene.

Each cell of the component's tree is meshed once, from its own shapes, and
then placed wherever the hierarchy instantiates it: a memory array of ten
thousand bit cells costs one bit-cell mesh and ten thousand transformations,
not ten thousand meshes. Small sub-trees are merged into one mesh so that the
scene does not drown in nodes.
"""

from __future__ import annotations

import math

import klayout.db as kdb
import numpy as np
import trimesh

# (z bottom, thickness) in µm; unknown layers stack above the known ones.
LAYER_STACK: dict[tuple[int, int], tuple[float, float]] = {
    (1, 0): (0.0, 0.22),
    (2, 0): (0.0, 0.09),
    (47, 0): (1.2, 0.15),
    (41, 0): (1.5, 0.5),
    (49, 0): (2.2, 0.8),
}
_UNKNOWN_BASE, _UNKNOWN_STEP, _UNKNOWN_THICKNESS = 3.2, 0.3, 0.2

_COLOURS = [(214, 39, 40, 255), (31, 119, 180, 255), (44, 160, 44, 255),
            (255, 127, 14, 255), (148, 103, 189, 255), (140, 86, 75, 255)]

# A sub-tree whose flattened mesh stays below this many triangles becomes one
# mesh of its own; larger ones are placed instance by instance.
MERGE_LIMIT = 20_000

# Most placed meshes a scene may hold. A few bytes of array reference in a
# layout file can stand for a billion copies; a memory macro of 1 MB needs
# about forty thousand.
MAX_PLACEMENTS = 250_000


class _Mesh:
    """Vertices (µm), faces and one RGBA colour per vertex."""

    __slots__ = ("vertices", "faces", "colours")

    def __init__(self, vertices=None, faces=None, colours=None) -> None:
        self.vertices = np.zeros((0, 3)) if vertices is None else vertices
        self.faces = np.zeros((0, 3), dtype=np.int64) if faces is None else faces
        self.colours = np.zeros((0, 4), dtype=np.uint8) if colours is None else colours

    @property
    def triangles(self) -> int:
        return len(self.faces)

    @staticmethod
    def concatenate(parts: list[_Mesh]) -> _Mesh:
        parts = [p for p in parts if p.triangles]
        if not parts:
            return _Mesh()
        offsets = np.cumsum([0] + [len(p.vertices) for p in parts[:-1]])
        return _Mesh(np.concatenate([p.vertices for p in parts]),
                     np.concatenate([p.faces + o for p, o in zip(parts, offsets)]),
                     np.concatenate([p.colours for p in parts]))

    def placed(self, matrices: np.ndarray) -> _Mesh:
        """Copies of this mesh under each of the (n, 4, 4) transformations."""
        n = len(matrices)
        v = np.einsum("nij,kj->nki", matrices[:, :3, :3], self.vertices) + matrices[:, None, :3, 3]
        faces = self.faces[None] + (np.arange(n) * len(self.vertices))[:, None, None]
        flip = np.linalg.det(matrices[:, :3, :3]) < 0
        faces[flip] = faces[flip][:, :, ::-1]  # a mirror turns faces inside out
        return _Mesh(v.reshape(-1, 3), faces.reshape(-1, 3), np.tile(self.colours, (n, 1)))


def _prisms(region: kdb.Region, dbu: float, z0: float, z1: float, colour) -> _Mesh:
    """Solid over every polygon of a merged region: both caps and one wall per edge."""
    tris = np.array([[c for p in t.each_point_hull() for c in (p.x, p.y)]
                     for t in region.delaunay().each()], dtype=np.float64).reshape(-1, 3, 2)
    edges = np.array([(e.p1.x, e.p1.y, e.p2.x, e.p2.y) for e in region.edges().each()],
                     dtype=np.float64).reshape(-1, 4)
    if not len(tris) and not len(edges):
        return _Mesh()
    # caps: counter-clockwise seen from above for the top, the reverse below
    a, b, c = tris[:, 0], tris[:, 1], tris[:, 2]
    cw = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0]) < 0
    tris[cw] = tris[cw][:, ::-1]
    nt, ne = len(tris), len(edges)
    top = np.concatenate([tris.reshape(-1, 2), np.full((nt * 3, 1), z1)], axis=1)
    bottom = np.concatenate([tris.reshape(-1, 2), np.full((nt * 3, 1), z0)], axis=1)
    # walls: the region's edges keep the inside on their right
    p, q = edges[:, :2], edges[:, 2:]
    walls = np.stack([np.c_[p, np.full(ne, z0)], np.c_[q, np.full(ne, z0)],
                      np.c_[q, np.full(ne, z1)], np.c_[p, np.full(ne, z1)]], axis=1).reshape(-1, 3)
    vertices = np.concatenate([top, bottom, walls]) * np.array([dbu, dbu, 1.0])
    top_faces = np.arange(nt * 3).reshape(-1, 3)
    bottom_faces = (nt * 3 + np.arange(nt * 3)).reshape(-1, 3)[:, ::-1]
    w = 6 * nt + 4 * np.arange(ne)[:, None]
    wall_faces = np.concatenate([w + [0, 2, 1], w + [0, 3, 2]])
    faces = np.concatenate([top_faces, bottom_faces, wall_faces])
    # caps and walls share their corners, so each solid is closed
    vertices, inverse = np.unique(vertices, axis=0, return_inverse=True)
    faces = inverse.reshape(-1)[faces]
    return _Mesh(vertices, faces, np.tile(np.array(colour, dtype=np.uint8), (len(vertices), 1)))


def _matrix(t: kdb.DCplxTrans) -> np.ndarray:
    m = np.eye(4)
    a = math.radians(t.angle)
    s = t.mag
    flip = -1.0 if t.is_mirror() else 1.0
    m[0, :2] = (s * math.cos(a), -s * math.sin(a) * flip)
    m[1, :2] = (s * math.sin(a), s * math.cos(a) * flip)
    m[0, 3], m[1, 3] = t.disp.x, t.disp.y
    return m


def _copies(inst: kdb.Instance) -> int:
    return max(inst.na, 1) * max(inst.nb, 1) if inst.is_regular_array() else 1


def _instance_matrices(inst: kdb.Instance) -> np.ndarray:
    base = _matrix(inst.dcplx_trans)
    if not inst.is_regular_array():
        return base[None]
    a, b = inst.da, inst.db
    i, j = np.meshgrid(np.arange(max(inst.na, 1)), np.arange(max(inst.nb, 1)), indexing="ij")
    shift = i.reshape(-1, 1) * [a.x, a.y] + j.reshape(-1, 1) * [b.x, b.y]
    mats = np.repeat(base[None], len(shift), axis=0)
    mats[:, :2, 3] += shift
    return mats


def _layer_styles(layout: kdb.Layout, layer_indexes) -> dict[int, tuple[float, float, tuple]]:
    """(z bottom, z top, colour) per layer index, colours and stacking in (layer, datatype) order."""
    styles = {}
    next_z = _UNKNOWN_BASE
    order = sorted(layer_indexes, key=lambda i: (layout.get_info(i).layer, layout.get_info(i).datatype))
    for n, li in enumerate(order):
        info = layout.get_info(li)
        key = (info.layer, info.datatype)
        if key in LAYER_STACK:
            z0, thickness = LAYER_STACK[key]
        else:
            z0, thickness = next_z, _UNKNOWN_THICKNESS
            next_z += _UNKNOWN_STEP
        styles[li] = (z0, z0 + thickness, _COLOURS[n % len(_COLOURS)])
    return styles


def component_to_scene(component) -> trimesh.Scene:
    layout, top = component.layout, component.kdb_cell
    tree = set(top.called_cells()) | {top.cell_index()}
    used = [li for li in layout.layer_indexes()
            if any(not layout.cell(ci).shapes(li).is_empty() for ci in tree)]
    styles = _layer_styles(layout, used)

    bottom_up = [ci for ci in layout.each_cell_bottom_up() if ci in tree]
    own: dict[int, _Mesh] = {}
    # (child, number of copies, instance) for every instance of a child with shapes
    instances: dict[int, list[tuple[int, int, kdb.Instance]]] = {}
    merged: dict[int, _Mesh] = {}
    size: dict[int, int] = {}
    for ci in bottom_up:
        cell = layout.cell(ci)
        parts = []
        for li, (z0, z1, colour) in styles.items():
            if not cell.shapes(li).is_empty():
                parts.append(_prisms(kdb.Region(cell.shapes(li)).merged(), layout.dbu, z0, z1, colour))
        own[ci] = _Mesh.concatenate(parts)
        instances[ci] = [(inst.cell_index, _copies(inst), inst) for inst in cell.each_inst()
                         if size[inst.cell_index]]
        size[ci] = own[ci].triangles + sum(size[child] * n for child, n, _ in instances[ci])
        if size[ci] <= MERGE_LIMIT:
            merged[ci] = _Mesh.concatenate(
                [own[ci]] + [merged[child].placed(_instance_matrices(inst)) for child, _, inst in instances[ci]])

    # How often each cell stands in the top cell, counted before any
    # transformation is made: a merged cell is placed whole, any other places
    # its own shapes and hands its copies on to its children.
    copies: dict[int, int] = {top.cell_index(): 1}
    placed = 0
    for ci in reversed(bottom_up):
        if ci not in copies:
            continue
        if merged.get(ci, own[ci]).triangles:
            placed += copies[ci]
        if ci not in merged:
            for child, n, _ in instances[ci]:
                copies[child] = copies.get(child, 0) + copies[ci] * n
    if placed > MAX_PLACEMENTS:
        raise ValueError(f"Cell '{top.name}' is too large to render in 3D: {placed:,} placed cells "
                         f"(at most {MAX_PLACEMENTS:,}).")

    placements: dict[int, list[np.ndarray]] = {top.cell_index(): [np.eye(4)[None]]}
    geometry: dict[str, trimesh.Trimesh] = {}
    edges = []
    corners = []
    for ci in reversed(bottom_up):
        if ci not in placements:
            continue
        where = np.concatenate(placements.pop(ci))
        mesh = merged.get(ci, own[ci])
        if mesh.triangles:
            name = layout.cell(ci).name
            geometry[name] = trimesh.Trimesh(vertices=mesh.vertices, faces=mesh.faces,
                                             vertex_colors=mesh.colours, process=False)
            edges.extend(("world", f"{name}#{k}", {"matrix": m, "geometry": name})
                         for k, m in enumerate(where))
            box = np.c_[trimesh.bounds.corners(geometry[name].bounds), np.ones(8)]
            corners.append(np.einsum("nij,kj->nki", where, box)[..., :3].reshape(-1, 3))
        if ci in merged:
            continue
        for child, _, inst in instances[ci]:
            mats = _instance_matrices(inst)
            placements.setdefault(child, []).append(np.einsum("aij,bjk->abik", where, mats).reshape(-1, 4, 4))

    scene = trimesh.Scene()
    scene.geometry.update(geometry)
    if edges:
        scene.graph.from_edgelist(edges)
        # The camera is aimed from the placements' bounds: left to itself the
        # scene would find them one node at a time.
        points = np.concatenate(corners)
        scene.camera = trimesh.scene.Camera(fov=(60.0, 45.0))
        scene.camera_transform = scene.camera.look_at(
            trimesh.bounds.corners([points.min(axis=0), points.max(axis=0)]))
    return scene
