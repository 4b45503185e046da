"""convert-deck end to end through the command line, and its argument checks."""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

from conftest import child_env, installed_plantegra

DECK = (Path(__file__).parent / "data" / "mzi.sp").read_text()
EXPECTED = (Path(__file__).parent / "data" / "mzi.yml").read_text()


def run(cwd, *args, **extra_env):
    # the command runs in another folder: keep the search path absolute
    env = {**os.environ, **extra_env}
    paths = env.get("PYTHONPATH", "").split(os.pathsep)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths if p)
    # the timeout only turns a hang into a failure
    return subprocess.run([*installed_plantegra(), "convert-deck", *args],
                          cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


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


POWERS = "'[" + ",".join(["2**14283"] * 40) + "]'"


@pytest.mark.parametrize("deck, warned", [
    # a block that never closes, and element lines outside any block
    (".subckt t a\nX1 a b straight\n", "Line 1 opens the block 't', which no .ends closes"),
    ("X1 a b straight\n", "Line 1 is outside any .subckt block and is left out: X1 a b straight"),
    # each value a list of integers as large as allowed: once 8.6 MB of YAML
    (".subckt t a b\n" + "".join(f"X{i} a{i} b{i} straight w={POWERS} $\n" for i in range(50)) + ".ends\n",
     "Could not parse '[2**14283,"),
])
def test_a_hostile_or_broken_deck_converts_with_a_warning(deck_dir, deck, warned):
    (deck_dir / "odd.sp").write_text(deck)
    result = run(deck_dir, "odd.sp", "--pdk", "demo")
    assert result.returncode == 0 and len(result.stdout) < 20_000
    assert "ParseWarning: " + warned in result.stderr


def long_ports_deck(length: int, placed: int) -> str:
    names = [f"P{j}" + "q" * length for j in range(8)]
    return "\n".join([f".subckt sub {' '.join(names)}", *(f"S{j} {n} z{j} straight" for j, n in enumerate(names)),
                      ".ends", ".subckt top a b",
                      *(f"X{i} " + " ".join(f"n{i}_{j}" for j in range(8)) + " sub" for i in range(placed)),
                      ".ends"]) + "\n"


@pytest.mark.parametrize("deck, refusal", [
    # a text of 2,000 emoji named by 3,000 elements: YAML writes each as a
    # ten-character escape (69 MB from 0.1 MB)
    ("\n".join([".subckt t a b p=" + "\U0001F600" * 2000, *(f"X{i} a{i} b{i} straight w='p'" for i in range(3000)),
                ".ends"]) + "\n",
     "Error: odd.sp: deck refused: its settings would print more than "),
    # long port names of a cell placed 3,000 times
    (long_ports_deck(1000, 3000), "Error: odd.sp: deck refused: its connections and ports would print 24.6 MB "),
    # an instance name of 100,000 letters in the reference of each of its 10,000 nodes: once 1 GB printed
    ("\n".join([".subckt top " + " ".join(f"n{i}" for i in range(10_000)),
                 "X" + "a" * 100_000 + "".join(f" n{i}" for i in range(10_000)) + " straight", ".ends"]) + "\n",
     "Error: odd.sp: deck refused: its settings and references would print more than "),
])
def test_a_deck_past_a_bound_of_the_whole_deck_is_refused_in_one_line(deck_dir, deck, refusal):
    (deck_dir / "odd.sp").write_text(deck, encoding="utf-8")
    result = run(deck_dir, "odd.sp", "--pdk", "demo")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith(refusal) and "the bound of 16.0 MB plus" in result.stderr
    assert result.stderr.count("\n") == 1 and result.stderr.endswith("\n")


NET_OF_THREE = "Net 'x' is connected to more than two ports: ['S1,o2', 'S2,o1', 'S3,o1']. This is currently not supported."


@pytest.mark.parametrize("deck, warnings, line", [
    (".subckt t a\nX1 a b straight\n.ends\n.end\n", "", "bad.sp, line 4: Unsupported command: .end."),
    (".ends\n", "", "bad.sp, line 1: .ends before begin."),
    # a placement that does not split as it must: the line of the file, past comments, blanks and continuations
    ("* a deck\n.subckt top a b\nS1 a b\n+ straight\n\nR1 a b straight $ location=(1, 2, 3)\n.ends top\n", "",
     "bad.sp, line 6: need more than 2 values to unpack"),
    (".subckt top a b\nS1 a b straight\n.ends top\n.subckt two a\nS1 a b straight $ location=(1,2,3)(4)\n.ends\n", "",
     "bad.sp, line 5: need more than 1 value to unpack"),
    (".subckt top a b\nS1 a b straight k=a=b\n.ends top\n", "", "bad.sp, line 2: too many values to unpack (expected 2)"),
    # a block without a name, an element without nodes
    (".subckt\nS1 a b straight\n.ends\n", "", "bad.sp, line 1: list index out of range"),
    (".subckt top a b\nX1 w=1\n.ends top\n", "", "bad.sp, line 2: tuple index out of range"),
    # known for no single line
    (".subckt top a b\nS1 a x straight\nS2 x b straight\nS3 x c straight\n.ends top\n", "", "bad.sp: " + NET_OF_THREE),
    # a warning made an error is the deck's too
    (".subckt top a b\nS1 a b straight w='foo+1'\n.ends top\n", "error",
     "bad.sp, line 2: Could not parse 'foo+1'. Setting it to None (to be specified during the circuit call). "
     "You can also set the value of 'foo+1' as a keyword argument of ltx.load_deck"),
    (".subckt t a\nX1 a b straight\n", "error", "bad.sp: Line 1 opens the block 't', which no .ends closes: it is left out"),
])
def test_a_refused_deck_names_itself_and_its_line(deck_dir, deck, warnings, line):
    (deck_dir / "bad.sp").write_text(deck)
    result = run(deck_dir, "bad.sp", "--pdk", "demo", PYTHONWARNINGS=warnings)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"Error: {line}\n")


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


NAMED_IO_PY = '''\
import lithone as lt
from demopdk.cells import straight


@lt.cell
def named_io() -> lt.Component:
    c = lt.Component()
    s = c.add_ref(straight(length=2), name="s")
    c.add_port("west", port=s.ports["o1"])
    c.add_port("east", port=s.ports["o2"])
    return c
'''


def test_a_project_cell_gives_its_own_port_names(tmp_project):
    # The project's cells are registered in the PDK that the reader then
    # activates by name: the same object, so named_io's ports are known.
    (tmp_project / "pics" / "named.py").write_text(NAMED_IO_PY)
    (tmp_project / "deck.sp").write_text(".subckt top a b\nX1 a m named_io\nX2 m b straight\n.ends top\n")
    result = run(tmp_project, "deck.sp", PYTHONPATH=child_env()["PYTHONPATH"])
    assert (result.returncode, result.stderr) == (0, "")
    top = yaml.safe_load(result.stdout)["top"]
    assert top["connections"] == {"X1,west": "X2,o1"}
    assert top["ports"] == {"a": "X1,east", "b": "X2,o2"}
