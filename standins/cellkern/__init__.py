"""Kernel cell library: cells backed by a real KLayout layout, plus process-wide switches."""

from . import conf
from .kcell import KCell

__all__ = ["KCell", "conf"]
