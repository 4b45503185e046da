"""Readers that turn files into cell factories."""

from . import from_yaml_template  # noqa: F401
