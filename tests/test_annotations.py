"""Annotations kept as their texts, while the command line still reads positional arguments."""

from __future__ import annotations

import dataclasses
import importlib
import inspect
import typing

import pytest
import typer
import typer.core
import typer.main

from plantegra.core.cli.app import app

ARGUMENT = "Annotated[str, typer.Argument()]"

COMMANDS = [
    ("plantegra.core.cli.convert_deck", "convert_deck", "convert-deck",
     {"path": ARGUMENT, "outpath": "str", "pdk": "str", "flavor": "str"}),
    ("plantegra.core.cli.tree", "tree", "tree",
     {"path": ARGUMENT, "pdk": "str", "by": "str", "key": "str", "format": "str"}),
    ("plantegra.core.cli.node_detail", "node_detail", "node-detail",
     {"name": ARGUMENT, "path": ARGUMENT, "pdk": "str", "key": "str", "format": "str"}),
]


@pytest.mark.parametrize("module, function, command, texts", COMMANDS, ids=[c[2] for c in COMMANDS])
def test_command_annotations_are_texts_and_arguments_stay_positional(module, function, command, texts):
    fn = getattr(importlib.import_module(module), function)
    assert fn.__annotations__ == texts
    # the texts resolve against the module's own names, the way the command-line library reads them
    hints = typing.get_type_hints(fn, include_extras=True)
    assert {name: typing.get_origin(hint) is typing.Annotated for name, hint in hints.items()} == {
        name: text == ARGUMENT for name, text in texts.items()}
    assert typing.get_type_hints(fn) == dict.fromkeys(texts, str)
    # the signature keeps the evaluated objects, so every Annotated text stays a positional argument
    sig = inspect.signature(fn)
    assert list(sig.parameters) == list(texts)
    assert all(not isinstance(p.annotation, str) for p in sig.parameters.values())
    params = typer.main.get_command(app).commands[command].params
    assert [p.name for p in params if isinstance(p, typer.core.TyperArgument)] == [n for n, t in texts.items() if t == ARGUMENT]


def test_deck_records_and_settings_helper_keep_their_texts():
    ld = importlib.import_module("plantegra.core.load_deck")
    common = {"id": "int", "component": "str", "ports": "tuple[str]", "settings": "dict[str, float | str]",
              "parent_id": "int"}
    assert ld.Subckt.__annotations__ == {**common, "children_ids": "tuple[int]"}
    assert ld.Conn.__annotations__ == {"id": "int", "name": "str", **{k: v for k, v in common.items() if k != "id"}}
    assert [f.type for f in dataclasses.fields(ld.Subckt)] == list(ld.Subckt.__annotations__.values())
    assert ld._get_ir_settings.__annotations__ == {"return": "dict[str, Any]"}
    assert typing.get_type_hints(ld.Conn)["settings"] == dict[str, float | str]
    assert typing.get_type_hints(ld._get_ir_settings)["return"] == dict[str, typing.Any]
