"""Extrusion of a component's layers into a 3D scene."""

from __future__ import annotations

import numpy as np
import trimesh
import klayout.db as kdb

# (z bottom, thickness) in µm; unknown layers stack above the known ones.
LAYER_STACK: dict[tuple[int, int], tuple[float, float]] = {
    (1, 0): (0.0, 0.22),
    (2, 0): (0.0, 0.09),
    (47, 0): (1.2, 0.15),
    (41, 0): (1.5, 0.5),
    (49, 0): (2.2, 0.8),
}

_COLOURS = [(214, 39, 40, 255), (31, 119, 180, 255), (44, 160, 44, 255),
            (255, 127, 14, 255), (148, 103, 189, 255), (140, 86, 75, 255)]


def _extrude(polygon: kdb.Polygon, dbu: float, z0: float, z1: float) -> trimesh.Trimesh | None:
    """Prism over one polygon: triangulated caps plus one quad per hull edge."""
    verts: list[tuple[float, float, float]] = []
    faces: list[tuple[int, int, int]] = []
    index: dict[tuple[int, int, float], int] = {}

    def vid(x: int, y: int, z: float) -> int:
        key = (x, y, z)
        if key not in index:
            index[key] = len(verts)
            verts.append((x * dbu, y * dbu, z))
        return index[key]

    for tri in polygon.delaunay().each():
        a, b, c = list(tri.each_point_hull())[:3]
        if (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) < 0:
            b, c = c, b
        faces.append((vid(a.x, a.y, z1), vid(b.x, b.y, z1), vid(c.x, c.y, z1)))
        faces.append((vid(a.x, a.y, z0), vid(c.x, c.y, z0), vid(b.x, b.y, z0)))
    hull = list(polygon.each_point_hull())
    area2 = sum(p.x * q.y - q.x * p.y for p, q in zip(hull, hull[1:] + hull[:1]))
    if area2 < 0:
        hull.reverse()
    for p, q in zip(hull, hull[1:] + hull[:1]):
        a, b, c, d = vid(p.x, p.y, z0), vid(q.x, q.y, z0), vid(q.x, q.y, z1), vid(p.x, p.y, z1)
        faces.extend([(a, b, c), (a, c, d)])
    if not faces:
        return None
    return trimesh.Trimesh(vertices=np.array(verts), faces=np.array(faces), process=False)


def component_to_scene(component) -> trimesh.Scene:
    scene = trimesh.Scene()
    layout, cell = component.layout, component.kdb_cell
    next_z = 3.2
    for n, li in enumerate(sorted(layout.layer_indexes(), key=lambda i: (layout.get_info(i).layer, layout.get_info(i).datatype))):
        info = layout.get_info(li)
        region = kdb.Region(cell.begin_shapes_rec(li)).merged()
        if region.is_empty():
            continue
        key = (info.layer, info.datatype)
        if key in LAYER_STACK:
            z0, thickness = LAYER_STACK[key]
        else:
            z0, thickness = next_z, 0.2
            next_z += 0.3
        meshes = [m for poly in region.each() if (m := _extrude(poly, layout.dbu, z0, z0 + thickness))]
        if not meshes:
            continue
        mesh = trimesh.util.concatenate(meshes)
        mesh.visual.face_colors = _COLOURS[n % len(_COLOURS)]
        scene.add_geometry(mesh, geom_name=f"{info.layer}/{info.datatype}")
    return scene
