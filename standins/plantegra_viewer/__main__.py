"""python -m plantegra_viewer [--ws-port 7777] [--http-port 7778] [--open]"""

from __future__ import annotations

import argparse
import threading
import webbrowser

from .server import Viewer


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="plantegra_viewer", description="Show viewer messages in the browser.")
    parser.add_argument("--ws-port", type=int, default=7777, help="WebSocket port for messages (default 7777)")
    parser.add_argument("--http-port", type=int, default=7778, help="HTTP port of the page (default 7778)")
    parser.add_argument("--open", action="store_true", help="open the page in the default browser")
    args = parser.parse_args(argv)
    viewer = Viewer(ws_port=args.ws_port, http_port=args.http_port)
    print(f"Viewer page: {viewer.page_url}  (messages on {viewer.ws_url}); Ctrl-C stops it.", flush=True)
    if args.open:
        webbrowser.open(viewer.page_url)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        viewer.close()


if __name__ == "__main__":
    main()
