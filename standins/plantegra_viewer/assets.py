"""The viewer page: markup, script and style (no inline script or style, so a strict CSP holds)."""

PAGE_HTML = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>plantegra viewer</title>
<link rel="stylesheet" href="/style.css">
<script src="/app.js" defer></script>
</head>
<body>
<header class="top"><h1>plantegra viewer</h1><span id="status">connecting…</span></header>
<main id="messages"></main>
</body>
</html>
"""

APP_JS = r"""
"use strict";
// Every field of a message is shown as text: nothing a message carries is
// ever parsed as markup by this page.
let last = 0;
const list = document.getElementById("messages");
const statusLine = document.getElementById("status");
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function parsed(text) {
  try { return JSON.parse(text); } catch (e) { return undefined; }
}

function pretty(text) {
  const v = parsed(text);
  return v === undefined ? text : JSON.stringify(v, null, 2);
}

function image(b64) {
  const img = el("img");
  img.alt = "image";
  img.src = "data:image/png;base64," + b64;
  return img;
}

function table(rows, head) {
  const t = el("table");
  const hr = el("tr");
  for (const h of head) hr.append(el("th", null, h));
  t.append(hr);
  for (const r of rows) {
    const tr = el("tr");
    for (const c of r) tr.append(el("td", null, c));
    t.append(tr);
  }
  return t;
}

function netlist(box, text) {
  const env = parsed(text);
  const n = env && typeof env === "object" ? env.netlist : undefined;
  if (!n || typeof n !== "object") {
    box.append(el("pre", null, text));
    return;
  }
  const inst = n.instances && typeof n.instances === "object" ? n.instances : {};
  box.append(el("h3", null, "instances"), table(Object.entries(inst).map(([k, v]) =>
    [k, typeof v === "string" ? v : (v && v.component) || ""]), ["instance", "component"]));
  const conn = n.connections && typeof n.connections === "object" ? n.connections : {};
  if (Object.keys(conn).length)
    box.append(el("h3", null, "connections"), table(Object.entries(conn), ["from", "to"]));
  const ports = n.ports && typeof n.ports === "object" ? n.ports : {};
  if (Object.keys(ports).length)
    box.append(el("h3", null, "ports"), table(Object.entries(ports), ["port", "instance,port"]));
  const d = el("details");
  d.append(el("summary", null, "JSON"), el("pre", null, JSON.stringify(env, null, 2)));
  box.append(d);
}

function body(m) {
  const box = el("div", "body");
  const content = typeof m.content === "string" ? m.content : "";
  if (m.kind === "error") {
    box.append(el("p", "message", m.message));
    const p = el("p", "path");
    p.append("details: ", el("code", null, m.path));
    box.append(p);
    if (typeof m.log === "string") box.append(el("pre", "log", m.log));
    return box;
  }
  if (m.kind !== "show") {
    box.append(el("pre", null, content));
    return box;
  }
  switch (m.mime) {
    case "png":
      box.append(BASE64.test(content) ? image(content) : el("pre", null, content));
      break;
    case "base64":
      if (content.startsWith("iVBORw0KGgo") && BASE64.test(content)) box.append(image(content));
      else box.append(el("p", null, "binary data, " + Math.floor(content.length * 3 / 4) + " bytes"),
                      el("pre", "b64", content.slice(0, 4000)));
      break;
    case "html": {
      const f = el("iframe");
      f.setAttribute("sandbox", "allow-scripts");
      f.title = "HTML content";
      f.src = "/content/" + encodeURIComponent(m.id);
      box.append(f);
      break;
    }
    case "gds": {
      const p = el("p");
      p.append("GDS file: ", el("code", null, content));
      box.append(p);
      break;
    }
    case "netlist":
      netlist(box, content);
      break;
    case "json":
    case "dict":
      box.append(el("pre", null, pretty(content)));
      break;
    default:  // yaml, plain and anything else: text as it came
      box.append(el("pre", null, content));
  }
  return box;
}

function card(m) {
  const c = el("article", "card " + (m.kind === "error" ? "failure" : "shown"));
  c.dataset.id = String(m.id);
  c.dataset.kind = String(m.kind);
  if (m.mime) c.dataset.mime = String(m.mime);
  const h = el("header");
  h.append(el("span", "label", m.kind === "error" ? (m.category || "error") : (m.mime || m.kind)),
           el("time", null, m.received));
  c.append(h, body(m));
  return c;
}

async function poll() {
  try {
    const r = await fetch("/messages?after=" + last, {cache: "no-store"});
    for (const m of await r.json()) {
      list.prepend(card(m));
      last = Math.max(last, Number(m.id) || 0);
    }
    statusLine.textContent = "listening";
  } catch (e) {
    statusLine.textContent = "viewer not reachable";
  }
  setTimeout(poll, 500);
}

poll();
"""

STYLE_CSS = """
body { font-family: system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #1d1f23; }
.top { display: flex; align-items: baseline; gap: 1em; padding: .6em 1em; background: #20242c; color: #fff; }
.top h1 { font-size: 1.1em; margin: 0; }
#status { font-size: .85em; opacity: .8; }
main { padding: 1em; display: grid; gap: 1em; }
.card { background: #fff; border-radius: 6px; box-shadow: 0 1px 3px rgba(0,0,0,.15); overflow: hidden; }
.card header { display: flex; justify-content: space-between; padding: .4em .8em; background: #e8ebf0; font-size: .85em; }
.card.failure header { background: #f8d7da; color: #721c24; }
.label { font-weight: 600; }
.body { padding: .6em .8em; }
pre { white-space: pre-wrap; word-break: break-word; margin: 0; font-size: .85em; }
pre.log { background: #1d1f23; color: #e6e6e6; padding: .6em; max-height: 30em; overflow: auto; }
img { max-width: 100%; }
iframe { width: 100%; height: 28em; border: 1px solid #ccd; }
table { border-collapse: collapse; font-size: .85em; margin-bottom: .6em; }
td, th { border: 1px solid #ccd; padding: .2em .5em; text-align: left; }
"""
