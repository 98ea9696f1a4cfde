// The window's page script. Its core (host-bridge wrappers, the one `state` record, session
// saving, toast, theme, preferences mirror, tab switching) comes first; each panel's code
// follows in its own region; start-up (`init`) is the last statement.
import * as THREE from "./vendor/three.module.js";
import { createBrainRenderer } from "./brain3d.js";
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

function syncUiPrefs(prefs) {
  if (!prefs) return;
  state.uiPrefs = prefs;
  applyThemeAttr(prefs.theme);
  applyBrainPrefs(prefs);

  const off = prefs.graphics_preset === "off" || brain3dUnavailable();
  const view2d = $("brain-2d-view");
  const canvas = $("brain-canvas");
  const hud = $("brain-hud-overlay");
  if (view2d) view2d.classList.toggle("hidden", !off);
  if (canvas) canvas.classList.toggle("hidden", off);
  if (hud) hud.classList.toggle("hidden", off);

  const theme = prefs.theme === "soft_light" ? "light" : prefs.theme === "neon_dark" ? "dark" : prefs.theme || "system";
  setValue("setting-theme", theme);
  setValue("setting-preset", prefs.graphics_preset);
  setValue("adv-draw-budget", prefs.draw_call_budget);
  setText("adv-draw-budget-val", String(prefs.draw_call_budget ?? ""));
  setValue("adv-particle-cap", prefs.particle_cap);
  setText("adv-particle-cap-val", String(prefs.particle_cap ?? ""));
  setValue("adv-active-fps", prefs.active_fps_limit);
  setValue("adv-idle-fps", prefs.idle_fps_limit);
  setValue("adv-pulse-ms", prefs.active_pulse_ms);
  setValue("adv-online-timeout", prefs.online_timeout_secs);
  setChecked("adv-show-offline", prefs.show_offline_nodes === true);
  setChecked("adv-lobe-glow", prefs.enable_lobe_glow === true);
  setChecked("adv-fibers", prefs.enable_fibers === true);
  setChecked("adv-sparks", prefs.enable_sparks === true);
  setChecked("adv-perf-hud", prefs.show_perf_hud === true);
  setChecked("setting-shield", prefs.code_safety_shield === true);
  setValue("setting-branch-style", prefs.branch_style);
  const nsWrap = $("branch-namespace-wrap");
  if (nsWrap) nsWrap.classList.toggle("hidden", prefs.branch_style !== "personal");
  setValue("setting-branch-ns", prefs.branch_namespace ?? "");

  const capacity = (state.bootstrap && state.bootstrap.capacity) || {};
  const cores = logicalCores();
  const cpuPct = Number(prefs.cpu_usage_pct) || 95;
  setValue("res-cpu-pct", cpuPct);
  updateCpuLimitLabel(cpuPct, cores);

  const ramMax = Number(capacity.max_ram_cache_mb) || 2048;
  const ramSlider = $("res-ram-mb");
  if (ramSlider) ramSlider.max = String(ramMax);
  const ram = Math.min(Number(prefs.ram_cache_mb) || Number(capacity.sqlite_cache_mb) || 256, ramMax);
  setValue("res-ram-mb", ram);
  setText("res-ram-mb-val", `${ram} MB`);

  const batch = Number(prefs.embed_batch_size) || Number(capacity.recommended_embed_batch_size) || 128;
  setValue("res-gpu-batch", batch);
  setText("res-gpu-batch-val", `${batch} items/batch`);

  setValue("setting-hf-mirror", prefs.hf_mirror_url ?? "");
  setValue("setting-energy-profile", prefs.energy_profile || "balanced");
  setValue("setting-idle-unload", prefs.model_idle_unload_secs ?? 180);
  setValue("setting-auto-hide", prefs.auto_hide_to_tray_on_idle_secs ?? 0);
  setChecked("setting-pause-battery", prefs.pause_backfill_on_battery !== false);
  setChecked("setting-startup-enabled", prefs.launch_at_startup !== false);
  setChecked("setting-startup-tray", prefs.start_hidden_in_tray !== false);
  setChecked("setting-git-autosync", prefs.git_auto_sync_memory === true);
  setValue("memory-auto-push-freq", prefs.memory_auto_push_freq || "manual");
  setChecked("skills-git-autosync", prefs.skills_auto_sync_push === true);
  setValue("skills-auto-push-freq", prefs.skills_auto_push_freq || "manual");

  const filter = prefs.brain_filter || "all";
  for (const pill of document.querySelectorAll("#brain-filter-bar .filter-pill")) {
    pill.classList.toggle("active", pill.dataset.brainFilter === filter);
  }
}

