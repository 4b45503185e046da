"""The viewer's two servers: WebSocket for incoming messages, HTTP for the page.

Messages come from programs on this machine but are still outside input: the
page renders every field as text (never as markup), HTML content only inside
a sandboxed frame served from its own URL, images only as checked base64,
and a build failure's log is read here, once, only when the path names an
existing ".log" file. Both servers listen on the loopback address alone; the
HTTP server also checks the Host header so that another site cannot reach it
through a DNS name pointing at 127.0.0.1.
"""

from __future__ import annotations

import itertools
import json
import os
import threading
import time
from collections import deque
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qs, urlsplit

from websockets.datastructures import Headers
from websockets.http11 import Response
from websockets.sync.server import serve

from .assets import APP_JS, PAGE_HTML, STYLE_CSS

HOST = "127.0.0.1"
LOOPBACK_NAMES = {"127.0.0.1", "localhost", "[::1]", "::1"}
KEEP = 500                      # messages kept for the page
MAX_FRAME = 64 * 1024 * 1024    # a PNG travels whole in one frame
MAX_LOG = 256 * 1024            # the tail of a build log shown with its failure


def _read_log(path: Any) -> str | None:
    if not isinstance(path, str) or not path.endswith(".log") or not os.path.isfile(path):
        return None
    try:
        with open(path, "rb") as fh:
            fh.seek(0, os.SEEK_END)
            size = fh.tell()
            fh.seek(max(0, size - MAX_LOG))
            data = fh.read()
    except OSError as exc:
        return f"(the log could not be read: {exc})"
    text = data.decode("utf-8", errors="replace")
    return text if size <= MAX_LOG else "…" + text


def _record(number: int, frame: str) -> dict[str, Any]:
    """What the page shows of one frame."""
    rec: dict[str, Any] = {"id": number, "received": time.strftime("%H:%M:%S")}
    try:
        data = json.loads(frame)
    except ValueError:
        return {**rec, "kind": "invalid", "content": frame}
    if not isinstance(data, dict):
        return {**rec, "kind": "invalid", "content": frame}
    if "category" in data or data.get("type") == "error":
        rec.update(kind="error", category=str(data.get("category", "")), message=str(data.get("message", "")),
                   path=str(data.get("path", "")))
        log = _read_log(data.get("path"))
        if log is not None:
            rec["log"] = log
        return rec
    if "mime" in data:
        content = data.get("content", "")
        return {**rec, "kind": "show", "mime": str(data["mime"]),
                "content": content if isinstance(content, str) else json.dumps(content)}
    return {**rec, "kind": "invalid", "content": frame}


def _loopback_origin(origin: str | None) -> bool:
    if origin is None:
        return True  # programs (not browsers) may send none
    host = urlsplit(origin).hostname
    return host is not None and (host in LOOPBACK_NAMES or f"[{host}]" in LOOPBACK_NAMES)


class Viewer:
    """Both servers, started at once on daemon threads; ``close()`` stops them."""

    def __init__(self, ws_port: int = 7777, http_port: int = 7778, host: str = HOST) -> None:
        self._messages: deque[dict[str, Any]] = deque(maxlen=KEEP)
        self._counter = itertools.count(1)
        self._lock = threading.Condition()
        self._ws = serve(self._on_connection, host, ws_port, max_size=MAX_FRAME, compression=None,
                         process_request=self._check_origin)
        self.ws_port = self._ws.socket.getsockname()[1]
        self._http = ThreadingHTTPServer((host, http_port), self._handler_class())
        self._http.daemon_threads = True
        self.http_port = self._http.server_address[1]
        self.host = host
        self._threads = [threading.Thread(target=self._ws.serve_forever, name="viewer-ws", daemon=True),
                         threading.Thread(target=self._http.serve_forever, name="viewer-http", daemon=True)]
        for t in self._threads:
            t.start()

    @property
    def ws_url(self) -> str:
        return f"ws://{self.host}:{self.ws_port}"

    @property
    def page_url(self) -> str:
        return f"http://{self.host}:{self.http_port}/"

    def messages(self, after: int = 0) -> list[dict[str, Any]]:
        with self._lock:
            return [m for m in self._messages if m["id"] > after]

    def wait_for(self, n: int, timeout: float = 10.0) -> list[dict[str, Any]]:
        with self._lock:
            if not self._lock.wait_for(lambda: len(self._messages) >= n, timeout=timeout):
                raise TimeoutError(f"viewer got {len(self._messages)} of {n} messages")
            return list(self._messages)

    def close(self) -> None:
        self._ws.shutdown()
        self._http.shutdown()
        self._http.server_close()
        for t in self._threads:
            t.join(timeout=5)

    # -- WebSocket ---------------------------------------------------------
    def _check_origin(self, connection, request):
        # Any web page in the browser may open a WebSocket to the loopback
        # address; only local pages and plain programs may send messages.
        if _loopback_origin(request.headers.get("Origin")):
            return None
        return Response(HTTPStatus.FORBIDDEN, "Forbidden", Headers([("Content-Length", "0")]), b"")

    def _on_connection(self, connection) -> None:
        try:
            for frame in connection:
                if isinstance(frame, bytes):
                    frame = frame.decode("utf-8", errors="replace")
                with self._lock:
                    self._messages.append(_record(next(self._counter), frame))
                    self._lock.notify_all()
        except Exception:
            pass  # a sender that drops the connection is its own business

    # -- HTTP --------------------------------------------------------------
    def _handler_class(self):
        viewer = self

        class Handler(BaseHTTPRequestHandler):
            server_version = "viewer"

            def log_message(self, *args) -> None:  # quiet
                pass

            def _send(self, status: int, body: bytes, content_type: str, extra: dict[str, str] | None = None):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("X-Content-Type-Options", "nosniff")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Referrer-Policy", "no-referrer")
                for k, v in (extra or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self) -> None:
                host = (self.headers.get("Host") or "").rsplit(":", 1)[0]
                if host not in LOOPBACK_NAMES:
                    self._send(403, b"forbidden host\n", "text/plain; charset=utf-8")
                    return
                url = urlsplit(self.path)
                page_csp = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src data:; "
                            "frame-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'")
                if url.path == "/":
                    self._send(200, PAGE_HTML.encode(), "text/html; charset=utf-8",
                               {"Content-Security-Policy": page_csp, "X-Frame-Options": "DENY"})
                elif url.path == "/app.js":
                    self._send(200, APP_JS.encode(), "text/javascript; charset=utf-8")
                elif url.path == "/style.css":
                    self._send(200, STYLE_CSS.encode(), "text/css; charset=utf-8")
                elif url.path == "/messages":
                    try:
                        after = int(parse_qs(url.query).get("after", ["0"])[0])
                    except ValueError:
                        after = 0
                    body = json.dumps(viewer.messages(after)).encode()
                    self._send(200, body, "application/json")
                elif url.path.startswith("/content/"):
                    self._content(url.path[len("/content/"):])
                else:
                    self._send(404, b"not found\n", "text/plain; charset=utf-8")

            def _content(self, ident: str) -> None:
                # HTML content in its own document, sandboxed even when opened
                # directly: scripts may run (charts need them) but in an opaque
                # origin that cannot touch the page.
                match = [m for m in viewer.messages() if str(m["id"]) == ident and m.get("mime") == "html"]
                if not match:
                    self._send(404, b"not found\n", "text/plain; charset=utf-8")
                    return
                self._send(200, match[0]["content"].encode("utf-8", errors="replace"), "text/html; charset=utf-8",
                           {"Content-Security-Policy": "sandbox allow-scripts"})

        return Handler
