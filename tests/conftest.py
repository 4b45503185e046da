"""Shared fixtures: a recording viewer on the WebSocket port and a small project."""

from __future__ import annotations

import contextlib
import shutil
import socket
import textwrap
import threading
import time
from pathlib import Path

import pytest

VIEWER_HOST = "127.0.0.1"
VIEWER_PORT = 7777


def listen_on(host: str, port: int) -> socket.socket:
    """A listening socket on ``host:port``."""
    # A previous test's socket may linger briefly; retry rather than fail.
    deadline = time.monotonic() + 5.0
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((host, port))
            sock.listen(16)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Viewer:
    """A WebSocket server that records every text frame it receives."""

    def __init__(self, host: str = VIEWER_HOST, port: int = VIEWER_PORT) -> None:
        from websockets.sync.server import serve

        self.host, self.port = host, port
        self._frames: list[str] = []
        self._binary: list[bytes] = []
        self._connections = 0
        self._cond = threading.Condition()
        self._server = serve(self._handle, sock=listen_on(host, port), compression=None)
        self._thread = threading.Thread(target=self._server.serve_forever, name="viewer", daemon=True)
        self._thread.start()

    def _handle(self, connection) -> None:
        with self._cond:
            self._connections += 1
            self._cond.notify_all()
        try:
            for message in connection:
                with self._cond:
                    if isinstance(message, str):
                        self._frames.append(message)
                    else:
                        self._binary.append(message)
                    self._cond.notify_all()
        except Exception:
            pass  # an abrupt disconnect is the client's business, not the viewer's

    @property
    def url(self) -> str:
        return f"ws://{self.host}:{self.port}"

    @property
    def frames(self) -> list[str]:
        with self._cond:
            return list(self._frames)

    @property
    def binary_frames(self) -> list[bytes]:
        with self._cond:
            return list(self._binary)

    @property
    def connections(self) -> int:
        with self._cond:
            return self._connections

    def wait_for(self, n: int = 1, timeout: float = 5.0) -> list[str]:
        """Block until ``n`` text frames have arrived; return them all."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._frames) >= n, timeout=timeout):
                raise TimeoutError(f"viewer got {len(self._frames)} of {n} frames: {self._frames!r}")
            return list(self._frames)

    def wait_for_connections(self, n: int = 1, timeout: float = 5.0) -> int:
        with self._cond:
            if not self._cond.wait_for(lambda: self._connections >= n, timeout=timeout):
                raise TimeoutError(f"viewer saw {self._connections} of {n} connections")
            return self._connections

    def close(self) -> None:
        self._server.shutdown()
        self._thread.join(timeout=5)


class Listener:
    """A plain TCP listener on the viewer's port: whatever else a local user may run there.

    Each accepted connection is answered by ``handler(conn)`` on a thread of
    its own; by default it is held open and nothing is said.
    """

    def __init__(self, handler=None) -> None:
        self.handler = handler or (lambda conn: None)
        self.accepted: list[socket.socket] = []
        self._server = listen_on(VIEWER_HOST, VIEWER_PORT)
        threading.Thread(target=self._accept, name="listener", daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            self.accepted.append(conn)
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn: socket.socket) -> None:
        try:
            self.handler(conn)
        except OSError:
            pass  # the client hung up

    def close(self) -> None:
        # A shutdown wakes the accepting thread; a close alone would leave
        # the port bound while it waits.
        with contextlib.suppress(OSError):
            self._server.shutdown(socket.SHUT_RDWR)
        self._server.close()
        for conn in self.accepted:
            conn.close()


def read_request(conn: socket.socket) -> bytes:
    """The client's opening handshake request, read up to its blank line."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def dribble_headers(conn: socket.socket, every: float = 0.5, lines: int = 120) -> None:
    """Answer a handshake with one header line every ``every`` seconds, never ending the headers."""
    read_request(conn)
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\n")
    for i in range(lines):
        time.sleep(every)
        conn.sendall(b"X-Slow-%d: yes\r\n" % i)


@pytest.fixture
def listener():
    server = Listener()
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def viewer():
    server = Viewer()
    try:
        yield server
    finally:
        server.close()


@pytest.fixture(autouse=True)
def fresh_platform():
    """Every test starts with no active PDK, a pristine demo PDK and the cell cache on."""
    import cellkern
    import demopdk
    import lithone.pdk

    lithone.pdk._ACTIVE = None
    demopdk.get_pdk(fresh=True)
    cellkern.conf.config.cell_layout_cache = True
    yield
    lithone.pdk._ACTIVE = None
    cellkern.conf.config.cell_layout_cache = True


@pytest.fixture
def bytecode_cache(monkeypatch):
    """Python's default of reading and writing __pycache__ for the rest of the test.

    PYTHONDONTWRITEBYTECODE, often set where tests run, turns the writing off
    and with it hides what a stale cache does; child processes started with
    ``os.environ`` get the default as well.
    """
    import sys

    monkeypatch.delenv("PYTHONDONTWRITEBYTECODE", raising=False)
    monkeypatch.setattr(sys, "dont_write_bytecode", False)


# A code cell whose parameter default is formatted in; its build prints it.
BOX_PY = """\
import lithone as lt
from demopdk.cells import straight


@lt.cell
def box(w: float = {}) -> lt.Component:
    print("w =", w)
    return straight(length=w)
"""


def rewrite_within_the_second(path: Path, text: str) -> None:
    """Write ``text``, of the file's size, over ``path`` and give the file back its modification time.

    An edit within the second of the last one looks like this to the
    interpreter's bytecode cache, which compares the size and the whole
    seconds of the modification time only.
    """
    import os

    before = path.stat()
    assert len(text.encode()) == before.st_size
    path.write_text(text)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def stale_bytecode(path: Path) -> None:
    """The interpreter's own cache of ``path`` as it is now, as a plain import of it writes."""
    import py_compile

    py_compile.compile(str(path), doraise=True, invalidation_mode=py_compile.PycInvalidationMode.TIMESTAMP)


