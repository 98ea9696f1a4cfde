// The Brain tab: the 3-D view (made once, at load), its frame-rate line and badge, the
// telemetry summary with the 2-D view, the filter pills and the inspect drawer of one node.
import * as THREE from "../vendor/three.module.js";
import { createBrainRenderer, loadLimitedFrameRate, SOFTWARE_CAPS } from "../brain3d.js";
import { $, countOf, isShown, logicalCores, makeEl, on, openByKeyboard, setText, textOf } from "../shared/dom.js";
import { invoke } from "../shared/host.js";
import { registerPanel, tellPanels } from "../shared/panels.js";
import { darkQuery, keepUiPrefs, resolveEffectiveTheme } from "../shared/prefs.js";
import { state } from "../shared/state.js";
import { scheduleSessionSave } from "../shared/views.js";

let brainRenderer = null;
let lastBrainStatusMs = 0;
let lastSidebarFpsText = "";
let lastPerfBadgeText = "";

// The load figure the line shows, a share of the whole machine. Every change of the line makes
// the engine draw a frame of the whole window, which at rest (the view not drawing) costs far
// more than the program's own work, and that cost shows in the next measurement: a line that
// followed each measurement would keep itself busy, changing because it changed. So at rest the
// figure is the lower of the last two measurements (a change's own cost falls in one of them).
// While the view draws, the window is drawn on every frame whatever the line does, and the
// measurements scatter with the frames: the lower of two would read low by about half that
// scatter, so the figure is their mean. Either replaces the one shown only when it moved by
// LOAD_STEP_PC points or more: the line stays still while the load does, and a lasting change
// of the load shows within two measurements.
const LOAD_STEP_PC = 0.3;
let loadSamplesPc = [];
let shownLoadPc = null;

function noteProcessLoad(pct, drawing) {
  loadSamplesPc = [...loadSamplesPc.slice(-1), pct / logicalCores()];
  const steady = drawing
    ? loadSamplesPc.reduce((sum, v) => sum + v, 0) / loadSamplesPc.length
    : Math.min(...loadSamplesPc);
  if (shownLoadPc === null || Math.abs(steady - shownLoadPc) >= LOAD_STEP_PC) shownLoadPc = steady;
}

// The program's load as the presets' labels count it: a share of the whole machine.
function loadText() {
  if (shownLoadPc === null) return "--% PC Load";
  return `${shownLoadPc < 10 ? shownLoadPc.toFixed(1) : Math.round(shownLoadPc)}% PC Load`;
}

