// The Trelvon console: a single-page application over the node's JSON API.
//
// Pages: /instances (the landing page; / leads there), /instances/{vm_id} and /fleet.
// Every text that comes from the API (ids, workflow and action names, exception types, error
// texts) is put into the page as a text node, never parsed as HTML.

const API = "/api";

const WINDOWS = [
  { label: "15 min", ms: 15 * 60 * 1000 },
  { label: "1 h", ms: 60 * 60 * 1000 },
  { label: "6 h", ms: 6 * 60 * 60 * 1000 },
  { label: "24 h", ms: 24 * 60 * 60 * 1000 },
];

const SVG_NS = "http://www.w3.org/2000/svg";

// el("td", {class: "id"}, "text", child, ...): an element whose string children become text
// nodes.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, String(value));
  }
  append(node, children);
  return node;
}

function svg(tag, attrs, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

function link(href, ...children) {
  return el("a", { href, "data-nav": "" }, ...children);
}

async function getJson(path) {
  const response = await fetch(API + path, { headers: { Accept: "application/json" } });
  if (!response.ok) {
    const text = await response.text();
    const error = new Error(`${response.status} ${response.statusText}${text ? ": " + text : ""}`);
    error.status = response.status;
    throw error;
  }
  return response.json();
}

function query(params) {
  const search = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    if (value !== undefined && value !== null) search.set(name, String(value));
  }
  return search.toString();
}

// "2026-12-13 21:00:01", with milliseconds when `precise`.
function formatTime(text, precise) {
  if (!text) return "—";
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toISOString().slice(0, precise ? 23 : 19).replace("T", " ");
}

function shortId(id) {
  return id.slice(0, 8);
}

// Why a VM driver run stopped, in words; the stored tag ("vm_driver.vm_stopped.step") is kept
// for the element's title.
const STOP_REASONS = {
  no_ready_frames_or_waiting_promises: "finished",
  cancelled: "stopped by its node",
  step: "failed in a step",
  snapshot_serialization: "failed to encode its snapshot",
  snapshot_persistence: "failed to save its snapshot",
  effect_handling: "failed to hand on an effect",
  getting_promise_settlements: "failed to read its results",
};

function stopReason(tag) {
  const last = tag.split(".").pop();
  return STOP_REASONS[last] || last.replaceAll("_", " ");
}

// A duration in seconds with its unit, to three significant digits: "850 µs", "32.1 ms",
// "1.25 s", "3.5 min".
function formatSeconds(seconds) {
  if (seconds === null || seconds === undefined) return "—";
  const three = (v) => `${Number(v.toPrecision(3))}`;
  if (seconds === 0) return "0 s";
  if (seconds < 1e-3) return `${three(seconds * 1e6)} µs`;
  if (seconds < 1) return `${three(seconds * 1e3)} ms`;
  if (seconds < 60) return `${three(seconds)} s`;
  return `${three(seconds / 60)} min`;
}

// How long ago, in whole units: "45 s", "12 min", "3 h", "2 d".
function formatAge(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 120) return `${s} s`;
  if (s < 120 * 60) return `${Math.round(s / 60)} min`;
  if (s < 48 * 3600) return `${Math.round(s / 3600)} h`;
  return `${Math.round(s / 86400)} d`;
}

// A node whose latest sample is older than this is no longer taken to be running (nodes sample
// every 10 s by default).
const NODE_SILENT_AFTER_MS = 60 * 1000;

function outcomeBadge(instance) {
  if (instance.outcome) {
    return el("span", { class: `badge ${instance.outcome.kind}` }, instance.outcome.kind);
  }
  if (instance.latest_run && !instance.latest_run.stopped) {
    return el("span", { class: "badge running" }, "running");
  }
  return el("span", { class: "badge" }, "—");
}

// An exception as a line of text: its type, and its message beside it when it has one.
function exceptionText(type, message) {
  return message ? `${type}: ${message}` : type;
}

// A workflow as its start named it: the name, then its version when it has one.
function workflowText(name, version) {
  return version ? `${name}, version ${version}` : name;
}

