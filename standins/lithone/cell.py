"""The ``cell`` decorator that turns a function returning a component into a cell."""

from __future__ import annotations

import functools
import hashlib
import inspect
import re
from typing import Any

from cellkern.conf import config


# A setting's part of a cell name is cut to this length; a digest of the
# whole keeps names of different values apart.
MAX_NAME_PART = 40


def _clean_value(value: Any) -> str:
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    text = str(value).replace(".", "p").replace("-", "m")
    text = re.sub(r"[^A-Za-z0-9_]+", "", text)
    if len(text) > MAX_NAME_PART:
        text = text[:MAX_NAME_PART - 9] + "_" + hashlib.sha1(text.encode()).hexdigest()[:8]
    return text


def cell_name(base: str, settings: dict[str, Any]) -> str:
    """Cell name: the function name plus each non-default setting."""
    parts = [base] + [f"{k}{_clean_value(v)}" for k, v in settings.items()]
    return "_".join(parts)


def cell(func=None, *, name: str | None = None):
    """Decorate a function returning a ``Component``.

    The wrapper keeps the function's signature, names the component after the
    function (``__name__`` at call time, so a renamed factory names its cells)
    and its non-default settings, and caches results while
    ``cellkern.conf.config.cell_layout_cache`` is on.
    """
    if func is None:
        return functools.partial(cell, name=name)
    sig = inspect.signature(func)

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        bound = sig.bind(*args, **kwargs)
        bound.apply_defaults()
        changed = {k: v for k, v in bound.arguments.items()
                   if sig.parameters[k].kind not in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
                   and sig.parameters[k].default is not inspect.Parameter.empty
                   and not _same(v, sig.parameters[k].default)}
        base = name or wrapper.__name__
        full_name = cell_name(base, changed)
        if config.cell_layout_cache:
            hit = wrapper._cache.get(full_name)
            if hit is not None:
                return hit
        component = func(*args, **kwargs)
        if component is None:
            return None
        component.name = full_name
        component.function_name = base
        component.settings = {k: _plain(v) for k, v in bound.arguments.items()}
        if config.cell_layout_cache:
            wrapper._cache[full_name] = component
        return component

    wrapper._cache = {}
    wrapper.is_cell = True
    wrapper.__signature__ = sig
    return wrapper


def _same(a: Any, b: Any) -> bool:
    try:
        return bool(a == b)
    except Exception:
        return False


def _plain(value: Any) -> Any:
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    return str(value)
