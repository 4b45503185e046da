"""Project settings, read from ``wrenly.yml`` at the project root.

    name: pics          # folder beside wrenly.yml that holds the circuit files
    pdk:
      name: demo        # default PDK (``pdk: demo`` is accepted too)
"""

from __future__ import annotations

import os
from pathlib import Path

import yaml
from pydantic import BaseModel, ConfigDict, ValidationError, field_validator

SETTINGS_FILE = "wrenly.yml"


class PdkSettings(BaseModel):
    model_config = ConfigDict(extra="ignore")

    name: str | None = None


class Settings(BaseModel):
    model_config = ConfigDict(extra="ignore")

    name: str | None = None
    pdk: PdkSettings = PdkSettings()

    @field_validator("pdk", mode="before")
    @classmethod
    def _pdk_shorthand(cls, value):
        if value is None:
            return PdkSettings()
        if isinstance(value, str):
            return {"name": value}
        return value


def find_wrenly_project_dir() -> str | None:
    """The nearest folder, from the working directory upwards, that holds wrenly.yml."""
    here = Path(os.getcwd()).resolve()
    for folder in (here, *here.parents):
        if (folder / SETTINGS_FILE).is_file():
            return str(folder)
    return None


def read_settings(path: str | os.PathLike) -> Settings:
    """Settings of one wrenly.yml file; a malformed file raises ValueError naming it."""
    path = Path(path)
    try:
        data = yaml.safe_load(path.read_text(encoding="utf-8"))
    except yaml.YAMLError as exc:
        raise ValueError(f"{path}: invalid YAML: {exc}") from exc
    if data is None:
        data = {}
    if not isinstance(data, dict):
        raise ValueError(f"{path}: expected a mapping at the top level, got {type(data).__name__}")
    try:
        return Settings.model_validate(data)
    except ValidationError as exc:
        raise ValueError(f"{path}: invalid settings: {exc}") from exc


def load_settings() -> Settings:
    """Settings of the project around the working directory (empty outside a project)."""
    root = find_wrenly_project_dir()
    if root is None:
        return Settings()
    return read_settings(Path(root) / SETTINGS_FILE)


SETTINGS = load_settings()

__all__ = ["SETTINGS", "Settings", "PdkSettings", "find_wrenly_project_dir", "load_settings"]