// What an event says beyond its kind, as text.
function eventDetails(payload) {
  const o = payload.observation || {};
  switch (o.kind) {
    case "vm_started":
      return o.workflow_name ? workflowText(o.workflow_name, o.workflow_version) : "";
    case "effect_emitted": {
      const e = o.effect || {};
      if (e.kind === "action_call") {
        return `#${o.effect_number} ${e.module_name ? e.module_name + "." : ""}${e.action_name}` +
            ` (promise ${e.promise_state_id})`;
      }
      if (e.kind === "unhandled_exception") {
        return `#${o.effect_number} ${exceptionText(e.exception_type, e.exception_message)}`;
      }
      if (e.kind === "sleep") {
        const seconds = e.duration.secs + e.duration.nanos / 1e9;
        // Only the timer of an action's `timeout(s)` may not be skipped: a `sleep(s)` of the
        // workflow and a retry's back-off may.
        const what = e.skip_allowed === false ? "timeout of " : "sleep ";
        return `#${o.effect_number} ${what}${seconds}s (promise ${e.promise_state_id})`;
      }
      return `#${o.effect_number}`;
    }
    case "promise_settled": {
      const s = o.settlement || {};
      return `promise ${o.promise_state_id}` +
          (s.exception_type ? ` ${exceptionText(s.exception_type, s.exception_message)}` : "");
    }
    case "snapshot_persisted":
      return `${o.size_in_bytes} bytes`;
    case "vm_stopped":
      return o.reason && o.reason.error ? o.reason.error : "";
    default:
      return "";
  }
}

// ---- pages ----

let currentWindow = WINDOWS[0];

async function instancesPage(root) {
  const list = el("tbody");
  const status = el("div", { class: "muted" });
  const more = el("button", { hidden: true }, "Load more");
  const buttons = WINDOWS.map((w) =>
    el("button", { class: w === currentWindow ? "selected" : null, "data-window": w.label,
                   onclick: () => { currentWindow = w; render(); } }, w.label));
  root.append(
    el("h1", {}, "Instances"),
    el("div", { class: "toolbar" }, el("span", { class: "muted" }, "Last active within"), buttons),
    el("table", { id: "instances" },
       el("thead", {}, el("tr", {}, ["VM", "Workflow", "Outcome", "Latest run started", "Stopped", "Last event",
                                     "Last active (UTC)"].map((h) => el("th", {}, h)))),
       list),
    status, more);

  const to = new Date();
  const from = new Date(to.getTime() - currentWindow.ms);
  let after = null;
  async function load() {
    more.hidden = true;
    status.textContent = "Loading…";
    try {
      const page = await getJson("/observability-state/instances?" +
          query({ from: from.toISOString(), to: to.toISOString(), limit: 100, after }));
      for (const instance of page.items) list.append(instanceRow(instance));
      after = page.next;
      const shown = list.children.length;
      status.textContent = shown === 0 ? "No instances were active in this window." : "";
      more.hidden = page.items.length < 100;
    } catch (error) {
      status.replaceChildren(el("div", { class: "error" }, `Could not load instances: ${error.message}`));
    }
  }
  more.addEventListener("click", load);
  await load();
}

function instanceRow(instance) {
  const run = instance.latest_run;
  return el("tr", { "data-vm-id": instance.vm_id },
    el("td", { class: "id" }, link(`/instances/${encodeURIComponent(instance.vm_id)}`, instance.vm_id)),
    el("td", { class: "workflow" }, instance.workflow
        ? [instance.workflow.name, instance.workflow.version
            ? el("span", { class: "muted" }, ` version ${instance.workflow.version}`) : ""]
        : el("span", { class: "muted" }, "—")),
    el("td", {}, outcomeBadge(instance)),
    el("td", { class: "time" }, run ? [formatTime(run.started_at), " on ",
                                       el("span", { class: "mono" }, shortId(run.node_id))]
                                     : el("span", { class: "muted" }, "—")),
    el("td", { class: "stopped" }, run && run.stopped ? el("span", { title: run.stopped.reason },
                                         stopReason(run.stopped.reason)) : "—"),
    el("td", { class: "mono kind" }, instance.last_event.kind),
    el("td", { class: "time" }, formatTime(instance.last_event.at)));
}

