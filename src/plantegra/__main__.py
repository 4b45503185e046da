"""The command line's start: ``python -m plantegra`` runs this module, and the installed ``plantegra`` command
calls its ``main``.

This is the first module of plantegra that the command line runs (the
package's own ``__init__`` only names its version), and a stop that comes
while the command starts is taken first (see ``plantegra.starting``).
"""

import os

try:
    from plantegra.starting import stop_quietly_until_the_command_runs

    stop_quietly_until_the_command_runs()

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
        print(f"Error: {shadowing.describe(*found[0])}", file=sys.stderr)
    raise SystemExit(1) from None

__all__ = ["main"]

if __name__ == "__main__":
    main()
