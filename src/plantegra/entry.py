"""Command-line entry: load every command module, then run the application."""

from __future__ import annotations

import contextlib
import importlib
import os
import sys
from collections.abc import Iterator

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

# Set to anything but "" or "0" to see a failed command's full traceback.
TRACEBACK_VARIABLE = "PLANTEGRA_TRACEBACK"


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


@contextlib.contextmanager
def command_line_errors() -> Iterator[None]:
    """Show a failure as one line on standard error, ``Error: `` and its text, and exit 1.

    Only the command line gets this: library callers see the exceptions
    themselves. Usage errors never get here (typer reports them and exits
    with 2), nor does an interrupt or a command's own exit request.
    """
    try:
        yield
    except Exception as exc:
        if os.environ.get(TRACEBACK_VARIABLE, "") not in ("", "0"):
            raise
        print(f"Error: {describe_error(exc)}", file=sys.stderr)
        sys.stderr.flush()
        raise SystemExit(1) from None


# Longest error line shown; a message that embeds a huge value is cut.
MAX_ERROR_TEXT = 1000


def describe_error(exc: BaseException) -> str:
    """The one-line text of a failed command: its own message, naming the file concerned.

    Faults that the user's input or surroundings cause (bad values, files,
    YAML, decks) show just their text; anything else is a fault of the
    program, shown with its type and a pointer to the full traceback, unless
    it came from reading an empty input file, which is then named.
    """
    text = _message(exc)
    path = _input_file(exc)
    user_caused = _user_caused(exc)
    if path is not None and not user_caused and os.path.getsize(path) == 0:
        text, user_caused = f"{path}: the file is empty", True
    elif path is not None and _about_content(exc):
        text = _with_input_file(text, path)
    if not user_caused:
        text = (f"{type(exc).__name__}: {text} (a fault of plantegra, not of your input; "
                f"set {TRACEBACK_VARIABLE}=1 to see where it happened)")
    if len(text) > MAX_ERROR_TEXT:
        text = text[:MAX_ERROR_TEXT - 3] + "..."
    return text


def _message(exc: BaseException) -> str:
    mark = getattr(exc, "problem_mark", None)
    if mark is not None and getattr(exc, "problem", None):
        # YAML's own text spans four lines; the place and the problem are what count.
        text = f"{mark.name}, line {mark.line + 1}, column {mark.column + 1}: {exc.problem}"
        if getattr(exc, "context", None):
            start = getattr(exc, "context_mark", None)
            text += f" ({exc.context}" + (f" that starts on line {start.line + 1})" if start else ")")
    elif isinstance(exc, OSError) and exc.strerror and exc.filename is not None:
        text = f"{exc.filename}: {exc.strerror}"
    elif isinstance(exc, KeyError) and len(exc.args) == 1:
        text = str(exc.args[0])  # str() of a KeyError is the repr of its key
    else:
        text = str(exc)
    text = " ".join(line.strip() for line in text.splitlines() if line.strip())
    return text or type(exc).__name__


def _input_file(exc: BaseException) -> str | None:
    # The file a command was given, when the failure may concern its content.
    params = getattr(exc, "command_params", None)
    path = params.get("path") if isinstance(params, dict) else None
    if isinstance(path, str) and path and os.path.isfile(path):
        return path
    return None


def _with_input_file(text: str, path: str) -> str:
    if path not in text and os.path.abspath(path) not in text:
        text = f"{path}: {text}"
    with contextlib.suppress(OSError), open(path, "rb") as fh:
        if fh.read(3) == b"\xef\xbb\xbf":
            text += " (the file starts with a byte-order mark: save it without one)"
    return text


def _about_content(exc: BaseException) -> bool:
    names = {cls.__name__ for cls in type(exc).__mro__}
    return bool(names & {"ParseError", "YAMLError", "UnicodeError"})


def _user_caused(exc: BaseException) -> bool:
    if isinstance(exc, (ValueError, OSError)):
        return True
    if isinstance(exc, TypeError):
        # The commands' own argument checks; any other TypeError is a bug.
        return str(exc).startswith("Argument '")
    return _about_content(exc)


def main() -> None:
    with command_line_errors():
        from plantegra.core.cli.app import app

        load_commands()
        app()


if __name__ == "__main__":
    main()
