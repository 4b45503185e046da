"""Project helpers shared by the commands: PDK selection, cell discovery, output.

Project cells live in the pics directory ``<project root>/<settings name>``:
every ``<cell>.pic.yml`` netlist is one cell, and every ``.py`` file may define
cells as module-level functions decorated with ``lithone.cell``. Sub-folders
are searched too. Registered project factories carry ``_path`` (the absolute
source file), which is how project cells are told from the PDK's own.
"""

from __future__ import annotations

import contextlib
import functools
import importlib
import importlib.machinery
import importlib.util
import os
import re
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
def is_project_file(path, folder) -> bool:
    """Whether ``path`` is a file of the project folder ``folder`` (or that folder itself).

    The one rule for every place that asks: the path as written, made
    absolute, lies below the folder as written, under no hidden name
    (editor lock files and back-ups, dot-folders) nor ``__pycache__``.
    Links are not resolved: a file in the folder that links elsewhere (a
    cell shared between projects) is the project's like any other, and a
    folder reached through a link keeps the name it has here.
    """
    path, folder = os.path.abspath(os.fspath(path)), os.path.abspath(os.fspath(folder))
    if path == folder:
        return True
    below = os.path.join(folder, "")
    return path.startswith(below) and not any(part.startswith(".") or part == "__pycache__"
                                              for part in path[len(below):].split(os.sep))


def is_project_source(path, folder) -> bool:
    """Whether ``path``, below ``folder``, names a circuit file that the scans of ``folder`` take.

    A ``.pic.yml`` netlist or a ``.py`` file other than ``__init__.py`` that
    is a project file (``is_project_file``). Whether the file exists is not
    asked: the watcher also asks it of a deleted file.
    """
    name = os.path.basename(os.fspath(path))
    if not (name.endswith(YAML_SUFFIX) or (name.endswith(".py") and name != "__init__.py")):
        return False
    return is_project_file(path, folder)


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

    # the folders whose files are project code: each scanned folder's package folder
    folders: set[str] = set()
    _below: tuple[str, ...] = ()  # the same, each with a trailing separator

    @classmethod
    def of_project(cls, location) -> bool:
        """Whether ``location`` is a project file (``is_project_file``) of a scanned folder."""
        if not isinstance(location, str):
            return False
        location = os.path.abspath(location)
        # most modules lie in no project folder: a quick test first
        if location not in cls.folders and not location.startswith(cls._below):
            return False
        return any(is_project_file(location, folder) for folder in cls.folders)

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        spec = importlib.machinery.PathFinder.find_spec(fullname, path, target)
        origin = getattr(spec, "origin", None)
        if (spec is not None and isinstance(spec.loader, importlib.machinery.SourceFileLoader) and origin
                and origin.endswith(".py") and cls.of_project(origin)):
            spec.loader = _CurrentSourceLoader(fullname, origin)
            spec.cached = None
            return spec
        return None

    @classmethod
    def watch_over(cls, folder) -> str:
        """Make the code of ``folder`` project code; returns its package folder (``_package_folder``)."""
        folder = os.path.abspath(os.fspath(folder))
        top = _package_folder(folder)
        if top not in cls.folders:
            cls.folders.add(top)
            cls._below = tuple(os.path.join(f, "") for f in cls.folders)
        if cls not in sys.meta_path:
            # just before the path-based finder: after the built-in and frozen modules
            at = next((i for i, finder in enumerate(sys.meta_path) if finder is importlib.machinery.PathFinder),
                      len(sys.meta_path))
            sys.meta_path.insert(at, cls)
        search_path_entry(folder)
        entry = search_path_entry(top)
        if entry not in sys.path:
            sys.path.insert(0, entry)
        return top


# How the interpreter's own path-entry finder loads what it finds in a folder.
_FOLDER_LOADERS = ((importlib.machinery.ExtensionFileLoader, importlib.machinery.EXTENSION_SUFFIXES),
                   (importlib.machinery.SourceFileLoader, importlib.machinery.SOURCE_SUFFIXES),
                   (importlib.machinery.SourcelessFileLoader, importlib.machinery.BYTECODE_SUFFIXES))

# Top-level modules loaded before any project code ran: the program's own.
_LOADED_AT_START = frozenset(name for name in sys.modules if "." not in name)


