"""Command-line entry: run the application, loading only the command module the command line needs.

Each command module registers its command on the shared application when it
is imported, and importing one pulls in its libraries (the layout library,
the settings' validation, the file observer...), most of a second for them
all. A command's module is therefore imported only when that command runs or
its own help is asked for; the list of commands (``plantegra --help``) is
shown from the table below, without importing any of them.
"""

from __future__ import annotations

import contextlib
import importlib
import importlib.util
import sys
from collections.abc import Iterator, Sequence

PACKAGE = "plantegra.core.cli"

# Every command: its name, its module, and the help text of its function, as
# the function's doc text gives it after inspect.getdoc (None: no doc text).
# A test compares this table with the modules themselves.
COMMANDS: tuple[tuple[str, str, str | None], ...] = (
    ("make-library", "make_library",
     "Build GDS from PDK.\n\nArgs:\n    path: path to build directory.\n    pdk: process design kit.\n"
     "    on_error: what to do on error.\n    skip_existing: skip already generated files."),
    ("make-circuits", "make_circuits",
     "Build GDS from pics directory.\n\nArgs:\n"
     "    path: path to pics directory (defaults to project name set in pyprojec.toml).\n"
     "    pdk: process design kit.\n    on_error: what to do on error.\n    skip_existing: skip already generated files."),
    ("watch", "watch", "Watch a folder for changes.\n\nArgs:\n    path: Path to the folder.\n    pdk: Path to the PDK."),
    ("convert-deck", "convert_deck",
     "Convert a spice netlist [.sp] to a Lithone netlist [.pic.yml].\n\nArgs:\n    path: path to convert\n"
     "    outpath: the output path to output the converted netlist to\n    pdk: PDK to use for the conversion.\n"
     "    flavor: The spice flavor to use. Currently only 'oc' is supported."),
    ("derive-spec", "derive_spec", None),
    ("rewrite-wiring", "rewrite_wiring", None),
    ("tree", "tree", None),
    ("node-detail", "node_detail", None),
    ("render-solid", "render_solid",
     "Visualize a 3D component.\n\nArgs:\n    path: Path to the file containing the cell\n"
     "    name: Name of the cell (optional for yaml paths).\n    pdk: Name to the PDK."),
    ("svg", "draw_vector",
     "Args:\n    cell_names: comma separated list of all cells\n"
     "        `first_cell,second_cell,third_cell,...` for which to generate an svg\n"
     "        (omit to generate svgs for all cells)\n"
     "    overwrite: by default an svg won't be generated if it already exists.\n"
     "        Use the overwrite flag to force re-generation.\n"
     "    pdk: the pdk for which to generate cells for.\n"
     "    width: the width of the svg (in pixels)\n"
     "    height: the height of the svg (in pixels)"),
)

COMMAND_MODULES = tuple(module for _, module, _ in COMMANDS)


def load_commands() -> list[str]:
    """Import the command modules that are present; return the names loaded.

    Only a module that is itself missing is skipped: an import error from
    inside a present module is a real fault and must surface.
    """
    return [f"{PACKAGE}.{short}" for short in COMMAND_MODULES if load_command(short)]


def load_command(short: str) -> bool:
    """Import one command module; False when that module itself is missing."""
    name = f"{PACKAGE}.{short}"
    try:
        importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name != name:
            raise
        return False
    return True


def command_word(args: Sequence[str]) -> str | None:
    """The command that a command line names, or None when it asks for the list.

    The application itself takes no option but --help before the command.
    """
    for i, arg in enumerate(args):
        if arg == "--":
            return args[i + 1] if i + 1 < len(args) else None
        if arg == "--help":
            return None
        if not arg.startswith("-"):
            return arg
    return None


def _not_loaded() -> None:
    # Stands in for a command whose module is not imported; it only lends its
    # name and help text to the list of commands and is never run.
    raise RuntimeError("a listed command ran without its module")


@contextlib.contextmanager
def listed_commands(app) -> Iterator[None]:
    """While inside, the application lists every present command, loaded or not, in table order.

    Commands whose modules are not imported stand in with their name and
    help text from the table, registered the way the modules register them,
    so the list reads exactly as it would with every module imported.
    """
    saved = app.registered_commands
    registered = {}
    for info in saved:
        name = info.name or info.callback.__name__.replace("_", "-")
        registered.setdefault(name, info)
    listing = []
    try:
        for name, short, help_text in COMMANDS:
            if name in registered:
                listing.append(registered.pop(name))
            elif importlib.util.find_spec(f"{PACKAGE}.{short}") is not None:
                app.registered_commands = []
                app.command(name, help=help_text)(_not_loaded)
                listing.extend(app.registered_commands)
        app.registered_commands = listing + [info for info in saved if info not in listing]
        yield
    finally:
        app.registered_commands = saved


def run(app, args: Sequence[str]) -> None:
    """Run the application on a command line, importing only the named command's module."""
    name = command_word(args)
    module = next((short for command, short, _ in COMMANDS if command == name), None)
    if module is not None and load_command(module):
        app()
        return
    # The list of commands, or a name that is none of them: typer reports
    # that against the full list.
    with listed_commands(app):
        app()


def main() -> None:
    from plantegra.core.cli.app import app

    run(app, sys.argv[1:])


if __name__ == "__main__":
    main()