async function instancePage(root, vmId) {
  root.append(el("div", {}, link("/instances", "← Instances")),
              el("h1", {}, "Instance ", el("span", { class: "mono" }, vmId)));
  const state = el("div", { id: "state" }, "Loading…");
  const events = el("tbody");
  const status = el("div", { class: "muted" });
  const more = el("button", { hidden: true }, "Load more");
  root.append(state, el("h2", {}, "Timeline"),
              el("table", { id: "timeline" },
                 el("thead", {}, el("tr", {}, ["At (UTC)", "Node", "Seq", "Run seq", "Kind", "Details"]
                                                .map((h) => el("th", {}, h)))),
                 events),
              status, more);

  try {
    const instance = await getJson(`/observability-state/instances/${encodeURIComponent(vmId)}`);
    state.replaceChildren(instanceState(instance));
  } catch (error) {
    state.replaceChildren(el("div", { class: "error" },
        error.status === 404 ? "The instance state knows no VM with this id."
                             : `Could not load the instance: ${error.message}`));
  }

  let after = null;
  const seen = [];
  async function load() {
    more.hidden = true;
    try {
      const page = await getJson(`/observability-events/vms/${encodeURIComponent(vmId)}/timeline?` +
                                 query({ limit: 500, after }));
      for (const event of page.items) events.append(eventRow(event));
      seen.push(...page.items);
      const ended = outcomeFromTimeline(seen);
      const dl = state.querySelector("dl.state");
      if (ended && dl) {
        for (const old of dl.querySelectorAll("[data-outcome]")) old.remove();
        dl.append(el("dt", { "data-outcome": "" }, ended[0]),
                  el("dd", { "data-outcome": "", id: "outcome" }, ended[1]));
      }
      after = page.next;
      status.textContent = events.children.length === 0 ? "No events stored for this VM." : "";
      more.hidden = page.items.length < 500;
    } catch (error) {
      status.replaceChildren(el("div", { class: "error" }, `Could not load the timeline: ${error.message}`));
    }
  }
  more.addEventListener("click", load);
  await load();
}

function instanceState(instance) {
  const run = instance.latest_run;
  const rows = [
    ["Workflow", instance.workflow
        ? el("span", { id: "workflow" }, workflowText(instance.workflow.name, instance.workflow.version))
        : "not named by a stored start"],
    ["Outcome", instance.outcome
        ? [outcomeBadge(instance), " at ", formatTime(instance.outcome.at)] : outcomeBadge(instance)],
    ["Latest run", run ? [el("span", { class: "mono" }, run.node_id), " started ",
                          formatTime(run.started_at)] : "none stored"],
    ["Stopped", run && run.stopped ? [el("span", { title: run.stopped.reason },
                                         stopReason(run.stopped.reason)), " at ",
                                      formatTime(run.stopped.at)] : "—"],
    ["Last event", [el("span", { class: "mono" }, instance.last_event.kind), " at ",
                    formatTime(instance.last_event.at), " on ",
                    el("span", { class: "mono" }, shortId(instance.last_event.node_id)),
                    ` #${instance.last_event.node_sequence}`]],
  ];
  return el("dl", { class: "state" }, rows.map(([k, v]) => [el("dt", {}, k), el("dd", {}, v)]));
}

// The kind as shown: an action's timeout timer is stored as a sleep effect, and is named for
// what it is.
function eventKind(event) {
  const o = event.payload.observation || {};
  const e = o.effect || {};
  if (o.kind === "effect_emitted" && e.kind === "sleep" && e.skip_allowed === false) {
    return el("span", { title: event.kind }, "action timeout timer");
  }
  return event.kind;
}

