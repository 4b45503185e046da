"""The command line's start: ``python -m plantegra`` runs this module, and the installed ``plantegra`` command
calls its ``main``.

A stop that comes while the command line starts, before the command runs
(Ctrl-C, SIGTERM, SIGHUP; importing what a command needs takes a few tenths
of a second), ends the process at once and quietly, with the status a stop
has once the command runs: 130 after Ctrl-C, 128 plus the signal's number
after a stop signal. Nothing has been written yet, so nothing is lost. This
is the first module of plantegra that the command line runs (the package's
own ``__init__`` only names its version), and the handlers come first in it;
``main`` hands the signals to the command's own handling once it runs. A
signal that whoever started the process ignores (``nohup``) stays ignored.
"""

import os

try:
    import signal

    def _stopped_while_starting(signum, frame):
        os._exit(128 + signum)

    _stopped_while_starting.while_starting = True

    for _signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(_signum) is not signal.SIG_IGN:
            signal.signal(_signum, _stopped_while_starting)

    from plantegra.entry import main
except KeyboardInterrupt:
    # Ctrl-C before the handler above was in place.
    os._exit(130)
except Exception:
    # Run in a folder whose file stands in for a module that even the start
    # needs (a signal.py or re.py beside python -m's current folder).
    import sys

    from plantegra import shadowing

    found = shadowing.stand_ins()
    if not found:
        raise
    if sys.stderr is not None:
        print(f"Error: {shadowing.describe(*found[0])!s}", file=sys.stderr)
    raise SystemExit(1) from None

__all__ = ["main"]

if __name__ == "__main__":
    main()