@pytest.fixture
def netlists_written_as_safe_dump(monkeypatch):
    """Every netlist load_deck makes in a test is also written by convert-deck's YAML writer, which must
    give yaml.safe_dump's text for it, or its error."""
    import yaml
    from plantegra.core import load_deck as ld
    from plantegra.core.cli import convert_deck as cd

    real = ld.load_deck

    def outcome(write):
        pieces: list[str] = []
        try:
            write(pieces)
        except yaml.YAMLError as exc:
            return type(exc), str(exc), pieces
        return "".join(pieces)

    def load_deck(*args, **kwargs):
        netlist = real(*args, **kwargs)
        ours = outcome(lambda pieces: cd._write_yaml(netlist, pieces.append))
        # safe_dump takes minutes over the large decks of the reader's bounds: those netlists
        # (beyond 1 MB of text) are written by the writer alone, which must take them itself
        if isinstance(ours, str) and len(ours) > 1_000_000:
            assert cd._write_yaml(netlist, lambda piece: None)
        else:
            assert ours == outcome(lambda pieces: pieces.append(yaml.safe_dump(netlist, sort_keys=False)))
        return netlist

    monkeypatch.setattr(ld, "load_deck", load_deck)


ROUTE_PIC = """\
instances:
  s1:
    component: straight
    settings:
      length: 20
  b1: bend_euler
  s2:
    component: straight
    settings: {}
placements:
  s1: {x: 0, y: 0, rotation: 0}
  b1: {x: 20, y: 0, rotation: 0, port: o1}
  s2: {x: 30, y: 10, rotation: 90, port: o1}
connections:
  s1,o2: b1,o1
  b1,o2: s2,o1
ports:
  o1: s1,o1
  o2: s2,o2
"""

PAIR_PIC = """\
instances:
  c1: coupler
  t1:
    component: taper
    settings: {length: 5}
placements:
  t1: {x: 10, y: 0.35, port: o1}
connections:
  c1,o3: t1,o1
ports:
  in1: c1,o1
  in2: c1,o2
  out: t1,o2
"""

CUSTOM_PY = '''\
import lithone as lt
from demopdk.cells import straight  # imported cells are not this file's cells


@lt.cell
def double_straight(length: float = 5.0, gap: float = 3.0) -> lt.Component:
    """Two parallel straights."""
    c = lt.Component()
    for i, y in enumerate((0.0, gap)):
        ref = c.add_ref(straight(length=length), name=f"s{i}")
        ref.move(0, y)
    c.add_port("o1", port=c.references[0].ports["o1"])
    c.add_port("o2", port=c.references[0].ports["o2"])
    return c


def helper():
    return 1
'''


@pytest.fixture
def tmp_project(tmp_path, monkeypatch) -> Path:
    """A project with two netlist cells (one in a sub-folder) and one code cell; cwd inside."""
    root = tmp_path / "project"
    pics = root / "pics"
    (pics / "sub").mkdir(parents=True)
    (root / "wrenly.yml").write_text("name: pics\npdk:\n  name: demo\n")
    (pics / "route.pic.yml").write_text(ROUTE_PIC)
    (pics / "sub" / "pair.pic.yml").write_text(PAIR_PIC)
    (pics / "custom.py").write_text(CUSTOM_PY)
    monkeypatch.chdir(root)
    return root


@pytest.fixture
def write_file():
    """Write dedented text to a path, creating folders; returns the path."""

    def _write(path, text: str) -> Path:
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        return path

    return _write


def defined_twice(name, kept, other) -> str:
    """The line that names the two files of one cell name, the one built first."""
    return (f"Cell '{name}' is defined by both '{kept}' and '{other}': the first is built, the second is not; "
            "rename one of them.")


def installed_plantegra() -> list[str]:
    """The command line of ``plantegra`` as a user runs it: the installed script beside this interpreter.

    A work tree built in place and never installed has no script; its
    package then runs as ``python -m plantegra``.
    """
    import sys

    script = Path(sys.executable).with_name("plantegra")
    return [str(script)] if script.exists() else [sys.executable, "-m", "plantegra"]


def child_env() -> dict[str, str]:
    """The environment for a child interpreter that imports this work tree's package and stand-ins."""
    import os

    import lithone
    import plantegra

    roots = [str(Path(m.__file__).resolve().parents[1]) for m in (plantegra, lithone)]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(dict.fromkeys(roots))}


@pytest.fixture(scope="session")
def built_example(tmp_path_factory) -> Path:
    """The example project after `plantegra make-circuits`, built once per session in a child process."""
    import shutil
    import subprocess

    root = tmp_path_factory.mktemp("built") / "photonics"
    shutil.copytree(Path(__file__).resolve().parents[1] / "examples" / "photonics", root)
    done = subprocess.run([*installed_plantegra(), "make-circuits"], cwd=root, env=child_env(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return root


@pytest.fixture
def example_project(built_example, tmp_path, monkeypatch) -> Path:
    """A private copy of the built example project, with the working directory at its root."""
    import shutil

    root = tmp_path / "photonics"
    shutil.copytree(built_example, root)
    monkeypatch.chdir(root)
    return root


def headless_chromium(*flags: str, capabilities: dict | None = None):
    """Debian's Chromium, headless, driven by its chromedriver; the test is skipped where either is missing."""
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        pytest.skip("chromium and chromium-driver are not installed")
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", *flags):
        options.add_argument(flag)
    for name, value in (capabilities or {}).items():
        options.set_capability(name, value)
    return webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))
