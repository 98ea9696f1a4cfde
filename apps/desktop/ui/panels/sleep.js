// The sleep indicator in the sidebar and the activity heartbeat that wakes the program.
import { $, errorText, setText, showToast } from "../shared/dom.js";
import { invoke } from "../shared/host.js";
import { askPanel, registerPanel } from "../shared/panels.js";
import { state } from "../shared/state.js";

// Sleep toggles from the pill so far. A status asked for before the latest toggle may have been
// read before it took effect and answer after the toggle's own state is shown (the commands run
// side by side): such an answer is dropped, or a wake could be undone by the sleep before it.
let sleepToggles = 0;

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
  askPanel("showBrainSleep", stage, snap.pause_brain_webgl === true);
}

function bumpActivity(wakeImmediately) {
  const now = Date.now();
  const snap = state.sleepSnapshot;
  const manual = Boolean(snap && snap.manual_sleep_forced === true);
  const autoSleep = Boolean(snap && snap.stage && snap.stage !== "active" && !manual);
  const metrics = askPanel("brainMetrics");
  const preset = state.uiPrefs && state.uiPrefs.graphics_preset;
  const pausedVisible = !document.hidden && Boolean(metrics && metrics.paused) && !manual && preset !== "off";
  if (pausedVisible) askPanel("wakeBrainView", (snap && snap.stage) || "active");
  if (!autoSleep && !pausedVisible) {
    const since = now - state.lastActivityEmitMs;
    if (!wakeImmediately && since < 8000) return;
    if (wakeImmediately && since < 1500) return;
  }
  state.lastActivityEmitMs = now;
  const toggles = sleepToggles;
  invoke("record_ui_activity_cmd")
    .then(() => {
      if (!autoSleep && !pausedVisible) return undefined;
      return invoke("get_sleep_status_cmd").then((snap) => {
        if (toggles === sleepToggles) applySleepSnapshotUi(snap);
      });
    })
    .catch(() => {});
}

function initSleepAndActivity() {
  const pill = $("sleep-mode-pill");
  if (pill) {
    pill.addEventListener("click", async () => {
      const snap = state.sleepSnapshot;
      const sleeping = Boolean(snap && (snap.stage === "deep_sleep" || snap.manual_sleep_forced === true));
      const toggle = ++sleepToggles;
      try {
        await invoke("set_sleep_mode_cmd", { sleeping: !sleeping });
        const status = await invoke("get_sleep_status_cmd");
        if (toggle === sleepToggles) applySleepSnapshotUi(status);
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

registerPanel({
  id: "sleep",
  after: ["log-drawer"],
  wire: initSleepAndActivity,
  events: { "zorv://sleep-state": (evt) => applySleepSnapshotUi(evt && evt.payload) },
  late: [() => {
    const toggles = sleepToggles;
    invoke("get_sleep_status_cmd").then((snap) => {
      if (toggles === sleepToggles) applySleepSnapshotUi(snap);
    }).catch(() => {});
  }],
});
