"""The one command-line application that every command module registers on."""

from __future__ import annotations

import contextlib

import typer
from typer.core import TyperCommand

# Commands that work on the project's own cells or build tree: outside a
# project they stop at once with a line that says how to make one, instead of
# failing later on a default that only a project can give.
PROJECT_COMMANDS = frozenset({"make-circuits", "watch", "tree", "node-detail"})


class Command(TyperCommand):
    """A registered command, as typer makes it, plus two things the entry needs.

    Before it runs, a command of PROJECT_COMMANDS checks that there is a
    project. When it fails, the exception carries the arguments it ran with
    (``command_params``), so the error line can name the file concerned.
    """

    def invoke(self, ctx):
        try:
            if self.name in PROJECT_COMMANDS:
                from plantegra.settings import require_project

                require_project()
            return super().invoke(ctx)
        except Exception as exc:
            with contextlib.suppress(AttributeError, TypeError):
                exc.command_params = dict(ctx.params)
            raise


class App(typer.Typer):
    """A typer application whose commands are of the class above unless told otherwise."""

    def command(self, name=None, *, cls=None, **kwargs):
        return super().command(name, cls=cls or Command, **kwargs)


app = App(
    name="plantegra",
    help="Layout automation for circuits built with process design kits.",
    no_args_is_help=True,
    add_completion=False,
    pretty_exceptions_enable=False,
)


@app.callback()
def _root() -> None:
    """Layout automation for circuits built with process design kits."""
    # A callback keeps the application a command group even while only one
    # command is registered, so command names are always required.
