"""Project helpers shared by the commands: PDK selection, cell discovery, output.

Project cells live in the pics directory ``<project root>/<settings name>``:
every ``<cell>.pic.yml`` netlist is one cell, and every ``.py`` file may define
cells as module-level functions decorated with ``lithone.cell``. Sub-folders
are searched too. Registered project factories carry ``_path`` (the absolute
source file), which is how project cells are told from the PDK's own.
"""

from __future__ import annotations

import contextlib
import importlib.machinery
import importlib.util
import os
import stat
import sys
from collections.abc import Iterable, Iterator
from pathlib import Path
from types import ModuleType
from typing import Any, Callable

import lithone as lt
import lithone.pdk as _lt_pdk
from lithone.read.from_yaml_template import cell_from_yaml_template

from plantegra.entry import printable
from plantegra.settings import find_wrenly_project_dir, load_settings

YAML_SUFFIX = ".pic.yml"


# -- PDKs ---------------------------------------------------------------------
def _demo_pdk() -> lt.Pdk:
    import demopdk

    return demopdk.get_pdk()


def _pdk_registry() -> dict[str, Callable[[], lt.Pdk]]:
    """Known PDKs: the demo PDK plus those installed under the ``plantegra.pdks`` group.

    Names are resolved only through this table, so user text never chooses
    which module gets imported.
    """
    registry: dict[str, Callable[[], lt.Pdk]] = {"demo": _demo_pdk}
    try:
        from importlib.metadata import entry_points

        for ep in entry_points(group="plantegra.pdks"):
            registry.setdefault(ep.name.strip().lower(), ep.load)
    except Exception:  # a broken third-party plug-in must not hide the demo PDK
        pass
    return registry


def import_pdk(name: str) -> lt.Pdk:
    """The PDK called ``name`` (stripped, case-insensitive), not activated.

    A PDK is one object per process: cells registered into it (the
    project's, by ``cli_environment`` or the watcher) stay with it, and a
    later ``import_pdk`` of that name returns it with them. Those cells carry
    ``_path``; ``get_pdk_cell_names`` gives the PDK's own.
    """
    registry = _pdk_registry()
    key = name.strip().lower() if isinstance(name, str) else None
    if key not in registry:
        raise ValueError(f"Unknown PDK {name!r}. Known PDKs: {', '.join(sorted(registry))}.")
    pdk = registry[key]()
    if callable(pdk) and not isinstance(pdk, lt.Pdk):
        pdk = pdk()  # entry points may name a factory instead of the PDK itself
    return pdk


def get_active_pdk() -> lt.Pdk:
    """The active PDK; if none is active yet, the project's default PDK (or the demo one)."""
    if _lt_pdk._ACTIVE is None:
        name = None
        with contextlib.suppress(ValueError):
            name = load_settings().pdk.name
        pdk = None
        if name:
            with contextlib.suppress(ValueError):
                pdk = import_pdk(name)
        (pdk or _demo_pdk()).activate()
    return lt.get_active_pdk()


def get_custom_cell_names(pdk: lt.Pdk) -> list[str]:
    """Names of the project cells registered in ``pdk``, in registry order."""
    return [name for name, factory in pdk.cells.items() if getattr(factory, "_path", None)]


def get_pdk_cell_names(pdk: lt.Pdk) -> list[str]:
    """Names of the PDK's own cells (those not loaded from project files)."""
    return [name for name, factory in pdk.cells.items() if not getattr(factory, "_path", None)]


# -- command context ----------------------------------------------------------
def pics_dir() -> str | None:
    """The project's pics directory, when there is a project with a name."""
    root = find_wrenly_project_dir()
    name = load_settings().name if root else None
    if not root or not name:
        return None
    return os.path.join(root, name)


@contextlib.contextmanager
def cli_environment(prints_document: bool, skip_project_cells: bool, pdk: str) -> Iterator[None]:
    """Make ``pdk`` the active PDK and, unless skipped, register the project's cells in it.

    The PDK stays active after the block, since commands build after leaving
    it. When the command prints a document, whatever project code prints
    while loading goes to standard error so the document stays clean.
    """
    if pdk is None:
        raise ValueError(f"No PDK given and no default PDK in the settings. "
                         f"Known PDKs: {', '.join(sorted(_pdk_registry()))}.")
    the_pdk = import_pdk(pdk)
    the_pdk.activate()
    if not skip_project_cells:
        folder = pics_dir()
        if folder and os.path.isdir(folder):
            quiet = contextlib.redirect_stdout(sys.stderr) if prints_document else contextlib.nullcontext()
            with quiet:
                register_cells(folder)
    yield


