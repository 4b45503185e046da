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
import io
import os
import re
import signal
import sys
from collections.abc import Iterator, Sequence

from plantegra.starting import stop_quietly, stop_quietly_until_the_command_runs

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

# Set to anything but "" or "0" to see a failed command's full traceback.
TRACEBACK_VARIABLE = "PLANTEGRA_TRACEBACK"


def wants_traceback() -> bool:
    """Whether the user asked for full tracebacks in place of one-line failures."""
    return os.environ.get(TRACEBACK_VARIABLE, "") not in ("", "0")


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
    if module is not None:
        # Read wrenly.yml before the command's module: a broken one is
        # reported for every command, its help included. The list of
        # commands needs no settings and is shown even then.
        import plantegra.settings  # noqa: F401
    if module is not None and load_command(module):
        with running():
            app()
        return
    # The list of commands, or a name that is none of them: typer reports
    # that against the full list.
    with listed_commands(app), running():
        app()


@contextlib.contextmanager
def running() -> Iterator[None]:
    """While inside, the command runs: it handles stops its own way (a stop signal raises Terminated, Ctrl-C
    KeyboardInterrupt) in place of the start's quiet exit, which comes back once it is over.
    """
    with stop_on_terminate():
        start = interrupt_on_ctrl_c()
        try:
            yield
        finally:
            # One that a stop made ignored stays so.
            if start is not None and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                signal.signal(signal.SIGINT, start)


@contextlib.contextmanager
def command_line_errors() -> Iterator[None]:
    """Show a failure as one line on standard error, ``Error: `` and its text, and exit 1.

    Only the command line gets this: library callers see the exceptions
    themselves. Usage errors never get here (typer reports them and exits
    with 2), nor does an interrupt or a command's own exit request.
    """
    try:
        yield
    except (Exception, StandardOutputClosed) as exc:
        if wants_traceback():
            raise
        text = exc.text if isinstance(exc, StandardOutputClosed) else describe_error(exc)
        if isinstance(exc, Exception):
            # A file that stood in for a module it needs makes any failure
            # its fault: name the file.
            from plantegra import shadowing

            for name, file in shadowing.stand_ins()[:1]:
                text = printable(shadowing.describe(name, file))
        print_error_line(text)
        settle_stdout()
        raise SystemExit(1) from None


def settle_stdout() -> None:
    """Standard output that cannot take what it holds (its reader has gone, its device is full) takes nothing more.

    What it holds is dropped: written out at exit, it would fail once more,
    and the interpreter would report that after the command's one line.
    """
    try:
        if sys.stdout is not None:
            sys.stdout.flush()
    except (OSError, ValueError):
        sys.stdout = open(os.devnull, "w", encoding="utf-8")
        _to_null(1)


def print_error_line(text: str) -> None:
    """``Error: `` and the text, one line on standard error; dropped when the process has none.

    print(file=None) would write to standard output, into the data a command
    writes there.
    """
    if sys.stderr is not None:
        print(f"Error: {text}", file=sys.stderr)
        sys.stderr.flush()


class StandardOutputClosed(BaseException):
    """A command wrote to standard output, which was closed when the process started (``plantegra tree >&-``).

    Not an Exception: nothing that takes a cell's failure or a log sink's
    error may take this one, which ends the command wherever it writes.
    """

    text = "standard output is closed"


class ClosedStandardOutput(io.TextIOBase):
    """``sys.stdout`` of a process started without a standard output: every write raises StandardOutputClosed.

    The interpreter leaves ``sys.stdout`` as None then, and a command's first
    write would fail with an AttributeError of its own, or (``print``) write
    nothing at all.
    """

    encoding = "utf-8"
    errors = "strict"

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        raise StandardOutputClosed(StandardOutputClosed.text)

    def fileno(self) -> int:
        raise io.UnsupportedOperation(StandardOutputClosed.text)


def guard_closed_stdout() -> None:
    """When standard output is closed, stand in for it: writes raise, and descriptor 1 is /dev/null.

    Descriptor 1 is taken so that no file the command opens gets it, where
    whatever native code writes to standard output would land.
    """
    if sys.stdout is not None:
        return
    sys.stdout = ClosedStandardOutput()
    _hold_descriptor(1)