function eventRow(event) {
  return el("tr", { "data-kind": event.kind },
    el("td", { class: "time" }, formatTime(event.at, true)),
    el("td", { class: "mono" }, shortId(event.node_id)),
    el("td", { class: "mono" }, event.node_sequence),
    el("td", { class: "mono" }, event.payload.run_sequence),
    el("td", { class: "mono kind" }, eventKind(event)),
    el("td", { class: "details" }, eventDetails(event.payload)));
}

// What the timeline says of the workflow's end: its exception (type and message), or the value
// it returned as Python shows it (cut after 1024 bytes; events written before the preview
// existed say only that it returned). The events do not keep the run's arguments.
function outcomeFromTimeline(events) {
  for (const event of [...events].reverse()) {
    const o = event.payload.observation || {};
    const e = o.effect || {};
    if (o.kind !== "effect_emitted") continue;
    if (e.kind === "unhandled_exception") {
      return ["Exception", el("span", { class: "mono" },
                              exceptionText(e.exception_type, e.exception_message))];
    }
    if (e.kind === "complete") {
      if (typeof e.result_preview === "string") {
        return ["Result", el("span", { class: "mono" }, e.result_preview)];
      }
      return ["Result", "returned (the value is not kept in the events: " +
                        "wait_for_instance gives it)"];
    }
  }
  return null;
}

const CHARTS = [
  { title: "In-flight actions", value: (s) => s.in_flight_actions },
  { title: "Driven VM runtimes", value: (s) => s.driven_vm_runtimes },
  { title: "Actions completed", value: (s) => s.actions_completed_total },
  { title: "Action handling p50 (seconds)", value: (s) => s.action_handling_seconds.p50 },
];

async function fleetPage(root) {
  root.append(el("h1", {}, "Fleet"));
  const body = el("div", {}, "Loading…");
  root.append(body);
  let nodes;
  try {
    nodes = await getJson("/essential-metrics/nodes/latest");
  } catch (error) {
    body.replaceChildren(el("div", { class: "error" }, `Could not load the nodes: ${error.message}`));
    return;
  }
  if (nodes.length === 0) {
    body.replaceChildren(el("div", { class: "muted" }, "No node has stored a sample."));
    return;
  }
  const now = Date.now();
  const silentFor = (s) => now - Date.parse(s.sampled_at);
  // Running nodes first, then the silent ones, most recently seen first.
  nodes.sort((a, b) => (silentFor(a) > NODE_SILENT_AFTER_MS) - (silentFor(b) > NODE_SILENT_AFTER_MS) ||
                       silentFor(a) - silentFor(b));
  body.replaceChildren(
    el("table", { id: "nodes" },
       el("thead", {}, el("tr", {}, ["Node", "State", "Last sample (UTC)", "Workers", "In flight",
                                     "Queued", "VM runtimes", "Completed", "Handling p50"]
                                     .map((h) => el("th", {}, h)))),
       el("tbody", {}, nodes.map((s) => {
         const silent = silentFor(s) > NODE_SILENT_AFTER_MS;
         return el("tr", { "data-node-id": s.node_id, class: silent ? "silent" : null },
           el("td", { class: "id" }, s.node_id),
           el("td", { class: "state" },
              silent ? el("span", { class: "badge silent" }, `not seen for ${formatAge(silentFor(s))}`)
                     : el("span", { class: "badge complete" }, "running")),
           el("td", { class: "time" }, formatTime(s.sampled_at)),
           el("td", {}, `${s.worker_pool_size}`),
           el("td", {}, `${s.in_flight_actions} / ${s.max_in_flight_actions}`),
           el("td", {}, s.queued_action_dispatches),
           el("td", {}, s.driven_vm_runtimes),
           el("td", {}, s.actions_completed_total),
           el("td", { class: "duration" }, formatSeconds(s.action_handling_seconds.p50)));
       }))));

  const to = new Date();
  const from = new Date(to.getTime() - 60 * 60 * 1000);
  // The charts cover the last hour: a node silent for longer has nothing to draw.
  for (const node of nodes.filter((s) => Date.parse(s.sampled_at) >= from.getTime())) {
    const section = el("div", { class: "cards", "data-node-id": node.node_id });
    body.append(el("h2", {}, "Node ", el("span", { class: "mono" }, node.node_id), " — last hour"),
                section);
    try {
      const series = await getJson(`/essential-metrics/nodes/${encodeURIComponent(node.node_id)}/series?` +
          query({ from: from.toISOString(), to: to.toISOString(), bucket_seconds: 60 }));
      for (const chart of CHARTS) {
        const points = series.map((s) => [Date.parse(s.sampled_at), chart.value(s)])
                             .filter(([, v]) => v !== null && v !== undefined);
        section.append(el("div", { class: "card" }, el("h3", {}, chart.title),
                          lineChart(points, from.getTime(), to.getTime())));
      }
    } catch (error) {
      section.append(el("div", { class: "error" }, `Could not load the series: ${error.message}`));
    }
  }
}

