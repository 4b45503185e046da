"""Compact S-parameter models of the demo PDK, keyed by port-name pairs."""

from __future__ import annotations

import cmath
import math


def _transmission(wl: float, length: float, neff: float, loss_db_cm: float) -> complex:
    phase = 2 * math.pi * neff * length / wl
    amplitude = 10 ** (-loss_db_cm * length * 1e-4 / 20)
    return amplitude * cmath.exp(1j * phase)


def _reciprocal(s: dict[tuple[str, str], complex]) -> dict[tuple[str, str], complex]:
    out = dict(s)
    for (a, b), v in s.items():
        out.setdefault((b, a), v)
    return out


def straight(wl: float = 1.55, length: float = 10.0, neff: float = 2.34, loss_db_cm: float = 2.0):
    return _reciprocal({("o1", "o2"): _transmission(wl, length, neff, loss_db_cm)})


def bend_euler(wl: float = 1.55, radius: float = 10.0, angle: float = 90.0, neff: float = 2.34,
               loss_db_cm: float = 3.0):
    length = radius * math.radians(angle)
    return _reciprocal({("o1", "o2"): _transmission(wl, length, neff, loss_db_cm)})


def taper(wl: float = 1.55, length: float = 10.0, neff: float = 2.4, loss_db_cm: float = 2.0):
    return _reciprocal({("o1", "o2"): _transmission(wl, length, neff, loss_db_cm)})


def mmi1x2(wl: float = 1.55, loss_db: float = 0.3):
    t = 10 ** (-loss_db / 20) / math.sqrt(2)
    return _reciprocal({("o1", "o2"): t + 0j, ("o1", "o3"): t + 0j})


def coupler(wl: float = 1.55, coupling: float = 0.5, loss_db: float = 0.1):
    a = 10 ** (-loss_db / 20)
    through, cross = a * math.sqrt(1 - coupling), 1j * a * math.sqrt(coupling)
    return _reciprocal({("o1", "o4"): through + 0j, ("o1", "o3"): cross,
                        ("o2", "o3"): through + 0j, ("o2", "o4"): cross})


MODELS = {f.__name__: f for f in (straight, bend_euler, taper, mmi1x2, coupler)}