@functools.cache
def _program_modules() -> frozenset[str]:
    """Top-level names of the modules this program imports, at start or later.

    Those of the standard library, those loaded before any project code,
    and those installed by plantegra's distribution and by every
    distribution it requires, however deep (optional extras left out).
    """
    import importlib.metadata as metadata

    names = set(sys.stdlib_module_names) | _LOADED_AT_START
    seen: set[str] = set()
    todo = ["plantegra"]
    while todo:
        requirement = todo.pop()
        key = re.sub(r"[-_.]+", "-", requirement).lower()
        if key in seen:
            continue
        seen.add(key)
        try:
            dist = metadata.distribution(requirement)
            names.update(_top_level_names(dist))
            needs = dist.requires or ()
        except Exception:  # noqa: BLE001 - absent or unreadable metadata names nothing
            continue
        for need in needs:
            found = re.match(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)", need)
            if found and not re.search(r";.*\bextra\b", need):
                todo.append(found.group(1))
    return frozenset(names)


def _top_level_names(dist) -> set[str]:
    listed = dist.read_text("top_level.txt")
    if listed:
        return set(listed.split())
    names = set()
    for line in (dist.read_text("RECORD") or "").splitlines():
        head, slash, _ = line.partition(",")[0].partition("/")
        if head in ("", "..", "__pycache__") or head.endswith((".dist-info", ".egg-info", ".data", ".pth")):
            continue
        names.add(head if slash else head.partition(".")[0])
    return names


def _program_module_name(fullname: str) -> bool:
    # a top-level name that the program's own modules answer to
    return "." not in fullname and fullname in _program_modules()


class _ProjectEntryFinder:
    """What a search-path entry that holds a project folder (or a watched one) finds: what plain Python finds there, but for one kind of name.

    The folder that holds a project folder often holds other files too (the
    project root: shared helpers, scripts, a stray ``asyncio.py``). A
    module or package there is found by its name, as the interpreter's own
    finder would find it, except under the name of a module of the
    standard library or of one this program imports: such a file would
    stand in for that module wherever it is imported next, the program's
    own imports included. The entry keeps this meaning however it came on
    the search path (the user's ``PYTHONPATH``, ``python -m``'s folder, a
    cell's own ``sys.path.insert``).
    """

    def __init__(self, entry: str):
        self._files = importlib.machinery.FileFinder(entry, *_FOLDER_LOADERS)

    def find_spec(self, fullname, target=None):
        if _program_module_name(fullname):
            return None
        return self._files.find_spec(fullname, target)

    def invalidate_caches(self) -> None:
        self._files.invalidate_caches()

    # the entries claimed, as absolute paths
    claimed: set[str] = set()

    @staticmethod
    def absolute(entry: str) -> str:
        return os.path.abspath(entry or os.curdir)

    @classmethod
    def hook(cls, entry):
        if isinstance(entry, str) and cls.claimed and cls.absolute(entry) in cls.claimed:
            return cls(entry)
        raise ImportError("not the folder of a project folder", path=entry)


def search_path_entry(folder) -> str:
    """The search-path entry that holds ``folder``: the folder above it, under the one rule of ``_ProjectEntryFinder``.

    The caller puts it on ``sys.path``; the rule holds for every entry that
    names that folder, whoever put it there.
    """
    entry = os.path.dirname(os.path.abspath(os.fspath(folder)))
    finder = _ProjectEntryFinder
    if finder.hook not in sys.path_hooks:
        sys.path_hooks.insert(0, finder.hook)
    if entry not in finder.claimed:
        finder.claimed.add(entry)
        # a finder made before answers for everything there
        for known in [key for key in sys.path_importer_cache if isinstance(key, str)]:
            if finder.absolute(known) == entry:
                sys.path_importer_cache.pop(known, None)
    return entry


def _package_folder(folder: str) -> str:
    """The folder whose name heads the module names of the files in ``folder``.

    The project's pics folder when ``folder`` is that folder or lies in it
    (``watch pics/os`` names ``pics/os/path.py`` ``pics.os.path``, as
    make-circuits does), else ``folder`` itself.
    """
    pics = None
    with contextlib.suppress(ValueError):  # broken settings: the folder stands alone
        pics = pics_dir()
    if pics and is_project_file(folder, pics):
        return os.path.abspath(pics)
    return folder