// Per-frame metrics: a changed sidebar text shows at once; otherwise both texts refresh at most
// every 400 ms, and on every paused report.
function onBrainMetrics(m) {
  if (!m) return;
  const stage = (state.sleepSnapshot && state.sleepSnapshot.stage) || "active";
  const fps = Number(m.fps) || 0;
  const byView = m.paused && (m.pausedBy === "tab" || m.pausedBy === "overlay") && stage === "active";
  // A hidden, covered or minimised window shows nothing: the changing texts (frames, load) are
  // brought up to date when it is seen again. The line of a view paused by the tray or by sleep
  // is still written: it is fixed, so it changes once, when the pause begins.
  if (document.hidden && !(m.paused && !byView)) return;
  let sidebar;
  if (byView) sidebar = `0 FPS · ${loadText()}`;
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

// On a software rasteriser, where every frame costs the processor, a preset with a load budget
// (SOFTWARE_CAPS) draws at the frame rate that keeps the program's measured load (a share of
// one core) within that share of all the machine's cores. Measured only while the view draws;
// another preset starts anew.
let brainLoadCap = null;
let brainLoadPreset = null;
function fitBrainToLoad(pct) {
  const m = brainMetrics();
  const caps = m && m.software ? SOFTWARE_CAPS[m.preset] || SOFTWARE_CAPS.balanced : null;
  if (!caps || !(caps.pcLoadPct > 0) || m.preset !== brainLoadPreset) {
    if (brainLoadCap !== null) withBrain((r) => typeof r.setFrameRateCap === "function" && r.setFrameRateCap(null));
    brainLoadCap = null;
    brainLoadPreset = caps && caps.pcLoadPct > 0 ? m.preset : null;
    if (!brainLoadPreset) return;
  }
  if (m.paused) return;
  brainLoadCap = loadLimitedFrameRate(brainLoadCap ?? caps.fps, pct, caps.pcLoadPct * logicalCores(), caps.fps);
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
document.addEventListener("visibilitychange", () => {
  if (!document.hidden) onBrainMetrics(brainMetrics());
});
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
      openByKeyboard(card, () => {
        openInspectDrawer(sat.id);
        if (isShown("inspect-drawer") && $("close-inspect-btn")) $("close-inspect-btn").focus();
      }, { button: true });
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
  // The harness list shows the snapshot's live states too.
  tellPanels("telemetryDrawn").catch((err) => console.error(err));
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

const LOBE_NAMES = [
  "Left Frontal (Work & Safety)",
  "Left Temporal (Memory & Recall)",
  "Right Frontal (Connected Tools & Docs)",
  "Right Parietal (Skills & Workflows)",
];

// Hands the preferences to the brain view with the theme it should draw in.
function applyBrainPrefs(prefs) {
  if (!prefs || !brainRenderer || typeof brainRenderer.applyPrefs !== "function") return;
  try {
    brainRenderer.applyPrefs({ ...prefs, theme: resolveEffectiveTheme(prefs.theme) });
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

function withBrain(fn) {
  if (!brainRenderer) return;
  try {
    fn(brainRenderer);
  } catch (err) {
    console.error(err);
  }
}

// The sleep stage as the view draws it; `pauseGl` stops its drawing.
function showBrainSleep(stage, pauseGl) {
  withBrain((r) => {
    if (typeof r.setSleepStage === "function") r.setSleepStage(stage, pauseGl);
    else if (typeof r.setSleepPaused === "function") r.setSleepPaused(pauseGl);
  });
}

// A view the sleep paused draws again, at the stage the program is in.
function wakeBrainView(stage) {
  withBrain((r) => {
    if (typeof r.setWindowVisible === "function") r.setWindowVisible(true);
    if (typeof r.setSleepStage === "function") r.setSleepStage(stage, false);
  });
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
        if (prefs && typeof prefs === "object") keepUiPrefs(prefs);
      })
      .catch(() => {});
  }
}

// The view draws in the system's scheme while the theme follows it.
if (darkQuery) {
  const onSchemeChange = () => {
    const prefs = state.uiPrefs;
    if (prefs && prefs.theme && prefs.theme !== "system") return;
    if (prefs) applyBrainPrefs(prefs);
  };
  if (typeof darkQuery.addEventListener === "function") darkQuery.addEventListener("change", onSchemeChange);
  else if (typeof darkQuery.addListener === "function") darkQuery.addListener(onSchemeChange);
}

registerPanel({
  id: "brain",
  views: [["tab", "brain", {
    title: "Brain",
    onShow: [resizeBrain],
    onShownChange: (shown) => withBrain((r) => typeof r.setTabShown === "function" && r.setTabShown(shown)),
  }]],
  wire() {
    on("close-inspect-btn", "click", closeInspectDrawer);
    window.addEventListener("resize", () => resizeBrain());
    // A delegated listener finds the pills whenever they exist.
    document.addEventListener("click", (evt) => {
      const pill = evt.target instanceof Element ? evt.target.closest("#brain-filter-bar .filter-pill") : null;
      if (pill) chooseBrainFilter(pill);
    });
  },
  bridge: { highlightNode: (nodeId) => highlightBrainNode(nodeId) },
  start(boot) {
    renderTelemetry(boot.telemetry);
  },
  restore(session) {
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
  },
  ready() {
    resizeBrain();
  },
  events: {
    "zorv://telemetry-snapshot": (evt) => renderTelemetry(evt && evt.payload),
    "zorv://window-visibility": (evt) => {
      const visible = Boolean(evt && evt.payload && evt.payload.visible);
      withBrain((r) => typeof r.setWindowVisible === "function" && r.setWindowVisible(visible));
    },
    "zorv://process-load": (evt) => {
      const pct = Number(evt && evt.payload && evt.payload.cpu_pct);
      if (!Number.isFinite(pct)) return;
      const m = brainMetrics();
      noteProcessLoad(pct, Boolean(m && !m.paused));
      fitBrainToLoad(pct);
      onBrainMetrics(brainMetrics());
    },
  },
  prefs: {
    show(prefs) {
      applyBrainPrefs(prefs);
      showBrain2dView(prefs.graphics_preset === "off" || brain3dUnavailable());
      // The view draws the filter its pills show, a restored one included.
      const filter = prefs.brain_filter || "all";
      for (const pill of document.querySelectorAll("#brain-filter-bar .filter-pill")) {
        pill.classList.toggle("active", pill.dataset.brainFilter === filter);
      }
      if (filter !== state.brainFilter) {
        state.brainFilter = filter;
        withBrain((r) => typeof r.setFilter === "function" && r.setFilter(filter));
      }
    },
  },
  offers: { redrawTelemetry, resizeBrain, applyBrainPrefs, brainMetrics, showBrainSleep, wakeBrainView },
});
