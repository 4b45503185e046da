"""The viewer stand-in, in a real headless browser: every kind of message shown, nothing run as markup."""

from __future__ import annotations

import base64
import json
import zlib
import struct

import pytest
import websocket

from plantegra.core.communication import send_message
from plantegra.models import ErrorMessage, ShowMessage

from conftest import headless_chromium


def tiny_png() -> str:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"\x00\xff\x00\x00"  # one red pixel
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    return base64.b64encode(png).decode()


@pytest.fixture
def browser():
    driver = headless_chromium("--disable-gpu")
    try:
        yield driver
    finally:
        driver.quit()


def test_page_shows_every_kind_of_message(tmp_path, browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    from plantegra_viewer import Viewer

    log = tmp_path / "amp.log"
    log.write_text("ERROR\nTraceback (most recent call last):\nValueError: <img src=x onerror=alert(1)>\n")
    hostile = "<script>document.title='pwned'</script><b>bold?</b>"
    envelope = json.dumps({"netlist": {"instances": {"s1": {"component": "straight"}, "<i>": "taper"},
                                       "connections": {"s1,o2": "<i>,o1"}, "ports": {"o1": "s1,o1"}},
                           "schematic": {}})
    messages = [
        ShowMessage(mime="png", content=tiny_png()),
        ShowMessage(mime="html", content="<p id=inside>inside</p><script>try { parent.document.title = 'pwned' } catch (e) {}"
                                           " document.body.setAttribute('data-ran', '1')</script>"),
        ShowMessage(mime="plain", content=hostile),
        ShowMessage(mime="yaml", content="a: 1\nb: [x, y]\n"),
        ShowMessage(mime="json", content='{"k":[1,2]}'),
        ShowMessage(mime="netlist", content=envelope),
        ShowMessage(mime="gds", content="/tmp/<x>.gds"),
        ErrorMessage(category="BUILD_FAILURE", message=f"Could not build {hostile!r}.", path=str(log)),
    ]
    viewer = Viewer(ws_port=7777, http_port=0)
    try:
        for m in messages:
            send_message(m)
        viewer.wait_for(len(messages))
        # A page elsewhere on the web may not post messages into the viewer.
        with pytest.raises(websocket.WebSocketBadStatusException):
            websocket.create_connection(viewer.ws_url, origin="https://evil.example")

        browser.get(viewer.page_url)
        wait = WebDriverWait(browser, 20)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "article.card")) == len(messages))
        cards = {c.get_attribute("data-mime") or c.get_attribute("data-kind"): c
                 for c in browser.find_elements(By.CSS_SELECTOR, "article.card")}

        img = cards["png"].find_element(By.TAG_NAME, "img")
        wait.until(lambda d: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", img) == 1)
        assert cards["plain"].find_element(By.TAG_NAME, "pre").text == hostile
        assert cards["yaml"].find_element(By.TAG_NAME, "pre").text == "a: 1\nb: [x, y]"
        assert json.loads(cards["json"].find_element(By.TAG_NAME, "pre").text) == {"k": [1, 2]}
        assert "<i>" in cards["netlist"].find_element(By.TAG_NAME, "table").text
        assert cards["gds"].find_element(By.TAG_NAME, "code").text == "/tmp/<x>.gds"
        failure = cards["error"]
        assert "BUILD_FAILURE" in failure.text and hostile in failure.text
        assert failure.find_element(By.CSS_SELECTOR, "pre.log").text == log.read_text().rstrip("\n")
        # Nothing a message carried became markup of the page.
        assert browser.find_elements(By.CSS_SELECTOR, "main script, main b, main img[onerror]") == []

        frame = cards["html"].find_element(By.TAG_NAME, "iframe")
        assert frame.get_attribute("sandbox") == "allow-scripts"
        browser.switch_to.frame(frame)
        wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ran") == "1")
        browser.switch_to.default_content()
        assert browser.title == "plantegra viewer"
    finally:
        viewer.close()