# -- output -------------------------------------------------------------------
def print_to_file(target: str, text: str) -> None:
    """Write ``text`` as-is to "stdout", "stderr" or the file at that path.

    A file is written to a temporary sibling and renamed over the target, so
    an interrupted write never leaves a truncated file behind.
    """
    # convert-deck accepts "STDOUT" or " stdout " as standard output and hands
    # the value on as typed; it must not become a file of that name.
    stream = target.strip().lower() if isinstance(target, str) else target
    if stream == "stdout":
        sys.stdout.write(text)
        sys.stdout.flush()
        return
    if stream == "stderr":
        sys.stderr.write(text)
        sys.stderr.flush()
        return
    path = os.path.abspath(target)
    folder = os.path.dirname(path)
    keep_mode = os.stat(path).st_mode & 0o7777 if os.path.exists(path) else None
    # A new file gets 0666 less the umask from the kernel, as open(path, "w")
    # would give it; the umask itself is never touched (it is process-wide).
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
    tmp = None
    try:
        # named before it is made: an interrupt just after the open still removes it
        while tmp is None:
            tmp = os.path.join(folder, f".{os.path.basename(path)}.{os.urandom(6).hex()}.tmp")
            try:
                fd = os.open(tmp, flags, 0o666)
            except FileExistsError:
                tmp = None
            except OSError as exc:
                tmp = None
                exc.filename = path  # not the hidden temporary file: the one the user named
                raise
        with os.fdopen(fd, "w") as fh:
            fh.write(text)
        if keep_mode is not None:
            os.chmod(tmp, keep_mode)
        os.replace(tmp, path)
    except BaseException as exc:
        if tmp is not None:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
        if isinstance(exc, OSError) and exc.filename is None:
            exc.filename = path  # a failed write names no file: say which (a full disk, say)
        raise


# -- netlist-file cells -------------------------------------------------------
def get_yaml_cell_name(path) -> str:
    return os.path.basename(os.fspath(path))[:-8]


def get_yaml_paths(folder, paths: Iterable | None = None) -> list[str]:
    """The ``.pic.yml`` files under ``folder`` (recursive, sorted), or the given ones."""
    if paths is not None:
        return [os.path.abspath(os.fspath(p)) for p in paths]
    return sorted(os.path.abspath(p) for p in Path(folder).rglob(f"*{YAML_SUFFIX}")
                  if is_circuit_file(p, folder))


def get_yaml_cells(folder, paths: Iterable | None = None) -> dict[str, Callable]:
    cells: dict[str, Callable] = {}
    for path in get_yaml_paths(folder, paths):
        name = get_yaml_cell_name(path)
        factory = cell_from_yaml_template(path, name)
        factory.__name__ = name
        factory._path = path
        cells[name] = factory
    return cells


# -- code-defined cells -------------------------------------------------------
def is_project_source(path, folder) -> bool:
    """Whether ``path``, below ``folder``, names a circuit file that the scans of ``folder`` take.

    A ``.pic.yml`` netlist or a ``.py`` file other than ``__init__.py``, under
    no hidden name (editor lock files and back-ups, dot-folders) nor
    ``__pycache__``. Whether the file exists is not asked: the watcher also
    asks it of a deleted file.
    """
    name = os.path.basename(os.fspath(path))
    if not (name.endswith(YAML_SUFFIX) or (name.endswith(".py") and name != "__init__.py")):
        return False
    return _visible_below(path, folder)


def _visible_below(path, folder) -> bool:
    # no part of the path below the folder is hidden (a dot-name) or __pycache__
    rel = os.path.relpath(os.path.abspath(os.fspath(path)), os.path.abspath(os.fspath(folder)))
    return not any(part.startswith(".") or part == "__pycache__" for part in Path(rel).parts)


def is_circuit_file(path, folder) -> bool:
    """Whether ``path`` is a circuit file as it is now: a project source (``is_project_source``) that is a regular file.

    A FIFO, socket or device under a circuit file's name is passed by, as a
    hidden file is: opening one could wait for ever, and reading one might
    never end. A link is followed; a missing path or one that cannot be
    examined is no circuit file.
    """
    if not is_project_source(path, folder):
        return False
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return False