// A line chart of [time ms, value] points over [start, end], with the value axis from 0.
function lineChart(points, start, end) {
  const width = 320, height = 120, left = 36, bottom = 16, top = 6, right = 6;
  const max = Math.max(1e-9, ...points.map(([, v]) => v));
  const x = (t) => left + ((t - start) / Math.max(1, end - start)) * (width - left - right);
  const y = (v) => top + (1 - v / max) * (height - top - bottom);
  const chart = svg("svg", { class: "chart", viewBox: `0 0 ${width} ${height}`,
                             preserveAspectRatio: "none", role: "img" });
  chart.append(
    svg("line", { class: "axis", x1: left, y1: height - bottom, x2: width - right, y2: height - bottom }),
    svg("line", { class: "axis", x1: left, y1: top, x2: left, y2: height - bottom }),
    svg("text", { x: 2, y: top + 8 }, formatNumber(max)),
    svg("text", { x: 2, y: height - bottom }, "0"));
  if (points.length > 0) {
    const d = points.map(([t, v], i) => `${i === 0 ? "M" : "L"}${x(t).toFixed(1)},${y(v).toFixed(1)}`)
                    .join(" ");
    chart.append(svg("path", { class: "series", d }));
    if (points.length === 1) {
      const [t, v] = points[0];
      chart.append(svg("circle", { class: "series", cx: x(t).toFixed(1), cy: y(v).toFixed(1), r: 2 }));
    }
  } else {
    chart.append(svg("text", { x: left + 8, y: height / 2 }, "no samples"));
  }
  return chart;
}

function formatNumber(v) {
  if (v >= 1000) return `${Math.round(v)}`;
  return `${Number(v.toPrecision(3))}`;
}

// ---- routing ----

function navigate(path, replace) {
  if (replace) history.replaceState(null, "", path);
  else history.pushState(null, "", path);
  render();
}

let renderToken = 0;

async function render() {
  const token = ++renderToken;
  const path = location.pathname.replace(/\/+$/, "") || "/";
  if (path === "/") {
    navigate("/instances", true);
    return;
  }
  const app = document.getElementById("app");
  const main = el("main");
  const nav = (href, label) =>
    el("a", { href, "data-nav": "", class: path === href || path.startsWith(href + "/") ? "active" : null }, label);
  app.replaceChildren(
    el("header", { class: "top" }, el("span", { class: "brand" }, "Trelvon"),
       el("nav", {}, nav("/instances", "Instances"), nav("/fleet", "Fleet"))),
    main);
  const instance = path.match(/^\/instances\/([^/]+)$/);
  if (path === "/instances") await instancesPage(main);
  else if (instance) await instancePage(main, decodeURIComponent(instance[1]));
  else if (path === "/fleet") await fleetPage(main);
  else main.append(el("h1", {}, "Not found"), el("p", {}, link("/instances", "Instances")));
  if (token === renderToken) document.body.setAttribute("data-ready", path);
}

document.addEventListener("click", (event) => {
  const a = event.target.closest("a[data-nav]");
  if (!a || event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey ||
      event.shiftKey || event.altKey) {
    return;
  }
  event.preventDefault();
  navigate(a.getAttribute("href"), false);
});

window.addEventListener("popstate", render);
render();
