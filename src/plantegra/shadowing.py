"""Files that stand in for a module plantegra needs, found through the folder that Python puts first on the search
path for the program it runs.

``python -m plantegra`` puts the current folder first on the search path,
before the standard library and the installed packages: run inside a
project's pics folder, a cell file ``platform.py`` there is imported in place
of the standard ``platform`` by whatever imports it, and plantegra fails in
ways that say nothing of the file. That one case is told by name; a module of
that folder that stands in for nothing (a helper of the user's own) is
Python's ordinary business.
"""

from __future__ import annotations

import os
import sys


def _first_folder() -> str | None:
    # The folder that the interpreter put first for the program it runs (the
    # current folder under -m and -c, a script's own folder), unless it put
    # none there (-P, PYTHONSAFEPATH).
    if getattr(sys.flags, "safe_path", False) or not sys.path:
        return None
    return os.path.realpath(sys.path[0] or os.getcwd())


# Taken when the command line starts, before any command puts a folder of its own first.
FIRST_FOLDER = _first_folder()


def stand_ins(folder: str | None = FIRST_FOLDER) -> list[tuple[str, str]]:
    """(module name, file) of each loaded top-level module that a file of `folder` stands in for: one of the
    standard library, or one that the rest of the search path finds."""
    if folder is None:
        return []
    import importlib.machinery

    found = []
    others = None
    for name, module in sorted(sys.modules.items()):
        file = getattr(module, "__file__", None)
        if "." in name or not isinstance(file, str):
            continue
        place = os.path.dirname(os.path.realpath(file))
        if os.path.basename(file) == "__init__.py":
            place = os.path.dirname(place)
        if place != folder:
            continue
        if name not in sys.stdlib_module_names:
            if others is None:
                others = [p for p in sys.path if p and os.path.realpath(p) != folder]
            if importlib.machinery.PathFinder.find_spec(name, others) is None:
                continue
        found.append((name, file))
    return found


def describe(name: str, file: str) -> str:
    """The one line that names the file and the module it stands in for."""
    return (f"{file} stands in for the module '{name}' that plantegra needs (python -m looks in the current "
            f"folder first): run plantegra from another folder, or rename the file")
