/*
 * Keeps the whole API documentation page as one compiled-in string and hands out a view of it. In
 * the browser, the page's `main` fetches openapi.json, stops with an error text if that fails, and
 * otherwise walks `doc.paths`, appending one collapsible block for each method entry that has
 * `responses`. `operation` builds that block through `el`, takes type names from `typeText`, and
 * gives GET entries a button that sends the request and shows the reply. `data-ready` is set on
 * the body after the last block is appended, so it marks a finished render.
 */
#include <trelvon/http_api_docs/docs.hpp>

namespace trelvon::http_api_docs {

namespace {

// The `html` delimiter lets the text hold quotes and backslashes unescaped. `el` turns strings
// into text nodes, so markup inside a description is displayed, not parsed; it skips null
// children, flattens one level of arrays, and makes `onclick` a `click` listener. `typeText` shows
// an array of `$ref` "#/components/schemas/Timestamp" as "Timestamp[]", and a `oneOf` of that
// reference and null as "Timestamp | null". `tryIt` fills path placeholders and leaves empty query
// inputs out: for `/nodes/{id}` with id "a b" and query `limit` 10 it requests the base plus
// `/nodes/a%20b?limit=10`. A reply that is not JSON is shown unformatted.
constexpr std::string_view text = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Trelvon API</title>
<style>
  :root { color-scheme: dark; --bg:#0f1115; --panel:#171a21; --line:#2a2f3a; --text:#d8dde6;
          --muted:#8a93a3; --accent:#6ea8fe; --bad:#f07178; }
  body { margin:0; background:var(--bg); color:var(--text);
         font:14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; }
  main { max-width:1100px; margin:0 auto; padding:16px 20px 48px; }
  h1 { font-size:20px; } h2 { font-size:15px; margin:0; }
  .op { background:var(--panel); border:1px solid var(--line); border-radius:6px; margin:12px 0; }
  .op > summary { padding:10px 12px; cursor:pointer; display:flex; gap:12px; align-items:baseline; }
  .method { font-weight:700; color:var(--accent); font-family:ui-monospace, monospace; }
  .path { font-family:ui-monospace, monospace; }
  .body { padding:0 12px 12px; }
  .muted { color:var(--muted); }
  table { border-collapse:collapse; width:100%; margin:8px 0; }
  th, td { text-align:left; border-bottom:1px solid var(--line); padding:4px 8px; vertical-align:top; }
  input { background:var(--bg); color:var(--text); border:1px solid var(--line); padding:3px 6px;
          width:100%; font:inherit; }
  button { background:var(--bg); color:var(--text); border:1px solid var(--accent);
           border-radius:4px; padding:4px 12px; cursor:pointer; }
  pre { background:var(--bg); border:1px solid var(--line); padding:8px; overflow:auto;
        max-height:400px; white-space:pre-wrap; }
  .error { color:var(--bad); }
  .desc { white-space:pre-line; }
</style>
</head>
<body>
<main>
<h1 id="title">Trelvon API</h1>
<p id="info" class="muted">Loading the OpenAPI document…</p>
<div id="operations"></div>
</main>
<script>
"use strict";
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k.startsWith("on")) node.addEventListener(k.slice(2), v); else node.setAttribute(k, v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}
function resolve(doc, schema) {
  let s = schema || {};
  for (let i = 0; i < 20 && s.$ref; i++) {
    s = s.$ref.replace(/^#\//, "").split("/").reduce((o, k) => (o || {})[k], doc) || {};
  }
  return s;
}
function typeText(doc, schema) {
  if (!schema) return "";
  if (schema.$ref) return schema.$ref.split("/").pop();
  if (schema.allOf && schema.allOf.length === 1) return typeText(doc, schema.allOf[0]);
  if (schema.oneOf) return schema.oneOf.map((s) => typeText(doc, s)).join(" | ");
  if (schema.type === "array") return typeText(doc, schema.items) + "[]";
  return [schema.type, schema.format].filter(Boolean).join(" ") || "any";
}
function operation(doc, base, path, method, op) {
  const params = op.parameters || [];
  const inputs = {};
  const output = el("pre", { hidden: "" });
  const rows = params.map((p) => {
    inputs[p.name] = el("input", { name: p.name, placeholder: p.required ? "required" : "optional" });
    return el("tr", {}, el("td", { class: "path" }, p.name), el("td", {}, p.in),
              el("td", {}, p.required ? "yes" : "no"), el("td", {}, typeText(doc, p.schema)),
              el("td", { class: "desc" }, p.description || ""), el("td", {}, inputs[p.name]));
  });
  const responses = Object.entries(op.responses || {}).map(([status, r]) =>
    el("tr", {}, el("td", {}, status), el("td", { class: "desc" }, r.description || ""),
       el("td", {}, Object.keys(r.content || {}).join(", ") || "no body")));
  async function tryIt() {
    let url = base + path.replace(/\{([^}]+)\}/g, (_, name) =>
      encodeURIComponent(inputs[name] ? inputs[name].value : ""));
    const query = new URLSearchParams();
    for (const p of params) {
      if (p.in === "query" && inputs[p.name].value !== "") query.set(p.name, inputs[p.name].value);
    }
    if ([...query].length) url += "?" + query.toString();
    output.hidden = false;
    output.textContent = "GET " + url + "\n…";
    try {
      const response = await fetch(url, { headers: { Accept: "application/json" } });
      let body = await response.text();
      try { body = JSON.stringify(JSON.parse(body), null, 2); } catch (e) {}
      output.textContent = "GET " + url + "\n" + response.status + " " + response.statusText +
                           "\n\n" + body;
    } catch (error) {
      output.textContent = "GET " + url + "\n" + error;
    }
  }
  return el("details", { class: "op", "data-path": path },
    el("summary", {}, el("span", { class: "method" }, method.toUpperCase()),
       el("span", { class: "path" }, path), el("span", { class: "muted" }, op.summary || "")),
    el("div", { class: "body" },
       op.description ? el("p", { class: "desc" }, op.description) : null,
       params.length ? el("table", {}, el("tr", {}, ["Parameter", "In", "Required", "Type",
                                                      "Description", "Value"].map((h) => el("th", {}, h))),
                          rows) : el("p", { class: "muted" }, "No parameters."),
       el("table", {}, el("tr", {}, ["Status", "Description", "Body"].map((h) => el("th", {}, h))),
          responses),
       method === "get" ? el("button", { type: "button", onclick: tryIt }, "Try it") : null,
       output));
}
async function main() {
  const info = document.getElementById("info");
  let doc;
  try {
    const response = await fetch("openapi.json", { headers: { Accept: "application/json" } });
    if (!response.ok) throw new Error(response.status + " " + response.statusText);
    doc = await response.json();
  } catch (error) {
    info.replaceChildren(el("span", { class: "error" }, "Could not load openapi.json: " + error.message));
    return;
  }
  const base = ((doc.servers || [])[0] || {}).url || "";
  document.getElementById("title").textContent = doc.info.title + " " + doc.info.version;
  info.textContent = "OpenAPI " + doc.openapi + ", served under " + (base || "/") + ".";
  const list = document.getElementById("operations");
  for (const [path, item] of Object.entries(doc.paths || {})) {
    for (const [method, op] of Object.entries(item)) {
      if (typeof op === "object" && op && op.responses) list.append(operation(doc, base, path, method, op));
    }
  }
  document.body.setAttribute("data-ready", "");
}
main();
</script>
</body>
</html>
)html";

}  // namespace

// The view points at static storage, so it stays valid for the whole run and repeated calls return
// the same bytes; a caller that needs an owning body must copy it. The route serving this text
// needs openapi.json beside it, because the script resolves that name against the page's own URL.
// Served at `/docs`, it reads `/openapi.json`, while at `/docs/`, with a trailing slash, it would
// look for `/docs/openapi.json`.
std::string_view page() {
  // The length was fixed at compile time by counting up to the first null character, so a null
  // inside the literal would cut the page short there.
  return text;
}

}  // namespace trelvon::http_api_docs
