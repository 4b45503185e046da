"""The one command-line application that every command module registers on."""

from __future__ import annotations

import contextlib
import inspect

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

    def format_help_text(self, ctx, formatter):
        # Help is plain text (rich's renderer alone costs more to import than
        # most commands take to start). Lines of a doc text stay as written, so
        # an "Args:" list reads as a list instead of one reflowed paragraph.
        text = inspect.cleandoc(self.help or "").partition("\f")[0]
        if text:
            paragraphs = text.split("\n\n")
            formatter.write_paragraph()
            with formatter.indentation():
                formatter.write_text("\n\n".join("\b\n" + p if "\n" in p else p for p in paragraphs))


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
    rich_markup_mode=None,
)


@app.callback()
def _root() -> None:
    """Layout automation for circuits built with process design kits."""
    # A callback keeps the application a command group even while only one
    # command is registered, so command names are always required.
