"""The one command-line application that every command module registers on."""

import typer

app = typer.Typer(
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
