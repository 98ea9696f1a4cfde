// The window's page script. Its core (host-bridge wrappers, the one `state` record, session
// saving, toast, theme, preferences mirror, tab switching) comes first; each panel's code
// follows in its own region; start-up (`init`) is the last statement.
import * as THREE from "./vendor/three.module.js";
import { createBrainRenderer, loadLimitedFrameRate, SOFTWARE_CAPS } from "./brain3d.js";
import { initUiBridgeRuntime } from "./ui_bridge_runtime.js";

// ---------------------------------------------------------------------------------------------
// Host bridge wrappers. The host object is read once; without it every command rejects, no
// event arrives and the file dialogs do nothing.
const HOST = typeof window.zorvHost === "object" && window.zorvHost ? window.zorvHost : null;

const invoke = HOST && HOST.core && typeof HOST.core.invoke === "function"
  ? (cmd, args) => HOST.core.invoke(cmd, args || {})
  : async () => { throw new Error("IPC bridge unavailable: the page is not running inside Zorv"); };

const listen = HOST && HOST.event && typeof HOST.event.listen === "function"
  ? (evt, cb) => HOST.event.listen(evt, cb)
  : async () => () => {};

const emit = HOST && HOST.event && typeof HOST.event.emit === "function"
  ? (evt, payload) => HOST.event.emit(evt, payload)
  : null;

const openDialog = HOST && HOST.dialog && typeof HOST.dialog.open === "function"
  ? (options) => HOST.dialog.open(options || {})
  : null;

const saveDialog = HOST && HOST.dialog && typeof HOST.dialog.save === "function"
  ? (options) => HOST.dialog.save(options || {})
  : null;

// ---------------------------------------------------------------------------------------------
// The page-wide state: one object, mutated in place.
const state = {
  bootstrap: null,
  uiPrefs: null,
  telemetry: null,
  activeTab: "brain",
  memorySubtab: "lessons",
  settingsCategory: "general",
  brainFilter: "all",
  selectedSatelliteId: null,
  logDrawerMode: "right",
  logDrawerOpen: true,
  logSource: "all",
  logPaused: false,
  catalogTab: "projects",
  gitRemoteConfigured: false,
  pendingMissingModels: [],
  wizardStep: 1,
  wizardModelMode: "instant_light",
  selectedPresetId: null,
  presetFormats: new Map(),
  activeDownloads: new Map(),
  wizardDropPaths: [],
  detectedSources: [],
  installedModelsRep: null,
  activeVisionPath: null,
  agentSyncHealth: [],
  customAgents: [],
  sleepSnapshot: null,
  selectedDetailItem: null,
  lastActivityEmitMs: 0,
  explorerShown: 0,
  startupStatus: null,
};

const LOBE_NAMES = [
  "Left Frontal (Work & Safety)",
  "Left Temporal (Memory & Recall)",
  "Right Frontal (Connected Tools & Docs)",
  "Right Parietal (Skills & Workflows)",
];

const svgIcon = (body, extra = "") =>
  `<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.9"${extra} aria-hidden="true">${body}</svg>`;

// Constant markup only: these are the one thing the page ever assigns as HTML.
const SVG_ICONS = {
  play: svgIcon('<path d="M6 4L20 12L6 20Z"/>'),
  pause: svgIcon('<rect x="6" y="4" width="4" height="16"/><rect x="14" y="4" width="4" height="16"/>'),
  check: svgIcon('<polyline points="20,6 9,17 4,12"/>'),
  clock: svgIcon('<circle cx="12" cy="12" r="9"/><polyline points="12,7 12,12 15,15"/>'),
  close: svgIcon('<path d="M6 6L18 18M18 6L6 18"/>'),
  power: `<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="2.1" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M18.36 6.64A9 9 0 1 1 5.63 6.64"/><line x1="12" y1="2" x2="12" y2="12"/></svg>`,
};

// ---------------------------------------------------------------------------------------------
// Helpers.
const $ = (id) => document.getElementById(id);

let toastTimer = null;
function showToast(msg) {
  const el = $("toast");
  if (!el) return;
  el.textContent = String(msg ?? "");
  el.classList.remove("hidden");
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.classList.add("hidden");
  }, 3200);
}

function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

// An element with its class and its text set as plain text: outside data never becomes markup.
function makeEl(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// The system clipboard through the async API; a missing API is a failure like any other.
async function writeClipboard(text) {
  if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") {
    throw new Error("Clipboard unavailable");
  }
  await navigator.clipboard.writeText(String(text ?? ""));
}

// An error as the toasts show it: the command's error text, or the exception's message.
function errorText(err) {
  if (err === null || err === undefined) return "";
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

let sessionSaveTimer = null;
function scheduleSessionSave() {
  if (!state.bootstrap) return;
  if (sessionSaveTimer) clearTimeout(sessionSaveTimer);
  sessionSaveTimer = setTimeout(() => {
    sessionSaveTimer = null;
    const session = {
      active_tab: state.activeTab || "brain",
      memory_subtab: state.memorySubtab || "lessons",
      settings_category: state.settingsCategory || "general",
      brain_filter: state.brainFilter || "all",
      selected_satellite_id: state.selectedSatelliteId || null,
      log_drawer_mode: state.logDrawerMode || "right",
      log_drawer_open: Boolean(state.logDrawerOpen),
      updated_at: "",
    };
    invoke("save_ui_session_cmd", { session }).catch(() => {});
  }, 220);
}

function renderMissingModelsBanner(models) {
  const list = Array.isArray(models) ? models : [];
  state.pendingMissingModels = list;
  const banner = $("missing-models-banner");
  if (!banner) return;
  if (list.length === 0) {
    banner.classList.add("hidden");
    return;
  }
  const names = list.map((m) => (m && (m.display_name || m.id)) || "").join(", ");
  const desc = $("missing-models-desc");
  if (desc) {
    desc.textContent = `Missing on this PC: ${names}. Zorv safely fell back to InstantLight (FTS5). Click Re-Download to restore semantic vectors.`;
  }
  banner.classList.remove("hidden");
}

const darkQuery = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;

function resolveEffectiveTheme(theme) {
  if (!theme || theme === "system") return darkQuery && darkQuery.matches ? "dark" : "light";
  if (theme === "dark" || theme === "neon_dark") return "dark";
  return "light";
}

function applyThemeAttr(theme) {
  document.documentElement.setAttribute("data-theme", resolveEffectiveTheme(theme));
}

// Hands the preferences to the brain view with the theme it should draw in.
function applyBrainPrefs(prefs) {
  if (!prefs || !brainRenderer || typeof brainRenderer.applyPrefs !== "function") return;
  try {
    brainRenderer.applyPrefs({ ...prefs, theme: resolveEffectiveTheme(prefs.theme) });
  } catch (err) {
    console.error(err);
  }
}

if (darkQuery) {
  const onSchemeChange = () => {
    const prefs = state.uiPrefs;
    if (prefs && prefs.theme && prefs.theme !== "system") return;
    applyThemeAttr(prefs ? prefs.theme : "system");
    if (prefs) applyBrainPrefs(prefs);
  };
  if (typeof darkQuery.addEventListener === "function") darkQuery.addEventListener("change", onSchemeChange);
  else if (typeof darkQuery.addListener === "function") darkQuery.addListener(onSchemeChange);
}

function logicalCores() {
  const boot = state.bootstrap || {};
  const fromCapacity = boot.capacity && boot.capacity.logical_cores;
  const fromProfile = boot.machine_profile && boot.machine_profile.logical_cores;
  return Number(fromCapacity) || Number(fromProfile) || 4;
}

function updateCpuLimitLabel(pct, cores) {
  const label = $("res-cpu-pct-val");
  if (!label) return;
  const threads = Math.max(1, Math.floor((cores * pct) / 100));
  label.textContent = `${pct}% (${threads} / ${cores} threads)`;
}

const setValue = (id, value) => {
  const el = $(id);
  if (el) el.value = value === null || value === undefined ? "" : String(value);
};
const setChecked = (id, checked) => {
  const el = $(id);
  if (el) el.checked = Boolean(checked);
};
const setText = (id, text) => {
  const el = $(id);
  if (el) el.textContent = text;
};
const isChecked = (id) => Boolean($(id) && $(id).checked);
// A field's text without the white space around it; the empty text when the page lacks it.
const trimmedValue = (id) => {
  const el = $(id);
  return el ? String(el.value || "").trim() : "";
};
// The same with a blank field as null, the form the commands take for "not given".
const trimmedOrNull = (id) => trimmedValue(id) || null;
// Whether the element with that id is on the page and not hidden.
const isShown = (id) => {
  const el = $(id);
  return Boolean(el && !el.classList.contains("hidden"));
};
// A count from a result: anything but a number counts as 0.
const countOf = (v) => Number(v) || 0;
const textOf = (v) => (v === null || v === undefined ? "" : String(v));
const mutedLine = (text) => makeEl("div", "muted", text);

// A button with its class, its text and a title that also names it for assistive tools.
function makeButton(className, text, title) {
  const btn = makeEl("button", className, text);
  btn.type = "button";
  if (title) {
    btn.title = title;
    btn.setAttribute("aria-label", title);
  }
  return btn;
}

// A button showing one of the constant icons, with its tooltip and its accessible name.
function iconButton(className, iconName, title, label) {
  const btn = makeEl("button", className);
  btn.type = "button";
  btn.innerHTML = SVG_ICONS[iconName];
  btn.title = title;
  btn.setAttribute("aria-label", label);
  return btn;
}

// The file dialogs answer a path, a list of paths (when several may be chosen) or null.
const firstPath = (answer) => (Array.isArray(answer) ? answer[0] || null : answer || null);
const pickedPaths = (answer) =>
  (Array.isArray(answer) ? answer : answer ? [answer] : []).filter((p) => typeof p === "string" && p);

// Listens on the element with that id, when the page has it.
function on(id, event, handler) {
  const el = $(id);
  if (el) el.addEventListener(event, handler);
}

// The same for an action that may be async: it starts without being awaited and is handed the
// event and the element; its failure is its own business.
function onAsync(id, event, fn) {
  const el = $(id);
  if (el) el.addEventListener(event, (evt) => fireAndForget(() => fn(evt, el)));
}

// Wires a table of buttons: each id with the async action its click starts, in table order.
function onClicks(table) {
  for (const [id, fn] of Object.entries(table)) onAsync(id, "click", fn);
}

// Modal overlays (the wizard, the quick search): one takes the focus when it opens, Tab and
// Shift+Tab stay inside the one opened last, and closing it gives the focus back to the control
// that had it before.
const openModals = [];
function focusableIn(root) {
  return Array.from(root.querySelectorAll("a[href], button, input, select, textarea, [tabindex]"))
    .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0);
}
function enterModal(overlay, target) {
  if (!overlay) return;
  if (!openModals.some((m) => m.overlay === overlay)) {
    const had = document.activeElement;
    openModals.push({ overlay, back: had && had !== document.body && !overlay.contains(had) ? had : null });
  }
  const el = target || focusableIn(overlay)[0];
  if (el) el.focus();
}
function leaveModal(overlay) {
  const i = openModals.findIndex((m) => m.overlay === overlay);
  if (i < 0) return;
  const [{ back }] = openModals.splice(i, 1);
  const focusInside = overlay.contains(document.activeElement) || document.activeElement === document.body;
  if (back && back.isConnected && focusInside) back.focus();
}
// Keeps the focus inside the open modal when what held it was hidden (a step changed).
function keepFocusInModal(overlay, within) {
  const active = document.activeElement;
  if (!overlay || (overlay.contains(active) && active.getClientRects().length > 0)) return;
  const el = focusableIn(within || overlay)[0] || focusableIn(overlay)[0];
  if (el) el.focus();
}
document.addEventListener("keydown", (evt) => {
  if (evt.key !== "Tab" || evt.altKey || evt.ctrlKey || evt.metaKey) return;
  const top = openModals.filter((m) => !m.overlay.classList.contains("hidden")).at(-1);
  if (!top) return;
  const list = focusableIn(top.overlay);
  if (list.length === 0) {
    evt.preventDefault();
    return;
  }
  const at = list.indexOf(document.activeElement);
  if (at < 0 || (evt.shiftKey && at === 0) || (!evt.shiftKey && at === list.length - 1)) {
    evt.preventDefault();
    list[evt.shiftKey ? list.length - 1 : 0].focus();
  }
}, true);

// ---------------------------------------------------------------------------------------------
// The preferences mirror. Each row is a control that shows one `UiPrefs` field:
// [control id, field, kind, shown when absent]. A "value" control shows the field as it is (a
// text default also stands for an empty text, a number default only for an absent field); an
// "on" switch is checked when the field is true, a "not-off" switch unless it is false.
const GRAPHICS_CONTROLS = [
  ["adv-draw-budget", "draw_call_budget", "value"],
  ["adv-particle-cap", "particle_cap", "value"],
  ["adv-active-fps", "active_fps_limit", "value"],
  ["adv-idle-fps", "idle_fps_limit", "value"],
  ["adv-pulse-ms", "active_pulse_ms", "value"],
  ["adv-online-timeout", "online_timeout_secs", "value"],
  ["adv-show-offline", "show_offline_nodes", "on"],
  ["adv-lobe-glow", "enable_lobe_glow", "on"],
  ["adv-fibers", "enable_fibers", "on"],
  ["adv-sparks", "enable_sparks", "on"],
  ["adv-perf-hud", "show_perf_hud", "on"],
];
const SAFETY_CONTROLS = [
  ["setting-shield", "code_safety_shield", "on"],
  ["setting-branch-style", "branch_style", "value"],
  ["setting-branch-ns", "branch_namespace", "value"],
];
const PREF_CONTROLS = [
  ["setting-preset", "graphics_preset", "value"],
  ...GRAPHICS_CONTROLS,
  ...SAFETY_CONTROLS,
  ["setting-hf-mirror", "hf_mirror_url", "value"],
  ["setting-energy-profile", "energy_profile", "value", "balanced"],
  ["setting-idle-unload", "model_idle_unload_secs", "value", 180],
  ["setting-auto-hide", "auto_hide_to_tray_on_idle_secs", "value", 0],
  ["setting-pause-battery", "pause_backfill_on_battery", "not-off"],
  ["setting-startup-enabled", "launch_at_startup", "not-off"],
  ["setting-startup-tray", "start_hidden_in_tray", "not-off"],
  ["setting-git-autosync", "git_auto_sync_memory", "on"],
  ["memory-auto-push-freq", "memory_auto_push_freq", "value", "manual"],
  ["skills-git-autosync", "skills_auto_sync_push", "on"],
  ["skills-auto-push-freq", "skills_auto_push_freq", "value", "manual"],
];

// The text beside a slider, from the value it shows: the mirror and the slider's own input
// events write it alike.
const SLIDER_LABELS = {
  "adv-draw-budget": ["adv-draw-budget-val", (v) => String(v ?? "")],
  "adv-particle-cap": ["adv-particle-cap-val", (v) => String(v ?? "")],
  "res-ram-mb": ["res-ram-mb-val", (v) => `${v} MB`],
  "res-gpu-batch": ["res-gpu-batch-val", (v) => `${v} items/batch`],
};

function showSliderLabel(id, value) {
  const label = SLIDER_LABELS[id];
  if (label) setText(label[0], label[1](value));
}

// Sets the rows' controls from the preferences.
function showPrefControls(prefs, rows) {
  for (const [id, field, kind, fallback] of rows) {
    const v = prefs[field];
    if (kind === "on") {
      setChecked(id, v === true);
    } else if (kind === "not-off") {
      setChecked(id, v !== false);
    } else {
      const shown = fallback === undefined ? v : typeof fallback === "number" ? v ?? fallback : v || fallback;
      setValue(id, shown);
      showSliderLabel(id, shown);
    }
  }
}

// The preference fields the rows' controls hold now: switches as booleans, the others as numbers.
function readPrefControls(rows) {
  const out = {};
  for (const [id, field, kind] of rows) out[field] = kind === "value" ? Number($(id) ? $(id).value : NaN) : isChecked(id);
  return out;
}

function syncUiPrefs(prefs) {
  if (!prefs) return;
  state.uiPrefs = prefs;
  applyThemeAttr(prefs.theme);
  applyBrainPrefs(prefs);
  showBrain2dView(prefs.graphics_preset === "off" || brain3dUnavailable());

  const theme = prefs.theme === "soft_light" ? "light" : prefs.theme === "neon_dark" ? "dark" : prefs.theme || "system";
  setValue("setting-theme", theme);
  showPrefControls(prefs, PREF_CONTROLS);
  // The startup switches show whether the autostart entry exists, not the stored wish.
  if (state.startupStatus) renderStartupStatus(state.startupStatus);
  syncBranchNamespaceField();

  const capacity = (state.bootstrap && state.bootstrap.capacity) || {};
  const cpuPct = Number(prefs.cpu_usage_pct) || 95;
  setValue("res-cpu-pct", cpuPct);
  updateCpuLimitLabel(cpuPct, logicalCores());

  const ramMax = Number(capacity.max_ram_cache_mb) || 2048;
  const ramSlider = $("res-ram-mb");
  if (ramSlider) ramSlider.max = String(ramMax);
  const ram = Math.min(Number(prefs.ram_cache_mb) || Number(capacity.sqlite_cache_mb) || 256, ramMax);
  setValue("res-ram-mb", ram);
  showSliderLabel("res-ram-mb", ram);

  const batch = Number(prefs.embed_batch_size) || Number(capacity.recommended_embed_batch_size) || 128;
  setValue("res-gpu-batch", batch);
  showSliderLabel("res-gpu-batch", batch);

  const filter = prefs.brain_filter || "all";
  for (const pill of document.querySelectorAll("#brain-filter-bar .filter-pill")) {
    pill.classList.toggle("active", pill.dataset.brainFilter === filter);
  }
}

// Starts a refresh without waiting; its failure is the refresh's own business.
const fireAndForget = (fn) => {
  try {
    const p = fn();
    if (p && typeof p.catch === "function") p.catch(() => {});
  } catch (_) {
    // a background refresh fails silently and leaves the last view in place
  }
};

// Awaits a refresh whose failure must not stop the caller.
async function settle(fn) {
  try {
    await fn();
  } catch (err) {
    console.error(err);
  }
}

// ---------------------------------------------------------------------------------------------
// Views. The page shows one pane at a time in each of three bars: the navigation tabs, the
// Memory sub-tabs and the Settings categories. A bar marks its buttons (by their data key) and
// its panes (by their id) with the class `active`. Every panel registers itself in its bar
// (`registerPanel`): the title the top bar shows while it is the open tab, and what showing it
// starts (scrolls and refreshes, in order, none awaited), so the switching code knows no panel
// by name.
const VIEW_BARS = {
  tab: { buttons: ".nav-tab", key: "tab", panes: ".tab-panel", idPrefix: "tab-" },
  memorySubtab: { buttons: ".subtab-btn", key: "memSubtab", panes: ".memory-subpanel", idPrefix: "mem-pane-" },
  settingsCategory: { buttons: ".settings-cat-btn", key: "settingsCat", panes: ".settings-pane", idPrefix: "settings-pane-" },
};
const panels = new Map();

function registerPanel(bar, key, { title = null, onShow = [], onShownChange = null } = {}) {
  panels.set(`${bar}:${key}`, { title, onShow, onShownChange });
}

// Tells each panel of the bar that asked whether it is now the one shown.
function notifyPanelsShown(bar, key) {
  for (const [id, panel] of panels) {
    if (!panel.onShownChange || !id.startsWith(`${bar}:`)) continue;
    try {
      panel.onShownChange(id === `${bar}:${key}`);
    } catch (err) {
      console.error(err);
    }
  }
}

// Marks `key` active in the bar, every other button and pane not; answers the pane shown.
function showView(bar, key) {
  const { buttons, key: dataKey, panes, idPrefix } = VIEW_BARS[bar];
  for (const btn of document.querySelectorAll(buttons)) btn.classList.toggle("active", btn.dataset[dataKey] === key);
  let shown = null;
  for (const pane of document.querySelectorAll(panes)) {
    const active = pane.id === `${idPrefix}${key}`;
    pane.classList.toggle("active", active);
    if (active) shown = pane;
  }
  return shown;
}

// Starts what the panel registered for its showing.
function runPanelShow(bar, key) {
  const panel = panels.get(`${bar}:${key}`);
  if (panel) for (const fn of panel.onShow) fireAndForget(fn);
}

function switchTab(tab, skipSave = false) {
  state.activeTab = tab;
  if (!skipSave) {
    state.userNavigatedManually = true;
    scheduleSessionSave();
  }
  const panel = panels.get(`tab:${tab}`);
  setText("topbar-page-title", (panel && panel.title) || "Zorv");
  const pane = showView("tab", tab);
  if (pane) pane.scrollTop = 0;
  runPanelShow("tab", tab);
  notifyPanelsShown("tab", tab);
}

for (const btn of document.querySelectorAll(".nav-tab")) {
  btn.addEventListener("click", () => switchTab(btn.dataset.tab));
}

// Each region registers the wiring of its controls; start-up runs them in the page's order.
const controlInits = [];
const registerControls = (fn) => controlInits.push(fn);

// =============================================================================================
// Panel regions. Function declarations are hoisted, so a region may call another's functions.
// =============================================================================================

// BEGIN brain
// The Brain tab: the 3-D view (made once, at load), its frame-rate line and badge, the
// telemetry summary with the 2-D view, and the inspect drawer of one node.
let brainRenderer = null;
let lastBrainStatusMs = 0;
let lastSidebarFpsText = "";
let lastPerfBadgeText = "";
// The program's own CPU share (its web-engine helpers included), measured by the native side.
let processLoadPct = null;

function loadText() {
  if (processLoadPct === null) return "--% Load";
  return `${processLoadPct < 10 ? processLoadPct.toFixed(1) : Math.round(processLoadPct)}% Load`;
}