def _forget_project_modules() -> None:
    """Drop every module of a scanned project folder from ``sys.modules``.

    A scan then runs what its files import from their text as it is now: a
    module whose file has changed is run anew, and one whose file is broken
    or gone fails its import instead of living on as it was.
    """
    of_project = _ProjectSourceFinder.of_project
    if not _ProjectSourceFinder.folders:
        return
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


def _module_name(top: str, path: str) -> str:
    # <top's name>.<sub-folders>.<stem>, the path taken as written
    rel = os.path.relpath(os.path.abspath(path), top)
    parts = Path(rel).with_suffix("").parts if is_project_file(path, top) else (Path(path).stem,)
    return ".".join((os.path.basename(top), *parts))


def _project_package(top: str) -> ModuleType:
    """The package of the folder ``top`` under its own name, imported from its current text if not yet."""
    name = os.path.basename(top)
    module = sys.modules.get(name)
    if module is not None and [os.path.abspath(p) for p in getattr(module, "__path__", None) or ()] == [top]:
        return module
    if module is not None or _program_module_name(name):
        # the folder's modules would be taken for that module's, or it for theirs
        raise ImportError(f"the folder {top} cannot be imported under its name {name!r}, the name of a module "
                          f"of the standard library or of one that plantegra imports: rename the folder", name=name)
    init = os.path.join(top, "__init__.py")
    if os.path.isfile(init):
        spec = importlib.util.spec_from_file_location(name, init, loader=_CurrentSourceLoader(name, init),
                                                      submodule_search_locations=[top])
    else:  # a folder without __init__.py is a namespace package, as for plain Python
        spec = importlib.machinery.ModuleSpec(name, None, is_package=True)
        spec.submodule_search_locations = [top]
    return _run_module(spec)


def _run_module(spec) -> ModuleType:
    # what the import statement does with a module it has found
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        # a file that does not import leaves no module behind, not even the one it replaced
        if sys.modules.get(spec.name) is module:
            del sys.modules[spec.name]
        raise
    parent, _, child = spec.name.rpartition(".")
    if parent in sys.modules:
        setattr(sys.modules[parent], child, module)
    return module


def _import_file(top: str, path: str) -> ModuleType:
    """Import the code file ``path`` of the package folder ``top`` as ``import pics.<sub>.<stem>`` would: its packages first.

    A module that an earlier file of this scan imported is that module; any
    other is run from its current text.
    """
    name = _module_name(top, path)
    package = name.rpartition(".")[0]
    _project_package(top)
    if package != os.path.basename(top):
        importlib.import_module(package)
    module = sys.modules.get(name)
    if module is not None and getattr(module, "__file__", None) and os.path.abspath(module.__file__) == path:
        return module
    spec = importlib.util.spec_from_file_location(name, path, loader=_CurrentSourceLoader(name, path))
    if spec is None or spec.loader is None:
        raise ImportError(f"cannot import {path}", path=path)
    return _run_module(spec)


def import_python_modules(folder, paths: Iterable | None = None) -> list[ModuleType]:
    """Import every ``.py`` cell file under ``folder`` anew; an import error propagates."""
    top = _ProjectSourceFinder.watch_over(folder)
    _forget_project_modules()
    return [_import_file(top, path) for path in get_python_paths(folder, paths)]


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
    """One line for a code file that failed to import: the file, the line of it where known, the reason.

    A failure in none of the file's own lines (its package's ``__init__.py``,
    run first) names the last project file it passed through.
    """
    where, source = None, os.path.abspath(path)
    if isinstance(exc, SyntaxError) and exc.filename and os.path.abspath(exc.filename) == source:
        where, text = f", line {exc.lineno}", exc.msg
    else:
        tb, text, elsewhere = exc.__traceback__, str(exc), None
        while tb is not None:
            code_file = os.path.abspath(tb.tb_frame.f_code.co_filename)
            if code_file == source:
                where = f", line {tb.tb_lineno}"
            elif code_file.endswith(".py") and _ProjectSourceFinder.of_project(code_file):
                elsewhere = f": in {code_file}, line {tb.tb_lineno}"
            tb = tb.tb_next
        where = where or elsewhere
    reason = " ".join(str(text).splitlines())
    return printable(f"Could not import {path}" + (where or "") + f": {type(exc).__name__}"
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
    top = _ProjectSourceFinder.watch_over(folder)
    _forget_project_modules()
    modules = []
    for path in get_python_paths(folder):
        try:
            modules.append(_import_file(top, path))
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