def _read_regular_file(path) -> bytes:
    """The bytes of the regular file at ``path``, read without ever waiting on the open.

    What is no regular file is refused (``OSError``) before it is opened,
    and again on the open descriptor, which is opened non-blocking: a FIFO
    or device put in its place meanwhile is never waited on.
    """
    def refuse():
        return OSError(f"{os.fspath(path)}: not a regular file")

    if not stat.S_ISREG(os.stat(path).st_mode):  # some devices act on being opened
        raise refuse()
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise refuse()
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


class _CurrentSourceLoader(importlib.machinery.SourceFileLoader):
    """Runs a code file from its text as it is now, never from ``__pycache__``.

    The interpreter's bytecode cache tells a stale entry only by the source's
    size and modification time in whole seconds, so a same-size edit within
    the second would run the old text (in this process and every later one).
    The text is compiled on every import instead, and no cache is written.
    """

    def get_code(self, fullname):
        return self.source_to_code(_read_regular_file(self.path), self.path)


def _is_project_code(path, folder) -> bool:
    """Whether ``path`` is a code file of the project folder ``folder``, package files included.

    Like ``is_project_source`` for ``.py`` files, and ``__init__.py`` too: a
    package of the project is project code as much as its modules are.
    """
    return os.fspath(path).endswith(".py") and _inside(path, folder) and _visible_below(path, folder)


class _ProjectSourceFinder:
    """Finds the project code files among modules, which then run from their current text.

    Project code may import another project code file by its module name
    (``from pics.helpers import taper``, ``from .. import helpers``), which
    the scans' own imports do not reach; such imports go through here once
    a folder has been scanned. It stands just before the path-based finder,
    after the interpreter's built-in and frozen modules, so a project file
    never takes the name of one of those (``gc.py`` in the project leaves
    ``import gc`` to the interpreter, as plain Python does). Every other
    module is left to the interpreter's finders, in their order.
    """

    folders: set[str] = set()

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        spec = importlib.machinery.PathFinder.find_spec(fullname, path, target)
        origin = getattr(spec, "origin", None)
        if (spec is not None and isinstance(spec.loader, importlib.machinery.SourceFileLoader) and origin
                and any(_is_project_code(origin, folder) for folder in cls.folders)):
            spec.loader = _CurrentSourceLoader(fullname, origin)
            spec.cached = None
            return spec
        return None

    @classmethod
    def watch_over(cls, folder) -> None:
        folder = os.path.abspath(os.fspath(folder))
        cls.folders.add(folder)
        if cls not in sys.meta_path:
            # just before the path-based finder: after the built-in and frozen modules
            at = next((i for i, finder in enumerate(sys.meta_path) if finder is importlib.machinery.PathFinder),
                      len(sys.meta_path))
            sys.meta_path.insert(at, cls)
        entry = search_path_entry(folder)
        if entry not in sys.path:
            sys.path.insert(0, entry)


class _ProjectEntryFinder:
    """What a project's search-path entry finds: the project's own top-level package, and nothing else.

    The folder that holds a project folder often holds other files too (the
    project root: its scripts, a stray ``asyncio.py``); none of them may stand
    in for a module that this program or the project imports by name.
    """

    def __init__(self, entry: str):
        self.entry = entry
        self._files = importlib.machinery.FileFinder(
            entry, (importlib.machinery.SourceFileLoader, importlib.machinery.SOURCE_SUFFIXES))

    def find_spec(self, fullname, target=None):
        if _ProjectEntryFinder.served.get(fullname) != self.entry:
            return None
        spec = self._files.find_spec(fullname, target)
        folder = os.path.join(self.entry, fullname)
        # the package folder itself: never a file of that name beside it
        if spec is None or not any(os.path.abspath(location) == folder
                                   for location in spec.submodule_search_locations or ()):
            return None
        return spec

    def invalidate_caches(self) -> None:
        self._files.invalidate_caches()

    # top-level name -> the entry that serves it (the last project folder of that name)
    served: dict[str, str] = {}
    claimed: set[str] = set()

    @classmethod
    def hook(cls, entry):
        if isinstance(entry, str) and entry in cls.claimed:
            return cls(entry)
        raise ImportError("not a project folder's search-path entry", path=entry)


