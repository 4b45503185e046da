"""Project settings, read from ``wrenly.yml`` at the project root.

    name: pics          # folder beside wrenly.yml that holds the circuit files
    pdk:
      name: demo        # default PDK (``pdk: demo`` is accepted too)
"""

from __future__ import annotations

import os
from pathlib import Path

SETTINGS_FILE = "wrenly.yml"

# The PDK bundled with the package: the default wherever wrenly.yml names none,
# so the commands that need no project work outside one.
DEFAULT_PDK = "demo"


class SettingsError(ValueError):
    """A wrenly.yml that cannot be used; the text names the file and, where known, the line."""


class NoProjectError(ValueError):
    """A command that works on a project was run outside any."""


class _Record:
    """A small settings record: attributes by keyword, compared and shown by their values."""

    _fields: tuple[str, ...] = ()

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return all(getattr(self, f) == getattr(other, f) for f in self._fields)

    __hash__ = None  # mutable, like the validated models it stands for

    def __repr__(self) -> str:
        return f"{type(self).__name__}({', '.join(f'{f}={getattr(self, f)!r}' for f in self._fields)})"

    def model_dump(self) -> dict:
        return {f: getattr(self, f).model_dump() if isinstance(getattr(self, f), _Record) else getattr(self, f)
                for f in self._fields}


class PdkSettings(_Record):
    _fields = ("name",)

    def __init__(self, name: str | None = DEFAULT_PDK) -> None:
        self.name = name


class Settings(_Record):
    """The project's settings: ``name`` (the folder of the circuit files) and ``pdk.name``.

    Every command reads them when it starts, so the common case (texts or
    nothing where texts belong) is checked here directly; anything else goes
    through the validation library, loaded only then, which converts what it
    can and words what it cannot.
    """

    _fields = ("name", "pdk")

    def __init__(self, name: str | None = None, pdk: PdkSettings | None = None) -> None:
        self.name = name
        self.pdk = PdkSettings() if pdk is None else pdk

    @classmethod
    def model_validate(cls, data) -> "Settings":
        plain = _plain_settings(data)
        if plain is not None:
            return plain
        checked = _validated_model().model_validate(data)
        return cls(checked.name, PdkSettings(checked.pdk.name))


def _text_or_none(value) -> bool:
    return value is None or type(value) is str


def _plain_settings(data) -> Settings | None:
    """Settings of a mapping that needs no conversion; None when the validator must decide."""
    if type(data) is not dict or not _text_or_none(data.get("name")):
        return None
    pdk = data.get("pdk")
    if pdk is None:
        return Settings(data.get("name"), PdkSettings())
    if type(pdk) is str:
        return Settings(data.get("name"), PdkSettings(pdk))
    if type(pdk) is dict and _text_or_none(pdk.get("name", DEFAULT_PDK)):
        return Settings(data.get("name"), PdkSettings(pdk.get("name", DEFAULT_PDK)))
    return None


_MODEL = None


def _validated_model():
    """The validating model of the settings (pydantic), made on first use."""
    global _MODEL
    if _MODEL is None:
        from pydantic import BaseModel, ConfigDict, field_validator

        class PdkModel(BaseModel):
            model_config = ConfigDict(extra="ignore")

            name: str | None = DEFAULT_PDK

        class SettingsModel(BaseModel):
            model_config = ConfigDict(extra="ignore")

            name: str | None = None
            pdk: PdkModel = PdkModel()

            @field_validator("pdk", mode="before")
            @classmethod
            def _pdk_shorthand(cls, value):
                if value is None:
                    return PdkModel()
                if isinstance(value, str):
                    return {"name": value}
                return value

        _MODEL = SettingsModel
    return _MODEL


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
    import yaml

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
    # Read only where there is a settings file: outside a project, a command
    # (or the list of commands) starts without the YAML library.
    import yaml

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
        return Settings.model_validate(data)
    except Exception as exc:
        from pydantic import ValidationError

        if not isinstance(exc, ValidationError):
            raise
        first = exc.errors()[0]
        loc = tuple(str(part) for part in first["loc"])
        key = ".".join(loc) or "settings"
        raise SettingsError(f"{_where(path, _line_of(node, loc))}: {key}: {first['msg']}") from exc


def load_settings() -> Settings:
    """Settings of the project around the working directory (the defaults outside a project)."""
    root = find_wrenly_project_dir()
    if root is None:
        return Settings()
    return read_settings(Path(root) / SETTINGS_FILE)


SETTINGS = load_settings()

__all__ = ["DEFAULT_PDK", "NoProjectError", "SETTINGS", "Settings", "SettingsError", "PdkSettings",
           "find_wrenly_project_dir", "load_settings", "require_project"]
