"""show: any object becomes one viewer message with text content."""

from __future__ import annotations

import base64
import builtins
import inspect
import json
import os
import re
from pathlib import Path

import pytest

from plantegra.core import show
from plantegra.models import ErrorMessage, ShowMessage

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
KCELL_NAME = re.compile(r"^[0-9a-f]{16}\.gds$")


def last_frame(viewer) -> dict:
    return json.loads(viewer.wait_for(1)[-1])


@pytest.fixture
def plt():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plt.close("all")
    yield plt
    plt.close("all")


@pytest.fixture
def sent(monkeypatch):
    """Messages handed to send_message, without any network."""
    messages = []
    monkeypatch.setattr(show, "send_message", messages.append)
    return messages


@pytest.fixture
def pdk():
    from plantegra.core.shared import get_active_pdk

    return get_active_pdk()


# ------------------------------------------------------------------ the module


def test_module_binds_its_names_in_order_with_python_like_functions():
    names = [k for k in vars(show) if not k.startswith("__")]
    assert names == [
        "alt", "ck", "plt", "orjson", "yaml", "file_html", "figure", "Figure", "_nets_to_connections",
        "ErrorMessage", "Message", "ShowMessage", "find_wrenly_project_dir", "send_message", "get_active_pdk",
        "show", "send_error", "_construct_message", "_get_ports", "_port_direction", "_try_int",
        "_prepare_netlist", "_is_netlist", "_is_recursive_netlist", "_is_pdk_cell_name", "_plt_to_png",
        "_validate_into_message", "_validate_into_string", "_is_buffer", "_is_file_path", "_is_binary",
        "_is_base64", "_is_yaml", "_is_json", "_is_html",
    ]
    sig = inspect.signature(show.show)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [("obj", None), ("project_dir", "")]
    assert show.show.__doc__ == "Show an object in the browser."
    assert show._construct_message.__doc__ == "Construct a message from an object."
    assert inspect.signature(show._construct_message).return_annotation is show.Message
    assert show.send_error.__doc__ is None
    assert list(inspect.signature(show.send_error).parameters) == ["category", "message", "path"]
    with pytest.raises(TypeError):
        show._try_int("1")  # both arguments are required


def _twin_show(obj=None, project_dir: str = ""):
    pass


def _twin_try_int(s, default):
    pass


def _twin_send_error(category, message, path):
    pass