def search_path_entry(folder) -> str:
    """The search-path entry through which project code imports the project folder ``folder`` by its name.

    It is the folder that holds ``folder``; through it only ``folder``'s own
    name is found (``import pics.helpers``), so no other file there can
    take the name of a module anything imports. The caller puts it on
    ``sys.path``.
    """
    folder = os.path.abspath(os.fspath(folder))
    entry, name = os.path.dirname(folder), os.path.basename(folder)
    finder = _ProjectEntryFinder
    if finder.hook not in sys.path_hooks:
        sys.path_hooks.insert(0, finder.hook)
    finder.served[name] = entry
    if entry not in finder.claimed:
        finder.claimed.add(entry)
        sys.path_importer_cache.pop(entry, None)  # a finder made before answers for everything there
    return entry


def _inside(path, folder) -> bool:
    try:
        Path(path).resolve().relative_to(Path(folder).resolve())
        return True
    except ValueError:
        return False


def _forget_project_modules() -> None:
    """Drop every module of a scanned project folder from ``sys.modules``.

    A scan then runs what its files import from their text as it is now: a
    module whose file has changed is run anew, and one whose file is broken
    or gone fails its import instead of living on as it was.
    """
    folders = _ProjectSourceFinder.folders
    if not folders:
        return
    prefixes = tuple({p for f in folders for p in (f, os.path.realpath(f))})

    def of_project(location) -> bool:
        if not isinstance(location, str):
            return False
        location = os.path.abspath(location)
        if not any(location == p or location.startswith(p + os.sep) for p in prefixes):
            return False
        return any(location.endswith(".py") and _is_project_code(location, f)
                   or not location.endswith(".py") and _inside(location, f) for f in folders)

    for name, module in list(sys.modules.items()):
        try:
            spec = getattr(module, "__spec__", None)
            origin = getattr(spec, "origin", None)
            locations = [origin] if getattr(spec, "has_location", False) else list(
                getattr(spec, "submodule_search_locations", None) or ())
        except Exception:  # noqa: BLE001 - whatever else sits in sys.modules is none of ours
            continue
        if locations and any(of_project(location) for location in locations):
            sys.modules.pop(name, None)


def get_python_paths(folder, paths: Iterable | None = None) -> list[str]:
    if paths is not None:
        return [os.path.abspath(os.fspath(p)) for p in paths]
    return sorted(os.path.abspath(p) for p in Path(folder).rglob("*.py")
                  if is_circuit_file(p, folder))


def _module_name(folder, path: str) -> str:
    folder = Path(folder).resolve()
    p = Path(path).resolve()
    rel = p.relative_to(folder).with_suffix("").parts if _inside(p, folder) else (p.stem,)
    return ".".join((folder.name, *rel))


