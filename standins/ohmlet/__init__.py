"""Circuit-simulation helpers: netlist normalisation and model port names."""

from __future__ import annotations

import functools
import inspect
import re
import weakref

# The submodule must be loaded before the function of the same name is bound:
# ``from ohmlet.netlist import _nets_to_connections`` then finds the module in
# sys.modules, while the package attribute ``ohmlet.netlist`` is the callable.
from . import netlist as _netlist_module  # noqa: F401
from .netlist import Netlist, RecursiveNetlist, _nets_to_connections  # noqa: F401
from .netlist import netlist  # noqa: E402  (binds over the submodule attribute)


class PortNames(tuple):
    """Port names of a model, a tuple so it can be iterated any number of times."""


# Model to the names of its parameters that have no default. A model is asked
# for its ports once per instance of a netlist, and reading a signature costs
# more than calling the model itself.
_required: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()


def _required_parameters(model) -> list[str]:
    try:
        return _required[model]
    except (KeyError, TypeError):  # TypeError: a model that takes no weak reference
        pass
    sig = inspect.signature(model)
    missing = [p.name for p in sig.parameters.values()
               if p.default is inspect.Parameter.empty
               and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    try:
        _required[model] = missing
    except TypeError:
        pass
    return missing


def get_ports(model) -> PortNames:
    """Port names of a model in natural order, from calling it with its defaults."""
    if not callable(model):
        raise TypeError(f"a model must be callable, got {type(model).__name__}")
    missing = _required_parameters(model)
    if missing:
        raise TypeError(f"model {getattr(model, '__name__', model)!r} has parameters without defaults: {missing}")
    sdict = model()
    names: list[str] = []
    for key in sdict:
        if not (isinstance(key, tuple) and len(key) == 2):
            raise ValueError(f"S-parameter keys must be port-name pairs, got {key!r}")
        for port in key:
            if port not in names:
                names.append(str(port))
    return PortNames(sorted(names, key=_natural_key))


@functools.lru_cache(maxsize=4096)
def _natural_key(text: str):
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", text)]


__all__ = ["get_ports", "netlist", "Netlist", "RecursiveNetlist", "PortNames"]