def guard_closed_stderr() -> None:
    """When standard error is closed, what the command writes there is dropped, and descriptor 2 is /dev/null.

    The interpreter leaves ``sys.stderr`` as None then, and ``print`` to it
    writes to standard output instead: an error line would land in the data
    a command writes there (``convert-deck bad.sp > out.pic.yml 2>&-``).
    Descriptor 2 is taken so that no file the command opens gets it, where
    whatever native code writes to standard error would land.
    """
    if sys.stderr is not None:
        return
    _hold_descriptor(2)
    sys.stderr = open(os.devnull, "w", encoding="utf-8", errors="backslashreplace")


def _hold_descriptor(fd: int) -> None:
    # A closed standard descriptor is pointed at /dev/null; one that a file
    # opened meanwhile took is that file's and stays so.
    try:
        os.fstat(fd)
    except OSError:
        _to_null(fd)
        os.set_inheritable(fd, True)


def _to_null(fd: int) -> None:
    # Descriptor fd now writes to /dev/null.
    null = os.open(os.devnull, os.O_WRONLY)
    if null != fd:
        os.dup2(null, fd)
        os.close(null)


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
    elif path is not None and (_about_content(exc) or _about_input(exc)):
        text, user_caused = _with_input_file(text, path, getattr(exc, "input_line", None)), True
    if not user_caused:
        text = (f"{type(exc).__name__}: {text} (a fault of plantegra, not of your input; "
                f"set {TRACEBACK_VARIABLE}=1 to see where it happened)")
    text = printable(text)
    if len(text) > MAX_ERROR_TEXT:
        text = text[:MAX_ERROR_TEXT - 3] + "..."
    return text


# Control characters (C0, DEL, C1), the line and paragraph separators, the
# bidirectional controls and lone surrogates: what must not reach a console
# as it is.
_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\u2028-\u202e\u2066-\u2069\ud800-\udfff]")


def printable(text: str) -> str:
    """Text with its control characters and lone surrogates escaped as repr writes them (``\\x1b``, ``\\udce9``).

    A file name can hold any of them; shown as it is, it could clear the
    screen or retitle the terminal. The compiled modules escape what they
    print the same way.
    """
    return _UNPRINTABLE.sub(lambda m: repr(m.group())[1:-1], text)


def _message(exc: BaseException) -> str:
    mark = getattr(exc, "problem_mark", None)
    if mark is not None and getattr(exc, "problem", None):
        # YAML's own text spans four lines; the place and the problem are what count.
        text = f"{mark.name}, line {mark.line + 1}, column {mark.column + 1}: {exc.problem}"
        if getattr(exc, "context", None):
            start = getattr(exc, "context_mark", None)
            text += f" ({exc.context}" + (f" that starts on line {start.line + 1})" if start else ")")
    elif isinstance(exc, OSError) and exc.strerror and exc.filename is not None:
        # Outputs are written to a hidden temporary file and renamed over the
        # target: when the rename fails, the target is the file the user named.
        name = exc.filename2 if exc.filename2 is not None else exc.filename
        text = f"{name}: {exc.strerror}"
    elif isinstance(exc, KeyError) and len(exc.args) == 1:
        # str() of a KeyError is the repr of its key: a bare key says "not found".
        key = exc.args[0]
        text = key if isinstance(key, str) and " " in key.strip() else f"not found: {key!r}"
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


def _about_input(exc: BaseException) -> bool:
    # A command marks what the reader of its input file refused in the file's
    # content (a deck line it cannot take apart, a warning made an error);
    # the reader adds the line where it knows it.
    return getattr(exc, "input_file", None) is not None


def _with_input_file(text: str, path: str, line=None) -> str:
    if path not in text and os.path.abspath(path) not in text:
        where = f"{path}, line {line}" if isinstance(line, int) and line > 0 else path
        text = f"{where}: {text}"
    with contextlib.suppress(OSError), open(path, "rb") as fh:
        if fh.read(3) == b"\xef\xbb\xbf":
            text += " (the file starts with a byte-order mark: save it without one)"
    return text


def _about_content(exc: BaseException) -> bool:
    names = {cls.__name__ for cls in type(exc).__mro__}
    return bool(names & {"ParseError", "YAMLError", "UnicodeError"})


