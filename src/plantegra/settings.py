"""Project settings, read from ``wrenly.yml`` at the project root.

    name: pics          # folder beside wrenly.yml that holds the circuit files
    pdk:
      name: demo        # default PDK (``pdk: demo`` is accepted too)
"""

from __future__ import annotations

import os
from pathlib import Path

from dataclasses import dataclass, field

import yaml

SETTINGS_FILE = "wrenly.yml"

# The PDK bundled with the package: the default wherever wrenly.yml names none,
# so the commands that need no project work outside one.
DEFAULT_PDK = "demo"


class SettingsError(ValueError):
    """A wrenly.yml that cannot be used; the text names the file and, where known, the line."""


class NoProjectError(ValueError):
    """A command that works on a project was run outside any."""


# Plain records checked by hand: the settings are read on every start of the
# command line, the list of commands included, and a validation library
# would cost more than everything else of that start.
@dataclass
class PdkSettings:
    name: str | None = DEFAULT_PDK


@dataclass
class Settings:
    name: str | None = None
    pdk: PdkSettings = field(default_factory=PdkSettings)


class _Invalid(Exception):
    def __init__(self, loc: tuple[str, ...], problem: str) -> None:
        super().__init__(problem)
        self.loc, self.problem = loc, problem


def _text_or_none(loc: tuple[str, ...], value) -> str | None:
    if value is not None and not isinstance(value, str):
        raise _Invalid(loc, f"expected text, got {type(value).__name__}")
    return value


def _settings_from(data: dict) -> Settings:
    # Keys other than these are other tools' business and are left alone.
    pdk = data.get("pdk")
    if pdk is None:
        pdk_settings = PdkSettings()
    elif isinstance(pdk, str):  # "pdk: demo" for "pdk: {name: demo}"
        pdk_settings = PdkSettings(pdk)
    elif isinstance(pdk, dict):
        pdk_settings = PdkSettings(_text_or_none(("pdk", "name"), pdk["name"])) if "name" in pdk else PdkSettings()
    else:
        raise _Invalid(("pdk",), f"expected a PDK name or a mapping with 'name', got {type(pdk).__name__}")
    return Settings(_text_or_none(("name",), data.get("name")), pdk_settings)


def find_wrenly_project_dir() -> str | None:
    """The nearest folder, from the working directory upwards, that holds wrenly.yml, or None."""
    here = Path(os.getcwd()).resolve()
    for folder in (here, *here.parents):
        if (folder / SETTINGS_FILE).is_file():
            return str(folder)
    return None


def require_project(needs_pics: bool = True) -> str:
    """The project root, or NoProjectError saying how to make one."""
    root = find_wrenly_project_dir()
    if root is None:
        raise NoProjectError(
            f"No project found: there is no {SETTINGS_FILE} in {os.getcwd()} or any folder above it. "
            f"Run the command inside a project, or make this folder one with a {SETTINGS_FILE} "
            f"such as 'name: pics' (the folder of the circuit files) and 'pdk: {DEFAULT_PDK}'.")
    if needs_pics and not read_settings(Path(root) / SETTINGS_FILE).name:
        raise NoProjectError(f"{Path(root) / SETTINGS_FILE} names no folder of circuit files: "
                             f"add a line such as 'name: pics'.")
    return root


def _line_of(node, loc) -> int | None:
    """Line (1-based) of the key that a validation error's location points at."""
    line = None
    for key in loc:
        if not isinstance(node, yaml.MappingNode):
            break
        for key_node, value_node in node.value:
            if isinstance(key_node, yaml.ScalarNode) and key_node.value == key:
                line, node = key_node.start_mark.line + 1, value_node
                break
        else:
            break
    return line


def _started_on(exc: yaml.MarkedYAMLError) -> str:
    # The context mark is where the unfinished construct began: often the line to fix.
    mark = exc.context_mark
    return f" that starts on line {mark.line + 1}" if mark is not None else ""


def _where(path, line: int | None, column: int | None = None) -> str:
    where = f"{path}, line {line}" if line else str(path)
    return f"{where}, column {column}" if column else where


def read_settings(path: str | os.PathLike) -> Settings:
    """Settings of one wrenly.yml file.

    Every fault is a one-line SettingsError (a ValueError) naming the file,
    the line where it is known, and the problem.
    """
    path = Path(path)
    raw = path.read_bytes()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = raw.count(b"\n", 0, exc.start) + 1
        raise SettingsError(f"{_where(path, line)}: not UTF-8 text ({exc.reason})") from exc
    loader = yaml.SafeLoader(text)
    try:
        node = loader.get_single_node()
        data = loader.construct_document(node) if node is not None else None
    except yaml.MarkedYAMLError as exc:
        mark = exc.problem_mark or exc.context_mark
        problem = exc.problem or exc.context or "invalid YAML"
        if exc.context and exc.problem:
            problem = f"{problem} ({exc.context}{_started_on(exc)})"
        where = _where(path, mark.line + 1, mark.column + 1) if mark else str(path)
        raise SettingsError(f"{where}: {problem}") from exc
    except yaml.YAMLError as exc:
        raise SettingsError(f"{path}: invalid YAML: {' '.join(str(exc).split())}") from exc
    finally:
        loader.dispose()
    if data is None:
        data = {}
    if not isinstance(data, dict):
        raise SettingsError(f"{_where(path, node.start_mark.line + 1)}: expected a mapping of settings "
                            f"(name, pdk), got {type(data).__name__}")
    try:
        return _settings_from(data)
    except _Invalid as exc:
        raise SettingsError(f"{_where(path, _line_of(node, exc.loc))}: {'.'.join(exc.loc)}: {exc.problem}") from None


def load_settings() -> Settings:
    """Settings of the project around the working directory (the defaults outside a project)."""
    root = find_wrenly_project_dir()
    if root is None:
        return Settings()
    return read_settings(Path(root) / SETTINGS_FILE)


SETTINGS = load_settings()

__all__ = ["DEFAULT_PDK", "NoProjectError", "SETTINGS", "Settings", "SettingsError", "PdkSettings",
           "find_wrenly_project_dir", "load_settings", "require_project"]
