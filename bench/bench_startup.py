"""Start-up of the command line, as ratios measured in one run.

- `plantegra --help` against a minimal typer application with the same
  commands, help texts and settings (generated from the entry's table);
- for every command whose module is present: `plantegra <command> --help`,
  and the command's start-up: the entry run on a valid command line up to
  the moment the command itself would start (the command's invocation is
  replaced by an exit in that run), each against importing that command's
  module alone. Both run inside a small generated project.

Each pair runs in fresh interpreters, both sides back to back in every round;
a ratio is the median over the rounds of one side's time over the other's in
the same round (the times printed are each side's median). The speed of a
shared machine drifts, and moves the two runs of a round alike, which is why
only such ratios are compared with targets.

Usage: PYTHONPATH=src:standins python bench/bench_startup.py [--tree DIR] [ROUNDS]
(--tree: time the package and stand-ins of another work tree, DIR/src and
DIR/standins, for example main before a change; the table of commands and
help texts is still this tree's)
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MINIMAL_APP = '''
import typer

app = typer.Typer(name="plantegra", help={help!r}, no_args_is_help=True, add_completion=False,
                  pretty_exceptions_enable=False, rich_markup_mode=None)


@app.callback()
def _root() -> None:
    """{help}"""


def _command() -> None:
    pass


for name, help_text in {commands!r}:
    app.command(name, help=help_text)(_command)

app()
'''


# The entry, stopped where the command's own work would begin.
UP_TO_COMMAND = """
import sys
import typer.core


def reached(self, ctx):
    raise SystemExit(0)


typer.core.TyperCommand.invoke = reached
sys.argv[0] = "plantegra"
from plantegra.entry import main

main()
"""

# Arguments that the command line accepts for each command.
ARGS = {"convert-deck": ["deck.sp"], "derive-spec": ["pics/a.pic.yml"], "rewrite-wiring": ["pics/a.pic.yml"],
        "node-detail": ["straight"], "render-solid": ["a.gds"]}


def child_env() -> dict[str, str]:
    """This interpreter's package and stand-ins, importable from any folder."""
    import lithone
    import plantegra

    roots = [str(Path(m.__file__).resolve().parents[1]) for m in (plantegra, lithone)]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(dict.fromkeys(roots))}
    # An installed package starts from compiled bytecode; so must a tree run from source.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


ENV: dict[str, str] = {}


def seconds(cmd: list[str], cwd: str) -> float:
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd, env=ENV)
    elapsed = time.perf_counter() - start
    if done.returncode:
        raise SystemExit(f"{cmd} failed: {done.stderr.decode()[-2000:]}")
    return elapsed


def ratio(a: list[str], b: list[str], rounds: int, cwd: str) -> tuple[float, float, float]:
    ta, tb = [], []
    seconds(a, cwd), seconds(b, cwd)  # untimed: the bytecode caches are written here
    for i in range(rounds):
        # each round runs both sides back to back, in turns first, so the two
        # see the machine at the same speed
        if i % 2:
            tb.append(seconds(b, cwd))
            ta.append(seconds(a, cwd))
        else:
            ta.append(seconds(a, cwd))
            tb.append(seconds(b, cwd))
    paired = statistics.median(x / y for x, y in zip(ta, tb))
    return statistics.median(ta), statistics.median(tb), paired


def present_in(module: str, env: dict[str, str]) -> bool:
    """Whether the interpreter finds the command module with that environment."""
    probe = f"import importlib.util, sys; sys.exit(importlib.util.find_spec('plantegra.core.cli.{module}') is None)"
    return subprocess.run([sys.executable, "-c", probe], env=env).returncode == 0


def main(argv: list[str]) -> None:
    from plantegra import entry
    from plantegra.core.cli.app import app

    ENV.update(child_env())
    if argv[:1] == ["--tree"]:
        tree, argv = Path(argv[1]).resolve(), argv[2:]
        ENV["PYTHONPATH"] = os.pathsep.join(str(tree / p) for p in ("src", "standins"))
    rounds = int(argv[0]) if argv else 9
    py = sys.executable
    with tempfile.TemporaryDirectory() as cwd:
        (Path(cwd) / "pics").mkdir()
        (Path(cwd) / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
        script = Path(cwd) / "minimal_app.py"
        present = [(name, module, text) for name, module, text in entry.COMMANDS if present_in(module, ENV)]
        script.write_text(MINIMAL_APP.format(help=app.info.help, commands=[(n, t) for n, _, t in present]))
        ours, theirs, r = ratio([py, "-m", "plantegra", "--help"], [py, str(script), "--help"], rounds * 2, cwd)
        print(f"plantegra --help: {ours * 1000:.0f} ms, minimal typer app: {theirs * 1000:.0f} ms, "
              f"ratio {r:.2f} (target <= 1.30)")
        worst_help = worst_start = 0.0
        print(f"{'command':>15} | {'import':>7} | {'--help':>7} {'ratio':>5} | {'start-up':>8} {'ratio':>5}")
        for name, module, _ in present:
            imports = [py, "-c", f"import {entry.PACKAGE}.{module}"]
            help_ms, import_ms, help_ratio = ratio([py, "-m", "plantegra", name, "--help"], imports, rounds, cwd)
            start_ms, _, start_ratio = ratio([py, "-c", UP_TO_COMMAND, name, *ARGS.get(name, [])], imports, rounds,
                                             cwd)
            worst_help, worst_start = max(worst_help, help_ratio), max(worst_start, start_ratio)
            print(f"{name:>15} | {import_ms * 1000:>5.0f}ms | {help_ms * 1000:>5.0f}ms {help_ratio:>5.2f} | "
                  f"{start_ms * 1000:>6.0f}ms {start_ratio:>5.2f}")
        print(f"worst ratio to the module's own imports: --help {worst_help:.2f}, start-up {worst_start:.2f} "
              f"(target <= 1.20)")


if __name__ == "__main__":
    os.environ.setdefault("COLUMNS", "100")
    main(sys.argv[1:])
