/*
 * Serves a dashboard page that is held in the program as one string, along with the JSON that
 * lists it and links a tool to it. A host finds the page through the listing or the tool metadata,
 * then reads it by its address. Inside the host's frame the page sends ui/initialize, applies the
 * returned theme, reports that it is initialized and only then loads its data with three tool
 * calls. Requests and replies travel as JSON-RPC window messages, matched by a running id. All
 * three functions use the same address constant, which keeps listing, reading and linking in
 * agreement.
 */
#include "handler/dashboard.hpp"

namespace zorv::handler {

namespace {

// The page is compiled in; it reaches its data only through the host's tool calls.
constexpr std::string_view kPage = R"ZORVHTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zorv Dashboard</title>
<style>
:root {
  --bg: var(--color-background-primary, #0b1220);
  --bg2: var(--color-background-secondary, #111a2e);
  --fg: var(--color-text-primary, #e2e8f0);
  --muted: var(--color-text-secondary, #94a3b8);
  --border: var(--color-border-primary, rgba(148, 163, 184, 0.22));
  --accent: var(--color-ring-primary, #38bdf8);
  --ok: var(--color-text-success, #22c55e);
  --warn: var(--color-text-warning, #f59e0b);
}
* { box-sizing: border-box; }
body { margin: 0; padding: 12px; background: var(--bg); color: var(--fg);
  font-family: var(--font-sans, system-ui, -apple-system, "Segoe UI", sans-serif); font-size: 13px; }
header { display: flex; align-items: center; gap: 10px; margin-bottom: 12px; }
header .titles { flex: 1; }
h1 { font-size: 16px; margin: 0; }
.sub { color: var(--muted); font-size: 12px; }
.pill { display: inline-flex; align-items: center; gap: 6px; padding: 3px 10px; border-radius: 999px;
  border: 1px solid var(--border); background: var(--bg2); }
.dot { width: 8px; height: 8px; border-radius: 50%; background: var(--ok); }
button { background: var(--bg2); color: var(--fg); border: 1px solid var(--border); border-radius: 8px;
  padding: 5px 12px; cursor: pointer; font: inherit; }
button:hover { border-color: var(--accent); }
.card { background: var(--bg2); border: 1px solid var(--border); border-radius: 12px; padding: 12px;
  margin-bottom: 12px; }
.card h2 { font-size: 13px; margin: 0 0 10px; color: var(--accent); }
.grid { display: grid; grid-template-columns: 1fr 1fr; gap: 8px 16px; }
.label { color: var(--muted); font-size: 11px; }
.value { font-weight: 600; overflow-wrap: anywhere; }
.row { display: flex; gap: 8px; margin-bottom: 8px; }
input { flex: 1; background: var(--bg); color: var(--fg); border: 1px solid var(--border);
  border-radius: 8px; padding: 5px 8px; font: inherit; }
.list { max-height: 220px; overflow-y: auto; }
.item { border-top: 1px solid var(--border); padding: 6px 0; }
.item:first-child { border-top: none; }
.head { display: flex; justify-content: space-between; gap: 8px; }
.head .right { color: var(--muted); white-space: nowrap; }
.body { color: var(--muted); margin-top: 2px; overflow-wrap: anywhere; }
.empty { color: var(--muted); font-style: italic; }
.warn { color: var(--warn); }
</style>
</head>
<body>
<header>
  <div class="titles">
    <h1>Zorv Mindspan</h1>
    <div class="sub">Persistent SQLite + sqlite-vec &amp; Trace Inspector</div>
  </div>
  <span class="pill"><span class="dot"></span><span id="pill">Loading...</span></span>
  <button id="refresh" type="button">Refresh</button>
</header>
<section class="card">
  <h2>Active Model &amp; Vector Storage</h2>
  <div class="grid">
    <div><div class="label">Model</div><div class="value" id="model">&mdash;</div></div>
    <div><div class="label">Device / Mode</div><div class="value" id="device">&mdash;</div></div>
    <div><div class="label">SQLite Chunks</div><div class="value" id="chunks">0</div></div>
    <div><div class="label">sqlite-vec Vectors</div><div class="value" id="vectors">0</div></div>
    <div><div class="label">Energy Profile</div><div class="value" id="energy">&mdash;</div></div>
    <div><div class="label">Status</div><div class="value" id="status">OK</div></div>
  </div>
</section>
<section class="card">
  <h2>Saved Memory Explorer</h2>
  <div class="row">
    <input id="filter" type="text" placeholder="Filter persisted memories...">
    <button id="search" type="button">Search</button>
  </div>
  <div class="list" id="memories"><div class="empty">Loading persisted memories...</div></div>
</section>
<section class="card">
  <h2>Live Trace Log</h2>
  <div class="list" id="logs"><div class="empty">Waiting for MCP trace events...</div></div>
</section>
<script>
(function () {
  "use strict";
  var nextId = 1;
  var pending = {};
  var RPC_TIMEOUT_MS = 8000;
  function $(id) { return document.getElementById(id); }
  function esc(v) {
    return String(v == null ? "" : v).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }
  function showStatus(text) { $("status").textContent = String(text); }
  function request(method, params) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var timer = setTimeout(function () {
        delete pending[id];
        reject(new Error("MCP App RPC timeout"));
      }, RPC_TIMEOUT_MS);
      pending[id] = { resolve: resolve, reject: reject, timer: timer };
      window.parent.postMessage({ jsonrpc: "2.0", id: id, method: method, params: params }, "*");
    });
  }
  function notify(method, params) {
    window.parent.postMessage({ jsonrpc: "2.0", method: method, params: params }, "*");
  }
  function applyTheme(ctx) {
    var vars = ctx && ctx.styles && ctx.styles.variables;
    if (!vars) return;
    Object.keys(vars).forEach(function (name) {
      if (name.indexOf("--") === 0) document.documentElement.style.setProperty(name, vars[name]);
    });
  }
  window.addEventListener("message", function (event) {
    if (event.source !== window.parent) return;
    var msg = event.data;
    if (!msg || typeof msg !== "object") return;
    if (msg.id != null && pending[msg.id]) {
      var p = pending[msg.id];
      delete pending[msg.id];
      clearTimeout(p.timer);
      if (msg.error) p.reject(new Error((msg.error && msg.error.message) || "RPC error"));
      else p.resolve(msg.result);
      return;
    }
    if (msg.method === "ui/notifications/tool-result") {
      var params = msg.params || {};
      render(params.structuredContent || params);
    } else if (msg.method === "ui/notifications/host-context-changed") {
      applyTheme(msg.params);
    }
  });
  function toolValue(result) {
    if (result && result.structuredContent) return result.structuredContent;
    if (result && result.content && result.content[0] && typeof result.content[0].text === "string") {
      return JSON.parse(result.content[0].text);
    }
    return result;
  }
  function callTool(name, args) {
    return request("tools/call", { name: name, arguments: args }).then(toolValue);
  }
  function lastSegments(path) {
    var parts = String(path || "").split(/[\\/]/).filter(function (s) { return s.length > 0; });
    return parts.slice(-2).join("/");
  }
  function render(snap) {
    if (!snap || typeof snap !== "object") return;
    var model = snap.model || snap;
    if (model.model_name) {
      $("pill").textContent = model.model_name + " \u00b7 " + (model.device || "");
      $("model").textContent = model.model_name;
      $("device").textContent = (model.device || "") + " (" + (model.vector_dim || 384) + "d)";
      $("energy").textContent = (model.energy_profile || "balanced") + (model.on_battery === true ? " (Battery)" : "");
      $("status").textContent = model.last_error ? model.last_error :
        (model.idle_unloaded === true ? "Idle Unloaded (0 MB)" : "Active");
    }
    if (typeof snap.total_chunks === "number") $("chunks").textContent = snap.total_chunks;
    if (typeof snap.total_vectors === "number") $("vectors").textContent = snap.total_vectors;
    if (Array.isArray(snap.memories)) {
      $("memories").innerHTML = snap.memories.length === 0
        ? '<div class="empty">No persisted memories match filter.</div>'
        : snap.memories.map(function (m) {
            return '<div class="item"><div class="head"><span>' + esc(lastSegments(m.doc_path)) +
              '</span><span class="right">' + esc(m.chunk_count) + " chunks \u00b7 " + esc(m.vector_count) +
              ' vec</span></div><div class="body">' + esc(m.preview) + "</div></div>";
          }).join("");
    }
    if (Array.isArray(snap.logs)) {
      var logs = snap.logs.slice(-15).reverse();
      $("logs").innerHTML = logs.length === 0
        ? '<div class="empty">No recent trace logs.</div>'
        : logs.map(function (l) {
            return '<div class="item"><div class="head"><span>' + esc(l.tool || l.component) + " [" +
              esc(l.level) + ']</span><span class="right">' + esc(String(l.timestamp || "").substring(11, 19)) +
              '</span></div><div class="body">' + esc(l.message) + "</div></div>";
          }).join("");
    }
  }
  function refresh() {
    var filter = $("filter").value.trim();
    return Promise.all([
      callTool("tool_get_model_status", {}),
      callTool("tool_list_persisted_memories", { query: filter.length ? filter : null, limit: 20 }),
      callTool("tool_inspect_mcp_logs", { limit: 20, level: "all" })
    ]).then(function (values) {
      var snap = Object.assign({}, values[0] || {});
      snap.memories = (values[1] && values[1].items) || [];
      snap.logs = (values[2] && values[2].entries) || [];
      render(snap);
    }).catch(function (err) { showStatus(err && err.message ? err.message : err); });
  }
  $("refresh").addEventListener("click", refresh);
  $("search").addEventListener("click", refresh);
  request("ui/initialize", {
    appInfo: { name: "Zorv Dashboard", version: "0.1.0" },
    appCapabilities: {},
    protocolVersion: "2026-01-26"
  }).then(function (result) {
    applyTheme(result && result.hostContext);
    notify("ui/notifications/initialized", {});
    return refresh();
  }).catch(function (err) { showStatus(err && err.message ? err.message : err); });
})();
</script>
</body>
</html>
)ZORVHTML";

}  // namespace

// Describes the page without its content, so a listing stays small and the text is sent only on a
// read. The name, type and address are what a host sees before it loads anything. The type has to
// match the one read_dashboard_resource returns, which is why both take it from
// kDashboardMimeType. The description names the three panels of the page and needs changing along
// with them.
Json dashboard_resource() {
  // The doubled braces matter: a list of pairs that start with a string becomes an object, so
  // {{"prefersBorder", false}} gives {"prefersBorder": false}, whereas {"prefersBorder", false}
  // alone would give a two-element array. The false tells the host that the page does not ask for
  // a border around it; its cards draw their own.
  return Json{{"_meta", {{"ui", {{"prefersBorder", false}}}}},
              {"description",
               "Interactive Zorv Mindspan dashboard (Active Model HUD, Saved Memory Explorer, Live "
               "Trace Log)."},
              {"mimeType", std::string(kDashboardMimeType)},
              {"name", "Zorv Dashboard"},
              {"uri", std::string(kDashboardUri)}};
}

// Returns the page for its own address and nothing for any other, so a caller can go on to other
// resources. The content is the same on each read, because the page holds no data of its own. It
// fills itself by calling tool_get_model_status, tool_list_persisted_memories and
// tool_inspect_mcp_logs through the host. The script waits for all three: if one fails or gets no
// reply within 8000 ms, the status field shows the error and the panels keep what they had.
// Renaming one of these tools, or its items or entries field, means changing the script too.
std::optional<Json> read_dashboard_resource(std::string_view uri) {
  // The comparison is exact, so an address with another letter case, a trailing slash or a query
  // part is not this resource.
  if (uri != kDashboardUri) return std::nullopt;
  // The text is a copy of the whole page. When editing the script, keep values from tools inside
  // esc wherever they go into innerHTML; it replaces & first, so the entities it adds for < and >
  // are not escaped again. It leaves quotes alone, so its output belongs between tags and not in
  // attribute values. Document paths are cut to their last two parts, /a/b/c.md showing as b/c.md.
  // Of up to 20 log entries requested, the last 15 are shown in reverse, the final one on top.
  Json item{{"mimeType", std::string(kDashboardMimeType)},
            {"text", std::string(kPage)},
            {"uri", std::string(kDashboardUri)}};
  // A read result carries a list of contents, so the single item is wrapped in an explicit array;
  // the host takes the page from its first element.
  return Json{{"contents", Json::array({std::move(item)})}};
}

// Metadata that links a tool to the dashboard, so that a host showing the tool's result can open
// the page beside it. The page then accepts that result as a ui/notifications/tool-result message
// and draws it. Its render step takes either a full snapshot or a bare model status, and updates
// only the panels whose fields are present, so a partial result leaves the others as they were.
Json dashboard_tool_meta() {
  // The resourceUri must be the address that read_dashboard_resource accepts, or the host would be
  // sent to a page it cannot read. The entrypoints entry lists two places to open the dashboard, a
  // side pane and a global one, each with its own title. A host that does not know one of the two
  // keys can still use the other.
  return Json{
      {"com.google.vovoreroder/ui",
       {{"entrypoints", Json::array({Json{{"title", "Zorv Dashboard"}, {"type", "aux_pane"}},
                                     Json{{"title", "Zorv"}, {"type", "global"}}})}}},
      {"ui", {{"resourceUri", std::string(kDashboardUri)}}}};
}

}  // namespace zorv::handler
