// The Memory tab's live trace: the latest activity and log lines, and the copy of the report.
import { $, errorText, makeEl, mutedLine, showToast, writeClipboard } from "../shared/dom.js";
import { state } from "../shared/state.js";
import { liveTraceSnapshot } from "./memory_data.js";

export async function refreshLiveTrace() {
  const list = $("live-trace-list");
  if (!list) return;
  let snap;
  try {
    snap = await liveTraceSnapshot();
  } catch (err) {
    list.replaceChildren(mutedLine(`Trace unavailable: ${errorText(err)}`));
    return;
  }
  state.lastTraceSnapshot = snap;
  const logs = snap && Array.isArray(snap.logs) ? snap.logs : [];
  const activity = snap && Array.isArray(snap.recent_activity) ? snap.recent_activity : [];
  const copy = $("copy-trace-btn");
  if (copy) copy.disabled = logs.length === 0 && activity.length === 0;
  if (logs.length === 0 && activity.length === 0) {
    list.replaceChildren(mutedLine("No trace events recorded yet. Call an Zorv MCP tool to populate live trace."));
    return;
  }
  const rows = [];
  for (const a of activity.slice(0, 15)) {
    const r = a || {};
    rows.push(makeEl("div", "trace-row",
      `[ACTIVITY] ${r.agent_id ?? ""} · ${r.event_type ?? ""} · ${r.status ?? ""} · ${r.transport ?? ""} (${r.tokens_saved ?? 0} tok)`));
  }
  for (const e of logs.slice(-25).reverse()) {
    const r = e || {};
    const level = r.level || "INFO";
    const row = makeEl("div", "trace-row", `[${level}] ${r.component || "mcp"} · ${r.message ?? ""}`);
    const levelClass = String(level).toLowerCase().replace(/[^a-z0-9_-]/g, "");
    if (levelClass) row.classList.add(levelClass);
    rows.push(row);
  }
  list.replaceChildren(...rows);
}

export async function copyTraceReport() {
  await refreshLiveTrace();
  const text = JSON.stringify(state.lastTraceSnapshot || {}, null, 2);
  try {
    await writeClipboard(text);
    showToast("Live trace report copied");
  } catch (_) {
    // a refused clipboard write shows nothing
  }
}
