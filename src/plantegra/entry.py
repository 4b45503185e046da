"""Command-line entry: load every command module, then run the application."""

from __future__ import annotations

import importlib

COMMAND_MODULES = (
    "make_library",
    "make_circuits",
    "watch",
    "convert_deck",
    "derive_spec",
    "rewrite_wiring",
    "tree",
    "node_detail",
    "render_solid",
    "draw_vector",
)


def load_commands() -> list[str]:
    """Import the command modules that are present; return the names loaded.

    Only a module that is itself missing is skipped: an import error from
    inside a present module is a real fault and must surface.
    """
    loaded = []
    for short in COMMAND_MODULES:
        name = f"plantegra.core.cli.{short}"
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if exc.name != name:
                raise
            continue
        loaded.append(name)
    return loaded


def main() -> None:
    from plantegra.core.cli.app import app

    load_commands()
    app()


if __name__ == "__main__":
    main()
