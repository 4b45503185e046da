"""The viewer transport: one connection and one text frame per message."""

from __future__ import annotations

import _thread
import base64
import builtins
import hashlib
import inspect
import signal
import socket
import threading
import time
import tracemalloc
import types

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

    def send_close(self):
        pass

    def recv_frame(self):
        return types.SimpleNamespace(opcode=8)  # the peer's closing frame

    def shutdown(self):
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
    def shutdown(self):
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
    # line and paragraph separators and the bidirectional controls: the line reads as it is written
    ("a\u2028b\u2029c \u202a\u202b\u202c\u202d\u202e \u2066\u2067\u2068\u2069 d".encode(),
     r"a\u2028b\u2029c \u202a\u202b\u202c\u202d\u202e \u2066\u2067\u2068\u2069 d"),
    # their neighbours are ordinary text
    ("\u2027\u202f\u2065\u206a".encode(), "\u2027\u202f\u2065\u206a"),
])
def test_a_refused_upgrade_is_one_escaped_line(listener, capsys, body, shown):
    listener.handler = _refuse_upgrade(body)
    _, out = _deliver_and_time(capsys)
    assert out == f"Error: Handshake status 200 OK -+-+- {{'content-length': '{len(body)}'}} -+-+- {shown}\n"


def test_a_long_refusal_is_cut(listener, capsys):
    # far beyond what is shown, within what may be read
    listener.handler = _refuse_upgrade(b"y" * 60_000)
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


def _upgrade(conn):
    """Answer the opening handshake as a viewer does."""
    request = read_request(conn).decode("latin-1")
    key = next(line.split(":", 1)[1].strip() for line in request.split("\r\n")
               if line.lower().startswith("sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


def _read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise OSError("the client hung up")
        data += chunk
    return data


def _read_until_closing_frame(conn):
    """Read the client's frames up to its closing frame."""
    while True:
        first, second = _read_exactly(conn, 2)
        length = second & 0x7F
        if length >= 126:
            length = int.from_bytes(_read_exactly(conn, 2 if length == 126 else 8), "big")
        _read_exactly(conn, length + (4 if second & 0x80 else 0))
        if first & 0x0F == 8:
            return


_HUGE_FRAME = b"\x82\x7f" + (2**40).to_bytes(8, "big")  # a binary frame that announces 2^40 bytes
_FILLER = b"\0" * 65536
_SMALL_FRAMES = (b"\x82\x7d" + b"x" * 125) * 500


def _huge_answer_to_the_close(conn):
    _upgrade(conn)
    _read_until_closing_frame(conn)
    conn.sendall(_HUGE_FRAME)
    while True:
        conn.sendall(_FILLER)


def _flood_after_the_upgrade(conn):
    _upgrade(conn)
    while True:
        conn.sendall(_SMALL_FRAMES)


class _Unserialisable:
    def model_dump_json(self):
        raise ValueError("cannot be serialised")


class _Unsendable:
    def model_dump_json(self):
        return 12345  # not text: the send itself fails


@pytest.mark.parametrize("message, shown", [
    (ShowMessage(mime="plain", content="x"), ""),
    (_Unserialisable(), "Error: cannot be serialised\n"),
    (_Unsendable(), "Error: object of type 'int' has no len()\n"),
], ids=["sent", "unserialisable", "failed send"])
@pytest.mark.parametrize("handler", [_huge_answer_to_the_close, _flood_after_the_upgrade],
                         ids=["2^40-byte frame", "flood"])
def test_the_closing_handshake_is_bounded_on_every_path(listener, capsys, handler, message, shown):
    listener.handler = handler
    tracemalloc.start()
    try:
        took, out = _deliver_and_time(capsys, message)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert out == shown
    assert took < 5
    # 64 KiB read at most, in a few copies; the peer sends without end
    assert peak < 1_000_000


def test_what_is_read_stops_at_the_bound(listener, capsys, monkeypatch):
    # one header line far longer than the bound, then the end of the answer: never reached
    answer = b"HTTP/1.1 101 Switching Protocols\r\nX-Long: " + b"x" * 10_000_000 + b"\r\n\r\n"

    def long_header(conn):
        read_request(conn)
        conn.sendall(answer)
        time.sleep(2)

    handed_out = []

    class Counting(communication._ViewerSocket):
        def recv(self, *args):
            data = super().recv(*args)
            handed_out.append(len(data))
            return data

    monkeypatch.setattr(communication, "_ViewerSocket", Counting)
    listener.handler = long_header
    tracemalloc.start()
    try:
        _, out = _deliver_and_time(capsys)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert out == "Error: more than 64 KiB read from ws://127.0.0.1:7777\n"
    assert sum(handed_out) == 64 * 1024
    # the library keeps a header line a byte at a time, an object each: some 45 bytes for each byte read
    assert peak < 4_000_000


def _interrupt_main_thread(way):
    if way == "SIGINT":
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    else:
        _thread.interrupt_main()  # raised once the main thread next checks, without waking it


@pytest.mark.parametrize("message, way", [
    (ShowMessage(mime="plain", content="x"), "SIGINT"),
    (_Unserialisable(), "SIGINT"),
    (ShowMessage(mime="plain", content="x"), "interrupt_main"),
])
def test_an_interrupt_during_the_closing_handshake_propagates(listener, capsys, message, way):
    hung_up = threading.Event()

    def stall_the_close(conn):
        _upgrade(conn)
        _read_until_closing_frame(conn)
        _interrupt_main_thread(way)
        conn.settimeout(10)
        while conn.recv(4096):
            pass
        hung_up.set()

    listener.handler = stall_the_close
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            communication.send_message(message)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert hung_up.wait(5), "the connection was left open"
    assert "Error: " not in capsys.readouterr().out or isinstance(message, _Unserialisable)
