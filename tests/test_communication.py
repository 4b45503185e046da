"""The viewer transport: one connection and one text frame per message."""

from __future__ import annotations

import builtins
import inspect
import socket
import threading
import time

import pytest

from conftest import dribble_headers, read_request
from plantegra.core import communication
from plantegra.models import ErrorMessage, ShowMessage


def test_frame_is_the_message_json_and_each_call_opens_its_own_connection(viewer):
    first = ShowMessage(mime="plain", content="héllo")
    second = ErrorMessage(category="BUILD_FAILURE", message="boom", path="/tmp/x.log")

    assert communication.send_message(first) is None
    communication.send_message(message=second)

    # Each message has its own connection, and the viewer may read two
    # connections in either order: compare what arrived, not its order.
    assert sorted(viewer.wait_for(2)) == sorted([first.model_dump_json(), second.model_dump_json()])
    assert viewer.connections == 2


def test_no_viewer_prints_one_error_line(capsys):
    assert communication.send_message(ShowMessage(mime="plain", content="x")) is None
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.startswith("Error: ")


def test_unserialisable_message_costs_a_connection_and_sends_nothing(viewer, capsys):
    communication.send_message(object())
    viewer.wait_for_connections(1)
    assert capsys.readouterr().out.startswith("Error: ")
    time.sleep(0.1)
    assert viewer.frames == []


class _FakeConnection:
    def __init__(self, fail_with=None):
        self.fail_with = fail_with
        self.closed = False

    def send(self, payload):
        if self.fail_with:
            raise self.fail_with

    def close(self):
        self.closed = True


class _FakeWebsocket:
    def __init__(self, connection):
        self.connection = connection
        self.calls = []

    def create_connection(self, url, **options):
        self.calls.append((url, options))
        return self.connection


def test_keyboard_interrupt_propagates_and_the_connection_is_closed(monkeypatch, capsys, listener):
    conn = _FakeConnection(fail_with=KeyboardInterrupt())
    fake = _FakeWebsocket(conn)
    monkeypatch.setattr(communication, "websocket", fake)

    with pytest.raises(KeyboardInterrupt):
        communication.send_message(ShowMessage(mime="plain", content="x"))
    assert conn.closed
    assert capsys.readouterr().out == ""
    url, options = fake.calls[0]
    assert url == "ws://127.0.0.1:7777"


def test_a_missing_websocket_name_is_a_delivery_failure(monkeypatch, capsys):
    monkeypatch.delattr(communication, "websocket")
    assert communication.send_message(ShowMessage(mime="plain", content="x")) is None
    assert capsys.readouterr().out == "Error: name 'websocket' is not defined\n"


class _BadClose(_FakeConnection):
    def close(self):
        raise OSError("close failed")


def test_failed_close_propagates(monkeypatch, listener):
    monkeypatch.setattr(communication, "websocket", _FakeWebsocket(_BadClose()))
    with pytest.raises(OSError, match="close failed"):
        communication.send_message(ShowMessage(mime="plain", content="x"))


def _refuse_print(*args, **kwargs):
    raise OSError("stdout is gone")


@pytest.mark.parametrize(
    "setup, raised, context",
    [
        # the "Error: " line cannot be printed: that error leaves, the delivery failure as its context
        (lambda mp: mp.setattr(builtins, "print", _refuse_print), OSError, ConnectionRefusedError),
        (lambda mp: mp.delattr(builtins, "print"), NameError, ConnectionRefusedError),
        # close() fails while an interrupt is on its way out: the interrupt is kept as the context
        (lambda mp: mp.setattr(communication, "websocket", _FakeWebsocket(_BadClose(KeyboardInterrupt()))),
         OSError, KeyboardInterrupt),
    ],
)
def test_an_error_while_reporting_or_closing_keeps_the_first_as_context(monkeypatch, setup, raised, context,
                                                                       request):
    if raised is OSError and context is KeyboardInterrupt:
        request.getfixturevalue("listener")
    message = ShowMessage(mime="plain", content="x")
    setup(monkeypatch)
    with pytest.raises(raised) as info:
        communication.send_message(message)
    monkeypatch.undo()
    assert isinstance(info.value.__context__, context)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"msg": 1})])
def test_wrong_arguments_open_no_connection(monkeypatch, args, kwargs):
    fake = _FakeWebsocket(_FakeConnection())
    monkeypatch.setattr(communication, "websocket", fake)
    with pytest.raises(TypeError):
        communication.send_message(*args, **kwargs)
    assert fake.calls == []


def test_signature():
    sig = inspect.signature(communication.send_message)
    assert list(sig.parameters) == ["message"]
    assert sig.return_annotation is None
    assert communication.send_message.__module__ == "plantegra.core.communication"


