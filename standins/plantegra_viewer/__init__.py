"""A small stand-in for the browser viewer.

It takes viewer messages on ws://127.0.0.1:7777 and shows them on a page
served over HTTP on the local machine (by default http://127.0.0.1:7778/):
PNG images, HTML in a sandboxed frame, text, YAML and JSON, netlists, GDS
paths, and build failures with their log. Run it with ``python -m plantegra_viewer``.
"""

from .server import Viewer

__all__ = ["Viewer"]
