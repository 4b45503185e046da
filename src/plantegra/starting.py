"""A stop while the command line starts: quiet, at once, with the status a stop has once the command runs.

Importing what a command needs takes a few tenths of a second. A Ctrl-C,
SIGTERM or SIGHUP in that time would raise wherever the interpreter stands,
inside any library's import: it prints a traceback through the imports, or
a library that takes every exception takes it too and the command runs on as
if never stopped. Until the command runs, such a stop ends the process at
once instead, with 130 after Ctrl-C and 128 plus the signal's number after a
stop signal; nothing has been written yet, so nothing is lost. Once the
command runs, it handles stops its own way (the entry's ``running``).
"""

import os
import signal

# The signals that stop the command line; each ends it with 128 + its number.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def stop_quietly(signum, frame):
    os._exit(128 + signum)


def stop_quietly_until_the_command_runs() -> None:
    """Each stop signal that has the interpreter's own handling ends the process quietly from now on.

    A signal that whoever started the process ignores (``nohup``), or whose
    handler the program calling the entry set, stays as it is.
    """
    for signum in SIGNALS:
        current = signal.getsignal(signum)
        if current is signal.SIG_DFL or signum == signal.SIGINT and current is signal.default_int_handler:
            try:
                signal.signal(signum, stop_quietly)
            except ValueError:  # not the main thread: signals are not ours to take
                return