// Per-frame metrics: a changed sidebar text shows at once; otherwise both texts refresh at most
// every 400 ms, and on every paused report.
function onBrainMetrics(m) {
  if (!m) return;
  const stage = (state.sleepSnapshot && state.sleepSnapshot.stage) || "active";
  const fps = Number(m.fps) || 0;
  let sidebar;
  if (m.paused && (m.pausedBy === "tab" || m.pausedBy === "overlay") && stage === "active") sidebar = `0 FPS · ${loadText()}`;
  else if (m.paused) sidebar = stage === "deep_sleep" ? "0 FPS · Deep Sleep (0% GPU)" : "0 FPS · Tray 0% GPU";
  else if (stage === "light_sleep") sidebar = `${fps} FPS · Light Sleep (0% AI GPU)`;
  else sidebar = `${fps} FPS · ${loadText()}`;
  const now = performance.now();
  const due = Boolean(m.paused) || now - lastBrainStatusMs >= 400;
  if (!due && sidebar === lastSidebarFpsText) return;
  if (due) lastBrainStatusMs = now;
  if (sidebar !== lastSidebarFpsText) {
    setText("sidebar-fps-text", sidebar);
    lastSidebarFpsText = sidebar;
  }
  const badge = $("perf-hud-badge");
  if (!badge) return;
  const show = Boolean(state.uiPrefs && state.uiPrefs.show_perf_hud) && !m.paused;
  badge.classList.toggle("hidden", !show);
  const text = `${m.drawCalls} calls · ${fps} FPS · ${m.activeParticles} sparks`;
  if (show && text !== lastPerfBadgeText) {
    setText("perf-hud-text", text);
    lastPerfBadgeText = text;
  }
}

brainRenderer = createBrainRenderer({
  canvas: $("brain-canvas"),
  hudOverlay: $("brain-hud-overlay"),
  THREE,
  onSelectSatellite: (sat) => openInspectDrawer(sat ? sat.id : null),
  onMetrics: onBrainMetrics,
  // The native side found that a software rasteriser draws the window: the view caps itself.
  softwareRenderer: Boolean(window.zorvHostRenderer && window.zorvHostRenderer.software === true),
});

// Balanced promises "<= 5% PC Load": on a software rasteriser, where every frame costs the
// processor, its frame rate follows the program's measured load (a share of one core) against
// 5 % of all the machine's cores. Measured only while the view draws; another preset starts anew.
const BALANCED_PC_LOAD_PCT = 5;
let brainLoadCap = null;
function fitBrainToLoad(pct) {
  const m = brainMetrics();
  if (!m || !m.software || m.preset !== "balanced") {
    if (brainLoadCap !== null) withBrain((r) => typeof r.setFrameRateCap === "function" && r.setFrameRateCap(null));
    brainLoadCap = null;
    return;
  }
  if (m.paused) return;
  const max = SOFTWARE_CAPS.balanced.fps;
  brainLoadCap = loadLimitedFrameRate(brainLoadCap ?? max, pct, BALANCED_PC_LOAD_PCT * logicalCores(), max);
  withBrain((r) => typeof r.setFrameRateCap === "function" && r.setFrameRateCap(brainLoadCap));
}

// The overlays that cover the whole window (the first-run wizard, the quick search): while one
// is shown the view behind it draws nothing, however it was opened or closed.
const BRAIN_COVERING_OVERLAYS = ["wizard-overlay", "global-quick-search-overlay"];
function syncBrainOverlay() {
  const shown = BRAIN_COVERING_OVERLAYS.some((id) => $(id) && !$(id).classList.contains("hidden"));
  withBrain((r) => typeof r.setOverlayShown === "function" && r.setOverlayShown(shown));
}
if (typeof MutationObserver === "function") {
  const overlayWatch = new MutationObserver(syncBrainOverlay);
  for (const id of BRAIN_COVERING_OVERLAYS) {
    if ($(id)) overlayWatch.observe($(id), { attributes: true, attributeFilter: ["class"] });
  }
}
syncBrainOverlay();
// The view's own measures (frames drawn among them), read over the DevTools endpoint by the
// window's tests and benchmarks.
Object.defineProperty(window, "zorvBrainMetrics", { value: () => brainMetrics() });

// Without WebGL the Brain tab keeps its 2-D view whatever the preset.
function brain3dUnavailable() {
  return Boolean(brainRenderer && brainRenderer.webglAvailable === false);
}

function showBrain2dView(on) {
  const view2d = $("brain-2d-view");
  const canvas = $("brain-canvas");
  const hud = $("brain-hud-overlay");
  if (view2d) view2d.classList.toggle("hidden", !on);
  if (canvas) canvas.classList.toggle("hidden", on);
  if (hud) hud.classList.toggle("hidden", on);
  // The view draws at once from the last snapshot (the start-up one at first), not only at the
  // next telemetry event, which may be long in coming when no agent is calling.
  if (on && state.telemetry) renderBrain2d(state.telemetry);
}
if (brain3dUnavailable()) showBrain2dView(true);

function resizeBrain() {
  const canvas = $("brain-canvas");
  const parent = canvas && canvas.parentElement;
  if (!parent) return;
  withBrain((r) => r.resize(parent.clientWidth, parent.clientHeight));
}

function findSatellite(satId) {
  const sats = state.telemetry && Array.isArray(state.telemetry.satellites) ? state.telemetry.satellites : [];
  if (satId === null || satId === undefined) return null;
  return sats.find((s) => s && s.id !== undefined && s.id !== null && String(s.id) === String(satId)) || null;
}

function renderBrain2d(snap) {
  const grid = $("brain-2d-grid");
  if (grid) {
    grid.replaceChildren();
    for (const sat of Array.isArray(snap.satellites) ? snap.satellites : []) {
      if (!sat || typeof sat !== "object") continue;
      const card = makeEl("div", "sat-2d-card");
      card.setAttribute("data-zorv-id", `brain.2d.card.${textOf(sat.id)}`);
      card.dataset.satId = textOf(sat.id);
      card.append(makeEl("strong", "", textOf(sat.display_name)),
        makeEl("span", `state-chip ${textOf(sat.state)}`, textOf(sat.state)),
        makeEl("div", "muted", textOf(sat.hud_label)));
      card.addEventListener("click", () => openInspectDrawer(sat.id));
      grid.append(card);
    }
  }
  const feed = $("brain-2d-feed");
  if (feed) {
    feed.replaceChildren();
    const events = Array.isArray(snap.recent_activity) ? snap.recent_activity.slice(0, 8) : [];
    for (const evt of events) {
      if (!evt || typeof evt !== "object") continue;
      feed.append(makeEl("li", "", `${textOf(evt.summary)} [${textOf(evt.transport)}]`));
    }
    if (feed.childElementCount === 0) feed.append(makeEl("li", "muted", "No activity in this session yet."));
  }
}

function renderTelemetry(snap) {
  if (!snap || typeof snap !== "object") return;
  state.telemetry = snap;
  withBrain((r) => r.updateTelemetry(snap));
  setText("brain-presence-summary", `${countOf(snap.calling_count)} Calling · ${countOf(snap.online_count)} Online`);
  const dot = $("brain-live-dot");
  if (dot) {
    if (countOf(snap.blocked_count) > 0) dot.className = "dot blocked";
    else if (countOf(snap.calling_count) > 0) dot.className = "dot calling";
    else if (countOf(snap.online_count) > 0) dot.className = "dot online";
    else dot.className = "dot";
  }
  setText("brain-ticker-text", textOf(snap.latest_ticker) || "Zorv ready · Waiting for AI app activity");
  if (isShown("brain-2d-view")) renderBrain2d(snap);
  if (state.selectedSatelliteId) {
    const sat = findSatellite(state.selectedSatelliteId);
    if (sat) populateInspectDrawer(sat);
  }
  if (state.activeTab === "connect" && state.bootstrap && Array.isArray(state.bootstrap.harnesses)) {
    renderHarnesses(state.bootstrap.harnesses, "harness-list");
  }
}

function openInspectDrawer(satId) {
  state.selectedSatelliteId = satId === undefined || satId === "" ? null : satId;
  withBrain((r) => r.setSelectedSatellite(state.selectedSatelliteId));
  const sat = findSatellite(satId);
  if (!sat) return;
  populateInspectDrawer(sat);
  const drawer = $("inspect-drawer");
  if (drawer) {
    drawer.classList.remove("hidden");
    // The top overlay wraps to two rows in a narrow window: open below whatever it takes.
    const hud = document.querySelector(".brain-top-hud");
    const host = drawer.offsetParent;
    if (hud && host) {
      const below = hud.getBoundingClientRect().bottom - host.getBoundingClientRect().top + 8;
      drawer.style.top = `${Math.max(14, Math.round(below))}px`;
    }
  }
}

function populateInspectDrawer(sat) {
  if (!sat) return;
  setText("inspect-title", textOf(sat.display_name));
  const badge = $("inspect-state-badge");
  if (badge) {
    badge.textContent = textOf(sat.state);
    badge.className = `state-chip ${textOf(sat.state)}`;
  }
  setText("inspect-label", textOf(sat.hud_label));
  const lobe = ((Math.trunc(Number(sat.lobe_id)) || 0) % 4 + 4) % 4;
  setText("inspect-lobe", LOBE_NAMES[lobe]);
  setText("inspect-transport", sat.last_transport ? textOf(sat.last_transport).toUpperCase() : "—");
  setText("inspect-event", textOf(sat.last_event_type) || "Idle");
  // A project's count is its indexed chunks, not calls: under "Calls" it would contradict the
  // empty activity list below.
  setText("inspect-calls-label", sat.kind === "project" ? "Chunks" : "Calls");
  setText("inspect-calls", String(countOf(sat.call_count)));
  setText("inspect-tokens", `${countOf(sat.tokens_saved)} tokens`);
  const list = $("inspect-events-list");
  if (!list) return;
  list.replaceChildren();
  const all = state.telemetry && Array.isArray(state.telemetry.recent_activity) ? state.telemetry.recent_activity : [];
  const mine = all.filter((e) => e && e.agent_id !== undefined && e.agent_id !== null && String(e.agent_id) === String(sat.id)).slice(0, 6);
  const lines = mine.length > 0
    ? mine.map((e) => `${textOf(e.event_type)} · ${textOf(e.status)} (${textOf(e.transport)})`)
    : ["No activity in this session yet."];
  list.append(...lines.map((line) => makeEl("li", "", line)));
}

// Shows the current snapshot, so that the brain view picks up what a command just added or
// removed (agents, skills); a failure keeps the last one until the next snapshot event.
async function redrawTelemetry() {
  try {
    renderTelemetry(await invoke("get_telemetry_snapshot"));
  } catch (_) {
    // the brain view keeps its last snapshot
  }
}

function closeInspectDrawer() {
  state.selectedSatelliteId = null;
  withBrain((r) => r.setSelectedSatellite(null));
  const drawer = $("inspect-drawer");
  if (drawer) drawer.classList.add("hidden");
}

registerPanel("tab", "brain", {
  title: "Brain",
  onShow: [resizeBrain],
  onShownChange: (shown) => withBrain((r) => typeof r.setTabShown === "function" && r.setTabShown(shown)),
});

registerControls(() => {
  on("close-inspect-btn", "click", closeInspectDrawer);
  window.addEventListener("resize", () => resizeBrain());
});

const boxOf = (el) => {
  const r = el.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
};

// The UI bridge's highlight: opens the node's drawer and answers where the node is on screen
// (its 2-D card or its satellite in the 3-D view), else the brain canvas, else null.
function highlightBrainNode(nodeId) {
  const id = textOf(nodeId);
  if (findSatellite(id)) openInspectDrawer(findSatellite(id).id);
  for (const el of document.querySelectorAll("[data-sat-id]")) {
    if (el.dataset.satId !== id) continue;
    const box = boxOf(el);
    if (box.width > 0 && box.height > 0) return box;
  }
  const canvas = $("brain-canvas");
  if (!canvas) return null;
  if (!canvas.classList.contains("hidden") && brainRenderer && typeof brainRenderer.getSatelliteRect === "function") {
    const r = brainRenderer.getSatelliteRect(id);
    if (r) {
      const c = canvas.getBoundingClientRect();
      return { x: c.left + r.x, y: c.top + r.y, width: r.width, height: r.height };
    }
  }
  return boxOf(canvas);
}
// END brain
// ·
// ·

// BEGIN connect
// The Connect tab: how agents reach the MCP endpoint, the harness switches with their chat-sync
// health, custom agents, the handoff capsule, project folders and the chain planner; and the
// window-wide quick search. Every text that comes from a result is set as element text.

const CONNECT_SEARCH_HINT = "Type 2+ characters to jump directly across Zorv memory, skills, and repos.";
const CONNECT_SEARCH_DELAY_MS = 140;

let connectSearchTimer = null;
// Each search gets the next number; an answer that is not the latest one is dropped, so a slow
// reply never overwrites the hint or the hits of a later query.
let connectSearchSeq = 0;

function renderNetwork(net) {
  if (!net) return;
  const url = net.mcp_url ?? "";
  setText("connect-url-text", url);
  setText("wiz-mcp-url", url);
  setValue("setting-ip", net.bind_ip);
  setValue("setting-port", net.port);
  const live = net.https_live === true;
  setText("https-pill-text", live ? `HTTPS :${net.port}` : "Offline");
  const pill = $("https-pill");
  if (pill) pill.classList.toggle("online", live);
  setText("connect-tls-badge", net.tls_source === "mkcert" ? "Trusted Cert (mkcert)" : "Local Encrypted CA");
}

function connectLiveState(target) {
  const sats = state.telemetry && Array.isArray(state.telemetry.satellites) ? state.telemetry.satellites : [];
  const sat = sats.find((s) => s && s.id === target);
  return (sat && sat.state) || "offline";
}

function renderHarnesses(harnesses, containerId = "harness-list") {
  const container = $(containerId);
  if (!container) return;
  container.replaceChildren();
  const list = Array.isArray(harnesses) ? harnesses : [];
  const withHealth = containerId === "harness-list";
  for (const h of list) {
    if (!h) continue;
    const name = h.display_name ?? h.target ?? "";
    const wired = h.wired === true;
    const row = makeEl("div", "stack-item");
    const main = makeEl("div", "connect-row-main");
    const head = makeEl("div", "connect-row-head");
    head.append(makeEl("strong", "", name));
    const live = String(connectLiveState(h.target));
    head.append(makeEl("span", `state-chip ${live}`, live));
    if (withHealth) {
      const health = (state.agentSyncHealth || []).find((e) => e && e.agent_id === h.target);
      if (health) {
        const chip = makeEl("span", `badge ${health.healthy ? "verified" : "warn"}`,
          `${health.turns_total ?? 0} turns · ${health.files_tracked ?? 0} files`);
        chip.title = "Last chat sync";
        head.append(chip);
      }
    }
    main.append(head);
    const path = makeEl("div", "muted connect-ellipsis", h.config_path ?? "");
    path.title = h.config_path ?? "";
    main.append(path);
    const btn = makeButton(`btn ${wired ? "primary" : "secondary"}`, wired ? "Connected" : "Connect");
    btn.setAttribute("data-zorv-id", `harness.toggle.${h.target}`);
    // The row's state as drawn decides what is sent, so two quick clicks send the same value.
    btn.addEventListener("click", () => connectToggleHarness(h.target, name, wired));
    row.append(main, btn);
    container.append(row);
  }
}

async function connectToggleHarness(target, name, wasWired) {
  let list;
  try {
    list = await invoke("wire_harness_toggle", { target, enabled: !wasWired });
  } catch (err) {
    showToast(`Could not update ${name}: ${errorText(err)}`);
    return;
  }
  if (state.bootstrap) state.bootstrap.harnesses = list;
  renderHarnesses(list, "harness-list");
  renderHarnesses(list, "wiz-harness-list");
  showToast(wasWired ? `${name} disconnected` : `${name} connected`);
}

async function refreshAgentSyncHealth() {
  let list;
  try {
    list = await invoke("get_agent_sync_health_cmd");
  } catch (_) {
    return;
  }
  state.agentSyncHealth = Array.isArray(list) ? list : [];
  if (state.bootstrap && Array.isArray(state.bootstrap.harnesses)) {
    renderHarnesses(state.bootstrap.harnesses, "harness-list");
  }
}

async function refreshCustomAgents() {
  let list;
  try {
    list = await invoke("list_custom_agents_cmd");
  } catch (_) {
    return;
  }
  state.customAgents = Array.isArray(list) ? list : [];
  renderCustomAgents();
}

function renderCustomAgents() {
  const container = $("custom-agents-list");
  if (!container) return;
  container.replaceChildren();
  for (const agent of state.customAgents || []) {
    if (!agent) continue;
    const row = makeEl("div", "stack-item");
    const main = makeEl("div", "connect-row-main");
    const head = makeEl("div", "connect-row-head");
    head.append(makeEl("strong", "", agent.name ?? ""));
    head.append(makeEl("span", "badge", agent.transport || "stdio"));
    head.append(makeEl("span", "badge", agent.privacy_tier === "work_locked" ? "Work-Locked" : "Personal"));
    main.append(head);
    main.append(makeEl("div", "muted mono connect-small", agent.config_path ?? ""));
    const btn = makeButton("btn secondary remove-custom-btn", "Remove");
    btn.setAttribute("data-zorv-id", `connect.custom.remove.${agent.id}`);
    btn.addEventListener("click", () => connectRemoveCustomAgent(agent));
    row.append(main, btn);
    container.append(row);
  }
}

async function connectRemoveCustomAgent(agent) {
  try {
    await invoke("remove_custom_agent_cmd", { id: agent.id });
  } catch (err) {
    showToast(`Remove failed: ${errorText(err)}`);
    return;
  }
  await refreshCustomAgents();
  await redrawTelemetry();
  showToast(`Removed ${agent.name ?? ""}`);
}

async function refreshProjects() {
  try {
    const list = await invoke("list_projects");
    if (state.bootstrap) state.bootstrap.projects = list;
    renderProjects(list);
  } catch (err) {
    showToast(`Failed to load projects: ${errorText(err)}`);
  }
}

function renderProjects(projects) {
  const container = $("project-list");
  if (!container) return;
  container.replaceChildren();
  const list = Array.isArray(projects) ? projects.filter(Boolean) : [];
  if (list.length === 0) {
    container.append(mutedLine("No project folders added yet."));
    return;
  }
  for (const p of list) {
    const name = p.display_name ?? "";
    const row = makeEl("div", "stack-item");
    const main = makeEl("div", "connect-row-main");
    main.append(makeEl("strong", "", name));
    const root = makeEl("div", "muted connect-ellipsis", p.root_path ?? "");
    root.title = p.root_path ?? "";
    main.append(root);
    const label = makeEl("label", "check-row");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = p.isolated === true;
    box.setAttribute("data-zorv-id", `connect.project.lock.${name}`);
    box.addEventListener("change", () => connectToggleProjectLock(p, box.checked));
    label.append(box, makeEl("span", "", "Private Folder Lock"));
    row.append(main, label);
    container.append(row);
  }
}

async function connectToggleProjectLock(project, locked) {
  const name = project.display_name ?? "";
  try {
    const list = await invoke("toggle_project_isolation", { rootPath: project.root_path, isolated: locked });
    renderProjects(list);
    showToast(locked ? `Locked ${name} to private project memory` : `Unlocked ${name}`);
  } catch (err) {
    showToast(`Failed to toggle lock: ${errorText(err)}`);
  }
}

async function connectAddProject() {
  if (!openDialog) return;
  try {
    const folder = firstPath(await openDialog({ directory: true, multiple: false, title: "Select Project Folder" }));
    if (!folder) return;
    const list = await invoke("add_project_folder", { folderPath: String(folder), privateLock: false });
    if (state.bootstrap) state.bootstrap.projects = list;
    renderProjects(list);
    showToast("Project folder added");
  } catch (err) {
    showToast(`Could not add project: ${errorText(err)}`);
  }
}

async function connectCopyInstallPrompt(toast) {
  try {
    const prompt = await invoke("get_agent_install_prompt");
    await writeClipboard(prompt && prompt.prompt_text);
    showToast(toast);
  } catch (err) {
    showToast(`Copy prompt failed: ${errorText(err)}`);
  }
}

// The id the native side also derives: lower case, runs of anything but a-z and 0-9 as one "-",
// no "-" at either end.
function connectCustomAgentId(name) {
  const slug = String(name).toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-/, "").replace(/-$/, "");
  return slug || "custom-agent";
}

async function connectSaveCustomAgent() {
  const name = trimmedOrNull("custom-agent-name");
  const configPath = trimmedOrNull("custom-agent-config-path");
  if (!name || !configPath) {
    showToast("Enter Agent Name and MCP Config JSON Path");
    return;
  }
  const transportEl = $("custom-agent-transport");
  const lockedEl = $("custom-agent-work-locked");
  const entry = {
    id: connectCustomAgentId(name),
    name,
    transport: (transportEl && transportEl.value) || "stdio",
    config_path: configPath,
    chat_history_dir: trimmedOrNull("custom-agent-chats-dir"),
    rules_file_path: trimmedOrNull("custom-agent-rules-path"),
    skill_picker_enabled: true,
    privacy_tier: lockedEl && lockedEl.checked ? "work_locked" : "personal",
    wired_ok: false,
    updated_at: "",
  };
  try {
    await invoke("upsert_custom_agent_cmd", { entry });
  } catch (err) {
    showToast(`Save custom agent failed: ${errorText(err)}`);
    return;
  }
  const form = $("custom-agent-form-card");
  if (form) form.classList.add("hidden");
  await refreshCustomAgents();
  await redrawTelemetry();
  showToast(`Saved & wired custom agent "${name}"`);
}