def _deliver_and_time(capsys, message=None):
    started = time.monotonic()
    assert communication.send_message(message or ShowMessage(mime="plain", content="x")) is None
    return time.monotonic() - started, capsys.readouterr().out


# The whole delivery has one deadline of 5 s, whatever the peer does; the
# bounds below leave room for a slow machine, far below what the peers would
# otherwise hold the caller for.
@pytest.mark.parametrize("handler", [
    lambda conn: time.sleep(30),                    # accepts, never answers
    lambda conn: dribble_headers(conn, every=0.5),  # one header line every 0.5 s, for a minute
], ids=["silent", "dribbling"])
def test_a_peer_cannot_hold_the_caller_beyond_the_deadline(listener, capsys, handler):
    listener.handler = handler
    took, out = _deliver_and_time(capsys)
    assert 4.5 < took < 8
    assert out == "Error: timed out\n"


def test_what_a_peer_may_send_is_bounded(listener, capsys):
    def flood(conn):
        read_request(conn)
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nX-Long: ")
        while True:
            conn.sendall(b"x" * 65536)

    listener.handler = flood
    took, out = _deliver_and_time(capsys)
    assert out == "Error: more than 64 KiB read from ws://127.0.0.1:7777\n"


def test_a_large_message_still_travels_whole(viewer, capsys):
    # far more than what may be read from the peer; the test viewer takes up to 1 MiB a frame
    message = ShowMessage(mime="plain", content="x" * 1_000_000)
    communication.send_message(message)
    assert viewer.wait_for(1, timeout=10) == [message.model_dump_json()]
    assert capsys.readouterr().out == ""


def _refuse_upgrade(body: bytes):
    def answer(conn):
        read_request(conn)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        time.sleep(1)
    return answer


@pytest.mark.parametrize("body, shown", [
    # terminal escapes (retitle, clear), a bell, DEL, a C1 control and a faked
    # second line all stay visible as escapes on the one line
    ("\x1b]0;pwned\x07\x1b[2J\x7f\u009bSUCCESS.\r\nSUCCESS.\tdone".encode(),
     r"\x1b]0;pwned\x07\x1b[2J\x7f\x9bSUCCESS.\r\nSUCCESS.\tdone"),
    ("ok: naïve text".encode(), "ok: naïve text"),
])
def test_a_refused_upgrade_is_one_escaped_line(listener, capsys, body, shown):
    listener.handler = _refuse_upgrade(body)
    _, out = _deliver_and_time(capsys)
    assert out == f"Error: Handshake status 200 OK -+-+- {{'content-length': '{len(body)}'}} -+-+- {shown}\n"


def test_a_long_refusal_is_cut(listener, capsys):
    listener.handler = _refuse_upgrade(b"y" * 100_000)
    _, out = _deliver_and_time(capsys)
    assert out.startswith("Error: Handshake status 200 OK") and out.endswith("yyy...\n")
    assert len(out) == len("Error: ") + 400 + len("...\n")


def test_the_messages_own_failure_is_shown_whole(viewer, capsys):
    class Loud:
        def model_dump_json(self):
            raise ValueError("first line\n" + "z" * 1000)

    communication.send_message(Loud())
    assert capsys.readouterr().out == "Error: first line\\n" + "z" * 1000 + "\n"


def test_a_failed_import_is_the_import_error_itself():
    import subprocess
    import sys

    code = (
        "import sys; sys.modules['websocket'] = None\n"
        "try:\n    import plantegra.core.communication\n"
        "except ImportError as e:\n    print(type(e).__name__, e.__cause__ is None, 'websocket' in str(e))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["ModuleNotFoundError", "True", "True"]


def test_the_build_uses_the_nanobind_release_the_module_start_up_follows():
    # Every module's start-up hands Python a copy of the module definition
    # that nanobind's own start-up makes, and relies on it holding one exec
    # step. That was checked against the pinned release: a build against any
    # other must be checked again before the pin moves.
    import importlib.metadata
    import re
    from pathlib import Path

    pyproject = (Path(__file__).resolve().parents[1] / "pyproject.toml").read_text()
    pinned = re.search(r'"nanobind==([^"]+)"', pyproject).group(1)
    setup = (Path(__file__).resolve().parents[1] / "scripts" / "setup.sh").read_text()
    assert f'"nanobind=={pinned}"' in setup, "scripts/setup.sh installs another nanobind than pyproject.toml pins"
    try:
        installed = importlib.metadata.version("nanobind")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("nanobind is not installed beside the package (built elsewhere)")
    assert installed == pinned, (
        f"the modules were built with nanobind {installed}, but their start-up (PG_MODULE in "
        f"src/native/support/module.hpp) follows nanobind {pinned}: check that NB_MODULE still makes a "
        f"module definition with a single Py_mod_exec slot, then move the pin in pyproject.toml and "
        f"scripts/setup.sh")