def _user_caused(exc: BaseException) -> bool:
    if isinstance(exc, (ValueError, OSError, KeyError)):
        # KeyError: a name or key that the command line asked for and that is not there.
        return True
    if isinstance(exc, TypeError):
        # The commands' own argument checks; any other TypeError is a bug.
        return str(exc).startswith("Argument '")
    return _about_content(exc)


class Terminated(KeyboardInterrupt):
    """The process was asked to stop (SIGTERM: ``timeout``, a CI runner, an IDE's stop button; SIGHUP: a closed
    terminal, a dropped remote session).

    A KeyboardInterrupt, so it stops a command the way Ctrl-C does: every
    write in progress unwinds and removes its temporary file, and what takes
    a cell's failure, which lets an interrupt through, lets this through too.
    ``signum`` is the signal; ``status``, 128 + its number, the exit status.
    """

    def __init__(self, signum: int = signal.SIGTERM) -> None:
        super().__init__()
        self.signum = signum

    @property
    def status(self) -> int:
        return 128 + self.signum


# Exit status of a command stopped by SIGTERM, as a shell reports a process that the signal ended.
TERMINATED_STATUS = 128 + signal.SIGTERM

# The signals that stop a command as SIGTERM does; each exits with 128 + its number.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


@contextlib.contextmanager
def stop_on_terminate() -> Iterator[None]:
    """While inside, SIGTERM or SIGHUP raises Terminated on the main thread; leaving after one exits with 128 + its
    number (143, 129).

    Only the first stop signal raises: from then on the process is on its
    way out, and neither another stop signal nor a Ctrl-C cuts short the
    clean-up it starts (they are ignored until the process has exited). The
    command may still end in its own way (an interrupted watch returns; typer
    turns an interrupt into exit status 130); the status is the signal's
    whatever it was. A signal that whoever started the process ignores (as
    ``nohup`` ignores SIGHUP) stays ignored.
    """
    received = []

    def on_stop(signum, frame):
        if received:
            return
        received.append(signum)
        for later in (*STOP_SIGNALS, signal.SIGINT):
            signal.signal(later, signal.SIG_IGN)
        raise Terminated(signum)

    previous = {}
    try:
        for signum in STOP_SIGNALS:
            if signal.getsignal(signum) is not signal.SIG_IGN:
                previous[signum] = signal.signal(signum, on_stop)
    except ValueError:  # not the main thread: signals are not ours to take
        pass
    try:
        yield
    except BaseException:
        if received:
            raise SystemExit(128 + received[0]) from None
        raise
    finally:
        if not received:
            for signum, handler in previous.items():
                signal.signal(signum, handler)
    if received:
        raise SystemExit(128 + received[0])


# Set by main(): only the command line itself may end the process at once; a
# program that calls a command's function keeps its own way out.
_command_line = False


def is_command_line() -> bool:
    """Whether this process is the command line (``plantegra``, ``python -m plantegra``), not a program calling a
    command's function."""
    return _command_line


def main() -> None:
    global _command_line
    _command_line = True
    try:
        # Already so when the command line started in plantegra.__main__.
        stop_quietly_until_the_command_runs()
        import plantegra.shadowing  # noqa: F401  (notes the folder first on the search path now)
        guard_closed_stdout()
        guard_closed_stderr()
        with command_line_errors():
            from plantegra.core.cli.app import app

            run(app, sys.argv[1:])
    except KeyboardInterrupt:
        # An interrupt that the command did not take (typer gives one this
        # status); with SIGINT set by the program calling main, one may come
        # while the command's modules are imported. The process ends here:
        # had the interrupt met a library while it ran code of its own
        # through the interpreter, the interpreter would end the process by
        # the signal at exit, whatever the status.
        for stream in (sys.stdout, sys.stderr):
            with contextlib.suppress(Exception):
                stream.flush()
        os._exit(128 + signal.SIGINT)


def interrupt_on_ctrl_c():
    """From here on Ctrl-C raises KeyboardInterrupt, as the interpreter has it, in place of the start's quiet exit;
    returns the start's handler, or None.

    Only the start's own handler is replaced: one that the program calling
    ``main`` set, or an ignored SIGINT, stays.
    """
    start = signal.getsignal(signal.SIGINT)
    if start is not stop_quietly:
        return None
    signal.signal(signal.SIGINT, signal.default_int_handler)
    return start


if __name__ == "__main__":
    main()