const TAB_TITLES = {
  brain: "Brain",
  connect: "Connect",
  memory: "Memory & Self-Learning",
  catalog: "Catalog — SQLite DBMS Explorer",
  settings: "Settings",
};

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

function switchTab(tab, skipSave = false) {
  state.activeTab = tab;
  if (!skipSave) {
    state.userNavigatedManually = true;
    scheduleSessionSave();
  }
  setText("topbar-page-title", TAB_TITLES[tab] || "Zorv");
  for (const btn of document.querySelectorAll(".nav-tab")) {
    btn.classList.toggle("active", btn.dataset.tab === tab);
  }
  for (const panel of document.querySelectorAll(".tab-panel")) {
    const on = panel.id === `tab-${tab}`;
    panel.classList.toggle("active", on);
    if (on) panel.scrollTop = 0;
  }
  if (tab === "settings") {
    const detail = document.querySelector("#tab-settings .settings-detail");
    if (detail) detail.scrollTop = 0;
  }
  switch (tab) {
    case "brain":
      fireAndForget(() => resizeBrain());
      break;
    case "memory":
      fireAndForget(() => refreshMemoryInbox());
      fireAndForget(() => refreshSkills());
      fireAndForget(() => refreshLessonsAndSuggestions(false));
      fireAndForget(() => refreshPersistedMemories());
      fireAndForget(() => refreshLiveTrace());
      break;
    case "connect":
      fireAndForget(() => refreshProjects());
      fireAndForget(() => refreshAgentSyncHealth());
      fireAndForget(() => refreshCustomAgents());
      break;
    case "catalog":
      fireAndForget(() => refreshCatalogView());
      break;
    case "settings":
      fireAndForget(() => refreshInstalledModels());
      fireAndForget(() => refreshGitMemory(false));
      fireAndForget(() => refreshSkillsRepoStatus(false));
      fireAndForget(() => refreshMemoryScopeAndProjects());
      break;
    default:
      break;
  }
}

for (const btn of document.querySelectorAll(".nav-tab")) {
  btn.addEventListener("click", () => switchTab(btn.dataset.tab));
}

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

// Per-frame metrics: a changed sidebar text shows at once; otherwise both texts refresh at most
// every 400 ms, and on every paused report.
function onBrainMetrics(m) {
  if (!m) return;
  const stage = (state.sleepSnapshot && state.sleepSnapshot.stage) || "active";
  const fps = Number(m.fps) || 0;
  let sidebar;
  if (m.paused) sidebar = stage === "deep_sleep" ? "0 FPS · Deep Sleep (0% GPU)" : "0 FPS · Tray 0% GPU";
  else if (stage === "light_sleep") sidebar = `${fps || 20} FPS · Light Sleep (0% AI GPU)`;
  else sidebar = `${fps || 120} FPS · <=5% Load`;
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
});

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
}
if (brain3dUnavailable()) showBrain2dView(true);

function resizeBrain() {
  const canvas = $("brain-canvas");
  const parent = canvas && canvas.parentElement;
  if (!parent) return;
  withBrain((r) => r.resize(parent.clientWidth, parent.clientHeight));
}

const countOf = (v) => Number(v) || 0;
const textOf = (v) => (v === null || v === undefined ? "" : String(v));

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
      const card = document.createElement("div");
      card.className = "sat-2d-card";
      card.setAttribute("data-zorv-id", `brain.2d.card.${textOf(sat.id)}`);
      card.dataset.satId = textOf(sat.id);
      const name = document.createElement("strong");
      name.textContent = textOf(sat.display_name);
      const chip = document.createElement("span");
      chip.className = `state-chip ${textOf(sat.state)}`;
      chip.textContent = textOf(sat.state);
      const label = document.createElement("div");
      label.className = "muted";
      label.textContent = textOf(sat.hud_label);
      card.append(name, chip, label);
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
      const li = document.createElement("li");
      li.textContent = `${textOf(evt.summary)} [${textOf(evt.transport)}]`;
      feed.append(li);
    }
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
  const view2d = $("brain-2d-view");
  if (view2d && !view2d.classList.contains("hidden")) renderBrain2d(snap);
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
  if (drawer) drawer.classList.remove("hidden");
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
  for (const line of lines) {
    const li = document.createElement("li");
    li.textContent = line;
    list.append(li);
  }
}

