"""The command-line entry: the command list from its table, and only the needed module imported."""

from __future__ import annotations

import importlib
import inspect
import json
import subprocess
import sys

import pytest
from typer.main import get_command_name

from plantegra import entry
from plantegra.core.cli.app import app

from conftest import child_env


@pytest.mark.parametrize("name, module, help_text", entry.COMMANDS, ids=[c[0] for c in entry.COMMANDS])
def test_table_says_what_the_module_says(name, module, help_text):
    try:
        mod = importlib.import_module(f"{entry.PACKAGE}.{module}")
    except ModuleNotFoundError as exc:
        if exc.name != f"{entry.PACKAGE}.{module}":
            raise
        pytest.skip(f"{module} is not built")
    function = getattr(mod, name.replace("-", "_"))
    assert inspect.getdoc(function) == help_text
    (info,) = [info for info in app.registered_commands if info.callback is function]
    assert (info.name or get_command_name(function.__name__)) == name


# Runs the entry in a fresh interpreter under the program name "plantegra",
# then reports which command modules ended up imported.
RUN = """
import json, sys
sys.argv = ["plantegra", *json.loads(sys.argv[1])]
try:
    if sys.argv[1:2] == ["--every-module"]:
        del sys.argv[1]
        from plantegra.entry import load_commands
        from plantegra.core.cli.app import app
        load_commands()
        app()
    else:
        from plantegra.entry import main
        main()
finally:
    loaded = sorted(m.rsplit(".", 1)[1] for m in sys.modules if m.startswith("plantegra.core.cli.") and m != "plantegra.core.cli.app")
    print(json.dumps(loaded), file=sys.stderr)
"""


def run(*args: str) -> tuple[int, str, list[str], str]:
    done = subprocess.run([sys.executable, "-c", RUN, json.dumps(args)], capture_output=True, text=True,
                          timeout=120, env={**child_env(), "COLUMNS": "100"})
    *errors, loaded = done.stderr.splitlines()
    return done.returncode, done.stdout, json.loads(loaded), "\n".join(errors)


def test_command_list_reads_as_with_every_module_imported():
    code, lazy, loaded, _ = run("--help")
    assert code == 0 and loaded == []
    eager_code, eager, eager_loaded, _ = run("--every-module", "--help")
    assert eager_code == 0 and eager_loaded
    assert lazy == eager
    for name, module, help_text in entry.COMMANDS:
        if module in eager_loaded:
            assert name in lazy


@pytest.mark.parametrize("args, modules", [
    (["derive-spec", "--help"], ["derive_spec"]),
    # node-detail's module imports tree's, which registers tree as well
    (["node-detail", "--help"], ["node_detail", "tree"]),
    (["--help", "tree"], []),
    ([], []),
])
def test_only_the_named_command_is_imported(args, modules):
    code, out, loaded, errors = run(*args)
    assert loaded == modules
    # no arguments at all is a usage error: the help goes to standard error
    assert code in (0, 2) and "Usage: plantegra" in (out if code == 0 else errors)


def test_unknown_command_is_reported_without_importing_any():
    code, out, loaded, errors = run("derive-specs")
    assert code == 2 and loaded == []
    assert "No such command 'derive-specs'" in out + errors


def test_a_command_runs_with_its_module_alone(tmp_path):
    deck = tmp_path / "deck.sp"
    deck.write_text(".subckt top a b\nX1 a b straight length=2u\n.ends top\n")
    code, out, loaded, errors = run("convert-deck", str(deck), "--pdk", "demo")
    assert code == 0, errors
    assert loaded == ["convert_deck"]
    assert out.startswith("top:\n")