def _import_file(folder, path: str) -> ModuleType:
    """Execute ``path`` as a fresh module named ``<folder name>.<sub>.<stem>``."""
    name = _module_name(folder, path)
    _ProjectSourceFinder.watch_over(folder)
    spec = importlib.util.spec_from_file_location(name, path, loader=_CurrentSourceLoader(name, path))
    if spec is None or spec.loader is None:
        raise ImportError(f"cannot import {path}", path=path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        # a file that does not import leaves no module behind, not even the one it replaced
        if sys.modules.get(name) is module:
            del sys.modules[name]
        raise
    return module


def import_python_modules(folder, paths: Iterable | None = None) -> list[ModuleType]:
    """Import every ``.py`` cell file under ``folder`` anew; an import error propagates."""
    _ProjectSourceFinder.watch_over(folder)
    _forget_project_modules()
    return [_import_file(folder, path) for path in get_python_paths(folder, paths)]


def get_cells(modules: Iterable[ModuleType]) -> dict[str, Callable]:
    """Cell functions defined (not merely imported) in each module, in definition order."""
    cells: dict[str, Callable] = {}
    for module in modules:
        path = os.path.abspath(module.__file__) if getattr(module, "__file__", None) else None
        for attr, value in vars(module).items():
            if attr.startswith("_") or not callable(value) or not getattr(value, "is_cell", False):
                continue
            if getattr(value, "__module__", None) != module.__name__:
                continue
            if path:
                value._path = path
            cells[attr] = value
    return cells


def import_failure(path: str, exc: BaseException) -> str:
    """One line for a code file that failed to import: the file, the line of it where known, the reason."""
    where, source = None, os.path.abspath(path)
    if isinstance(exc, SyntaxError) and exc.filename and os.path.abspath(exc.filename) == source:
        where, text = exc.lineno, exc.msg
    else:
        tb, text = exc.__traceback__, str(exc)
        while tb is not None:
            if os.path.abspath(tb.tb_frame.f_code.co_filename) == source:
                where = tb.tb_lineno
            tb = tb.tb_next
    reason = " ".join(str(text).splitlines())
    return printable(f"Could not import {path}" + (f", line {where}" if where else "") + f": {type(exc).__name__}"
                     + (f": {reason}" if reason else ""))


def get_python_cells(folder, paths: Iterable | None = None, logger: Any = None) -> dict[str, Callable]:
    """Cells of the given ``.py`` files, or of every ``.py`` file under ``folder``.

    With explicit ``paths`` an import failure propagates: the caller asked for
    those files and reports the failure itself. Over a whole folder a file that
    fails to import, by any exception or by ``sys.exit``, is skipped after one
    line that names it and the reason (through ``logger.error`` when a logger
    is given, else on standard error), so one broken file never hides the
    cells of the others or ends the command. ``KeyboardInterrupt`` propagates.
    """
    if paths is not None:
        return get_cells(import_python_modules(folder, paths))
    return get_cells(_import_cell_files(folder, logger))


def _import_cell_files(folder, logger: Any = None) -> list[ModuleType]:
    # Every .py file under the folder that imports; see get_python_cells.
    _ProjectSourceFinder.watch_over(folder)
    _forget_project_modules()
    modules = []
    for path in get_python_paths(folder):
        try:
            modules.append(_import_file(folder, path))
        except KeyboardInterrupt:
            raise
        except BaseException as exc:  # noqa: BLE001 - a file's own sys.exit() is its failure
            line = import_failure(path, exc)
            if logger is not None:
                logger.error(line)
            else:
                print(line, file=sys.stderr, flush=True)
    return modules


def _one_definition_per_name(definitions: Iterable[tuple[str, Callable]]) -> dict[str, Callable]:
    """One factory per cell name: the last definition met keeps the name.

    The name keeps the place of its first definition. Each kept factory gets
    ``_also_defined_in``, the source files of the other definitions of its
    name (empty when there are none); those are not registered, and the
    builds report each of them as a failure naming both files.
    """
    kept: dict[str, Callable] = {}
    others: dict[str, list[str]] = {}
    for name, factory in definitions:
        if name in kept:
            others[name].append(getattr(kept[name], "_path", None))
        else:
            others[name] = []
        kept[name] = factory
    for name, factory in kept.items():
        factory._also_defined_in = tuple(others[name])
    return kept


def register_cells(folder, yaml_cells: dict | None = None, python_cells: dict | None = None,
                   logger: Any = None) -> dict[str, Callable]:
    """Register every project cell under ``folder`` in the active PDK.

    Fills ``yaml_cells`` and ``python_cells`` when given and returns all cells
    registered; same-name cells already in the PDK are replaced. Files are
    read in a fixed order, netlist files by path, then code files by path;
    when two files define one cell name, the last keeps it (see
    ``_one_definition_per_name``), and the watcher's logger, when given, gets
    one line naming both files. The two mappings get every file's cells, the
    last of a name in each.
    """
    folder = os.path.abspath(os.fspath(folder))
    from_netlists = [(name, factory) for path in get_yaml_paths(folder)
                     for name, factory in get_yaml_cells(folder, [path]).items()]
    from_code = [(name, factory) for module in _import_cell_files(folder, logger)
                 for name, factory in get_cells([module]).items()]
    cells = _one_definition_per_name(from_netlists + from_code)
    if logger is not None:
        for name, factory in cells.items():
            for other in factory._also_defined_in:
                logger.error(f"Cell {name!r} is defined by both {factory._path!r} and {other!r}: "
                             f"the first is built, the second is not; rename one of them.")
    if yaml_cells is not None:
        yaml_cells.update(from_netlists)
    if python_cells is not None:
        python_cells.update(from_code)
    get_active_pdk().register_cells(**cells)
    return cells
