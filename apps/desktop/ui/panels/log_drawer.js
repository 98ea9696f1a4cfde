// The log drawer: where it sits, whether it is open, and the feed of the newest MCP log lines.
import { $, fireAndForget, makeEl, mutedLine, on, openByKeyboard, SVG_ICONS, textOf } from "../shared/dom.js";
import { invoke } from "../shared/host.js";
import { askPanel, registerPanel } from "../shared/panels.js";
import { state } from "../shared/state.js";
import { scheduleSessionSave } from "../shared/views.js";

const LOG_REFRESH_MS = 4000;
const LOG_LIMIT = 120;
// Each feed request is numbered; a reply that a newer request has overtaken (fast typing in the
// search field) or that comes back after the stream was paused or the drawer closed is dropped,
// so the feed always shows the filter the user sees.
let unifiedLogsRequest = 0;

function applyLogDrawerLayout(skipSave = false) {
  const wrap = $("workspace-wrap");
  const drawer = $("unified-log-drawer");
  if (!wrap || !drawer) return;
  const open = Boolean(state.logDrawerOpen);
  const mode = state.logDrawerMode;
  wrap.classList.toggle("dock-bottom", open && mode === "bottom");
  wrap.classList.toggle("dock-right", open && mode === "right");
  drawer.classList.toggle("floating", open && mode === "float");
  drawer.classList.toggle("hidden", !open);
  const strip = $("log-edge-strip");
  if (strip) strip.classList.toggle("hidden", open);
  for (const btn of document.querySelectorAll("[data-dock-mode]")) {
    btn.classList.toggle("active", btn.dataset.dockMode === mode);
  }
  if (!skipSave) scheduleSessionSave();
  fireAndForget(() => askPanel("resizeBrain"));
}

// The feed is fetched only while someone can read it: not while paused or closed, nor while the
// window is hidden, covered or minimised (it catches up when seen again).
function logFeedWanted() {
  return !state.logPaused && Boolean(state.logDrawerOpen) && !document.hidden;
}

function buildLogLine(entry) {
  const line = makeEl("div", "log-line");
  line.append(makeEl("span", "log-ts", typeof entry.timestamp === "string" ? entry.timestamp.slice(11, 19) : ""),
    makeEl("span", "log-src", entry.component ? String(entry.component) : "SYS"),
    makeEl("span", "log-msg", textOf(entry.message)));
  return line;
}

async function refreshUnifiedLogs() {
  const feed = $("unified-log-feed");
  if (!logFeedWanted() || !feed) return;
  const search = $("log-search-input");
  const text = search ? search.value.trim() : "";
  const query = text === "" ? null : text;
  const sourceKey = state.logSource || "all";
  const source = sourceKey === "all" ? null : sourceKey;
  const request = ++unifiedLogsRequest;
  let entries;
  try {
    const result = await invoke("get_unified_logs_cmd", { limit: LOG_LIMIT, level: "all", source, query });
    entries = Array.isArray(result) ? result.filter((e) => e && typeof e === "object") : [];
  } catch (_) {
    return;
  }
  if (request !== unifiedLogsRequest || !logFeedWanted()) return;

  const first = entries[0] || {};
  const last = entries[entries.length - 1] || {};
  const sig = JSON.stringify([sourceKey, query ?? "", entries.length, first.timestamp ?? "",
    last.timestamp ?? "", last.message ?? ""]);
  if (sig === state.lastUnifiedLogsSig) return;
  state.lastUnifiedLogsSig = sig;

  const clearBtn = $("logs-clear-btn");
  if (clearBtn) clearBtn.disabled = entries.length === 0;
  if (entries.length === 0) {
    feed.replaceChildren(mutedLine("No log events match this filter yet."));
    return;
  }
  const lines = [];
  for (let i = entries.length - 1; i >= 0; i--) lines.push(buildLogLine(entries[i]));
  feed.replaceChildren(...lines);
}

function setLogPausedUi() {
  const btn = $("logs-pause-btn");
  if (!btn) return;
  const paused = Boolean(state.logPaused);
  btn.innerHTML = paused ? SVG_ICONS.play : SVG_ICONS.pause;
  btn.title = paused ? "Resume live stream" : "Pause live stream";
  btn.classList.toggle("warn", paused);
}

function openLogDrawer() {
  state.logDrawerOpen = true;
  applyLogDrawerLayout();
  fireAndForget(() => refreshUnifiedLogs());
}

function wireLogDrawer() {
  on("toggle-logs-drawer-btn", "click", () => {
    state.logDrawerOpen = !state.logDrawerOpen;
    applyLogDrawerLayout();
    if (state.logDrawerOpen) fireAndForget(() => refreshUnifiedLogs());
  });
  on("logs-hide-btn", "click", () => {
    const drawer = $("unified-log-drawer");
    const focusInside = Boolean(drawer && drawer.contains(document.activeElement));
    state.logDrawerOpen = false;
    applyLogDrawerLayout();
    // The keyboard's place moves to the strip that now stands for the drawer.
    if (focusInside && $("log-edge-strip")) $("log-edge-strip").focus();
  });
  on("log-edge-strip", "click", openLogDrawer);
  const strip = $("log-edge-strip");
  if (strip) {
    openByKeyboard(strip, () => {
      openLogDrawer();
      if ($("logs-hide-btn")) $("logs-hide-btn").focus();
    }, { button: true });
  }
  for (const btn of document.querySelectorAll("[data-dock-mode]")) {
    btn.addEventListener("click", () => {
      state.logDrawerMode = btn.dataset.dockMode || "right";
      state.logDrawerOpen = true;
      applyLogDrawerLayout();
    });
  }
  const pills = Array.from(document.querySelectorAll("[data-log-src]"));
  for (const pill of pills) {
    pill.addEventListener("click", () => {
      state.logSource = pill.dataset.logSrc || "all";
      for (const other of pills) other.classList.toggle("active", other === pill);
      fireAndForget(() => refreshUnifiedLogs());
    });
  }
  on("log-search-input", "input", () => fireAndForget(() => refreshUnifiedLogs()));
  on("logs-pause-btn", "click", () => {
    state.logPaused = !state.logPaused;
    setLogPausedUi();
    if (!state.logPaused) fireAndForget(() => refreshUnifiedLogs());
  });
  on("logs-clear-btn", "click", async () => {
    try {
      await invoke("clear_unified_logs_cmd");
    } catch (_) {
      return;
    }
    await refreshUnifiedLogs().catch(() => {});
  });

  applyLogDrawerLayout(true);
  fireAndForget(() => refreshUnifiedLogs());
  setInterval(() => fireAndForget(() => refreshUnifiedLogs()), LOG_REFRESH_MS);
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) fireAndForget(() => refreshUnifiedLogs());
  });
}

// The drawer's place and open flag from a saved session (at start-up, or one a restore brought),
// without saving it back.
function restoreLogDrawerLayout(session) {
  if (!session || typeof session !== "object") return;
  if (["right", "bottom", "float"].includes(session.log_drawer_mode)) state.logDrawerMode = session.log_drawer_mode;
  if (typeof session.log_drawer_open === "boolean") state.logDrawerOpen = session.log_drawer_open;
  applyLogDrawerLayout(true);
  if (state.logDrawerOpen) fireAndForget(() => refreshUnifiedLogs());
}

registerPanel({
  id: "log-drawer",
  after: ["settings"],
  wire: wireLogDrawer,
  restore: restoreLogDrawerLayout,
  offers: { restoreLogDrawerLayout },
});