async function connectSyncChats() {
  let report;
  try {
    report = await invoke("sync_all_chats_now_cmd");
  } catch (err) {
    showToast(`Chat sync failed: ${errorText(err)}`);
    return;
  }
  await refreshAgentSyncHealth();
  const r = report || {};
  let text = `Synced ${r.files_scanned ?? 0} chat files (+${r.turns_ingested ?? 0} new turns)`;
  // A report of zeros, no file even found unchanged and no other sync holding the lock, is
  // what a home other than the default one answers.
  if (!(Number(r.files_scanned) > 0) && !(Number(r.files_skipped_unchanged) > 0) && r.skipped_locked !== true) {
    // The sync reads the agents' transcripts only for the default home, while the wizard's
    // detection looks on any home: say so, or the two counts seem to contradict each other.
    const home = state.bootstrap && state.bootstrap.zorv_home;
    text += `: chat sync reads the agents' transcripts only for the default home (~/.zorv)${home ? `; this window runs on ${home}` : ""}`;
  }
  showToast(text);
}

async function connectRunHandoff() {
  const fromEl = $("handoff-from-agent");
  const toEl = $("handoff-to-agent");
  const projects = state.bootstrap && Array.isArray(state.bootstrap.projects) ? state.bootstrap.projects : [];
  const first = projects.find(Boolean);
  try {
    const capsule = await invoke("handoff_agent_capsule_cmd", {
      fromAgent: (fromEl && fromEl.value) || "vovoreroder",
      toAgent: (toEl && toEl.value) || "claude-code",
      projectRoot: (first && first.root_path) || null,
      note: trimmedOrNull("handoff-note"),
    });
    await writeClipboard(capsule && capsule.handoff_markdown);
    showToast("Cross-agent handoff capsule copied to clipboard");
  } catch (err) {
    showToast(`Handoff failed: ${errorText(err)}`);
  }
}

function connectSyncPlanButton() {
  const goal = $("mcp-combiner-goal");
  const btn = $("plan-mcp-chain-btn");
  if (btn) btn.disabled = !goal || goal.value.trim() === "";
}

async function connectPlanChain() {
  const goalEl = $("mcp-combiner-goal");
  const out = $("mcp-combiner-output");
  const goal = goalEl ? goalEl.value.trim() : "";
  if (!goal || !out) return;
  out.replaceChildren();
  let plan;
  try {
    plan = await invoke("plan_mcp_chain_cmd", { goal });
  } catch (err) {
    out.replaceChildren(makeEl("div", "trace-row error", `Plan failed: ${errorText(err)}`));
    return;
  }
  const p = plan || {};
  const rows = [];
  for (const s of Array.isArray(p.stages) ? p.stages : []) {
    if (!s) continue;
    rows.push(makeEl("div", "trace-row", `Stage ${s.stage} [${s.mode}] ${s.server}.${s.suggested_tool} — ${s.reason}`));
  }
  const skills = Array.isArray(p.matched_skills) ? p.matched_skills : [];
  if (skills.length > 0) rows.push(makeEl("div", "trace-row", `Matched Custom Skills: ${skills.join(", ")}`));
  for (const w of Array.isArray(p.warnings) ? p.warnings : []) {
    rows.push(makeEl("div", "trace-row warn", `Warning: ${w}`));
  }
  out.replaceChildren(...rows);
}

function connectOpenQuickSearch() {
  const overlay = $("global-quick-search-overlay");
  if (!overlay) return;
  overlay.classList.remove("hidden");
  const input = $("quick-search-input");
  enterModal(overlay, input);
  if (input) input.select();
}

function connectCloseQuickSearch() {
  const overlay = $("global-quick-search-overlay");
  if (!overlay) return;
  overlay.classList.add("hidden");
  leaveModal(overlay);
}

function connectSearchMessage(results, text) {
  results.replaceChildren(mutedLine(text));
}

function connectOnSearchInput() {
  if (connectSearchTimer) {
    clearTimeout(connectSearchTimer);
    connectSearchTimer = null;
  }
  const seq = ++connectSearchSeq;
  const input = $("quick-search-input");
  const query = input ? input.value.trim() : "";
  const results = $("quick-search-results");
  if (!results) return;
  if (query.length < 2) {
    connectSearchMessage(results, CONNECT_SEARCH_HINT);
    return;
  }
  connectSearchTimer = setTimeout(() => {
    connectSearchTimer = null;
    connectRunQuickSearch(query, seq, results);
  }, CONNECT_SEARCH_DELAY_MS);
}

async function connectRunQuickSearch(query, seq, results) {
  let hits;
  try {
    hits = await invoke("quick_search_everything_cmd", { query });
  } catch (err) {
    if (seq === connectSearchSeq) connectSearchMessage(results, `Search error: ${errorText(err)}`);
    return;
  }
  if (seq !== connectSearchSeq) return;
  const list = Array.isArray(hits) ? hits.filter(Boolean) : [];
  if (list.length === 0) {
    connectSearchMessage(results, "No matches found.");
    return;
  }
  const rows = list.map((hit) => {
    const row = makeEl("div", "stack-item connect-search-hit");
    const main = makeEl("div", "connect-row-main");
    const head = makeEl("div", "connect-row-head");
    head.append(makeEl("span", "badge verified mono", hit.kind ?? ""));
    head.append(makeEl("strong", "", hit.title ?? ""));
    main.append(head, makeEl("div", "muted connect-small", hit.subtitle ?? ""));
    const tab = hit.nav_tab || "catalog";
    row.append(main, makeEl("span", "muted mono connect-small", `→ ${tab}`));
    row.addEventListener("click", () => {
      connectCloseQuickSearch();
      switchTab(tab);
    });
    return row;
  });
  results.replaceChildren(...rows);
}

// One key handler for the whole window: Ctrl+F / Cmd+F opens the quick search wherever the
// focus is, Escape closes the quick search and the details inspector (both, when both are open).
function connectOnWindowKey(e) {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === "f" || e.key === "F")) {
    e.preventDefault();
    connectOpenQuickSearch();
    return;
  }
  if (e.key !== "Escape") return;
  const searchOpen = isShown("global-quick-search-overlay");
  const drawerOpen = isShown("memory-details-drawer");
  if (!searchOpen && !drawerOpen) return;
  // In the search field Escape would also clear the query, which should survive a reopen.
  if (searchOpen) e.preventDefault();
  if (searchOpen) connectCloseQuickSearch();
  if (drawerOpen && typeof closeDetailsDrawer === "function") closeDetailsDrawer();
}

function connectToggleHidden(id) {
  const el = $(id);
  if (el) el.classList.toggle("hidden");
}

registerPanel("tab", "connect", {
  title: "Connect",
  onShow: [refreshProjects, refreshAgentSyncHealth, refreshCustomAgents],
});

registerControls(() => {
  on("copy-url-btn", "click", () => {
    const url = $("connect-url-text");
    writeClipboard(url ? url.textContent : "")
      .then(() => showToast("Connection address copied"))
      .catch(() => {});
  });
  on("copy-token-btn", "click", async () => {
    try {
      // Fetched at the moment of copying and kept nowhere else: the key never enters the page.
      await writeClipboard(await invoke("get_bearer_token"));
      showToast("Access key copied");
    } catch (err) {
      showToast(`Copy failed: ${errorText(err)}`);
    }
  });
  on("copy-install-prompt-btn", "click", () => connectCopyInstallPrompt("Agent Install Prompt copied"));
  on("copy-custom-agent-prompt-btn", "click",
    () => connectCopyInstallPrompt("Agent Install Prompt copied for custom agent"));
  on("add-project-btn", "click", connectAddProject);

  on("toggle-custom-agent-btn", "click", () => connectToggleHidden("custom-agent-form-card"));
  on("cancel-custom-agent-btn", "click", () => {
    const form = $("custom-agent-form-card");
    if (form) form.classList.add("hidden");
  });
  on("save-custom-agent-btn", "click", connectSaveCustomAgent);
  on("sync-chats-now-btn", "click", connectSyncChats);
  on("toggle-handoff-panel-btn", "click", () => connectToggleHidden("handoff-panel-card"));
  on("run-handoff-btn", "click", connectRunHandoff);

  on("mcp-combiner-goal", "input", connectSyncPlanButton);
  on("plan-mcp-chain-btn", "click", connectPlanChain);
  connectSyncPlanButton();

  on("quick-search-btn", "click", connectOpenQuickSearch);
  on("close-quick-search-btn", "click", connectCloseQuickSearch);
  on("global-quick-search-overlay", "click", (e) => {
    if (e.target === e.currentTarget) connectCloseQuickSearch();
  });
  on("quick-search-input", "input", connectOnSearchInput);
  // Capture phase: the shortcut wins over any field's own handling of the keys.
  window.addEventListener("keydown", connectOnWindowKey, true);
});
// END connect
// ·
// ·

// BEGIN memory
// The Memory tab (index health, vector build, sub-tabs, lessons and suggestions, explorer,
// inbox, skills, live trace), the details inspector, the model status, the Memory and Settings
// navigation with the brain filter pills, and the Catalog tab. Everything a command returns is
// written as element text; only the constant icons are assigned as markup.

const memGrouped = (v) => countOf(v).toLocaleString();

// The registry id part of a stored document's path: runs of anything but letters, digits,
// dot, underscore and hyphen become one underscore; at most 48 characters. The end of the
// path is kept: stored paths are absolute and share their first 48 characters (the home
// folder), so keeping the start would give every document of a folder the same id and an
// agent's delete could reach the wrong one.
function memDocSlug(path) {
  const text = String(path ?? "");
  if (!text) return "doc";
  return text.replace(/[^A-Za-z0-9._-]+/g, "_").slice(-48);
}

// --- Navigation --------------------------------------------------------------------------------

registerPanel("tab", "memory", {
  title: "Memory & Self-Learning",
  onShow: [refreshMemoryInbox, refreshSkills, refreshLessonsAndSuggestions, refreshPersistedMemories, refreshLiveTrace],
});
registerPanel("memorySubtab", "explorer", { onShow: [refreshPersistedMemories] });
registerPanel("memorySubtab", "trace", { onShow: [refreshLiveTrace] });
registerPanel("memorySubtab", "skills", { onShow: [refreshSkills, refreshSkillAnalytics] });
registerPanel("memorySubtab", "inbox", { onShow: [refreshMemoryInbox] });
registerPanel("memorySubtab", "lessons", { onShow: [refreshLessonsAndSuggestions] });

function showMemorySubtab(key) {
  state.memorySubtab = key;
  scheduleSessionSave();
  showView("memorySubtab", key);
  runPanelShow("memorySubtab", key);
}

// The Settings tab's detail column back at its top, as every newly shown pane of it starts.
function scrollSettingsDetailTop() {
  const detail = document.querySelector("#tab-settings .settings-detail");
  if (detail) detail.scrollTop = 0;
}

function showSettingsCategory(key) {
  state.userNavigatedManually = true;
  state.settingsCategory = key;
  scheduleSessionSave();
  showView("settingsCategory", key);
  scrollSettingsDetailTop();
  runPanelShow("settingsCategory", key);
}

function chooseBrainFilter(pill) {
  const key = pill.dataset.brainFilter || "all";
  if (brainRenderer && typeof brainRenderer.setFilter === "function") {
    try {
      brainRenderer.setFilter(key);
    } catch (err) {
      console.error(err);
    }
  }
  for (const other of document.querySelectorAll("#brain-filter-bar .filter-pill")) {
    other.classList.toggle("active", other === pill);
  }
  state.brainFilter = key;
  scheduleSessionSave();
  if (state.uiPrefs) {
    invoke("save_ui_prefs", { prefs: { ...state.uiPrefs, brain_filter: key } })
      .then((prefs) => {
        if (prefs && typeof prefs === "object") state.uiPrefs = prefs;
      })
      .catch(() => {});
  }
}

// --- Model status ------------------------------------------------------------------------------

async function refreshActiveModelStatus() {
  let overview;
  try {
    overview = await invoke("get_active_model_status_cmd");
  } catch (_) {
    return;
  }
  const m = overview && overview.model;
  if (m) {
    const device = m.device || "CPU";
    const dim = Number(m.vector_dim) > 0 ? `${m.vector_dim}d` : "FTS5";
    const tag = m.loaded_in_memory ? "Loaded" : m.idle_unloaded ? "Idle-Unloaded" : m.mode;
    setText("active-model-text", `${m.model_name} · ${device} · ${dim} (${tag})`);
    const pill = $("active-model-pill");
    if (pill) {
      pill.classList.toggle("loaded", m.loaded_in_memory === true);
      pill.classList.toggle("idle", m.idle_unloaded === true);
    }
    const vramTotal = Number(m.vram_total_mb) || 0;
    const gb = (mb) => ((Number(mb) || 0) / 1024).toFixed(1);
    setText("gpu-vram-pill", vramTotal > 0
      ? `GPU: ${gb(m.vram_used_mb)} / ${gb(vramTotal)} GB VRAM (Zorv ${Number(m.zorv_vram_mb) || 0} MB)`
      : `Device: ${device} (0 MB VRAM)`);
    const textBadge = $("text-active-badge");
    if (textBadge) {
      const active = Boolean(m.mode) && m.mode !== "instant_light";
      textBadge.textContent = active ? `1 Active (${m.model_name})` : "0 Active (FTS5 Fallback)";
      textBadge.classList.toggle("verified", active);
    }
  }
  const visionBadge = $("vision-active-badge");
  if (visionBadge) {
    const active = Boolean(state.activeVisionPath);
    visionBadge.textContent = active ? "1 Active" : "Optional · 0 Active";
    visionBadge.classList.toggle("verified", active);
  }
  if (!overview) return;
  const chunks = countOf(overview.total_chunks);
  const vectors = countOf(overview.total_vectors);
  setText("tri-fts-chip", `SQLite FTS5: ${memGrouped(chunks)} chunks`);
  const pct = chunks > 0 ? Math.round((vectors / chunks) * 100) : 0;
  setText("tri-vec-chip", `Vector DB (sqlite-vec): ${memGrouped(vectors)} (${pct}%)`);
  const keywordMode = !m || m.mode === "instant_light";
  const complete = chunks > 0 && vectors >= chunks;
  const build = $("build-vectors-btn");
  const badge = $("vectors-complete-badge");
  if (build && badge) {
    if (!keywordMode && complete) {
      build.classList.add("hidden");
      badge.classList.remove("hidden");
    } else {
      badge.classList.add("hidden");
      build.classList.remove("hidden");
      build.disabled = keywordMode;
      build.title = keywordMode
        ? "Switch Model Mode to Local or API in Settings to build vectors"
        : "Build semantic vectors for FTS chunks";
    }
  }
  const deactivate = $("deactivate-instant-btn");
  if (deactivate) deactivate.classList.toggle("hidden", keywordMode);
  const instantBadge = $("instant-active-badge");
  if (instantBadge) instantBadge.classList.toggle("hidden", !keywordMode);
  const vecDim = Number(overview.vec_dim) > 0 ? `${overview.vec_dim}d` : "no vec";
  const profile = (m && m.energy_profile) || "balanced";
  const power = overview.power && overview.power.on_battery === true ? "Battery" : "AC Power";
  setText("persisted-memory-stats", `${chunks} chunks · ${vectors} vectors (${vecDim}) · ${profile} (${power})`);
}

// --- Saved-memory explorer ----------------------------------------------------------------------

// Documents the explorer asks for at a time; "Load more" asks for the next page.
const EXPLORER_PAGE = 60;

// Every refresh starts again at the first page; `more` appends the next page to what is shown.
async function refreshPersistedMemories(more = false) {
  const list = $("persisted-memory-list");
  if (!list) return;
  // handlers pass their event along: only a literal true asks for the next page
  const next = more === true;
  const offset = next ? state.explorerShown || 0 : 0;
  const select = $("memory-db-select");
  const db = select ? select.value : "";
  const input = $("memory-search-input");
  const query = input ? input.value.trim() : "";
  let page;
  try {
    page = await invoke("list_persisted_memories_cmd", {
      agentId: db || null, query: query || null, kind: null, limit: EXPLORER_PAGE, offset,
    });
  } catch (err) {
    list.replaceChildren(mutedLine(`Failed to load memories: ${errorText(err)}`));
    return;
  }
  page = page || {};
  const dim = Number(page.vec_dim) > 0 ? `${page.vec_dim}d` : "FTS5 only";
  setText("persisted-memory-stats",
    `${countOf(page.total_docs)} docs · ${countOf(page.total_chunks)} chunks · ${countOf(page.total_vectors)} vectors (${dim})`);
  const items = Array.isArray(page.items) ? page.items : [];
  if (items.length === 0 && offset === 0) {
    state.explorerShown = 0;
    list.replaceChildren(mutedLine("No persisted memories matched this filter."));
    return;
  }
  const old = next ? Array.from(list.querySelectorAll(".persisted-item")) : [];
  state.explorerShown = offset + items.length;
  const rows = [...old, ...items.map((item) => persistedMemoryRow(item))];
  // The totals count the whole database; with a filter only a full page says more may follow.
  const total = countOf(page.total_docs);
  const moreLeft = query ? items.length === EXPLORER_PAGE : state.explorerShown < total;
  if (moreLeft || offset > 0) {
    const foot = makeEl("div", "explorer-more");
    foot.setAttribute("data-zorv-id", "memory.explorer.shown");
    foot.append(makeEl("span", "muted", query
      ? `Showing ${state.explorerShown} matching documents`
      : `Showing ${state.explorerShown} of ${total}`));
    if (moreLeft) {
      const btn = makeButton("btn secondary", "Load more");
      btn.setAttribute("data-zorv-id", "action.memory.load_more_persisted");
      btn.addEventListener("click", () => fireAndForget(() => refreshPersistedMemories(true)));
      foot.append(btn);
    }
    rows.push(foot);
  }
  list.replaceChildren(...rows);
}

function persistedMemoryRow(item) {
  const row = makeEl("div", "persisted-item");
  const main = makeEl("div", "persisted-item-main");
  main.append(
    makeEl("div", "persisted-item-path", item.doc_path),
    makeEl("div", "persisted-item-meta",
      `${item.kind} · ${item.agent_id} · ${countOf(item.chunk_count)} chunks · ${countOf(item.vector_count)} vec · ${countOf(item.total_tokens)} tok`),
    makeEl("div", "persisted-item-preview", item.preview || ""),
  );
  const del = makeButton("btn secondary", "Delete");
  del.setAttribute("data-zorv-id", `action.memory.delete_doc.${memDocSlug(item.doc_path)}`);
  del.addEventListener("click", async () => {
    try {
      await invoke("delete_persisted_memory_doc", { agentId: item.agent_id || null, docPath: item.doc_path });
      showToast("Deleted memory document");
      await refreshPersistedMemories();
      await refreshActiveModelStatus();
    } catch (err) {
      showToast(`Delete failed: ${errorText(err)}`);
    }
  });
  row.append(main, del);
  return row;
}

// --- Live trace ---------------------------------------------------------------------------------

