"""convert-deck end to end through the command line, and its argument checks."""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

DECK = (Path(__file__).parent / "data" / "mzi.sp").read_text()
EXPECTED = (Path(__file__).parent / "data" / "mzi.yml").read_text()


def run(cwd, *args):
    # the command runs in another folder: keep the search path absolute
    env = dict(os.environ)
    paths = env.get("PYTHONPATH", "").split(os.pathsep)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths if p)
    return subprocess.run([sys.executable, "-m", "plantegra", "convert-deck", *args],
                          cwd=cwd, env=env, capture_output=True, text=True)


@pytest.fixture
def deck_dir(tmp_path):
    (tmp_path / "mzi.sp").write_text(DECK)
    return tmp_path


@pytest.mark.parametrize("extra", [[], ["--flavor", "OC"], ["--flavor", " oc "]])
def test_prints_the_recursive_netlist(deck_dir, extra):
    result = run(deck_dir, "mzi.sp", "--pdk", "demo", *extra)
    assert (result.returncode, result.stderr) == (0, "")
    # top cell first, each netlist's keys in their own order, settings before placements
    assert result.stdout == EXPECTED


@pytest.mark.parametrize("extra, message", [
    (["--flavor", "spectre"], "Invalid spice flavor. Currently only 'oc' is supported. Got: spectre."),
    (["--flavor", " Spice "], "Invalid spice flavor. Currently only 'oc' is supported. Got:  Spice ."),
    (["--outpath", "out.yml"], "We can currently only output to stdout."),
    (["--flavor", "spice", "--outpath", "out.yml"], "Invalid spice flavor. Currently only 'oc' is supported. Got: spice."),
])
def test_rejected_flavor_or_target(deck_dir, extra, message):
    result = run(deck_dir, "mzi.sp", "--pdk", "demo", *extra)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message + "\n")
    assert not (deck_dir / "out.yml").exists()


def test_unknown_pdk_fails_before_the_checks(deck_dir):
    result = run(deck_dir, "mzi.sp", "--pdk", "nosuch", "--flavor", "spice")
    assert result.returncode != 0 and "Invalid spice flavor" not in result.stderr
    assert "nosuch" in result.stderr


def test_bad_deck_fails_without_output(deck_dir):
    (deck_dir / "bad.sp").write_text(".subckt t a\nX1 a b straight\n.ends\n.end\n")
    result = run(deck_dir, "bad.sp", "--pdk", "demo")
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "Error: bad.sp: Unsupported command: .end.\n")


def test_direct_call_checks_types_and_passes_an_absolute_path(deck_dir, monkeypatch, capsys):
    from plantegra.core.cli import convert_deck as cd

    with pytest.raises(TypeError, match=r"^Argument 'pdk' has incorrect type \(expected str, got NoneType\)$"):
        cd.convert_deck("mzi.sp", pdk=None)
    seen = []
    monkeypatch.setattr(cd, "load_deck", lambda path: seen.append(path) or {"top": {"instances": {}}})
    monkeypatch.chdir(deck_dir)
    cd.convert_deck("mzi.sp", "stdout", "demo", "oc")
    assert seen == [str(deck_dir / "mzi.sp")]
    assert capsys.readouterr().out == "top:\n  instances: {}\n"
    printed = []
    monkeypatch.setattr(cd, "print_to_file", lambda target, text: printed.append(target))
    cd.convert_deck("mzi.sp", outpath="STDOUT", pdk="demo")
    assert printed == ["STDOUT"]
    # a context manager that swallows the failure leaves no netlist to print
    monkeypatch.setattr(cd, "cli_environment", lambda *args: contextlib.suppress(OSError))
    monkeypatch.setattr(cd, "load_deck", lambda path: open(path + ".missing"))
    with pytest.raises(UnboundLocalError, match="'recnet'"):
        cd.convert_deck("mzi.sp", pdk="demo")
    assert cd.convert_deck.__doc__.splitlines()[0] == "Convert a spice netlist [.sp] to a Lithone netlist [.pic.yml]."


@pytest.mark.parametrize("default, error", [
    ("None", ""),
    ("5", "TypeError: Argument 'pdk' has incorrect type (expected str, got int)"),
    ("type('Name', (str,), {})('demo')", "TypeError: Argument 'pdk' has incorrect type (expected str, got Name)"),
])
def test_default_pdk_from_the_settings_is_checked_at_import(default, error):
    code = ("from plantegra.settings import SETTINGS\n"
            f"object.__setattr__(SETTINGS.pdk, 'name', {default})\n"
            "import plantegra.core.cli.convert_deck\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (result.returncode != 0, result.stderr.strip().splitlines()[-1:]) == (bool(error), [error] if error else [])