function closeInspectDrawer() {
  state.selectedSatelliteId = null;
  withBrain((r) => r.setSelectedSatellite(null));
  const drawer = $("inspect-drawer");
  if (drawer) drawer.classList.add("hidden");
}

function initBrainControls() {
  const close = $("close-inspect-btn");
  if (close) close.addEventListener("click", closeInspectDrawer);
  window.addEventListener("resize", () => resizeBrain());
}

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
function renderNetwork(_net) {}
function renderHarnesses(_harnesses, _containerId) {}
function renderProjects(_projects) {}
async function refreshProjects() {}
async function refreshAgentSyncHealth() {}
async function refreshCustomAgents() {}
function initConnectControls() {}
// END connect
// ·
// ·

// BEGIN memory
async function refreshMemoryInbox() {}
async function refreshSkills() {}
async function refreshLessonsAndSuggestions(_refresh = false) {}
async function refreshPersistedMemories() {}
async function refreshLiveTrace() {}
async function refreshActiveModelStatus() {}
async function refreshCatalogView() {}
function initMemoryControls() {}
// END memory
// ·
// ·

// BEGIN settings-a
function renderStartupStatus(_st) {}
function renderInstalledModels(_rep) {}
async function refreshInstalledModels() {}
function renderCategorizedCatalog(_suggestions) {}
async function selectModelPreset(_top, _quiet) {}
function updateAllDownloadProgressUIs(_modelId) {}
function applyModelModeUi(_mode) {}
function renderIndexingHud(_snap) {}
function stopIndexingPoller() {}
async function refreshMemoryScopeAndProjects() {}
function initSettingsAControls() {}
// END settings-a
// ·
// ·

// BEGIN settings-b
// The Energy, Network and Git settings panes and the first-run wizard.

// The folder in the wizard's model field passed its last check.
let wizardLocalFolderValid = false;
// An import of the wizard is running: its button stays disabled (the progress events label it).
let wizardImportRunning = false;

const WIZARD_API_URL = "http://127.0.0.1:11434/v1";
const WIZARD_API_MODEL = "qwen3-embedding:4b";
const BUNDLE_FILTERS = [{ name: "Zorv Bundle", extensions: ["zorv-bundle"] }];

const trimmedValue = (id) => {
  const el = $(id);
  return el ? String(el.value || "").trim() : "";
};
const isChecked = (id) => Boolean($(id) && $(id).checked);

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
  const p = state.uiPrefs;
  if (!p) return;
  setValue("adv-draw-budget", p.draw_call_budget);
  setText("adv-draw-budget-val", String(p.draw_call_budget ?? ""));
  setValue("adv-particle-cap", p.particle_cap);
  setText("adv-particle-cap-val", String(p.particle_cap ?? ""));
  setValue("adv-active-fps", p.active_fps_limit);
  setValue("adv-idle-fps", p.idle_fps_limit);
  setValue("adv-pulse-ms", p.active_pulse_ms);
  setValue("adv-online-timeout", p.online_timeout_secs);
  setChecked("adv-show-offline", p.show_offline_nodes === true);
  setChecked("adv-lobe-glow", p.enable_lobe_glow === true);
  setChecked("adv-fibers", p.enable_fibers === true);
  setChecked("adv-sparks", p.enable_sparks === true);
  setChecked("adv-perf-hud", p.show_perf_hud === true);
}