@pytest.mark.parametrize(
    "native, twin, args, kwargs",
    [
        (show.show, _twin_show, (1, 2, 3), {}),
        (show.show, _twin_show, (1, 2, 3), {"zz": 1}),  # the keyword is reported first
        (show.show, _twin_show, (1,), {"obj": 2}),
        (show._try_int, _twin_try_int, (), {}),
        (show._try_int, _twin_try_int, (1,), {}),
        (show._try_int, _twin_try_int, (1, 2, 3), {"s": 1}),
        (show._try_int, _twin_try_int, (1, 2, 3), {}),
        (show._try_int, _twin_try_int, (1, 2), {"\ud800": 3}),
        (show.send_error, _twin_send_error, (1,), {}),
    ],
)
def test_binding_errors_read_like_python(native, twin, args, kwargs, monkeypatch):
    monkeypatch.setattr(twin, "__qualname__", native.__name__)
    with pytest.raises(TypeError) as expected:
        twin(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        native(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_functions_copy_pickle_and_expose_their_namespace_like_python_functions():
    import copy
    import pickle

    assert copy.deepcopy({"f": show.show})["f"] is show.show
    assert pickle.loads(pickle.dumps(show._try_int)) is show._try_int
    assert vars(show.show)["__name__"] == "show" and "__signature__" in dir(show.show)


# ------------------------------------------------------ show on the real viewer


def test_show_without_arguments_sends_the_current_figure(viewer, plt):
    plt.plot([0, 1], [1, 0])
    assert show.show() is None
    frame = last_frame(viewer)
    assert frame["mime"] == "png"
    assert base64.b64decode(frame["content"]).startswith(PNG_MAGIC)


def test_show_figure(viewer, plt):
    fig = plt.figure()
    fig.add_subplot().plot([1, 2, 3])
    show.show(fig)
    assert base64.b64decode(last_frame(viewer)["content"]).startswith(PNG_MAGIC)
    assert plt.fignum_exists(fig.number)  # neither closed nor cleared


def test_show_altair_chart(viewer):
    import altair as alt

    chart = alt.Chart(alt.Data(values=[{"a": 1, "b": 2}])).mark_point().encode(x="a:Q", y="b:Q")
    show.show(chart)
    frame = last_frame(viewer)
    assert frame["mime"] == "html" and "<html" in frame["content"]


def test_altair_chart_of_another_class_is_not_rendered_as_a_chart(sent):
    import altair as alt

    chart = alt.Chart(alt.Data(values=[{"a": 1}])).mark_point()
    with pytest.raises(RuntimeError, match="Could not parse given object .* as string."):
        show.show(alt.hconcat(chart, chart))
    assert sent == []


def test_show_bokeh_figure(viewer):
    from bokeh.plotting import figure

    fig = figure()
    fig.line([1, 2], [3, 4])
    show.show(fig)
    frame = last_frame(viewer)
    assert frame["mime"] == "html" and "<!DOCTYPE html>" in frame["content"]


def test_show_kernel_cell_writes_a_fresh_gds_under_the_project(viewer, tmp_project):
    import klayout.db as kdb

    from demopdk.cells import straight

    cell = straight()
    show.show(cell)
    show.show(cell)
    frames = [json.loads(f) for f in viewer.wait_for(2)]
    paths = [f["content"] for f in frames]
    assert [f["mime"] for f in frames] == ["gds", "gds"]
    assert paths[0] != paths[1]
    for path in paths:
        assert os.path.isabs(path)
        assert Path(path).parent == tmp_project / "build" / "gds" / "kcells"
        assert KCELL_NAME.match(Path(path).name)
        layout = kdb.Layout()
        layout.read(path)
        assert layout.top_cell().name == cell.name


def test_kernel_cell_with_relative_project_dir_gets_an_absolute_path(sent, tmp_path, monkeypatch):
    from demopdk.cells import taper

    monkeypatch.chdir(tmp_path)
    show.show(taper(), project_dir="out")
    (message,) = sent
    assert Path(message.content).parent == tmp_path / "out" / "build" / "gds" / "kcells"
    assert Path(message.content).is_file()


def test_show_netlist_folds_nets_into_connections(viewer):
    net = {"instances": {"a": "straight", "b": "straight"}, "nets": [["a,o2", "b,o1"]],
           "connections": {"b,o2": "a,o1"}, "ports": {"o1": "a,o1"}}
    show.show(net)
    frame = last_frame(viewer)
    assert frame["mime"] == "netlist"
    assert ":" in frame["content"] and " " not in frame["content"]  # compact JSON
    envelope = json.loads(frame["content"])
    assert envelope == {
        "netlist": {"instances": {"a": "straight", "b": "straight"}, "ports": {"o1": "a,o1"},
                    "connections": {"b,o2": "a,o1", "a,o2": "b,o1"}},
        "schematic": {},
    }
    assert list(envelope["netlist"]) == ["instances", "ports", "connections"]
    assert "nets" in net  # the caller's netlist is untouched


def test_show_recursive_netlist_sends_the_top_cell_and_port_sides(viewer):
    recnet = {
        "top": {"instances": {"x": {"component": "mid", "settings": {}}}},
        "mid": {"instances": {}, "ports": {"in0": "a,o1", "o1": "a,o2", "o2": "b,o1", "out0": "b,o2"}},
        "leaf": {"instances": {}},
    }
    show.show(recnet)
    envelope = json.loads(last_frame(viewer)["content"])
    assert envelope["netlist"] == {"instances": {"x": {"component": "mid", "settings": {}}}, "connections": {}}
    assert envelope["schematic"] == {
        "component_ports": {"mid": {"in0": "w", "o1": "w", "o2": "e", "out0": "e"}, "leaf": {}}
    }


def test_show_pdk_cell_name_writes_under_project_dir(viewer, tmp_path):
    show.show("straight", project_dir=str(tmp_path))
    frame = last_frame(viewer)
    assert viewer.frames == [ShowMessage(mime="gds", content=frame["content"]).model_dump_json()]
    assert Path(frame["content"]).parent == tmp_path / "build" / "gds" / "kcells"
    assert Path(frame["content"]).is_file()


def test_send_error_passes_its_texts_through(viewer):
    show.send_error("BUILD_FAILURE", "it broke", "/tmp/x.log")
    assert viewer.wait_for(1) == [
        ErrorMessage(category="BUILD_FAILURE", message="it broke", path="/tmp/x.log").model_dump_json()
    ]


def test_no_viewer_prints_one_error_line(capsys):
    assert show.show("hello") is None
    out = capsys.readouterr().out
    assert out.startswith("Error: ") and out.count("\n") == 1


# ------------------------------------------------------------- failure paths


def test_project_dir_must_be_a_str(sent, tmp_path, monkeypatch):
    from demopdk.cells import straight

    class Text(str):
        pass

    monkeypatch.chdir(tmp_path)
    for bad in (None, tmp_path, b"x", Text("out")):
        expected = f"Argument 'project_dir' has incorrect type (expected str, got {type(bad).__name__})"
        for fn in (show.show, show._construct_message):
            with pytest.raises(TypeError) as info:
                fn(straight(), project_dir=bad)
            assert str(info.value) == expected
    assert sent == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("root", [None, b"/tmp", Path("/tmp")])
def test_kernel_cell_outside_a_project_writes_nothing(sent, tmp_path, monkeypatch, root):
    from demopdk.cells import straight

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(show, "find_wrenly_project_dir", lambda: root)
    with pytest.raises(TypeError, match="find_wrenly_project_dir"):
        show.show(straight())
    assert sent == [] and list(tmp_path.iterdir()) == []


def test_a_raising_factory_propagates_and_opens_no_connection(viewer, pdk):
    def broken():
        raise ValueError("factory failed")

    pdk.register_cells(broken=broken)
    with pytest.raises(ValueError, match="factory failed"):
        show.show("broken")
    assert viewer.connections == 0


def test_a_factory_naming_a_cell_again_ends_in_recursion_error(sent, pdk):
    pdk.register_cells(loop=lambda: "loop")
    with pytest.raises(RecursionError):
        show.show("loop")
    assert sent == []


def test_files_opened_for_the_message_are_closed_on_every_path(tmp_path, monkeypatch):
    opened = []
    real_open = builtins.open

    def tracking_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        opened.append(f)
        return f

    monkeypatch.setattr(builtins, "open", tracking_open)
    good = tmp_path / "a.json"
    good.write_text('{"a": 1}\n')
    bad = tmp_path / "b.yaml"
    bad.write_bytes(b"\xff\xfe not utf-8: at all\n")
    assert show._construct_message(str(good)).mime == "json"
    with pytest.raises(UnicodeDecodeError):
        show._construct_message(bad, project_dir="")
    assert len(opened) == 2 and all(f.closed for f in opened)


# ----------------------------------------------------------------- file rules


@pytest.fixture
def files(tmp_path, plt):
    fig = plt.figure()
    fig.savefig(tmp_path / "p.png")
    (tmp_path / "p.html").write_text("<p>hi</p>")
    (tmp_path / "p.yaml").write_text("a: 1\n")
    (tmp_path / "p.yml").write_text("b: 2\n")
    (tmp_path / "p.json").write_text('{"c": 3}')
    (tmp_path / "p.txt").write_text('{"d": 4}\n')
    (tmp_path / "p.GDS").write_text("not a layout")
    (tmp_path / "p.gds").write_bytes(b"\x00\x06\x00\x02")
    return tmp_path


@pytest.mark.parametrize(
    "name, as_path, mime, content",
    [
        ("p.png", False, "png", None),
        ("p.gds", False, "gds", "<abs>"),
        ("p.oas", True, "gds", "<abs>"),  # not opened: need not exist
        ("missing.gds", True, "gds", "<abs>"),
        ("p.html", False, "html", "<p>hi</p>"),
        ("p.yaml", False, "yaml", "a: 1\n"),
        ("p.yml", True, "yaml", "b: 2\n"),
        ("p.json", False, "json", '{"c": 3}'),
        ("p.txt", False, "json", '{"d": 4}\n'),  # other suffix: content decides
        ("p.GDS", False, "plain", "not a layout"),  # suffixes are case-sensitive
    ],
)
def test_file_paths_by_suffix(files, sent, name, as_path, mime, content):
    path = files / name
    show.show(path if as_path else str(path))
    (message,) = sent
    assert message.mime == mime
    if content == "<abs>":
        assert message.content == os.path.abspath(path)
    elif content is None:
        assert base64.b64decode(message.content) == path.read_bytes()
    else:
        assert message.content == content


def test_a_missing_path_object_fails_when_opened(tmp_path, sent):
    with pytest.raises(FileNotFoundError):
        show.show(tmp_path / "missing.yml")
    assert sent == []


# -------------------------------------------------------- content classification


@pytest.mark.parametrize(
    "obj, mime, expected",
    [
        ('{"a": 1}', None, ("plain", '{"a": 1}')),  # one line: never JSON
        ('{"a": 1}\n', None, ("json", '{"a": 1}\n')),
        ('{\n "a": [1, 2]\n}', None, ("json", '{\n "a": [1, 2]\n}')),  # JSON before YAML
        ("a: 1\nb: x", None, ("yaml", "a: 1\nb: x")),
        ("<html>\n<p>x:y</p>\n</html>", None, ("yaml", "<html>\n<p>x:y</p>\n</html>")),
        ("<!DOCTYPE html><p>", None, ("html", "<!DOCTYPE html><p>")),
        ("<html><b>[</b></html>", None, ("html", "<html><b>[</b></html>")),
        ("base64:abcd", None, ("base64", "abcd")),
        ("base64:abcd", "json", ("json", "abcd")),
        ("", None, ("plain", "")),
        ("text", "", ("plain", "text")),  # "" is no mime
        ("a: 1\n", "html", ("html", "a: 1\n")),  # a chosen mime wins
        ({}, None, ("dict", "{}")),
        ({"b": 1, "a": [1, 2]}, "yaml", ("dict", '{"b":1,"a":[1,2]}')),
        (b"plain bytes", None, ("plain", "plain bytes")),
        (b"\x00\x01\xff", None, ("base64", base64.b64encode(b"\x00\x01\xff").decode())),
        ("Hi".encode("utf-16"), None, ("base64", base64.b64encode("Hi".encode("utf-16")).decode())),
    ],
)
def test_validate_into_message(obj, mime, expected):
    message = show._validate_into_message(obj, mime=mime)
    assert isinstance(message, ShowMessage)
    assert (message.mime, message.content) == expected


def test_gds_mime_passes_the_object_untouched():
    assert show._validate_into_message("/x/y.gds", mime="gds").content == "/x/y.gds"


def test_buffers_and_one_line_paths_are_read(tmp_path):
    import io

    target = tmp_path / "t.txt"
    target.write_text("k: v\nw: z\n")
    assert show._validate_into_string(io.BytesIO(b"abc")) == "abc"
    assert show._validate_into_string(io.StringIO("abc")) == "abc"
    assert show._validate_into_string(str(target)) == "k: v\nw: z\n"
    assert show._validate_into_string(io.StringIO(str(target))) == "k: v\nw: z\n"
    assert show._validate_into_string(f"{target}\n") == f"{target}\n"  # a line feed: not a path


@pytest.mark.parametrize("obj", [1, 2.5, [1], ("a",), {1}, object()])
def test_objects_without_text_form_are_refused(obj):
    with pytest.raises(RuntimeError, match=re.escape(f"Could not parse given object {obj} as string.")):
        show._validate_into_string(obj)


def test_text_subclasses_are_refused():
    class Text(str):
        pass

    with pytest.raises(TypeError):
        show._validate_into_string(Text("x"))
    with pytest.raises(TypeError):
        show._is_binary(type("B", (bytes,), {})(b"x"))


class _Text(str):
    pass


@pytest.mark.parametrize("fn, param, args", [
    *((fn, "obj", ()) for fn in ("_is_base64", "_is_json", "_is_yaml", "_is_html")),
    ("_port_direction", "p", (2,)),
])
@pytest.mark.parametrize("bad", [None, _Text("base64:in\n{a: 1}\n<!DOCTYPE html>"), b"base64:"])
def test_text_helpers_refuse_what_is_not_exactly_text(fn, param, args, bad):
    with pytest.raises(TypeError) as info:
        getattr(show, fn)(bad, *args)
    assert str(info.value) == f"Argument '{param}' has incorrect type (expected str, got {type(bad).__name__})"


def test_plt_to_png_without_figure_renders_a_new_one(plt):
    buf = show._plt_to_png()
    assert buf.tell() == 0 and buf.read().startswith(PNG_MAGIC)


@pytest.mark.parametrize(
    "fn, obj, expected",
    [
        ("_is_netlist", {"instances": None}, True),
        ("_is_netlist", {"nets": []}, False),
        ("_is_netlist", [("instances", 1)], False),
        ("_is_recursive_netlist", {}, False),
        ("_is_recursive_netlist", {"b": {"instances": {}}, "a": 5}, True),
        ("_is_recursive_netlist", {"a": 5, "b": {"instances": {}}}, False),
        ("_is_pdk_cell_name", "straight", True),
        ("_is_pdk_cell_name", "nope", False),
        ("_is_pdk_cell_name", Path("straight"), False),
        ("_is_file_path", Path("/no/such/file"), True),
        ("_is_file_path", __file__, True),
        ("_is_file_path", os.path.dirname(__file__), False),
        ("_is_file_path", __file__ + "\n", False),
        ("_is_file_path", "a\0b", False),
        ("_is_file_path", "x" * 5000, False),
        ("_is_file_path", __file__.encode(), False),
        ("_is_buffer", __import__("io").BytesIO(), True),
        ("_is_buffer", "text", False),
        ("_is_binary", b"ab\0", True),
        ("_is_binary", b"", False),
        ("_is_base64", "base64:", True),
        ("_is_base64", "BASE64:x", False),
        ("_is_json", '{"a": 1}', False),
        ("_is_json", '{"a": 1\n', False),
        ("_is_yaml", "a: [\n", False),
        ("_is_yaml", "a\nb", False),
        ("_is_html", "<html>", False),
        ("_is_html", "<HTML></HTML>", False),
    ],
)
def test_classifiers(fn, obj, expected):
    assert getattr(show, fn)(obj) is expected


def test_buffer_lookup_failing_with_any_error_is_not_a_buffer():
    class Odd:
        def __getattr__(self, name):
            raise ValueError(name)

    assert show._is_buffer(Odd()) is False


# ------------------------------------------------------------ netlist envelope


@pytest.mark.parametrize(
    "ports, sides",
    [
        (["o1", "o2", "o3", "o4"], "weew"),
        (["o1", "o2"], "ee"),
        (["in0", "o1", "o2", "out0"], "wwee"),
        ([f"o{i}" for i in range(1, 9)], "wwwwwwww"),
        (["o1"], "e"),
        (["input"], "w"),
        (["a", "vdd"], "ww"),
        (["o10", "p-1", "p1.5", "IN1"], "eeww"),
    ],
)
def test_port_direction(ports, sides):
    assert "".join(show._port_direction(p, len(ports)) for p in ports) == sides


def test_port_sides_of_a_recursive_netlist():
    recnet = {"top": {"instances": {}}, "c": {"instances": {}, "ports": {"o2": "", "o1": ""}}, "d": {}}
    assert show._get_ports(recnet) == {"c": {"o2": "e", "o1": "e"}, "d": {}}
    assert show._get_ports({"only": {}}) == {}
    with pytest.raises(TypeError):
        show._get_ports({"top": {}, "c": {"ports": None}})


def test_prepare_netlist_calls_the_fold_with_defaults(monkeypatch):
    calls = []
    monkeypatch.setattr(show, "_nets_to_connections", lambda n, c: calls.append((n, c)) or {"x,1": "y,2"})
    net = {"settings": {"a": [1]}, "instances": {}, "placements": {}}
    envelope, mime = show._prepare_netlist(net)
    assert mime == "netlist" and calls == [([], {})]
    assert envelope == {"netlist": {**net, "connections": {"x,1": "y,2"}}, "schematic": {}}
    envelope["netlist"]["settings"]["a"].append(2)
    assert net == {"settings": {"a": [1]}, "instances": {}, "placements": {}}


def test_unserialisable_netlist_raises_and_sends_nothing(sent):
    with pytest.raises(TypeError):
        show.show({"instances": {1: object()}})
    assert sent == []