async function refreshLiveTrace() {
  const list = $("live-trace-list");
  if (!list) return;
  let snap;
  try {
    snap = await invoke("get_live_trace_snapshot", { limit: 40 });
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

// --- Inbox and import ---------------------------------------------------------------------------

async function refreshMemoryInbox() {
  let cards;
  try {
    cards = await invoke("list_memory_inbox");
  } catch (err) {
    showToast(`Failed to read Memory Inbox: ${errorText(err)}`);
    return;
  }
  const items = Array.isArray(cards) ? cards : [];
  const badge = $("inbox-badge");
  if (badge) {
    badge.textContent = String(items.length);
    badge.classList.toggle("hidden", items.length === 0);
  }
  const approveAll = $("approve-all-btn");
  if (approveAll) approveAll.classList.toggle("hidden", items.length === 0);
  const list = $("memory-inbox-list");
  if (!list) return;
  if (items.length === 0) {
    list.replaceChildren(mutedLine("Memory Inbox is clear. Import a chat ZIP or connect your AI apps to start capturing memories."));
    return;
  }
  const projects = state.bootstrap && Array.isArray(state.bootstrap.projects) ? state.bootstrap.projects : [];
  const projectRoot = (projects[0] && projects[0].root_path) || null;
  list.replaceChildren(...items.map((card) => inboxCard(card, projectRoot)));
}

function inboxCard(card, projectRoot) {
  const el = makeEl("div", "inbox-card");
  const head = makeEl("div", "inbox-card-head");
  head.append(makeEl("strong", "", card.title), makeEl("span", "state-chip", card.tier));
  const when = makeEl("div", "inbox-card-line");
  when.append(makeEl("span", "muted", "When: "), document.createTextNode(String(card.when_label ?? "")));
  const why = makeEl("div", "inbox-card-line");
  why.append(makeEl("span", "muted", "Why: "), document.createTextNode(String(card.why_label ?? "")));
  const buttons = makeEl("div", "btn-row");
  for (const [label, decision, cls] of [
    ["This Project", "this_project", "btn secondary"],
    ["Everywhere", "everywhere", "btn primary"],
    ["Skip", "skip", "btn secondary"],
  ]) {
    const btn = makeButton(cls, label);
    btn.addEventListener("click", async () => {
      try {
        await invoke("resolve_memory_card", { index: card.index, decision, projectRoot });
        await refreshMemoryInbox();
        showToast("Updated Memory Inbox");
      } catch (err) {
        showToast(`Action failed: ${errorText(err)}`);
      }
    });
    buttons.append(btn);
  }
  el.append(head, when, why, makeEl("div", "inbox-card-excerpt", card.excerpt ?? ""), buttons);
  return el;
}

async function approveAllMemory() {
  try {
    const report = await invoke("approve_all_memory");
    await refreshMemoryInbox();
    await refreshSkills();
    showToast(`Approved ${countOf(report && report.approved_items)} memories`);
  } catch (err) {
    showToast(`Approve all failed: ${errorText(err)}`);
  }
}

async function importChatExports() {
  if (!openDialog) return;
  const paths = pickedPaths(await openDialog({
    multiple: true,
    filters: [{ name: "Chat Exports", extensions: ["zip", "md", "jsonl", "json"] }],
  }).catch(() => null));
  if (paths.length === 0) return;
  try {
    const report = await invoke("run_onboarding", { fresh: false, sources: [], paths });
    await refreshMemoryInbox();
    showToast(`Imported ${countOf(report && report.staged_items)} items to Memory Inbox`);
  } catch (err) {
    showToast(`Import failed: ${errorText(err)}`);
  }
}

// --- Skills -------------------------------------------------------------------------------------

async function refreshSkills() {
  const list = $("skills-list");
  let skills;
  try {
    skills = await invoke("list_skills");
  } catch (err) {
    showToast(`Failed to load skills: ${errorText(err)}`);
    return;
  }
  if (!list) return;
  const items = Array.isArray(skills) ? skills : [];
  if (items.length === 0) {
    list.replaceChildren(mutedLine("No saved skills yet."));
    return;
  }
  list.replaceChildren(...items.map((s) => {
    const card = makeEl("div", "skill-card");
    const head = makeEl("div", "skill-card-head");
    head.append(makeEl("strong", "", s.skill_name),
      makeEl("span", s.verified ? "badge verified" : "badge", s.verified ? "Verified" : "Draft"));
    card.append(head, makeEl("div", "muted skill-card-path", s.path));
    return card;
  }));
}

async function refreshSkillAnalytics() {
  const list = $("skills-analytics-list");
  if (!list) return;
  let report;
  try {
    report = await invoke("list_skill_analytics_cmd");
  } catch (_) {
    return;
  }
  report = report || {};
  setText("skills-analytics-summary",
    `${countOf(report.total_skills)} tracked skills · ${countOf(report.stale_count)} unused (>30d or low trigger).`);
  const skills = Array.isArray(report.skills) ? report.skills.slice(0, 20) : [];
  list.replaceChildren(...skills.map((s) => {
    const row = makeEl("div", "stack-item");
    const main = makeEl("div", "skill-usage-main");
    const chipText = `${countOf(s.trigger_count)}x · ${countOf(s.accepted_count)} accepted${s.stale ? " · Unused >30d" : ""}`;
    main.append(makeEl("strong", "", s.skill_name), document.createTextNode(" "),
      makeEl("span", `badge mono ${s.stale ? "warn" : "verified"}`, chipText));
    row.append(main);
    if (s.stale) {
      const archive = makeButton("btn secondary archive-skill-btn", "Archive");
      archive.dataset.skill = String(s.skill_name ?? "");
      archive.addEventListener("click", async () => {
        try {
          await invoke("archive_unused_skill_cmd", { skillName: s.skill_name });
          showToast(`Archived unused skill: ${s.skill_name}`);
          await refreshSkillAnalytics();
          await refreshSkills();
        } catch (err) {
          showToast(`Archive failed: ${errorText(err)}`);
        }
      });
      row.append(archive);
    }
    return row;
  }));
}

// --- Lessons, suggestions and the details inspector ---------------------------------------------

const APPLY_LABELS = {
  create_skill: "Save Skill",
  create_workflow: "Save Workflow",
  save_mcp_chain: "Save MCP Chain",
  add_guardrail: "Save Rule",
  update_global_rule: "Save Rule",
};

function isShownDetail(kind, item) {
  const shown = state.selectedDetailItem;
  return Boolean(shown && shown.kind === kind && shown.item && item && shown.item.id === item.id);
}

async function refreshLessonsAndSuggestions(refresh = false) {
  const lessonsList = $("learned-lessons-list");
  const suggestionsList = $("intelligent-suggestions-list");
  if (!lessonsList && !suggestionsList) return;
  let result;
  try {
    result = await invoke("list_lessons_and_suggestions_cmd", { refresh: Boolean(refresh) });
  } catch (err) {
    if (lessonsList) lessonsList.replaceChildren(mutedLine(`Error loading lessons: ${errorText(err)}`));
    return;
  }
  const lessons = result && Array.isArray(result.lessons) ? result.lessons : [];
  const suggestions = result && Array.isArray(result.suggestions) ? result.suggestions : [];
  setText("tri-lessons-chip", `Lessons Guardrails: ${lessons.length}`);
  if (lessonsList) {
    if (lessons.length === 0) {
      lessonsList.replaceChildren(mutedLine('No lessons mined yet. Click "Scan Past Chats" above.'));
    } else {
      lessonsList.replaceChildren(...lessons.map((l) => lessonCard(l)));
    }
  }
  if (suggestionsList) {
    const pending = suggestions.filter((s) => s && s.status === "pending");
    if (pending.length === 0) {
      suggestionsList.replaceChildren(mutedLine("No pending suggestions right now."));
    } else {
      suggestionsList.replaceChildren(...pending.map((s) => suggestionCard(s)));
    }
  }
}

function lessonCard(lesson) {
  const card = makeEl("div", "lesson-card");
  card.setAttribute("data-zorv-id", `memory.lesson.card.${lesson.id}`);
  if (isShownDetail("lesson", lesson)) card.classList.add("selected");
  const head = makeEl("div", "card-line-head");
  head.append(makeEl("span", "badge warn", `${lesson.archetype} · ${lesson.seen_count}x · Sev ${lesson.severity}/5`),
    makeEl("span", "muted", "Click to inspect"));
  card.append(head, makeEl("strong", "card-title", lesson.title),
    makeEl("div", "muted", `Cause: ${lesson.root_cause ?? ""}`),
    makeEl("div", "lesson-rule", `Rule: ${lesson.prevention_rule ?? ""}`));
  card.addEventListener("click", () => openDetailsDrawer("lesson", lesson, card));
  return card;
}

function suggestionCard(s) {
  const card = makeEl("div", "suggestion-card");
  card.setAttribute("data-zorv-id", `memory.suggestion.card.${s.id}`);
  if (isShownDetail("suggestion", s)) card.classList.add("selected");
  const label = s.category || s.kind;
  const head = makeEl("div", "card-line-head");
  head.append(makeEl("span", "badge verified", `${label} · ${s.confidence_pct}%`),
    makeEl("span", "badge", s.surface_mode === "confirm_card" ? "confirm card" : "footer"));
  card.append(head, makeEl("strong", "card-title", s.title), makeEl("div", "muted", s.rationale ?? ""));
  if (s.target_path) {
    const target = makeEl("div", "muted", "Target: ");
    target.append(makeEl("code", "", s.target_path));
    card.append(target);
  }
  const applyLabel = APPLY_LABELS[s.kind] || "Apply";
  const apply = iconButton("icon-btn-sq ok", "check", `${applyLabel}: ${s.title}`, applyLabel);
  apply.setAttribute("data-zorv-id", `action.memory.apply_suggestion.${s.id}`);
  apply.addEventListener("click", async () => {
    try {
      await invoke("apply_or_dismiss_suggestion_cmd", { id: s.id, dismiss: false });
      showToast(`Applied: ${s.title}`);
      await refreshLessonsAndSuggestions(false);
      await refreshInstalledModels();
      await refreshSkills();
    } catch (_) {
      // a failed apply leaves the card where it is
    }
  });
  const snooze = iconButton("icon-btn-sq", "clock", `Snooze 7 days: ${s.title}`, "Snooze 7 days");
  snooze.setAttribute("data-zorv-id", `action.memory.snooze_suggestion.${s.id}`);
  snooze.addEventListener("click", async () => {
    try {
      await invoke("apply_or_dismiss_suggestion_cmd", { id: s.id, dismiss: false, snoozeDays: 7 });
      showToast(`Snoozed for 7 days: ${s.title}`);
      await refreshLessonsAndSuggestions(false);
    } catch (_) {
      // a failed snooze leaves the card where it is
    }
  });
  const dismiss = iconButton("icon-btn-sq danger", "close", `Dismiss: ${s.title}`, "Dismiss suggestion");
  dismiss.setAttribute("data-zorv-id", `action.memory.dismiss_suggestion.${s.id}`);
  dismiss.addEventListener("click", async () => {
    try {
      await invoke("apply_or_dismiss_suggestion_cmd", { id: s.id, dismiss: true });
      await refreshLessonsAndSuggestions(false);
    } catch (_) {
      // a failed dismiss leaves the card where it is
    }
  });
  const buttons = makeEl("div", "btn-row");
  buttons.append(apply, snooze, dismiss);
  // The buttons act on their own; only a click elsewhere on the card opens the inspector.
  buttons.addEventListener("click", (evt) => evt.stopPropagation());
  card.append(buttons);
  card.addEventListener("click", () => openDetailsDrawer("suggestion", s, card));
  return card;
}

function clearCardSelection() {
  for (const c of document.querySelectorAll(".lesson-card.selected, .suggestion-card.selected")) {
    c.classList.remove("selected");
  }
}

function openDetailsDrawer(kind, item, cardEl) {
  state.selectedDetailItem = { kind, item };
  clearCardSelection();
  if (cardEl) cardEl.classList.add("selected");
  const drawer = $("memory-details-drawer");
  if (drawer) drawer.classList.remove("hidden");
  const it = item || {};
  setText("details-title", it.title || "Details");
  if (kind === "lesson") {
    setText("details-kind-badge", `Guardrail · Sev ${Number(it.severity) || 3}/5`);
    setText("details-meta", `${it.archetype || "lesson"} · seen ${Number(it.seen_count) || 1}x`);
    setText("details-body", it.root_cause || it.prevention_rule || "");
    setText("details-do-text", it.prevention_rule || "Follow verified project constraints.");
    setText("details-dont-text", it.root_cause || "Avoid repeating this documented failure.");
    setValue("details-note-input", "");
  } else {
    setText("details-kind-badge", `Suggestion · ${Number(it.confidence_pct) || 85}%`);
    setText("details-meta", `${it.category || it.kind} · Target: ${it.target_path || "Zorv memory"}`);
    setText("details-body", it.rationale || "");
    setText("details-do-text", it.rationale || "Apply suggested rule.");
    setText("details-dont-text", "Do not ignore high-confidence recurring advice.");
    setValue("details-note-input", "");
  }
  const reopen = $("details-reopen-btn");
  if (reopen) reopen.classList.toggle("hidden", kind !== "lesson");
  const preview = $("details-synth-preview");
  if (preview) preview.classList.add("hidden");
}

function closeDetailsDrawer() {
  const drawer = $("memory-details-drawer");
  if (drawer) drawer.classList.add("hidden");
  state.selectedDetailItem = null;
  clearCardSelection();
}

async function synthesizeDetailNote() {
  const input = $("details-note-input");
  const note = input ? input.value.trim() : "";
  const shown = state.selectedDetailItem;
  if (!shown || !note) {
    showToast("Enter an instruction first to synthesize");
    return;
  }
  try {
    const rule = await invoke("synthesize_rule_note_cmd", {
      itemKind: shown.kind, itemId: shown.item.id, rawNote: note,
    });
    const r = rule || {};
    setText("details-do-text", r.do_rule || "—");
    setText("details-dont-text", r.do_not_rule || "—");
    const preview = $("details-synth-preview");
    if (preview) {
      preview.textContent = `Saved & Precise: ${r.precise_summary || r.prevention_rule || ""}`;
      preview.classList.remove("hidden");
    }
    await refreshLessonsAndSuggestions(false);
    showToast("Synthesized concise rule & saved");
  } catch (err) {
    showToast(`Synthesize failed: ${errorText(err)}`);
  }
}

async function reopenDetailLesson() {
  const shown = state.selectedDetailItem;
  if (!shown || shown.kind !== "lesson") return;
  try {
    await invoke("reopen_guardrail_cmd", { lessonId: shown.item.id });
    showToast(`Moved "${shown.item.title}" back to Auto-Suggestions for review`);
    closeDetailsDrawer();
    await refreshLessonsAndSuggestions(false);
  } catch (err) {
    showToast(`Reopen failed: ${errorText(err)}`);
  }
}

// --- Learning actions, noise clean and vector build ---------------------------------------------

async function scanPastChats() {
  try {
    const report = await invoke("run_mistake_miner_cmd", { force: false });
    showToast(`Mined ${countOf(report && report.sources_scanned)} sources (+${countOf(report && report.new_lessons)} new lessons)`);
    await refreshLessonsAndSuggestions(true);
  } catch (err) {
    showToast(`Scan failed: ${errorText(err)}`);
  }
}

async function runEvolution() {
  try {
    const r = (await invoke("run_auto_evolution_cmd", { autoGitSync: isChecked("setting-git-autosync") })) || {};
    showToast(`Evolved: +${countOf(r.lessons_new)} lessons, ${countOf(r.promoted_rules)} promoted, +${countOf(r.vectors_written)} vecs`);
    await refreshLessonsAndSuggestions(false);
    await refreshActiveModelStatus();
  } catch (err) {
    showToast(`Auto-evolve failed: ${errorText(err)}`);
  }
}

async function cleanNoisyImports() {
  try {
    const r = (await invoke("clean_noisy_imports_cmd")) || {};
    showToast(`Cleaned ${countOf(r.files_cleaned)} files (${countOf(r.lines_removed)} noisy lines removed)`);
    await refreshPersistedMemories();
    await refreshActiveModelStatus();
  } catch (err) {
    showToast(`Noise clean failed: ${errorText(err)}`);
  }
}

async function buildVectors() {
  const wrap = $("vector-progress-wrap");
  if (wrap) wrap.classList.remove("hidden");
  try {
    const r = (await invoke("trigger_vector_backfill")) || {};
    if (typeof r.error === "string" && r.error.trim() !== "") {
      // the engine could not be reached or refused: nothing was done, whatever the counts say
      showToast(`Vector backfill failed: ${r.error}`);
    } else if (r.skipped_tier0 === true) {
      showToast("InstantLight mode has no local vector model; switch Model Mode to Local or API to build vectors.");
    } else if (r.paused_on_battery === true) {
      showToast("Vector backfill paused on battery (Energy Saver).");
    } else {
      showToast(`Vector backfill done: +${countOf(r.vectors_written_this_run)} vectors (${countOf(r.total_vectors)}/${countOf(r.total_chunks)})`);
    }
    await refreshActiveModelStatus();
    await refreshPersistedMemories();
  } catch (err) {
    showToast(`Vector backfill failed: ${errorText(err)}`);
  }
}

async function copyTraceReport() {
  await refreshLiveTrace();
  const text = JSON.stringify(state.lastTraceSnapshot || {}, null, 2);
  try {
    await writeClipboard(text);
    showToast("Live trace report copied");
  } catch (_) {
    // a refused clipboard write shows nothing
  }
}

// --- Catalog ------------------------------------------------------------------------------------

const memFirstChars = (text, n) => Array.from(String(text ?? "")).slice(0, n).join("");

// Each column: its header, its value, and for paths and ids the class that lets them break
// anywhere (words of the other columns are never cut).
const CATALOG_TABLES = {
  projects: {
    command: "list_catalog_projects_cmd",
    columns: [
      ["Project", (r) => r.display_name],
      ["Stack", (r) => r.primary_stack],
      ["Branch", (r) => r.active_branch || "main"],
      ["Chunks", (r) => r.chunk_count],
      ["Status", (r) => r.index_status],
    ],
    title: (r) => r.display_name,
    kind: "git_project",
  },
  skills: {
    command: "list_catalog_skills_cmd",
    columns: [
      ["Skill", (r) => r.name],
      ["Source", (r) => r.source],
      ["Description", (r) => memFirstChars(r.description, 72)],
    ],
    title: (r) => r.name,
    kind: "skill",
  },
  tools: {
    command: "list_catalog_tools_cmd",
    columns: [["Tool", (r) => r.name], ["Server", (r) => r.server], ["Mode", (r) => r.mode]],
    title: (r) => r.name,
    kind: "mcp_tool",
  },
  mcps: {
    command: "list_catalog_mcps_cmd",
    columns: [
      ["Server", (r) => r.name],
      ["Harness", (r) => r.source_harness],
      ["Transport", (r) => r.transport],
      ["Health", (r) => (r.healthy ? "Healthy" : r.issue || "Issue")],
    ],
    title: (r) => r.name,
    kind: "mcp_server",
  },
  chats: {
    command: "list_catalog_chats_cmd",
    columns: [
      ["Agent", (r) => r.agent_id],
      ["Doc Path", (r) => r.doc_path, "cell-path"],
      ["Tokens", (r) => r.token_count],
      ["Preview", (r) => memFirstChars(r.content, 64)],
    ],
    title: (r) => r.id,
    kind: "chat_turn",
  },
  chunks: {
    command: "list_catalog_chunks_and_graph_cmd",
    columns: [
      ["Kind", (r) => r.kind],
      ["Project", (r) => r.project_id, "cell-path"],
      ["Doc Path", (r) => r.doc_path, "cell-path"],
      ["Tokens", (r) => r.token_count],
    ],
    title: (r) => r.id,
    kind: "sqlite_chunk",
  },
};

function showCatalogInspector(title, kind, record) {
  setText("catalog-inspector-title", title ?? "");
  setText("catalog-inspector-kind", kind ?? "");
  const body = $("catalog-inspector-body");
  if (!body) return;
  body.replaceChildren(makeEl("pre", "json-view mono", JSON.stringify(record ?? null, null, 2)));
}

registerPanel("tab", "catalog", { title: "Catalog — SQLite DBMS Explorer", onShow: [refreshCatalogView] });

async function refreshCatalogView() {
  let o;
  try {
    o = (await invoke("get_dbms_catalog_overview_cmd")) || {};
  } catch (_) {
    return;
  }
  setText("cat-kpi-projects", String(countOf(o.projects_total)));
  setText("cat-kpi-projects-sub", `${countOf(o.projects_indexed)} Indexed · Fixed Drives`);
  setText("cat-kpi-skills-tools", `${countOf(o.skills_count)} · ${countOf(o.tools_count)}`);
  setText("cat-kpi-mcps-sub", `${countOf(o.mcps_count)} MCP Servers`);
  setText("cat-kpi-chats", String(countOf(o.chats_count)));
  setText("cat-kpi-chunks", String(countOf(o.chunks_total)));
  const mb = (countOf(o.shared_db_bytes) / 1048576).toFixed(1);
  setText("cat-kpi-db-sub", `shared.db ${mb} MB · ${countOf(o.vec_dim) || 384}d · ${countOf(o.graph_nodes)} nodes`);

  const wrap = $("catalog-table-wrap");
  if (!wrap) return;
  const input = $("catalog-search-input");
  const query = (input ? input.value.trim() : "") || null;
  const spec = CATALOG_TABLES[state.catalogTab] || CATALOG_TABLES.chunks;
  const args = spec === CATALOG_TABLES.chunks ? { query, kindFilter: null } : { query };
  let rows;
  try {
    rows = await invoke(spec.command, args);
  } catch (_) {
    return;
  }
  const records = Array.isArray(rows) ? rows : [];
  const table = makeEl("table", "catalog-table");
  const head = makeEl("thead");
  const headRow = makeEl("tr");
  for (const [name] of spec.columns) headRow.append(makeEl("th", "", name));
  head.append(headRow);
  const body = makeEl("tbody");
  if (records.length === 0) {
    const tr = makeEl("tr");
    const td = makeEl("td", "muted", "No matching records in SQLite catalog.");
    td.colSpan = spec.columns.length;
    tr.append(td);
    body.append(tr);
  } else {
    const show = (tr, record) => {
      for (const other of body.querySelectorAll("tr.selected")) other.classList.remove("selected");
      tr.classList.add("selected");
      showCatalogInspector(spec.title(record), spec.kind, record);
    };
    records.forEach((record, i) => {
      const r = record || {};
      const tr = makeEl("tr", "clickable-row");
      for (const [, value, cls] of spec.columns) tr.append(makeEl("td", cls || "", value(r) ?? ""));
      tr.addEventListener("click", () => show(tr, r));
      body.append(tr);
      if (i === 0) show(tr, r);
    });
  }
  table.append(head, body);
  wrap.replaceChildren(table);
}

// --- Wiring -------------------------------------------------------------------------------------

registerControls(() => {
  for (const btn of document.querySelectorAll(".subtab-btn")) {
    btn.addEventListener("click", () => showMemorySubtab(btn.dataset.memSubtab));
  }
  for (const btn of document.querySelectorAll(".settings-cat-btn")) {
    btn.addEventListener("click", () => showSettingsCategory(btn.dataset.settingsCat));
  }
  // The pills are drawn by the brain panel; a delegated listener finds them whenever they exist.
  document.addEventListener("click", (evt) => {
    const pill = evt.target instanceof Element ? evt.target.closest("#brain-filter-bar .filter-pill") : null;
    if (pill) chooseBrainFilter(pill);
  });

  onClicks({
    "refresh-persisted-btn": refreshPersistedMemories,
    "clean-noise-btn": cleanNoisyImports,
    "build-vectors-btn": buildVectors,
    "refresh-trace-btn": refreshLiveTrace,
    "copy-trace-btn": copyTraceReport,
    "approve-all-btn": approveAllMemory,
    "import-zip-btn": importChatExports,
    "refresh-skills-btn": async () => {
      await refreshSkills();
      await refreshSkillAnalytics();
    },
    "refresh-skill-analytics-btn": refreshSkillAnalytics,
    "scan-chats-btn": scanPastChats,
    "evolve-memory-btn": runEvolution,
    "quick-evolve-btn": runEvolution,
    "refresh-suggestions-btn": () => refreshLessonsAndSuggestions(true),
    "close-details-drawer-btn": closeDetailsDrawer,
    "details-synthesize-btn": synthesizeDetailNote,
    "details-reopen-btn": reopenDetailLesson,
    "catalog-refresh-btn": refreshCatalogView,
  });
  onAsync("memory-db-select", "change", refreshPersistedMemories);
  on("memory-search-input", "keydown", (evt) => {
    if (evt.key === "Enter") fireAndForget(refreshPersistedMemories);
  });

  for (const tab of document.querySelectorAll(".catalog-etab")) {
    tab.addEventListener("click", () => {
      state.catalogTab = tab.dataset.catTab || "projects";
      for (const other of document.querySelectorAll(".catalog-etab")) {
        other.classList.toggle("active", other === tab);
      }
      fireAndForget(refreshCatalogView);
    });
  }
  onAsync("catalog-search-input", "input", refreshCatalogView);
});
// END memory
// ·
// ·

// BEGIN settings-a
// The Settings panes "General & Startup", "Memory & Projects" and "AI Models & Storage", the top
// bar's theme cycle, the model catalog cards (also drawn in the wizard) and the missing-models
// banner's buttons. Everything from a command result reaches the page as element text.

// A button with the power icon (constant markup) and a caption.
function saPowerButton(className, caption, title) {
  const btn = makeButton(className, undefined, title);
  btn.innerHTML = SVG_ICONS.power;
  btn.append(makeEl("span", "", caption));
  return btn;
}

const saSuggestions = () =>
  (state.bootstrap && Array.isArray(state.bootstrap.download_suggestions) ? state.bootstrap.download_suggestions : []);

// ---------------------------------------------------------------------------------------------
// Appearance: the theme selector and the top bar's cycle button.

function nextThemeInCycle(current) {
  const theme = current || "system";
  if (theme === "system") return "light";
  if (theme === "light" || theme === "soft_light") return "dark";
  return "system";
}

// The page shows the new theme before the native side answers, so an agent reading the window
// right after the click already sees it; the stored preferences then replace the local patch.
async function saChangeTheme(theme, fromCycle) {
  if (!state.uiPrefs) state.uiPrefs = {};
  state.uiPrefs.theme = theme;
  applyThemeAttr(theme);
  if (fromCycle) applyBrainPrefs(state.uiPrefs);
  try {
    syncUiPrefs(await invoke("set_theme", { theme }));
  } catch (err) {
    showToast(`Theme update failed: ${errorText(err)}`);
  }
}

// ---------------------------------------------------------------------------------------------
// System start-up and maintenance.

function renderStartupStatus(st) {
  if (!st || typeof st !== "object") return;
  state.startupStatus = st;
  setChecked("setting-startup-enabled", st.enabled === true);
  setChecked("setting-startup-tray", st.hidden_tray === true);
  setText("startup-cmd-note", `${st.platform ?? ""}: ${st.target_command ?? ""}`);
}

async function saveStartupConfig() {
  try {
    const st = await invoke("set_startup_config_cmd", {
      enabled: isChecked("setting-startup-enabled"),
      hiddenTray: isChecked("setting-startup-tray"),
    });
    renderStartupStatus(st);
    showToast("Startup configuration saved");
  } catch (err) {
    showToast(`Startup save failed: ${errorText(err)}`);
  }
}

async function runHealthCheck() {
  try {
    const rep = (await invoke("run_health_check")) || {};
    const notes = Array.isArray(rep.notes) ? rep.notes : [];
    setText("maintenance-output",
      `${rep.healthy === true ? "Healthy" : "Attention needed"} · SQLite ${rep.sqlite_version ?? ""} · ${notes.join(" · ")}`);
  } catch (err) {
    showToast(`Health check failed: ${errorText(err)}`);
  }
}

async function runTidyMemory() {
  try {
    const rep = (await invoke("run_tidy_memory")) || {};
    setText("maintenance-output",
      `Tidied ${Number(rep.skills_compressed) || 0} skills and ${Number(rep.duplicate_chunks_removed) || 0} duplicate entries.`);
  } catch (err) {
    showToast(`Tidy memory failed: ${errorText(err)}`);
  }
}

// ---------------------------------------------------------------------------------------------
// AI engine.

// Shows an engine mode without storing it: "api" stays, everything else (the stored keyword
// mode "instant_light" included) shows the local fields.
function applyModelModeUi(mode) {
  const shown = mode === "api" ? "api" : "local_path";
  setValue("setting-model-mode", shown);
  for (const btn of document.querySelectorAll("[data-engine-mode]")) {
    btn.classList.toggle("active", btn.dataset.engineMode === shown);
  }
  const api = $("model-api-fields");
  const local = $("model-local-fields");
  if (api) api.classList.toggle("hidden", shown !== "api");
  if (local) local.classList.toggle("hidden", shown !== "local_path");
}

// The setup the save button sends; blank fields go as null, never as empty texts. The key
// field is never filled by the page, so a blank key leaves the stored one to the native side.
function modelConfigInput() {
  const modeSel = $("setting-model-mode");
  const computeSel = $("model-compute-mode");
  return {
    mode: (modeSel && modeSel.value) || "local_path",
    endpoint_url: trimmedOrNull("model-api-url"),
    api_key: trimmedOrNull("model-api-key"),
    embed_model: trimmedOrNull("model-api-name"),
    rerank_model: null,
    vision_model: trimmedOrNull("model-api-vision-name"),
    provider_hint: "auto",
    embed_path: trimmedOrNull("model-local-path"),
    rerank_path: null,
    vision_path: state.activeVisionPath || null,
    rerank_enabled: isChecked("setting-rerank-enabled"),
    compute_mode: (computeSel && computeSel.value) || "cuda_first",
  };
}

async function saveModelConfig() {
  try {
    await invoke("set_model_config", { input: modelConfigInput() });
  } catch (err) {
    showToast(`Model update failed: ${errorText(err)}`);
    return;
  }
  await settle(() => refreshActiveModelStatus());
  await settle(() => refreshInstalledModels());
  showToast("AI engine settings saved");
}

async function browseModelFolder() {
  if (!openDialog) return;
  try {
    const picked = await openDialog({ directory: true, multiple: false, title: "Select Local Model Folder" });
    if (typeof picked === "string" && picked !== "") setValue("model-local-path", picked);
  } catch (err) {
    console.error(err);
  }
}

async function ensureGgufRuntime() {
  const btn = $("ensure-gguf-runtime-btn");
  if (btn) btn.disabled = true;
  showToast("Checking / downloading GPU llama-server runtime...");
  try {
    const path = await invoke("ensure_gguf_runtime_cmd");
    showToast(`GGUF GPU Runtime ready: ${path}`);
  } catch (err) {
    showToast(`GGUF runtime setup failed: ${errorText(err)}`);
  } finally {
    if (btn) btn.disabled = false;
  }
}

async function changeRerankEnabled(enabled) {
  try {
    await invoke("set_rerank_enabled_cmd", { enabled });
    showToast(enabled ? "On-Demand Reranker enabled (auto-unloads idle 10s)" : "On-Demand Reranker disabled (0 VRAM overhead)");
  } catch (err) {
    showToast(`Rerank update failed: ${errorText(err)}`);
  }
}

// ---------------------------------------------------------------------------------------------
// Model catalog cards and download progress.

function formatSizeMb(mb) {
  const n = Number(mb) || 0;
  return n >= 1000 ? `${(n / 1000).toFixed(1)} GB` : `${n} MB`;
}

const saCategory = (s) => (s && s.entry && s.entry.category) || "text_embed";
const saSamePath = (p) => String(p ?? "").replace(/\\/g, "/").toLowerCase();

function getCardFormat(s) {
  const entry = (s && s.entry) || {};
  const chosen = state.presetFormats.get(entry.id);
  if (chosen) return chosen;
  if (entry.default_format) return String(entry.default_format).toLowerCase();
  if (entry.gguf_repo_id || /gguf/i.test(String(entry.id || ""))) return "gguf";
  return "onnx";
}

function saProbedSize(modelId, format) {
  const sizes = state.probedSizes && state.probedSizes.get(modelId);
  return sizes ? Number(sizes[format]) || 0 : 0;
}

function getCardDisplaySizeMb(s, format) {
  const entry = (s && s.entry) || {};
  const probed = saProbedSize(entry.id, format);
  if (probed) return probed;
  if (format === "onnx" && entry.onnx_q4_size_mb) return entry.onnx_q4_size_mb;
  return entry.size_mb;
}

function getDisplayRepoId(s, format) {
  const entry = (s && s.entry) || {};
  return format === "gguf" && entry.gguf_repo_id ? entry.gguf_repo_id : entry.id;
}

// The installed model a catalog entry landed in, or null.
function isCatalogEntryInstalled(s) {
  const rep = state.installedModelsRep;
  if (!rep || !Array.isArray(rep.models) || !s || !s.entry) return null;
  const target = saSamePath(s.target_dir);
  const sub = saSamePath(s.entry.target_subdir);
  return rep.models.find((m) => {
    if (!m || m.complete !== true) return false;
    const path = saSamePath(m.path);
    return path === target || (sub !== "" && path.endsWith(sub));
  }) || null;
}

function isCatalogEntryActive(s) {
  if (!s || !s.entry) return false;
  if (saCategory(s) === "vision_media") {
    return Boolean(state.activeVisionPath) && saSamePath(state.activeVisionPath) === saSamePath(s.target_dir);
  }
  const installed = isCatalogEntryInstalled(s);
  return Boolean(installed && installed.is_active === true);
}

const saCardsOfModel = (modelId) =>
  Array.from(document.querySelectorAll(".model-preset-card")).filter((card) => card.dataset.modelId === modelId);

function syncPresetCardSelection() {
  for (const card of document.querySelectorAll(".model-preset-card")) {
    card.classList.toggle("selected", state.selectedPresetId !== null && card.dataset.modelId === state.selectedPresetId);
  }
}

function renderCategorizedCatalog(suggestions) {
  const list = Array.isArray(suggestions) ? suggestions.filter((s) => s && s.entry) : [];
  const text = list.filter((s) => saCategory(s) === "text_embed");
  const vision = list.filter((s) => saCategory(s) === "vision_media");
  const rerank = list.filter((s) => saCategory(s) === "rerank");
  renderModelSuggestionCards($("download-suggestions"), text, 6);
  renderModelSuggestionCards($("vision-suggestions"), vision, 3);
  renderModelSuggestionCards($("rerank-suggestions"), rerank, 2);
  renderModelSuggestionCards($("wiz-suggestions-box"), [...text.slice(0, 3), ...vision.slice(0, 1)], 4);
}

function renderModelSuggestionCards(container, suggestions, limit = 4) {
  if (!container) return;
  container.replaceChildren();
  const list = Array.isArray(suggestions) ? suggestions.filter((s) => s && s.entry) : [];
  let shown = list.filter((s) => s.fits_hardware === true).slice(0, limit);
  if (shown.length === 0) shown = list.slice(0, limit);
  for (const s of shown) container.append(buildModelCard(s));
}

// A handler inside a card: the click must not also select the card.
function saCardAction(node, fn) {
  node.addEventListener("click", (evt) => {
    evt.stopPropagation();
    fireAndForget(fn);
  });
}

function buildModelCard(s) {
  const entry = s.entry;
  const id = String(entry.id ?? "");
  const format = getCardFormat(s);
  const installed = isCatalogEntryInstalled(s);
  const active = isCatalogEntryActive(s);

  const card = makeEl("div", "model-preset-card");
  card.dataset.modelId = id;
  if (active) card.classList.add("active-loaded");
  if (active || (state.selectedPresetId !== null && state.selectedPresetId === id)) card.classList.add("selected");

  const head = makeEl("div", "model-card-head");
  head.append(makeEl("strong", "", entry.display_name ?? id));
  if (s.badge) head.append(makeEl("span", s.is_primary_recommendation === true ? "badge verified" : "badge", s.badge));
  card.append(head);

  const controls = makeEl("div", "model-card-controls");
  const hasOnnx = Boolean(entry.onnx_repo_id) || !/-gguf$/i.test(id);
  if (entry.gguf_repo_id && hasOnnx) {
    const toggle = makeEl("div", "format-toggle");
    toggle.title = "GGUF Q4_K_M (default) or Quantized q4/q4f16 ONNX";
    for (const [fmt, label] of [["gguf", "GGUF"], ["onnx", "ONNX (q4)"]]) {
      const pill = makeButton(fmt === format ? "format-pill active" : "format-pill", label);
      pill.dataset.fmt = fmt;
      saCardAction(pill, () => chooseCardFormat(s, fmt));
      toggle.append(pill);
    }
    controls.append(toggle);
  } else {
    controls.append(makeEl("span", "badge mono", `${format.toUpperCase()} Q4`));
  }
  controls.append(makeEl("span", "badge mono model-size-badge", formatSizeMb(getCardDisplaySizeMb(s, format))));

  const power = saPowerButton(active ? "power-toggle-btn active" : "power-toggle-btn", active ? "ACTIVE" : "Activate",
    active ? "Active on Zorv — click to turn off" : "Activate this model");
  power.setAttribute("data-zorv-id", `settings.models.power.${id}`);
  if (!installed && !active) power.classList.add("hidden");
  saCardAction(power, () => toggleCatalogModel(s));
  controls.append(power);

  const download = makeButton("btn primary download-preset-btn", "Download");
  download.title = "Download single quantized weight + tokenizer into ~/.zorv/models/";
  download.setAttribute("aria-label", `Download ${entry.display_name ?? id}`);
  download.setAttribute("data-zorv-id", `settings.models.download.${id}`);
  if (installed || active) download.classList.add("hidden");
  saCardAction(download, () => downloadCatalogModel(s));
  controls.append(download);
  card.append(controls);

  if (s.reason) card.append(makeEl("div", "muted model-card-reason", s.reason));

  const repoLine = makeEl("div", "model-card-line");
  repoLine.append(makeEl("span", "muted", "Hugging Face:"), makeEl("code", "hf-repo-code", getDisplayRepoId(s, format)));
  const copyRepo = makeButton("btn secondary copy-hf-btn", "Copy HF ID");
  saCardAction(copyRepo, () => saCopyText(getDisplayRepoId(s, getCardFormat(s)), (repo) => `Copied ${repo}`));
  repoLine.append(copyRepo);
  card.append(repoLine);

  const dirLine = makeEl("div", "model-card-line");
  dirLine.append(makeEl("span", "muted", "Target Folder:"), makeEl("code", "model-target-dir", s.target_dir ?? ""));
  const copyPath = makeButton("btn secondary copy-path-btn", "Copy Path");
  saCardAction(copyPath, () => saCopyText(s.target_dir ?? "", () => "Model folder path copied"));
  const openDir = makeButton("btn secondary open-dir-btn", "Open Folder");
  saCardAction(openDir, () => openCatalogFolder(s));
  dirLine.append(copyPath, openDir);
  card.append(dirLine);

  const wrap = makeEl("div", "dl-progress-wrap hidden");
  const row = makeEl("div", "dl-progress-row");
  const cancel = makeButton("btn secondary dl-cancel-btn", "Cancel");
  saCardAction(cancel, () => invoke("cancel_model_download", { modelId: id }).catch(() => {}));
  row.append(makeEl("span", "dl-progress-text", "Preparing download..."), cancel);
  const track = makeEl("div", "dl-progress-track");
  const fill = makeEl("div", "dl-progress-fill");
  fill.style.width = "0%";
  track.append(fill);
  wrap.append(row, track);
  card.append(wrap);

  card.addEventListener("click", () => fireAndForget(() => selectModelPreset(s, true)));
  updateCardDownloadUI(card, id);
  return card;
}

async function saCopyText(text, toastFor) {
  try {
    await writeClipboard(text);
    showToast(toastFor(text));
  } catch (err) {
    console.error(err);
  }
}

// Makes a suggestion the chosen model: marks its cards, fills both folder fields with its
// folder (or `folder`, the one the opener answered) and checks that folder.
async function selectModelPreset(suggestion, switchWizard = false, folder = undefined) {
  if (!suggestion || !suggestion.entry) return;
  state.selectedPresetId = String(suggestion.entry.id ?? "");
  syncPresetCardSelection();
  const dir = folder ?? suggestion.target_dir ?? "";
  setValue("wiz-local-path", dir);
  setValue("model-local-path", dir);
  applyModelModeUi("local_path");
  if (switchWizard) updateWizardStep2Panels("local_path");
  if (typeof checkWizardLocalFolder === "function") await settle(() => checkWizardLocalFolder(dir));
}

async function chooseCardFormat(s, format) {
  const id = String(s.entry.id ?? "");
  state.presetFormats.set(id, format);
  for (const card of saCardsOfModel(id)) {
    for (const pill of card.querySelectorAll(".format-pill")) pill.classList.toggle("active", pill.dataset.fmt === format);
    const repo = card.querySelector(".hf-repo-code");
    if (repo) repo.textContent = getDisplayRepoId(s, format);
    const size = card.querySelector(".model-size-badge");
    if (size) {
      size.textContent = formatSizeMb(getCardDisplaySizeMb(s, format));
      size.removeAttribute("title");
    }
  }
  let probe;
  try {
    probe = await invoke("probe_catalog_model_size_cmd", { modelId: id, format });
  } catch (_) {
    return;
  }
  if (!probe || !Number(probe.size_mb)) return;
  if (!state.probedSizes) state.probedSizes = new Map();
  const sizes = state.probedSizes.get(id) || {};
  sizes[format] = Number(probe.size_mb);
  state.probedSizes.set(id, sizes);
  // A probe that answers after the user picked the other format must not relabel the card.
  if (getCardFormat(s) !== format) return;
  for (const card of saCardsOfModel(id)) {
    const size = card.querySelector(".model-size-badge");
    if (!size) continue;
    size.textContent = formatSizeMb(probe.size_mb);
    size.title = `${probe.primary_file} (${probe.files_count} files)`;
  }
}

async function toggleCatalogModel(s) {
  const installed = isCatalogEntryInstalled(s);
  if (!installed) return;
  const name = s.entry.display_name ?? s.entry.id;
  const active = isCatalogEntryActive(s);
  try {
    if (saCategory(s) === "vision_media") {
      if (active) {
        await invoke("deactivate_vision_model_cmd");
        state.activeVisionPath = null;
        showToast(`Turned off vision model ${name}`);
      } else {
        const cfg = await invoke("activate_vision_model_cmd", { modelPath: installed.path });
        state.activeVisionPath = (cfg && cfg.vision_path) || installed.path;
        showToast(`Activated Vision model: ${name}`);
      }
    } else if (active) {
      await invoke("deactivate_active_model_cmd");
      showToast("Switched to 0 GB Keyword FTS5 mode");
    } else {
      await invoke("activate_installed_model_cmd", { path: installed.path });
      showToast(`Activated Text model: ${name}`);
    }
  } catch (err) {
    showToast(`Model switch failed: ${errorText(err)}`);
    return;
  }
  await settle(() => refreshInstalledModels());
  await settle(() => refreshActiveModelStatus());
  renderCategorizedCatalog(saSuggestions());
}

async function downloadCatalogModel(s) {
  const id = String(s.entry.id ?? "");
  const name = s.entry.display_name ?? id;
  await selectModelPreset(s, true);
  const format = getCardFormat(s);
  const cpuPct = Number(state.uiPrefs && state.uiPrefs.cpu_usage_pct) || 95;
  const connections = Math.max(1, Math.floor((logicalCores() * cpuPct) / 100));
  state.activeDownloads.set(id, {
    model_id: id,
    format,
    current_file: "Fetching file manifest...",
    files_done: 0,
    total_files: 0,
    downloaded_bytes: 0,
    total_bytes: 0,
    speed_mbps: 0,
    active_connections: connections,
    done: false,
    cancelled: false,
    error: null,
  });
  updateAllDownloadProgressUIs(id);
  let res;
  try {
    res = (await invoke("start_model_download", { modelId: id, format })) || {};
  } catch (err) {
    const text = errorText(err);
    const prev = state.activeDownloads.get(id) || {};
    if (/cancelled/i.test(text)) {
      state.activeDownloads.set(id, { ...prev, cancelled: true, done: false, error: null });
      showToast("Download cancelled");
    } else {
      state.activeDownloads.set(id, { ...prev, error: text, done: false });
      showToast(`Download failed: ${text}`);
    }
    updateAllDownloadProgressUIs(id);
    return;
  }
  state.activeDownloads.set(id, {
    model_id: id,
    format,
    current_file: "Complete",
    files_done: res.files_downloaded,
    total_files: res.files_downloaded,
    downloaded_bytes: res.total_bytes,
    total_bytes: res.total_bytes,
    speed_mbps: res.average_mbps,
    active_connections: res.connections_used,
    done: true,
    cancelled: false,
    error: null,
  });
  updateAllDownloadProgressUIs(id);
  if (typeof checkWizardLocalFolder === "function") await settle(() => checkWizardLocalFolder(s.target_dir ?? ""));
  await settle(() => refreshInstalledModels());
  renderCategorizedCatalog(saSuggestions());
  showToast(`Downloaded ${name} (${(Number(res.average_mbps) || 0).toFixed(1)} MB/s across ${res.connections_used} connections)`);
}

async function openCatalogFolder(s) {
  try {
    const opened = await invoke("open_model_folder", { folderPath: s.entry.target_subdir ?? "" });
    await selectModelPreset(s, true, typeof opened === "string" ? opened : undefined);
    showToast("Opened model folder");
  } catch (err) {
    showToast(`Could not open folder: ${errorText(err)}`);
  }
}

function downloadProgressText(rec, percent) {
  const connections = Number(rec.active_connections) || 1;
  if (rec.error) return `Download error: ${rec.error}`;
  if (rec.cancelled) return "Download cancelled";
  if (rec.done) {
    return `Completed (${Number(rec.files_done) || 1} files · ${(Number(rec.speed_mbps) || 0).toFixed(1)} MB/s avg · ${connections} connections)`;
  }
  const total = Number(rec.total_files) || 0;
  const counter = total > 0 ? ` [${(Number(rec.files_done) || 0) + 1}/${total}]` : "";
  const speed = Number(rec.speed_mbps) || 0;
  const speedText = speed > 0 ? `${speed.toFixed(1)} MB/s` : "starting...";
  return `Downloading ${rec.current_file || "model weights"}${counter} · ${percent}% · ${speedText} · ${connections} conn`;
}

function updateCardDownloadUI(card, modelId) {
  if (!card) return;
  const rec = state.activeDownloads.get(modelId);
  const wrap = card.querySelector(".dl-progress-wrap");
  const button = card.querySelector(".download-preset-btn");
  if (!rec) {
    if (wrap) wrap.classList.add("hidden");
    if (button) button.disabled = false;
    return;
  }
  if (wrap) wrap.classList.remove("hidden");
  if (button) button.disabled = !rec.done && !rec.error && !rec.cancelled;
  const totalBytes = Number(rec.total_bytes) || 0;
  const percent = totalBytes > 0
    ? Math.min(100, Math.round(((Number(rec.downloaded_bytes) || 0) * 100) / totalBytes))
    : rec.done ? 100 : 0;
  const fill = card.querySelector(".dl-progress-fill");
  if (fill) fill.style.width = `${percent}%`;
  const text = card.querySelector(".dl-progress-text");
  if (text) text.textContent = downloadProgressText(rec, percent);
  const cancel = card.querySelector(".dl-cancel-btn");
  if (cancel) cancel.classList.toggle("hidden", Boolean(rec.error || rec.cancelled || rec.done));
}

function updateAllDownloadProgressUIs(modelId) {
  for (const card of saCardsOfModel(modelId)) updateCardDownloadUI(card, modelId);
}

// ---------------------------------------------------------------------------------------------
// Installed models, the keyword mode and the missing-models banner.

const saIsVisionModel = (m) => /^vision$/i.test(String(m.kind ?? "")) || /vision/i.test(String(m.path ?? ""));

function renderInstalledModels(rep) {
  state.installedModelsRep = rep;
  if (!rep || typeof rep !== "object") return;
  const models = Array.isArray(rep.models) ? rep.models.filter((m) => m && typeof m === "object") : [];
  setText("installed-models-summary",
    `${models.length} folders · ${rep.total_disk_display || "0 B"} on disk · Active: ${rep.active_model_name ?? ""}`);
  const list = $("installed-models-list");
  if (!list) return;
  list.replaceChildren();
  if (models.length === 0) {
    list.append(mutedLine("No downloaded local model folders found in ~/.zorv/models/ yet (0 GB SQLite FTS5 active)."));
    return;
  }
  for (const m of models) list.append(buildInstalledModelRow(m));
}

function buildInstalledModelRow(m) {
  const name = String(m.name ?? "");
  const vision = saIsVisionModel(m);
  const active = m.is_active === true
    || (vision && Boolean(state.activeVisionPath) && String(m.path ?? "").toLowerCase() === String(state.activeVisionPath).toLowerCase());

  const row = makeEl("div", active ? "stack-item selected" : "stack-item");
  const main = makeEl("div", "installed-model-main");
  const head = makeEl("div", "installed-model-head");
  head.append(makeEl("strong", "", name));
  if (active) head.append(makeEl("span", "badge verified", m.loaded_in_memory === true ? "ACTIVE · LOADED" : "ACTIVE"));
  else if (m.complete === true) head.append(makeEl("span", "badge", "READY"));
  else head.append(makeEl("span", "badge warn", "INCOMPLETE"));
  head.append(makeEl("span", "badge mono", m.actual_size_display ?? ""));
  main.append(head);
  const dims = Number(m.dimensions) || 0;
  main.append(makeEl("div", "muted", `${m.format ?? ""}${dims ? ` · ${dims}d` : ""} · ${m.kind ?? ""}`));
  main.append(makeEl("div", "muted mono installed-model-path", m.path ?? ""));
  row.append(main);

  const actions = makeEl("div", "btn-row installed-model-actions");
  const add = (btn, verb, fn) => {
    btn.setAttribute("data-zorv-id", `settings.models.${verb}.${name}`);
    btn.addEventListener("click", () => fireAndForget(fn));
    actions.append(btn);
  };
  if (active && !vision) {
    add(makeButton("icon-btn-sq", "⏏", "Unload Model From RAM"), "unload", () => installedModelAction("unload", m));
  }
  if (active) {
    add(saPowerButton("power-toggle-btn active", "ACTIVE", vision ? "Turn off Vision model" : "Turn off active text model (0 GB FTS5)"),
      "deactivate", () => installedModelAction(vision ? "deactivate_vision" : "deactivate_text", m));
  } else if (m.complete === true) {
    add(saPowerButton("power-toggle-btn", "Activate", vision ? "Activate Vision Model" : "Activate Text Embedding Model"),
      "activate", () => installedModelAction(vision ? "activate_vision" : "activate_text", m));
  }
  add(makeButton("icon-btn-sq danger", "🗑", "Delete Model Folder From Disk"), "delete", () => installedModelAction("delete", m));
  row.append(actions);
  return row;
}

// One action of an installed-model row. A failing command shows nothing and leaves the list
// as it was drawn.
async function installedModelAction(action, m) {
  const name = m.name ?? "";
  let message;
  try {
    switch (action) {
      case "unload":
        renderInstalledModels(await invoke("unload_model_from_ram_cmd"));
        await settle(() => refreshActiveModelStatus());
        showToast("Model unloaded from RAM");
        return;
      case "deactivate_vision":
        await invoke("deactivate_vision_model_cmd");
        state.activeVisionPath = null;
        renderInstalledModels(state.installedModelsRep);
        message = "Vision model deactivated";
        break;
      case "deactivate_text":
        renderInstalledModels(await invoke("deactivate_active_model_cmd"));
        message = "Switched to 0 GB Keyword FTS5 mode";
        break;
      case "activate_vision": {
        const cfg = await invoke("activate_vision_model_cmd", { modelPath: m.path });
        state.activeVisionPath = (cfg && cfg.vision_path) || m.path;
        renderInstalledModels(state.installedModelsRep);
        message = `Activated ${name}`;
        break;
      }
      case "activate_text":
        renderInstalledModels(await invoke("activate_installed_model_cmd", { path: m.path }));
        message = `Activated ${name}`;
        break;
      case "delete":
        // A refused question deletes nothing.
        if (typeof window.confirm === "function"
          && !window.confirm(`Delete ${name} (${m.actual_size_display ?? ""}) from disk?`)) return;
        renderInstalledModels(await invoke("delete_installed_model_cmd", { path: m.path }));
        message = `Deleted ${name}`;
        break;
      default:
        return;
    }
  } catch (err) {
    console.error(err);
    return;
  }
  await settle(() => refreshActiveModelStatus());
  renderCategorizedCatalog(saSuggestions());
  showToast(message);
}

async function refreshInstalledModels() {
  try {
    renderInstalledModels(await invoke("list_installed_models_cmd"));
  } catch (_) {
    // the list keeps what it showed
  }
}

async function useKeywordMode() {
  try {
    renderInstalledModels(await invoke("deactivate_active_model_cmd"));
  } catch (err) {
    console.error(err);
    return;
  }
  await settle(() => refreshActiveModelStatus());
  renderCategorizedCatalog(saSuggestions());
  showToast("Switched to InstantLight (0 GB RAM)");
}

async function redownloadMissingModels() {
  const models = Array.isArray(state.pendingMissingModels) ? [...state.pendingMissingModels] : [];
  if (models.length === 0) return;
  const btn = $("redownload-models-btn");
  if (btn) btn.disabled = true;
  try {
    // One after another; the first failure stops the rest and keeps the banner up.
    for (const m of models) {
      await invoke("start_model_download", { modelId: m && m.id, format: "gguf" });
    }
    await invoke("dismiss_model_redownload_cmd");
    renderMissingModelsBanner([]);
    await settle(() => refreshInstalledModels());
    await settle(() => refreshActiveModelStatus());
    showToast("Re-downloaded open-source model(s) cleanly");
  } catch (err) {
    showToast(`Model re-download failed: ${errorText(err)}`);
  } finally {
    if (btn) btn.disabled = false;
  }
}

async function dismissMissingModels() {
  try {
    await invoke("dismiss_model_redownload_cmd");
  } catch (_) {
    // the banner goes either way
  }
  renderMissingModelsBanner([]);
}

// ---------------------------------------------------------------------------------------------
// Project scan, memory scope and the projects table.

let indexingPollTimer = null;
let indexingWasRunning = false;

function syncScanButtons(scanBtn, pauseBtn, stopBtn, snap) {
  const active = Boolean(snap && snap.active);
  const paused = Boolean(snap && snap.paused);
  if (scanBtn) scanBtn.classList.toggle("hidden", active);
  if (stopBtn) stopBtn.classList.toggle("hidden", !active);
  if (!pauseBtn) return;
  pauseBtn.classList.toggle("hidden", !active);
  pauseBtn.innerHTML = paused ? SVG_ICONS.play : SVG_ICONS.pause;
  pauseBtn.title = paused ? "Resume scan" : "Pause scan";
  pauseBtn.classList.toggle("ok", paused);
  pauseBtn.classList.toggle("warn", !paused);
}

function renderIndexingHud(snap) {
  if (!snap || typeof snap !== "object" || Object.keys(snap).length === 0) return;
  setText("idx-progress-phase", snap.phase || "Idle");
  const done = Number(snap.repos_done) || 0;
  const total = Number(snap.repos_total) || 0;
  const percent = total > 0 ? Math.round((done / total) * 100) : snap.active ? 15 : 0;
  const fill = $("idx-progress-fill");
  if (fill) fill.style.width = `${percent}%`;
  setText("idx-stat-repos", `${done} / ${total}`);
  setText("idx-stat-chunks", String(Number(snap.chunks_written) || 0));
  setText("idx-stat-speed", `${(Number(snap.chunks_per_sec) || 0).toFixed(1)}/s`);
  setText("idx-stat-threads",
    `${Number(snap.threads_used) || 0}/${Number(snap.total_cores) || 0} (${Number(snap.hardware_pct) || 95}%)`);
  syncScanButtons($("idx-scan-btn"), $("idx-pause-btn"), $("idx-stop-btn"), snap);

  if (snap.active) {
    indexingWasRunning = true;
    startIndexingPoller();
  } else if (indexingWasRunning) {
    // The first idle record after a running one ends the scan, once, whoever delivers it.
    indexingWasRunning = false;
    stopIndexingPoller();
    fireAndForget(() => refreshMemoryScopeAndProjects());
    if (state.activeTab === "catalog") fireAndForget(() => refreshCatalogView());
    if (snap.phase) showToast(snap.phase);
  }
}

// A failed scan ends like any other: the panel leaves the running state (the native record
// already has), the table reloads, and the failure is the one toast.
async function endFailedScan(message) {
  stopIndexingPoller();
  indexingWasRunning = false;
  let snap = null;
  try {
    snap = await invoke("get_indexing_progress_cmd");
  } catch (_) {
    // the record could not be read: the panel still leaves the running state below
  }
  if (!snap || typeof snap !== "object" || snap.active) {
    snap = { ...(snap || {}), active: false, paused: false, phase: `Scan failed: ${message}` };
  }
  renderIndexingHud(snap);
  fireAndForget(() => refreshMemoryScopeAndProjects());
  showToast(`Scan failed: ${message}`);
}

function startIndexingPoller() {
  if (indexingPollTimer) return;
  indexingPollTimer = setInterval(() => {
    invoke("get_indexing_progress_cmd").then(renderIndexingHud).catch(() => {});
  }, 350);
}

function stopIndexingPoller() {
  if (!indexingPollTimer) return;
  clearInterval(indexingPollTimer);
  indexingPollTimer = null;
}

async function startProjectScan() {
  showToast("Scanning local fixed drives at configured HW %...");
  try {
    renderIndexingHud(await invoke("start_project_scan_cmd", { roots: null }));
  } catch (err) {
    showToast(`Scan failed: ${errorText(err)}`);
  }
}

async function pauseOrResumeProjectScan() {
  try {
    const current = await invoke("get_indexing_progress_cmd");
    if (!current || !current.active) return;
    renderIndexingHud(await invoke("pause_or_resume_project_scan_cmd", { paused: !current.paused }));
  } catch (err) {
    showToast(`Pause failed: ${errorText(err)}`);
  }
}

async function stopProjectScan() {
  try {
    renderIndexingHud(await invoke("cancel_project_scan_cmd"));
    showToast("Stopping PC scan...");
  } catch (err) {
    showToast(`Stop failed: ${errorText(err)}`);
  }
}

const SCOPE_CHECKBOXES = [
  ["scope-git-projects", "memorize_git_projects"],
  ["scope-chat-transcripts", "memorize_chat_transcripts"],
  ["scope-skills-workflows", "memorize_skills_workflows"],
  ["scope-docs-md", "memorize_docs_markdown"],
  ["scope-code-ast", "memorize_code_ast"],
  ["scope-ignore-nda", "ignore_nda_walls"],
  ["scope-fixed-drives", "scan_fixed_drives_auto"],
];

function setScopeHwPct(pct) {
  setValue("scope-hw-pct", pct);
  setText("scope-hw-pct-val", `${pct}%`);
}

function renderMemoryScope(scope) {
  for (const [id, key] of SCOPE_CHECKBOXES) setChecked(id, scope[key] === true);
  setScopeHwPct(Number(scope.hardware_pct) || 95);
}

async function refreshMemoryScopeAndProjects() {
  let rows;
  try {
    renderMemoryScope((await invoke("get_memory_scope_config_cmd")) || {});
    renderIndexingHud(await invoke("get_indexing_progress_cmd"));
    const search = $("settings-projects-search");
    const query = search ? search.value.trim() : "";
    rows = await invoke("list_catalog_projects_cmd", { query: query === "" ? null : query });
  } catch (_) {
    // the form and the table keep what they showed
    return;
  }
  renderSettingsProjects(rows);
}

function renderSettingsProjects(rows) {
  const tbody = $("settings-projects-tbody");
  if (!tbody) return;
  tbody.replaceChildren();
  const list = Array.isArray(rows) ? rows.filter((p) => p && typeof p === "object") : [];
  if (list.length === 0) {
    const tr = makeEl("tr");
    const td = makeEl("td", "muted", "No Git repositories cataloged yet. Click \"Scan PC\".");
    td.colSpan = 6;
    tr.append(td);
    tbody.append(tr);
    return;
  }
  for (const p of list) tbody.append(buildSettingsProjectRow(p));
}

function buildSettingsProjectRow(p) {
  const tr = makeEl("tr");
  const repo = makeEl("td");
  repo.append(makeEl("strong", "", p.display_name ?? ""));
  const worktrees = Array.isArray(p.worktrees) ? p.worktrees.length : 0;
  repo.append(makeEl("div", "muted mono settings-project-path",
    `${p.root_path ?? ""}${worktrees > 1 ? ` · ${worktrees} worktrees` : ""}`));
  tr.append(repo);
  tr.append(makeEl("td", "", p.primary_stack ?? ""));
  tr.append(makeEl("td", "mono", p.active_branch || "main"));
  tr.append(makeEl("td", "mono", String(p.chunk_count ?? 0)));

  const privacyCell = makeEl("td");
  const select = makeEl("select", "privacy-select");
  for (const [value, label] of [["personal", "Personal"], ["work", "Work (Locked)"]]) {
    const option = makeEl("option", "", label);
    option.value = value;
    select.append(option);
  }
  // What the catalog holds for the row: the select falls back to it when a change is refused.
  let storedTier = p.privacy_tier === "work_locked" ? "work" : "personal";
  select.value = storedTier;
  select.setAttribute("data-zorv-id", `settings.projects.privacy.${p.project_id ?? ""}`);
  select.addEventListener("change", async () => {
    const value = select.value;
    try {
      const changed = await invoke("set_project_privacy_tier_cmd", { projectId: p.project_id, privacyTier: value });
      if (changed === false) throw new Error(`${p.display_name ?? p.project_id} is no longer in the catalog`);
      storedTier = value;
      showToast(`${p.display_name ?? ""}: privacy=${value}`);
    } catch (err) {
      select.value = storedTier;
      showToast(`Privacy change failed: ${errorText(err)}`);
    }
  });
  privacyCell.append(select);
  tr.append(privacyCell);

  const memorizeCell = makeEl("td");
  const toggle = document.createElement("input");
  toggle.type = "checkbox";
  toggle.checked = p.memorize_enabled === true;
  toggle.setAttribute("data-zorv-id", `settings.projects.toggle.${p.project_id ?? ""}`);
  toggle.addEventListener("change", async () => {
    const enabled = toggle.checked;
    try {
      const changed = await invoke("toggle_project_memorize_cmd", { projectId: p.project_id, enabled });
      if (changed === false) return;
      showToast(`${p.display_name ?? ""}: memorize=${enabled}`);
    } catch (_) {
      // the checkbox keeps the user's choice until the table reloads
    }
  });
  memorizeCell.append(toggle);
  tr.append(memorizeCell);
  return tr;
}

async function saveMemoryScope() {
  try {
    // The stored record first, so that fields the form lacks (roots, exclusions) stay.
    const stored = (await invoke("get_memory_scope_config_cmd")) || {};
    const config = { ...stored };
    for (const [id, key] of SCOPE_CHECKBOXES) config[key] = isChecked(id);
    const slider = $("scope-hw-pct");
    config.hardware_pct = (slider && Number(slider.value)) || 95;
    await invoke("save_memory_scope_config_cmd", { config });
    showToast("Memory Scope saved");
  } catch (err) {
    showToast(`Save failed: ${errorText(err)}`);
  }
}

async function deduplicateProjects() {
  let merged;
  try {
    merged = await invoke("deduplicate_projects_now_cmd");
  } catch (err) {
    showToast(`Deduplication failed: ${errorText(err)}`);
    return;
  }
  showToast(`Merged ${Number(merged) || 0} duplicate repo worktree(s)`);
  await settle(() => refreshMemoryScopeAndProjects());
  if (state.activeTab === "catalog") await settle(() => refreshCatalogView());
}

// ---------------------------------------------------------------------------------------------
// Wiring.

registerPanel("tab", "settings", {
  title: "Settings",
  onShow: [scrollSettingsDetailTop, refreshInstalledModels, refreshGitMemory, refreshSkillsRepoStatus,
    refreshMemoryScopeAndProjects],
});
registerPanel("settingsCategory", "models", { onShow: [refreshInstalledModels] });

registerControls(() => {
  onClicks({
    "quick-theme-btn": () => saChangeTheme(nextThemeInCycle(state.uiPrefs && state.uiPrefs.theme), true),
    "save-startup-btn": saveStartupConfig,
    "health-check-btn": runHealthCheck,
    "tidy-memory-btn": runTidyMemory,
    "browse-model-btn": browseModelFolder,
    "ensure-gguf-runtime-btn": ensureGgufRuntime,
    "save-model-btn": saveModelConfig,
    "deactivate-instant-btn": useKeywordMode,
    "redownload-models-btn": redownloadMissingModels,
    "dismiss-redownload-btn": dismissMissingModels,
    "idx-scan-btn": startProjectScan,
    "idx-pause-btn": pauseOrResumeProjectScan,
    "idx-stop-btn": stopProjectScan,
    "save-memory-scope-btn": saveMemoryScope,
    "dedup-projects-btn": deduplicateProjects,
  });
  onAsync("setting-theme", "change", (_evt, sel) => saChangeTheme(sel.value || "system", false));
  for (const btn of document.querySelectorAll(".model-mode-seg [data-engine-mode]")) {
    btn.addEventListener("click", () => applyModelModeUi(btn.dataset.engineMode));
  }
  onAsync("setting-model-mode", "change", (_evt, sel) => applyModelModeUi(sel.value));
  onAsync("setting-rerank-enabled", "change", (_evt, box) => changeRerankEnabled(box.checked));
  onAsync("scope-hw-pct", "input", (_evt, slider) => setText("scope-hw-pct-val", `${slider.value}%`));
  onAsync("settings-projects-search", "input", refreshMemoryScopeAndProjects);
});
// END settings-a
// ·
// ·

// BEGIN settings-b
// The Energy, Network and Git settings panes and the first-run wizard.

// The folder in the wizard's model field passed its last check.
let wizardLocalFolderValid = false;
// An import of the wizard is running: its button stays disabled (the progress events label it).
let wizardImportRunning = false;
// The API engine was confirmed with "Save Endpoint & Continue" (or was already the stored engine):
// only then may Continue store API mode, whose prefilled endpoint the user may never have meant.
let wizardApiConfirmed = false;

const WIZARD_API_URL = "http://127.0.0.1:11434/v1";
const WIZARD_API_MODEL = "qwen3-embedding:4b";
const BUNDLE_FILTERS = [{ name: "Zorv Bundle", extensions: ["zorv-bundle"] }];

// A preference command answers with the whole stored record; preference-changing calls made
// before start-up loaded one start from the stored record, so that unsent fields keep their
// stored values instead of the defaults.
async function storedPrefs() {
  if (state.uiPrefs) return state.uiPrefs;
  return invoke("get_ui_prefs");
}

// Shows the stored graphics preset again after a refused change.
function resetPresetControl() {
  if (state.uiPrefs) setValue("setting-preset", state.uiPrefs.graphics_preset);
}

// Shows the stored advanced graphics values again after a refused save.
function resetAdvancedGraphicsControls() {
  if (state.uiPrefs) showPrefControls(state.uiPrefs, GRAPHICS_CONTROLS);
}

// Shows the stored shield and branch naming again after a refused save.
function resetSafetyControls() {
  if (!state.uiPrefs) return;
  showPrefControls(state.uiPrefs, SAFETY_CONTROLS);
  syncBranchNamespaceField();
}

function syncBranchNamespaceField() {
  const wrap = $("branch-namespace-wrap");
  const style = $("setting-branch-style");
  if (wrap && style) wrap.classList.toggle("hidden", style.value !== "personal");
}

async function applyGraphicsPreset(preset, withToast) {
  try {
    syncUiPrefs(await invoke("apply_graphics_preset", { preset }));
    if (withToast) showToast(`3D Graphics set to ${String(preset).replace("_", " ")}`);
  } catch (err) {
    showToast(`Graphics preset update failed: ${errorText(err)}`);
    resetPresetControl();
  }
}

async function saveAdvancedGraphics() {
  try {
    const prefs = { ...(await storedPrefs()), ...readPrefControls(GRAPHICS_CONTROLS) };
    syncUiPrefs(await invoke("save_ui_prefs", { prefs }));
    showToast("Advanced graphics settings saved");
  } catch (err) {
    showToast(`Graphics settings save failed: ${errorText(err)}`);
    resetAdvancedGraphicsControls();
  }
}

async function saveResourceLimits() {
  const mirror = trimmedValue("setting-hf-mirror");
  try {
    const prefs = await invoke("set_resource_limits", {
      cpuUsagePct: Number($("res-cpu-pct") ? $("res-cpu-pct").value : 95),
      ramCacheMb: Number($("res-ram-mb") ? $("res-ram-mb").value : 0),
      embedBatchSize: Number($("res-gpu-batch") ? $("res-gpu-batch").value : 0),
      hfMirrorUrl: mirror === "" ? null : mirror,
      resetAuto: false,
    });
    syncUiPrefs(prefs);
    showToast(`Saved limits: ${prefs.cpu_usage_pct}% CPU, ${prefs.ram_cache_mb} MB RAM cache, ${prefs.embed_batch_size} batch`);
  } catch (err) {
    showToast(`Failed to apply limits: ${errorText(err)}`);
  }
}

async function resetResourceLimits() {
  try {
    syncUiPrefs(await invoke("set_resource_limits", {
      cpuUsagePct: 95, ramCacheMb: 0, embedBatchSize: 0, hfMirrorUrl: null, resetAuto: true,
    }));
    showToast("Reset resource limits to auto-matched system defaults");
  } catch (err) {
    showToast(`Reset failed: ${errorText(err)}`);
  }
}

async function saveEnergyProfile() {
  const numberOr = (id, fallback) => {
    const raw = $(id) ? String($(id).value) : "";
    return raw.trim() === "" ? fallback : Number(raw);
  };
  try {
    syncUiPrefs(await invoke("set_energy_profile", {
      energyProfile: ($("setting-energy-profile") && $("setting-energy-profile").value) || "balanced",
      modelIdleUnloadSecs: numberOr("setting-idle-unload", 180),
      pauseBackfillOnBattery: isChecked("setting-pause-battery"),
      autoHideToTrayOnIdleSecs: numberOr("setting-auto-hide", 0),
    }));
    await refreshActiveModelStatus();
    showToast("Energy profile saved");
  } catch (err) {
    showToast(`Save energy profile failed: ${errorText(err)}`);
  }
}

async function restartNetwork() {
  try {
    const net = await invoke("reload_network", {
      bindIp: trimmedValue("setting-ip"),
      port: Number($("setting-port") ? $("setting-port").value : 2026),
    });
    renderNetwork(net);
    showToast(`Server restarted at ${net && net.mcp_url}`);
  } catch (err) {
    showToast(`Server restart failed: ${errorText(err)}`);
  }
}

async function rotateAccessKey() {
  try {
    // The new key is not kept or shown: the Connect tab's copy button fetches it when asked.
    await invoke("rotate_bearer_token");
    showToast("Access key rotated. Reconnect apps in Connect tab if needed.");
  } catch (err) {
    showToast(`Rotation failed: ${errorText(err)}`);
  }
}

async function saveSafetySettings() {
  try {
    syncUiPrefs(await invoke("update_branch_and_shield_settings", {
      codeSafetyShield: isChecked("setting-shield"),
      branchStyle: ($("setting-branch-style") && $("setting-branch-style").value) || "simple",
      branchNamespace: trimmedValue("setting-branch-ns"),
    }));
    showToast("Safety and branch preferences saved");
  } catch (err) {
    showToast(`Safety settings save failed: ${errorText(err)}`);
    resetSafetyControls();
  }
}

// ---- Portable backup and the memory repository's remote.

function syncGitActionButtons() {
  const connect = $("git-connect-btn");
  if (connect) connect.disabled = trimmedValue("git-sync-url") === "";
  for (const id of ["git-push-btn", "git-pull-btn"]) {
    const btn = $(id);
    if (btn) btn.classList.toggle("hidden", !state.gitRemoteConfigured);
  }
}

// After a restore: the restored preferences and the models the bundle named but this machine lacks.
async function adoptRestoredBundle(report) {
  const boot = await invoke("get_bootstrap_state");
  state.bootstrap = boot;
  syncUiPrefs(boot && boot.ui_prefs);
  const missing = report && Array.isArray(report.missing_models) ? report.missing_models : [];
  renderMissingModelsBanner(missing.length > 0 ? missing : boot && boot.pending_model_redownload);
}

async function exportBundle() {
  if (!saveDialog) return;
  try {
    const outputPath = firstPath(await saveDialog({ defaultPath: "zorv-backup.zorv-bundle", filters: BUNDLE_FILTERS }));
    if (!outputPath) return;
    const includeEl = $("bundle-include-db");
    const report = await invoke("export_bundle", {
      outputPath,
      passphrase: null,
      includeDb: includeEl ? includeEl.checked : true,
      pq2fa: false,
      pqKeyPath: null,
    });
    const files = Number(report && report.file_count) || 0;
    const dbs = Number(report && report.db_files_included) || 0;
    showToast(dbs > 0
      ? `Exported portable backup (${files} files (+${dbs} DB snapshots))`
      : `Exported portable backup (${files} files)`);
  } catch (err) {
    showToast(`Export failed: ${errorText(err)}`);
  }
}

async function importBundle() {
  if (!openDialog) return;
  try {
    const bundlePath = firstPath(await openDialog({ multiple: false, filters: BUNDLE_FILTERS }));
    if (!bundlePath) return;
    const report = await invoke("import_bundle", { bundlePath, passphrase: null, pqKeyPath: null });
    await adoptRestoredBundle(report);
    await refreshMemoryInbox();
    await refreshSkills();
    await refreshPersistedMemories();
    await refreshInstalledModels();
    await refreshActiveModelStatus();
    showToast(`Restored portable backup (${Number(report && report.files_extracted) || 0} files)`);
  } catch (err) {
    showToast(`Restore failed: ${errorText(err)}`);
  }
}

async function connectMemoryRemote() {
  const remoteUrl = trimmedValue("git-sync-url");
  if (!remoteUrl) return;
  try {
    const res = await invoke("sync_remote_connect", { remoteUrl, pullNow: false });
    state.gitRemoteConfigured = true;
    syncGitActionButtons();
    showToast((res && res.output) || "Private Git sync connected");
  } catch (err) {
    showToast(`Git connect failed: ${errorText(err)}`);
  }
}

async function pushMemoryRepo() {
  try {
    await invoke("sync_remote_push_cmd", { message: null });
    showToast("Pushed memories & skills to private Git");
  } catch (err) {
    showToast(`Git push failed: ${errorText(err)}`);
  }
}

async function pullMemoryRepo() {
  try {
    await invoke("sync_remote_pull_cmd");
    await refreshMemoryInbox();
    await refreshSkills();
    showToast("Pulled latest memories & skills");
  } catch (err) {
    showToast(`Git pull failed: ${errorText(err)}`);
  }
}

// ---- Memory repository audit and the external skills repository.

const kbOf = (bytes) => Math.round((Number(bytes) || 0) / 1024);

function renderGitMemory(rep) {
  if (!rep) return;
  state.gitRemoteConfigured = rep.remote_configured === true;
  syncGitActionButtons();
  setText("git-memory-summary",
    `${rep.tracked_memory_files ?? 0} portable memory/skill files tracked · .gitignore=${rep.gitignore_valid ? "OK" : "Missing rules"} · Git LFS=${rep.gitattributes_valid ? "OK" : "Missing rules"} · .git=${kbOf(rep.git_dir_bytes)} KB`);
}

async function refreshGitMemory(apply = false) {
  try {
    const rep = await invoke("audit_or_optimize_git_memory_cmd", {
      apply: Boolean(apply),
      autoSyncMemory: isChecked("setting-git-autosync"),
      memoryAutoPushFreq: ($("memory-auto-push-freq") && $("memory-auto-push-freq").value) || "manual",
    });
    renderGitMemory(rep);
    if (apply) showToast("Git-Optimize rules applied to ~/.zorv/");
  } catch (err) {
    if (apply) showToast(`Git-Optimize failed: ${errorText(err)}`);
  }
}

// Fills a field from a status unless the user is typing in it.
function fillUnlessFocused(id, value) {
  const el = $(id);
  if (!el || value === null || value === undefined || value === "") return;
  if (document.activeElement === el) return;
  el.value = String(value);
}

function renderSkillsRepoStatus(rep) {
  if (!rep) return;
  state.skillsRepoRemoteConfigured = rep.remote_configured === true;
  fillUnlessFocused("skills-repo-path", rep.repo_path);
  // The native side masks credentials in the address it reports; the field shows that form.
  fillUnlessFocused("skills-repo-url", rep.remote_url);
  for (const id of ["skills-git-push-btn", "skills-git-pull-btn"]) {
    const btn = $(id);
    if (btn) btn.classList.toggle("hidden", !state.skillsRepoRemoteConfigured);
  }
  if (rep.found === false) {
    setText("skills-repo-summary", rep.note || "Custom skills repo not configured yet.");
    return;
  }
  setText("skills-repo-summary",
    `${rep.skills_count ?? 0} custom skills · ${rep.plugins_count ?? 0} plugin skills · .gitignore=${rep.gitignore_valid ? "OK" : "Missing"} · Git LFS=${rep.gitattributes_valid ? "OK" : "Missing"} · .git=${kbOf(rep.git_dir_bytes)} KB`);
}

async function refreshSkillsRepoStatus(applyOptimize = false) {
  try {
    const rep = await invoke("get_skills_repo_status_cmd", {
      applyOptimize: Boolean(applyOptimize),
      skillsAutoSyncPush: isChecked("skills-git-autosync"),
      skillsAutoPushFreq: ($("skills-auto-push-freq") && $("skills-auto-push-freq").value) || "manual",
    });
    renderSkillsRepoStatus(rep);
    if (applyOptimize) showToast("Git-Optimize applied to Custom Skills repo");
  } catch (err) {
    if (applyOptimize) showToast(`Skills Git-Optimize failed: ${errorText(err)}`);
  }
}

async function connectSkillsRepo() {
  const repoPath = trimmedValue("skills-repo-path");
  if (!repoPath) {
    showToast("Enter or browse the custom skills repo folder first");
    return;
  }
  const url = trimmedValue("skills-repo-url");
  // An address still in the masked form the status showed names the remote already set;
  // sending it back would replace the stored address and lose its credentials.
  const remoteUrl = url === "" || url.includes("://***@") ? null : url;
  try {
    renderSkillsRepoStatus(await invoke("connect_skills_repo_cmd", { repoPath, remoteUrl }));
    await refreshSkills();
    await redrawTelemetry();
    showToast("Custom Skills repo linked & synced into Zorv");
  } catch (err) {
    showToast(`Connect skills repo failed: ${errorText(err)}`);
  }
}

async function pushSkillsRepo() {
  try {
    const res = await invoke("skills_repo_push_cmd", { message: null });
    await refreshSkillsRepoStatus(false);
    showToast(res && res.committed ? "Committed & pushed custom skills" : "Custom skills repo is up to date");
  } catch (err) {
    showToast(`Skills git push failed: ${errorText(err)}`);
  }
}

async function pullSkillsRepo() {
  try {
    await invoke("skills_repo_pull_cmd");
    await refreshSkillsRepoStatus(false);
    await refreshSkills();
    await redrawTelemetry();
    showToast("Pulled latest custom skills from Git");
  } catch (err) {
    showToast(`Skills git pull failed: ${errorText(err)}`);
  }
}

async function syncExternalSkills(execute) {
  try {
    const res = await invoke("sync_external_skills_cmd", { execute: Boolean(execute) });
    const report = (res && res.report) || {};
    setText("external-skills-summary", report.sync_output_summary || "Synced");
    await refreshSkills();
    await refreshSkillAnalytics();
    await refreshSkillsRepoStatus(false);
    await redrawTelemetry();
    showToast(`External skills: ${report.skills_indexed ?? 0} custom + ${report.plugins_indexed ?? 0} plugins`);
  } catch (err) {
    showToast(`External skill sync failed: ${errorText(err)}`);
  }
}

async function browseSkillsRepoFolder() {
  if (!openDialog) return;
  try {
    const folder = firstPath(await openDialog({ directory: true, multiple: false, title: "Select vovoreroder-custom-skills Folder" }));
    if (folder) setValue("skills-repo-path", folder);
  } catch (_) {
    // a dialog that fails to open leaves the field as it was
  }
}

// ---- The first-run wizard.

// Writes a constant text whose `quoted` parts show as code, without building markup.
function setCodeText(id, text) {
  const el = $(id);
  if (!el) return;
  el.replaceChildren();
  String(text).split("`").forEach((part, i) => {
    if (i % 2 === 1) {
      const code = document.createElement("code");
      code.textContent = part;
      el.append(code);
    } else if (part) {
      el.append(part);
    }
  });
}

function showWizardStep(step) {
  state.wizardStep = step;
  for (const panel of document.querySelectorAll("#wizard-overlay .wiz-step")) {
    panel.classList.toggle("active", panel.id === `wiz-step-${step}`);
  }
  for (const dot of document.querySelectorAll("#wizard-overlay .step-dot")) {
    dot.classList.toggle("active", Number(dot.dataset.step) <= step);
  }
  // The control that led here is hidden with its step: the focus goes on into the new one.
  if (isShown("wizard-overlay")) keepFocusInModal($("wizard-overlay"), $(`wiz-step-${step}`));
}

function renderDetectedSources(sources) {
  const list = $("wiz-detected-list");
  if (!list) return;
  list.replaceChildren();
  if (sources.length === 0) {
    list.append(mutedLine("No local agent folders detected automatically."));
    return;
  }
  for (const src of sources) {
    const row = document.createElement("label");
    row.className = "check-row";
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = true;
    box.dataset.source = String(src.source ?? "");
    box.dataset.path = String(src.path ?? "");
    box.addEventListener("change", syncWizardImportAndRestoreButtons);
    row.append(box, ` ${src.source} (${src.file_count ?? 0} files)`);
    list.append(row);
  }
}

async function openWizard() {
  const overlay = $("wizard-overlay");
  if (!overlay) return;
  // Step 1 first, while hidden: the focus moves in once, and what had it is remembered.
  showWizardStep(1);
  overlay.classList.remove("hidden");
  enterModal(overlay, $("wiz-fresh-btn"));
  try {
    const found = await invoke("detect_local_agents");
    state.detectedSources = Array.isArray(found) ? found : [];
    renderDetectedSources(state.detectedSources);
    syncWizardImportAndRestoreButtons();
  } catch (_) {
    // without a detection the list keeps what an earlier opening showed
  }
}

function closeWizard() {
  const overlay = $("wizard-overlay");
  if (overlay) {
    overlay.classList.add("hidden");
    leaveModal(overlay);
  }
  fireAndForget(() => resizeBrain());
}

function tickedSources() {
  return Array.from(document.querySelectorAll("#wiz-detected-list input[type=checkbox]"))
    .filter((box) => box.checked);
}

function syncWizardImportAndRestoreButtons() {
  const importBtn = $("wiz-import-btn");
  if (importBtn && !wizardImportRunning) {
    importBtn.disabled = tickedSources().length === 0 && state.wizardDropPaths.length === 0;
  }
  const gitBtn = $("wiz-restore-git-btn");
  if (gitBtn) gitBtn.disabled = trimmedValue("wiz-git-url") === "";
  const confirmBtn = $("wiz-confirm-local-btn");
  if (confirmBtn) confirmBtn.disabled = !wizardLocalFolderValid;
}

// Why Continue cannot store anything yet, or "" when it can.
function wizardContinueBlocker() {
  if (state.wizardModelMode === "local_path" && !wizardLocalFolderValid && !isChecked("wiz-place-later")) {
    return "Choose a folder that holds a model, or tick \u201cSkip neural download\u201d to continue without one";
  }
  if (state.wizardModelMode === "api" && !wizardApiConfirmed) {
    return "Save the endpoint first (Save Endpoint & Continue)";
  }
  return "";
}

function updateWizardContinueState() {
  const next = $("wiz-next-3");
  if (next) {
    const why = wizardContinueBlocker();
    next.disabled = why !== "";
    next.title = why;
    setText("wiz-next-reason", why);
  }
  const confirmBtn = $("wiz-confirm-local-btn");
  if (confirmBtn) confirmBtn.disabled = !wizardLocalFolderValid;
}

function updateWizardStep2Panels(mode) {
  state.wizardModelMode = mode;
  for (const card of document.querySelectorAll("#wizard-overlay .wiz-mode-card")) {
    card.classList.toggle("selected", card.dataset.mode === mode);
  }
  const api = $("wiz-api-panel");
  if (api) api.classList.toggle("hidden", mode !== "api");
  const local = $("wiz-local-panel");
  if (local) local.classList.toggle("hidden", mode !== "local_path");
  updateWizardContinueState();
}

async function checkWizardLocalFolder(folder) {
  const text = String(folder ?? "").trim();
  if (!text) {
    wizardLocalFolderValid = false;
    setCodeText("wiz-local-validation", "Pick a folder containing `.onnx` + `tokenizer.json` or `.gguf` files, or check the fallback option below.");
    updateWizardContinueState();
    return;
  }
  try {
    const res = await invoke("validate_model_folder", { folderPath: text });
    wizardLocalFolderValid = Boolean(res && res.valid);
    const files = (res && Array.isArray(res.detected_files) ? res.detected_files : []).slice(0, 4).join(", ");
    setText("wiz-local-validation", wizardLocalFolderValid
      ? `Ready: ${res.message} (${files})`
      : `Not ready: ${res && res.message}`);
  } catch (err) {
    wizardLocalFolderValid = false;
    setText("wiz-local-validation", `Validation error: ${errorText(err)}`);
  }
  updateWizardContinueState();
}

function wizardModelSetup(kind) {
  const base = { rerank_model: null, rerank_path: null };
  if (kind === "local") {
    return {
      ...base,
      mode: "local_path",
      endpoint_url: null,
      api_key: null,
      embed_model: null,
      provider_hint: null,
      embed_path: trimmedValue("wiz-local-path"),
      compute_mode: ($("model-compute-mode") && $("model-compute-mode").value) || "cuda_first",
    };
  }
  if (kind === "api") {
    const key = trimmedValue("wiz-api-key");
    return {
      ...base,
      mode: "api",
      endpoint_url: trimmedValue("wiz-api-url") || WIZARD_API_URL,
      api_key: key === "" ? null : key,
      embed_model: trimmedValue("wiz-api-model") || WIZARD_API_MODEL,
      provider_hint: "auto",
      embed_path: null,
      compute_mode: null,
    };
  }
  return {
    ...base,
    mode: "instant_light",
    endpoint_url: null,
    api_key: null,
    embed_model: null,
    provider_hint: null,
    embed_path: null,
    compute_mode: null,
  };
}

async function wizardStartFresh() {
  try {
    await invoke("run_onboarding", { fresh: true, sources: [], paths: [] });
    showWizardStep(2);
  } catch (_) {
    // the wizard stays at its first step
  }
}

async function wizardImport() {
  const btn = $("wiz-import-btn");
  if (!btn || wizardImportRunning) return;
  const label = btn.textContent;
  wizardImportRunning = true;
  btn.disabled = true;
  btn.textContent = "Importing...";
  const ticked = tickedSources();
  const sources = ticked.map((box) => box.dataset.source);
  const paths = ticked.map((box) => box.dataset.path).concat(state.wizardDropPaths);
  try {
    const report = await invoke("run_onboarding", { fresh: false, sources, paths });
    await refreshMemoryInbox();
    showToast(`Imported ${report && report.staged_items} items to Memory Inbox`);
    showWizardStep(2);
  } catch (err) {
    showToast(`Import failed: ${errorText(err)}`);
  } finally {
    wizardImportRunning = false;
    btn.textContent = label;
    btn.disabled = false;
  }
}

// Files picked or dropped while the wizard is open wait for its import button.
function addWizardImportPaths(paths) {
  state.wizardDropPaths.push(...paths);
  setText("wiz-dropzone", `${state.wizardDropPaths.length} file(s) ready to import`);
  syncWizardImportAndRestoreButtons();
}

async function wizardPickExports() {
  if (!openDialog) return;
  try {
    const picked = pickedPaths(await openDialog({ multiple: true, filters: [{ name: "Chat Exports", extensions: ["zip", "md", "jsonl"] }] }));
    if (picked.length > 0) addWizardImportPaths(picked);
  } catch (_) {
    // a dialog that fails to open changes nothing
  }
}

async function wizardRestoreBundle() {
  if (!openDialog) return;
  try {
    const bundlePath = firstPath(await openDialog({ multiple: false, filters: BUNDLE_FILTERS }));
    if (!bundlePath) return;
    const report = await invoke("import_bundle", { bundlePath, passphrase: null, pqKeyPath: null });
    await adoptRestoredBundle(report);
    showToast(`Restored portable backup (${Number(report && report.files_extracted) || 0} files)`);
    showWizardStep(2);
  } catch (err) {
    showToast(`Restore failed: ${errorText(err)}`);
  }
}

async function wizardRestoreGit() {
  const remoteUrl = trimmedValue("wiz-git-url");
  if (!remoteUrl) return;
  try {
    await invoke("sync_remote_connect", { remoteUrl, pullNow: true });
    showToast("Pulled portable memory from Git");
    showWizardStep(2);
  } catch (err) {
    showToast(`Git pull failed: ${errorText(err)}`);
  }
}

async function wizardConfirmLocal() {
  if (!trimmedValue("wiz-local-path") || !wizardLocalFolderValid) return;
  try {
    await invoke("set_model_config", { input: wizardModelSetup("local") });
    await refreshActiveModelStatus();
    await refreshInstalledModels();
    showToast("Selected local model activated");
    showWizardStep(3);
  } catch (err) {
    showToast(`Model activation failed: ${errorText(err)}`);
  }
}

// The Models pane shows the engine the wizard stored, so it and the top bar's model pill agree.
function mirrorWizardEngine(setup) {
  if (setup.mode === "api") {
    setValue("model-api-url", setup.endpoint_url);
    setValue("model-api-name", setup.embed_model);
  } else if (setup.mode === "local_path") {
    setValue("model-local-path", setup.embed_path);
  }
  applyModelModeUi(setup.mode);
}

// An endpoint where nothing answers is said so, and nothing is stored for it.
async function wizardSaveApi() {
  const btn = $("wiz-save-api-btn");
  if (!btn || btn.disabled) return;
  const setup = wizardModelSetup("api");
  btn.disabled = true;
  setText("wiz-api-check", `Checking ${setup.endpoint_url}...`);
  try {
    try {
      await invoke("check_model_endpoint_cmd", { endpointUrl: setup.endpoint_url });
    } catch (err) {
      setText("wiz-api-check", `Not reachable, nothing saved: ${errorText(err)}`);
      showToast(`API endpoint not reachable: ${errorText(err)}`);
      return;
    }
    setText("wiz-api-check", "");
    await invoke("set_model_config", { input: setup });
    wizardApiConfirmed = true;
    updateWizardContinueState();
    mirrorWizardEngine(setup);
    await refreshActiveModelStatus();
    showToast("API endpoint saved");
    showWizardStep(3);
  } catch (err) {
    setText("wiz-api-check", "");
    showToast(`Could not save API endpoint: ${errorText(err)}`);
  } finally {
    btn.disabled = false;
  }
}

async function wizardContinue() {
  let kind = "none";
  if (state.wizardModelMode === "api") {
    if (!wizardApiConfirmed) return;
    kind = "api";
  } else if (state.wizardModelMode === "local_path" && !isChecked("wiz-place-later")) {
    // The folder as the field reads now, checked again: a change still being validated (the
    // click that left the field started it) must not store the folder checked before.
    const folder = trimmedValue("wiz-local-path");
    if (folder) await checkWizardLocalFolder(folder);
    if (!folder || !wizardLocalFolderValid) return;
    kind = "local";
  }
  try {
    const setup = wizardModelSetup(kind);
    await invoke("set_model_config", { input: setup });
    mirrorWizardEngine(setup);
    fireAndForget(() => refreshActiveModelStatus());
    showWizardStep(3);
  } catch (err) {
    showToast(`Could not save AI engine config: ${errorText(err)}`);
  }
}

async function wizardBrowseFolder() {
  if (!openDialog) return;
  try {
    const folder = firstPath(await openDialog({ directory: true, multiple: false, title: "Select Local Model Folder" }));
    if (!folder) return;
    setValue("wiz-local-path", folder);
    setValue("model-local-path", folder);
    await checkWizardLocalFolder(folder);
  } catch (_) {
    // a dialog that fails to open changes nothing
  }
}

async function wizardCopyAddress() {
  const text = ($("wiz-mcp-url") && $("wiz-mcp-url").textContent) || "";
  try {
    await writeClipboard(text);
    showToast("Address copied");
  } catch (_) {
    // the clipboard refused: nothing was copied, nothing to say
  }
}

// Skip, Finish and the cross store completion: the cross is the user dismissing the wizard, which
// the "Re-run" button of Settings brings back. Escape and the backdrop only hide it for now.
async function completeWizard() {
  try {
    const prefs = { ...(await storedPrefs()), wizard_completed: true };
    syncUiPrefs(await invoke("save_ui_prefs", { prefs }));
    closeWizard();
  } catch (_) {
    // the wizard stays open
  }
}

function initWizardControls() {
  onClicks({
    "rerun-wizard-btn": openWizard,
    "wiz-fresh-btn": wizardStartFresh,
    "wiz-import-btn": wizardImport,
    "wiz-dropzone": wizardPickExports,
    "wiz-restore-bundle-btn": wizardRestoreBundle,
    "wiz-restore-git-btn": wizardRestoreGit,
    "wiz-browse-folder-btn": wizardBrowseFolder,
    "wiz-confirm-local-btn": wizardConfirmLocal,
    "wiz-save-api-btn": wizardSaveApi,
    "wiz-next-3": wizardContinue,
    "wiz-copy-url": wizardCopyAddress,
    "wiz-skip-btn": completeWizard,
    "wiz-finish-btn": completeWizard,
  });
  on("wiz-close-btn", "click", () => fireAndForget(async () => {
    await completeWizard();
    closeWizard();
  }));
  on("wiz-cancel-btn", "click", closeWizard);
  on("wiz-back-1", "click", () => showWizardStep(1));
  on("wiz-back-2", "click", () => showWizardStep(2));
  on("wizard-overlay", "click", (evt) => {
    if (evt.target === $("wizard-overlay")) closeWizard();
  });
  document.addEventListener("keydown", (evt) => {
    if (evt.key === "Escape" && isShown("wizard-overlay")) closeWizard();
  });
  on("wiz-dropzone", "keydown", (evt) => {
    if (evt.key === "Enter" || evt.key === " ") {
      evt.preventDefault();
      fireAndForget(wizardPickExports);
    }
  });
  on("wiz-git-url", "input", syncWizardImportAndRestoreButtons);
  // An edited endpoint is not the one confirmed.
  for (const id of ["wiz-api-url", "wiz-api-model", "wiz-api-key"]) {
    on(id, "input", () => {
      wizardApiConfirmed = false;
      updateWizardContinueState();
    });
    // Enter in a field submits the endpoint, as in any form.
    on(id, "keydown", (evt) => {
      if (evt.key !== "Enter" || evt.isComposing) return;
      evt.preventDefault();
      fireAndForget(wizardSaveApi);
    });
  }
  for (const card of document.querySelectorAll("#wizard-overlay .wiz-mode-card")) {
    card.addEventListener("click", () => updateWizardStep2Panels(card.dataset.mode));
  }
  onAsync("wiz-local-path", "change", (_evt, field) => checkWizardLocalFolder(field.value));
  on("wiz-place-later", "change", updateWizardContinueState);
}

registerPanel("settingsCategory", "git", { onShow: [refreshGitMemory, refreshSkillsRepoStatus] });

registerControls(() => {
  onClicks({
    // Energy & graphics.
    "save-energy-btn": saveEnergyProfile,
    "enable-3d-btn": () => applyGraphicsPreset("balanced", false),
    "save-adv-btn": saveAdvancedGraphics,
    "save-res-limits-btn": saveResourceLimits,
    "reset-res-limits-btn": resetResourceLimits,
    // Network & safety.
    "restart-network-btn": restartNetwork,
    "rotate-token-btn": rotateAccessKey,
    "save-safety-btn": saveSafetySettings,
    // Git & skills sync.
    "export-bundle-btn": exportBundle,
    "import-bundle-btn": importBundle,
    "git-connect-btn": connectMemoryRemote,
    "git-push-btn": pushMemoryRepo,
    "git-pull-btn": pullMemoryRepo,
    "git-optimize-btn": () => refreshGitMemory(true),
    "skills-git-optimize-btn": () => refreshSkillsRepoStatus(true),
    "browse-skills-repo-btn": browseSkillsRepoFolder,
    "skills-repo-connect-btn": connectSkillsRepo,
    "skills-git-push-btn": pushSkillsRepo,
    "skills-git-pull-btn": pullSkillsRepo,
    "sync-external-skills-btn": () => syncExternalSkills(false),
    "settings-sync-skills-btn": () => syncExternalSkills(true),
  });
  onAsync("setting-preset", "change", (_evt, sel) => applyGraphicsPreset(sel.value, true));
  for (const id of Object.keys(SLIDER_LABELS)) on(id, "input", () => showSliderLabel(id, $(id).value));
  on("res-cpu-pct", "input", () => updateCpuLimitLabel(Number($("res-cpu-pct").value), logicalCores()));
  on("setting-branch-style", "change", syncBranchNamespaceField);
  on("git-sync-url", "input", syncGitActionButtons);
  // A changed sync switch or push frequency is stored by the status call that reads it.
  for (const id of ["setting-git-autosync", "memory-auto-push-freq"]) onAsync(id, "change", () => refreshGitMemory(false));
  for (const id of ["skills-git-autosync", "skills-auto-push-freq"]) onAsync(id, "change", () => refreshSkillsRepoStatus(false));

  initWizardControls();
  syncGitActionButtons();
});
// END settings-b
// ·
// ·

// BEGIN style
// The log drawer: where it sits, whether it is open, and the feed of the newest MCP log lines.
const LOG_REFRESH_MS = 4000;
const LOG_LIMIT = 120;
state.lastUnifiedLogsSig = null;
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
  fireAndForget(() => resizeBrain());
}

function logFeedWanted() {
  return !state.logPaused && Boolean(state.logDrawerOpen);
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

registerControls(() => {
  on("toggle-logs-drawer-btn", "click", () => {
    state.logDrawerOpen = !state.logDrawerOpen;
    applyLogDrawerLayout();
    if (state.logDrawerOpen) fireAndForget(() => refreshUnifiedLogs());
  });
  on("logs-hide-btn", "click", () => {
    state.logDrawerOpen = false;
    applyLogDrawerLayout();
  });
  on("log-edge-strip", "click", openLogDrawer);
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
});
// END style
// ·
// ·

// =============================================================================================
// Start-up, live events, the sleep indicator and the activity heartbeat.
// =============================================================================================

function applySleepSnapshotUi(snap) {
  if (!snap || typeof snap !== "object" || Object.keys(snap).length === 0) return;
  state.sleepSnapshot = snap;
  const stage = snap.stage || "active";
  setText("sleep-mode-text", stage === "deep_sleep" ? "Deep Sleep" : stage === "light_sleep" ? "Light Sleep" : "Awake");
  const pill = $("sleep-mode-pill");
  if (pill) {
    const dot = pill.querySelector(".dot");
    if (dot) dot.className = `dot ${stage === "deep_sleep" ? "offline" : stage === "light_sleep" ? "calling" : "online"}`;
    pill.title = `${snap.reason ? snap.reason : stage} (Click to toggle Sleep/Wake)`;
  }
  if (!brainRenderer) return;
  const pauseGl = snap.pause_brain_webgl === true;
  try {
    if (typeof brainRenderer.setSleepStage === "function") brainRenderer.setSleepStage(stage, pauseGl);
    else if (typeof brainRenderer.setSleepPaused === "function") brainRenderer.setSleepPaused(pauseGl);
  } catch (err) {
    console.error(err);
  }
}

function brainMetrics() {
  if (!brainRenderer || typeof brainRenderer.getMetrics !== "function") return null;
  try {
    return brainRenderer.getMetrics();
  } catch (_) {
    return null;
  }
}

function bumpActivity(wakeImmediately) {
  const now = Date.now();
  const snap = state.sleepSnapshot;
  const manual = Boolean(snap && snap.manual_sleep_forced === true);
  const autoSleep = Boolean(snap && snap.stage && snap.stage !== "active" && !manual);
  const metrics = brainMetrics();
  const preset = state.uiPrefs && state.uiPrefs.graphics_preset;
  const pausedVisible = !document.hidden && Boolean(metrics && metrics.paused) && !manual && preset !== "off";
  if (pausedVisible && brainRenderer) {
    try {
      if (typeof brainRenderer.setWindowVisible === "function") brainRenderer.setWindowVisible(true);
      if (typeof brainRenderer.setSleepStage === "function") brainRenderer.setSleepStage((snap && snap.stage) || "active", false);
    } catch (err) {
      console.error(err);
    }
  }
  if (!autoSleep && !pausedVisible) {
    const since = now - state.lastActivityEmitMs;
    if (!wakeImmediately && since < 8000) return;
    if (wakeImmediately && since < 1500) return;
  }
  state.lastActivityEmitMs = now;
  invoke("record_ui_activity_cmd")
    .then(() => {
      if (!autoSleep && !pausedVisible) return undefined;
      return invoke("get_sleep_status_cmd").then(applySleepSnapshotUi);
    })
    .catch(() => {});
}

// A value cut with an ellipsis shows its whole text on hover; a title the markup or the page
// set itself is left alone.
document.addEventListener("mouseover", (e) => {
  const el = e.target;
  if (!(el instanceof HTMLElement) || (el.hasAttribute("title") && !el.dataset.autoTitle)) return;
  const cut = el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow === "ellipsis";
  if (cut) {
    el.title = el.textContent.trim();
    el.dataset.autoTitle = "1";
  } else if (el.dataset.autoTitle) {
    el.removeAttribute("title");
    delete el.dataset.autoTitle;
  }
}, { passive: true });

function initSleepAndActivity() {
  const pill = $("sleep-mode-pill");
  if (pill) {
    pill.addEventListener("click", async () => {
      const snap = state.sleepSnapshot;
      const sleeping = Boolean(snap && (snap.stage === "deep_sleep" || snap.manual_sleep_forced === true));
      try {
        await invoke("set_sleep_mode_cmd", { sleeping: !sleeping });
        applySleepSnapshotUi(await invoke("get_sleep_status_cmd"));
        showToast(!sleeping ? "Zorv entered Deep Sleep (0 FPS / 0 VRAM)" : "Zorv awake");
      } catch (err) {
        showToast(`Sleep toggle failed: ${errorText(err)}`);
      }
    });
  }
  const passive = { passive: true };
  document.addEventListener("pointerdown", () => bumpActivity(true), passive);
  document.addEventListener("keydown", () => bumpActivity(true), passive);
  document.addEventListener("wheel", () => bumpActivity(true), passive);
  document.addEventListener("pointermove", () => bumpActivity(false), passive);
  window.addEventListener("focus", () => bumpActivity(true), passive);
}

function gpuText(profile) {
  const gpus = profile && Array.isArray(profile.gpus) ? profile.gpus : [];
  if (gpus.length === 0) return "CPU Mode";
  const gpu = gpus[0] || {};
  return `${gpu.name} (${Math.round((Number(gpu.vram_mb) || 0) / 1024)} GB VRAM)`;
}

function renderHardwareSummary(boot) {
  const profile = boot.machine_profile || {};
  const capacity = boot.capacity || {};
  const line = `${profile.cpu_brand} · ${Math.round((Number(profile.total_ram_mb) || 0) / 1024)} GB RAM · ${gpuText(profile)}`;
  setText("hardware-summary", capacity.summary_reason ? capacity.summary_reason : line);
  setText("wiz-hw-summary", capacity.summary_reason ? `Detected PC: ${line} — ${capacity.summary_reason}` : `Detected PC: ${line}`);
  const title = $("wiz-local-title");
  if (title) {
    title.textContent = "Local Model (GPU / CPU)";
    if ((Number(capacity.total_vram_mb) || 0) >= 6144) {
      title.append(" ");
      const badge = document.createElement("span");
      badge.className = "badge verified";
      badge.textContent = "Recommended for your PC";
      title.append(badge);
    }
  }
  if (capacity.recommended_compute_mode) {
    setValue("model-compute-mode", capacity.recommended_compute_mode === "cuda_first" ? "cuda_first" : "cpu_only");
  }
}

// The saved session's views come back without their refreshes: start-up has just loaded them.
function restoreSession(session) {
  if (session.memory_subtab) {
    state.memorySubtab = session.memory_subtab;
    showView("memorySubtab", session.memory_subtab);
  }
  if (session.settings_category) {
    state.settingsCategory = session.settings_category;
    showView("settingsCategory", session.settings_category);
  }
  if (session.brain_filter) {
    state.brainFilter = session.brain_filter;
    if (brainRenderer && typeof brainRenderer.setFilter === "function") {
      try {
        brainRenderer.setFilter(session.brain_filter);
      } catch (err) {
        console.error(err);
      }
    }
  }
  if (session.log_drawer_mode) state.logDrawerMode = session.log_drawer_mode;
  if (typeof session.log_drawer_open === "boolean") state.logDrawerOpen = session.log_drawer_open;
  applyLogDrawerLayout(true);
  if (session.active_tab && session.active_tab !== "brain") switchTab(session.active_tab, true);
}

async function runBootstrap() {
  const boot = await invoke("get_bootstrap_state");
  state.bootstrap = boot;
  if (boot.app_version) setText("sidebar-version", `v${boot.app_version}`);
  syncUiPrefs(boot.ui_prefs);
  renderNetwork(boot.network);
  if (boot.installed_models) renderInstalledModels(boot.installed_models);
  if (boot.startup_status) renderStartupStatus(boot.startup_status);
  if (boot.git_memory) renderGitMemory(boot.git_memory);
  renderHarnesses(boot.harnesses, "harness-list");
  renderHarnesses(boot.harnesses, "wiz-harness-list");
  renderProjects(boot.projects);
  renderTelemetry(boot.telemetry);
  renderHardwareSummary(boot);

  const modelConfig = boot.model_config || {};
  const engine = modelConfig.mode === "api" ? "api" : "local_path";
  wizardApiConfirmed = engine === "api";
  updateWizardStep2Panels(engine);
  state.activeVisionPath = modelConfig.vision_path || null;
  setChecked("setting-rerank-enabled", modelConfig.rerank_enabled === true);

  const suggestions = Array.isArray(boot.download_suggestions) ? boot.download_suggestions : [];
  renderCategorizedCatalog(suggestions);
  if (engine === "local_path" && suggestions.length > 0) {
    const top = suggestions.find((s) => s && s.is_primary_recommendation
      && ((s.entry && s.entry.category) || "text_embed") === "text_embed") || suggestions[0];
    await selectModelPreset(top, true);
  }
  if (modelConfig.mode) applyModelModeUi(modelConfig.mode === "api" ? "api" : "local_path");

  // Each refresh reports its own failure; none of them stops start-up.
  await settle(() => refreshMemoryInbox());
  await settle(() => refreshSkills());
  fireAndForget(() => refreshSkillsRepoStatus(false));
  await settle(() => refreshActiveModelStatus());
  await settle(() => refreshInstalledModels());
  await settle(() => refreshLessonsAndSuggestions(false));
  await settle(() => refreshPersistedMemories());
  await settle(() => refreshLiveTrace());

  renderMissingModelsBanner(boot.pending_model_redownload);

  const prefs = boot.ui_prefs || {};
  if (boot.ui_session && prefs.wizard_completed === true && !state.userNavigatedManually) {
    restoreSession(boot.ui_session);
  }
  setInterval(() => {
    if (document.hidden) return;
    fireAndForget(() => refreshActiveModelStatus());
  }, 8000);
  resizeBrain();
  if (prefs.wizard_completed !== true) await openWizard();
}

function onVectorProgress(evt) {
  const r = evt && evt.payload;
  if (!r || typeof r !== "object" || Object.keys(r).length === 0) return;
  const wrap = $("vector-progress-wrap");
  const fill = $("vector-progress-fill");
  const label = $("vector-progress-label");
  if (wrap && fill && label) {
    const done = Number(r.total_vectors) || 0;
    const total = Number(r.total_chunks) || 0;
    const pct = Math.min(100, Math.round((done / Math.max(total, 1)) * 100));
    wrap.classList.remove("hidden");
    fill.style.width = `${pct}%`;
    label.textContent = `${r.db_label || "db"}: ${done} / ${total} vectors (${pct}%)`;
  }
  if (r.completed === true) {
    fireAndForget(() => refreshActiveModelStatus());
    fireAndForget(() => refreshPersistedMemories());
  }
}

async function onFileDrop(evt) {
  const paths = evt && evt.payload && evt.payload.paths;
  if (!Array.isArray(paths) || paths.length === 0) return;
  if (isShown("wizard-overlay")) {
    addWizardImportPaths(paths);
    return;
  }
  try {
    const report = await invoke("run_onboarding", { fresh: false, sources: [], paths });
    await refreshMemoryInbox();
    showToast(`Imported ${report && report.staged_items} items to Memory Inbox`);
  } catch (err) {
    showToast(`Import failed: ${errorText(err)}`);
  }
}

function withBrain(fn) {
  if (!brainRenderer) return;
  try {
    fn(brainRenderer);
  } catch (err) {
    console.error(err);
  }
}

async function init() {
  await initUiBridgeRuntime({
    listen,
    emit,
    invoke,
    doc: document,
    overlayEl: $("zorv-agent-cursor-overlay"),
    getAppState: () => ({
      activeTab: state.activeTab,
      theme: (state.uiPrefs && state.uiPrefs.theme) || "system",
      wizardOpen: isShown("wizard-overlay"),
      inspectDrawerOpen: isShown("inspect-drawer"),
      selectedSatelliteId: state.selectedSatelliteId,
      windowFocused: typeof document.hasFocus === "function" ? document.hasFocus() : false,
      windowMinimized: document.hidden,
    }),
    switchTab: (tab) => switchTab(tab),
    highlightNode: (nodeId) => highlightBrainNode(nodeId),
  });

  for (const initControls of controlInits) initControls();
  initSleepAndActivity();

  invoke("record_ui_activity_cmd").catch(() => {});

  try {
    await runBootstrap();
  } catch (err) {
    showToast(`Startup error: ${errorText(err)}`);
  }

  await listen("zorv://telemetry-snapshot", (evt) => renderTelemetry(evt && evt.payload));
  await listen("zorv://indexing-progress", (evt) => renderIndexingHud(evt && evt.payload));
  await listen("zorv://indexing-error", (evt) => fireAndForget(() => endFailedScan(evt && evt.payload)));
  await listen("zorv://vector-progress", onVectorProgress);
  await listen("zorv://window-visibility", (evt) => {
    const visible = Boolean(evt && evt.payload && evt.payload.visible);
    withBrain((r) => typeof r.setWindowVisible === "function" && r.setWindowVisible(visible));
  });
  await listen("zorv://sleep-state", (evt) => applySleepSnapshotUi(evt && evt.payload));
  await listen("zorv://process-load", (evt) => {
    const pct = Number(evt && evt.payload && evt.payload.cpu_pct);
    if (!Number.isFinite(pct)) return;
    processLoadPct = pct;
    fitBrainToLoad(pct);
    onBrainMetrics(brainMetrics());
  });

  await settle(() => refreshAgentSyncHealth());
  await settle(() => refreshCustomAgents());

  invoke("get_sleep_status_cmd").then(applySleepSnapshotUi).catch(() => {});

  await listen("zorv://import-progress", (evt) => {
    const p = evt && evt.payload;
    if (!p || typeof p !== "object" || Object.keys(p).length === 0) return;
    const btn = $("wiz-import-btn");
    if (btn && btn.disabled) btn.textContent = `${p.phase} (${p.threads_used} threads)`;
  });
  await listen("zorv://model-download-progress", (evt) => {
    const p = evt && evt.payload;
    if (!p || !p.model_id) return;
    const prev = state.activeDownloads.get(p.model_id) || {};
    state.activeDownloads.set(p.model_id, { ...prev, ...p });
    updateAllDownloadProgressUIs(p.model_id);
  });
  await listen("zorv://file-drop", onFileDrop);
}

init();