// Shows the stored shield and branch naming again after a refused save.
function resetSafetyControls() {
  const p = state.uiPrefs;
  if (!p) return;
  setChecked("setting-shield", p.code_safety_shield === true);
  setValue("setting-branch-style", p.branch_style);
  setValue("setting-branch-ns", p.branch_namespace ?? "");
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
  const num = (id) => Number($(id) ? $(id).value : NaN);
  try {
    const prefs = {
      ...(await storedPrefs()),
      draw_call_budget: num("adv-draw-budget"),
      particle_cap: num("adv-particle-cap"),
      active_fps_limit: num("adv-active-fps"),
      idle_fps_limit: num("adv-idle-fps"),
      active_pulse_ms: num("adv-pulse-ms"),
      online_timeout_secs: num("adv-online-timeout"),
      show_offline_nodes: isChecked("adv-show-offline"),
      enable_lobe_glow: isChecked("adv-lobe-glow"),
      enable_fibers: isChecked("adv-fibers"),
      enable_sparks: isChecked("adv-sparks"),
      show_perf_hud: isChecked("adv-perf-hud"),
    };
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

// The dialog answers a path, a list (when several may be chosen) or null.
const firstPath = (answer) => (Array.isArray(answer) ? answer[0] || null : answer || null);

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

// The brain view shows new skills at once.
async function redrawTelemetry() {
  try {
    renderTelemetry(await invoke("get_telemetry_snapshot"));
  } catch (_) {
    // the next snapshot event redraws it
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

function wizardShown() {
  const overlay = $("wizard-overlay");
  return Boolean(overlay && !overlay.classList.contains("hidden"));
}

function showWizardStep(step) {
  state.wizardStep = step;
  for (const panel of document.querySelectorAll("#wizard-overlay .wiz-step")) {
    panel.classList.toggle("active", panel.id === `wiz-step-${step}`);
  }
  for (const dot of document.querySelectorAll("#wizard-overlay .step-dot")) {
    dot.classList.toggle("active", Number(dot.dataset.step) <= step);
  }
}

function renderDetectedSources(sources) {
  const list = $("wiz-detected-list");
  if (!list) return;
  list.replaceChildren();
  if (sources.length === 0) {
    const none = document.createElement("div");
    none.className = "muted";
    none.textContent = "No local agent folders detected automatically.";
    list.append(none);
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
  overlay.classList.remove("hidden");
  showWizardStep(1);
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
  if (overlay) overlay.classList.add("hidden");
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

function updateWizardContinueState() {
  const next = $("wiz-next-3");
  if (next) {
    next.disabled = state.wizardModelMode === "local_path" && !wizardLocalFolderValid && !isChecked("wiz-place-later");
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

async function wizardPickExports() {
  if (!openDialog) return;
  try {
    const answer = await openDialog({ multiple: true, filters: [{ name: "Chat Exports", extensions: ["zip", "md", "jsonl"] }] });
    const picked = (Array.isArray(answer) ? answer : answer ? [answer] : []).filter((p) => typeof p === "string" && p);
    if (picked.length === 0) return;
    state.wizardDropPaths.push(...picked);
    setText("wiz-dropzone", `${state.wizardDropPaths.length} file(s) ready to import`);
    syncWizardImportAndRestoreButtons();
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

async function wizardSaveApi() {
  try {
    await invoke("set_model_config", { input: wizardModelSetup("api") });
    await refreshActiveModelStatus();
    showToast("API endpoint saved");
    showWizardStep(3);
  } catch (err) {
    showToast(`Could not save API endpoint: ${errorText(err)}`);
  }
}

async function wizardContinue() {
  let kind = "none";
  if (state.wizardModelMode === "api") kind = "api";
  else if (state.wizardModelMode === "local_path" && wizardLocalFolderValid && trimmedValue("wiz-local-path")) kind = "local";
  try {
    await invoke("set_model_config", { input: wizardModelSetup(kind) });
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
    await navigator.clipboard.writeText(text);
    showToast("Address copied");
  } catch (_) {
    // the clipboard refused: nothing was copied, nothing to say
  }
}

// Skip and Finish are the only ways out that store completion.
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
  const on = (id, type, fn) => {
    const el = $(id);
    if (el) el.addEventListener(type, fn);
  };
  on("wiz-close-btn", "click", closeWizard);
  on("wiz-cancel-btn", "click", closeWizard);
  on("rerun-wizard-btn", "click", () => fireAndForget(openWizard));
  const overlay = $("wizard-overlay");
  if (overlay) {
    overlay.addEventListener("click", (evt) => {
      if (evt.target === overlay) closeWizard();
    });
  }
  document.addEventListener("keydown", (evt) => {
    if (evt.key === "Escape" && wizardShown()) closeWizard();
  });

  on("wiz-fresh-btn", "click", () => fireAndForget(wizardStartFresh));
  on("wiz-import-btn", "click", () => fireAndForget(wizardImport));
  on("wiz-dropzone", "click", () => fireAndForget(wizardPickExports));
  on("wiz-dropzone", "keydown", (evt) => {
    if (evt.key === "Enter" || evt.key === " ") {
      evt.preventDefault();
      fireAndForget(wizardPickExports);
    }
  });
  on("wiz-restore-bundle-btn", "click", () => fireAndForget(wizardRestoreBundle));
  on("wiz-git-url", "input", syncWizardImportAndRestoreButtons);
  on("wiz-restore-git-btn", "click", () => fireAndForget(wizardRestoreGit));

  for (const card of document.querySelectorAll("#wizard-overlay .wiz-mode-card")) {
    card.addEventListener("click", () => updateWizardStep2Panels(card.dataset.mode));
  }
  on("wiz-local-path", "change", () => fireAndForget(() => checkWizardLocalFolder($("wiz-local-path").value)));
  on("wiz-browse-folder-btn", "click", () => fireAndForget(wizardBrowseFolder));
  on("wiz-confirm-local-btn", "click", () => fireAndForget(wizardConfirmLocal));
  on("wiz-place-later", "change", updateWizardContinueState);
  on("wiz-save-api-btn", "click", () => fireAndForget(wizardSaveApi));
  on("wiz-next-3", "click", () => fireAndForget(wizardContinue));
  on("wiz-back-1", "click", () => showWizardStep(1));

  on("wiz-copy-url", "click", () => fireAndForget(wizardCopyAddress));
  on("wiz-back-2", "click", () => showWizardStep(2));
  on("wiz-skip-btn", "click", () => fireAndForget(completeWizard));
  on("wiz-finish-btn", "click", () => fireAndForget(completeWizard));
}

function initSettingsBControls() {
  const on = (id, type, fn) => {
    const el = $(id);
    if (el) el.addEventListener(type, fn);
  };
  const run = (fn) => () => fireAndForget(fn);

  // Energy & graphics.
  on("save-energy-btn", "click", run(saveEnergyProfile));
  on("setting-preset", "change", () => fireAndForget(() => applyGraphicsPreset($("setting-preset").value, true)));
  on("enable-3d-btn", "click", () => fireAndForget(() => applyGraphicsPreset("balanced", false)));
  on("adv-draw-budget", "input", () => setText("adv-draw-budget-val", $("adv-draw-budget").value));
  on("adv-particle-cap", "input", () => setText("adv-particle-cap-val", $("adv-particle-cap").value));
  on("save-adv-btn", "click", run(saveAdvancedGraphics));
  on("res-cpu-pct", "input", () => updateCpuLimitLabel(Number($("res-cpu-pct").value), logicalCores()));
  on("res-ram-mb", "input", () => setText("res-ram-mb-val", `${$("res-ram-mb").value} MB`));
  on("res-gpu-batch", "input", () => setText("res-gpu-batch-val", `${$("res-gpu-batch").value} items/batch`));
  on("save-res-limits-btn", "click", run(saveResourceLimits));
  on("reset-res-limits-btn", "click", run(resetResourceLimits));

  // Network & safety.
  on("restart-network-btn", "click", run(restartNetwork));
  on("rotate-token-btn", "click", run(rotateAccessKey));
  on("setting-branch-style", "change", syncBranchNamespaceField);
  on("save-safety-btn", "click", run(saveSafetySettings));

  // Git & skills sync.
  on("export-bundle-btn", "click", run(exportBundle));
  on("import-bundle-btn", "click", run(importBundle));
  on("git-sync-url", "input", syncGitActionButtons);
  on("git-connect-btn", "click", run(connectMemoryRemote));
  on("git-push-btn", "click", run(pushMemoryRepo));
  on("git-pull-btn", "click", run(pullMemoryRepo));
  on("git-optimize-btn", "click", () => fireAndForget(() => refreshGitMemory(true)));
  on("setting-git-autosync", "change", () => fireAndForget(() => refreshGitMemory(false)));
  on("memory-auto-push-freq", "change", () => fireAndForget(() => refreshGitMemory(false)));
  on("skills-git-optimize-btn", "click", () => fireAndForget(() => refreshSkillsRepoStatus(true)));
  on("skills-git-autosync", "change", () => fireAndForget(() => refreshSkillsRepoStatus(false)));
  on("skills-auto-push-freq", "change", () => fireAndForget(() => refreshSkillsRepoStatus(false)));
  on("browse-skills-repo-btn", "click", run(browseSkillsRepoFolder));
  on("skills-repo-connect-btn", "click", run(connectSkillsRepo));
  on("skills-git-push-btn", "click", run(pushSkillsRepo));
  on("skills-git-pull-btn", "click", run(pullSkillsRepo));
  on("sync-external-skills-btn", "click", () => fireAndForget(() => syncExternalSkills(false)));
  on("settings-sync-skills-btn", "click", () => fireAndForget(() => syncExternalSkills(true)));

  initWizardControls();
}
// END settings-b
// ·
// ·

// BEGIN style
function applyLogDrawerLayout(_skipSave = false) {}
function initStyleControls() {}
// END style
// ·
// ·

// =============================================================================================
// Start-up, live events, the sleep indicator and the activity heartbeat.
// =============================================================================================

function initV02Controls() {
  initMemoryControls();
}

function initV03Controls() {
  initSettingsAControls();
  initSettingsBControls();
}

function initPlan06Controls() {
  initConnectControls();
  initBrainControls();
  initStyleControls();
  initSleepAndActivity();
  syncGitActionButtons();
}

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

function restoreSession(session) {
  if (session.memory_subtab) {
    state.memorySubtab = session.memory_subtab;
    for (const btn of document.querySelectorAll(".subtab-btn")) {
      btn.classList.toggle("active", btn.dataset.memSubtab === session.memory_subtab);
    }
    for (const pane of document.querySelectorAll(".memory-subpanel")) {
      pane.classList.toggle("active", pane.id === `mem-pane-${session.memory_subtab}`);
    }
  }
  if (session.settings_category) {
    state.settingsCategory = session.settings_category;
    for (const btn of document.querySelectorAll(".settings-cat-btn")) {
      btn.classList.toggle("active", btn.dataset.settingsCat === session.settings_category);
    }
    for (const pane of document.querySelectorAll(".settings-pane")) {
      pane.classList.toggle("active", pane.id === `settings-pane-${session.settings_category}`);
    }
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
  const overlay = $("wizard-overlay");
  if (overlay && !overlay.classList.contains("hidden")) {
    state.wizardDropPaths.push(...paths);
    setText("wiz-dropzone", `${state.wizardDropPaths.length} file(s) ready to import`);
    syncWizardImportAndRestoreButtons();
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
      wizardOpen: Boolean($("wizard-overlay") && !$("wizard-overlay").classList.contains("hidden")),
      inspectDrawerOpen: Boolean($("inspect-drawer") && !$("inspect-drawer").classList.contains("hidden")),
      selectedSatelliteId: state.selectedSatelliteId,
      windowFocused: typeof document.hasFocus === "function" ? document.hasFocus() : false,
      windowMinimized: document.hidden,
    }),
    switchTab: (tab) => switchTab(tab),
    highlightNode: (nodeId) => highlightBrainNode(nodeId),
  });

  initV02Controls();
  initV03Controls();
  initPlan06Controls();

  invoke("record_ui_activity_cmd").catch(() => {});

  try {
    await runBootstrap();
  } catch (err) {
    showToast(`Startup error: ${errorText(err)}`);
  }

  await listen("zorv://telemetry-snapshot", (evt) => renderTelemetry(evt && evt.payload));
  await listen("zorv://indexing-progress", (evt) => renderIndexingHud(evt && evt.payload));
  await listen("zorv://indexing-error", (evt) => {
    stopIndexingPoller();
    showToast(`Scan failed: ${evt && evt.payload}`);
  });
  await listen("zorv://vector-progress", onVectorProgress);
  await listen("zorv://window-visibility", (evt) => {
    const visible = Boolean(evt && evt.payload && evt.payload.visible);
    withBrain((r) => typeof r.setWindowVisible === "function" && r.setWindowVisible(visible));
  });
  await listen("zorv://sleep-state", (evt) => applySleepSnapshotUi(evt && evt.payload));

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
