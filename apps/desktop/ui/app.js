import { initUiBridgeRuntime } from "./ui_bridge_runtime.js";

// The page side of the native channel: window.zorv.invoke(name, args) -> Promise and
// window.zorv.listen(event, callback). Native events arrive as "zorv://..." names.
const listeners = new Map();
const pending = new Map();
let nextCall = 1;

const ready = new Promise((resolve) => {
  new QWebChannel(qt.webChannelTransport, (channel) => {
    const native = channel.objects.zorv;
    native.reply.connect((callId, ok, payload) => {
      const call = pending.get(callId);
      if (!call) return;
      pending.delete(callId);
      if (ok) call.resolve(JSON.parse(payload));
      else call.reject(payload);
    });
    native.event.connect((name, payload) => {
      let value = null;
      try { value = JSON.parse(payload); } catch (_) { return; }
      for (const cb of listeners.get(name) || []) cb(value);
    });
    resolve(native);
  });
});

window.zorv = {
  async invoke(name, args = {}) {
    const native = await ready;
    const callId = String(nextCall++);
    return new Promise((resolve, reject) => {
      pending.set(callId, { resolve, reject });
      native.invoke(callId, name, JSON.stringify(args));
    });
  },
  listen(name, cb) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(cb);
  },
  async emit(name, payload) {
    const native = await ready;
    native.emitEvent(name, JSON.stringify(payload));
  },
  events: [],
};

// The page's own state as the UI bridge reports it.
const appState = { activeTab: "brain", theme: "soft_light", wizardOpen: false,
                   inspectDrawerOpen: false, selectedSatelliteId: null };
const switchTab = (tab) => {
  appState.activeTab = tab;
  for (const panel of document.querySelectorAll(".tab-panel")) {
    panel.classList.toggle("active", panel.id === `tab-${tab}`);
  }
};
// Agents are answered from the first moment: the bridge is wired before anything else.
initUiBridgeRuntime({
  listen: async (name, cb) => window.zorv.listen(name, cb),
  emit: (name, payload) => window.zorv.emit(name, payload),
  invoke: (name, args) => window.zorv.invoke(name, args),
  overlayEl: document.getElementById("zorv-agent-cursor-overlay"),
  getAppState: () => ({ ...appState, windowFocused: document.hasFocus(),
                        windowMinimized: document.visibilityState === "hidden" }),
  switchTab,
  highlightNode: () => null,
});
for (const button of document.querySelectorAll("nav [data-tab]")) {
  button.addEventListener("click", () => switchTab(button.dataset.tab));
}
document.querySelector('[data-zorv-id="settings.theme"]').addEventListener("change", (e) => {
  appState.theme = e.target.value;
});

const show = (id, value) => {
  document.getElementById(id).textContent =
    typeof value === "string" ? value : JSON.stringify(value, null, 2);
};

for (const name of ["zorv://window-visibility", "zorv://sleep-state", "zorv://tray-vram-status",
                    "zorv://chat-sync-complete", "zorv://vector-progress"]) {
  window.zorv.listen(name, (payload) => {
    window.zorv.events.push({ name, payload });
    show("events", window.zorv.events.slice(-20).map((e) => `${e.name} ${JSON.stringify(e.payload)}`).join("\n"));
  });
}

const run = (name) => window.zorv.invoke(name).then((r) => show("result", r), (e) => show("result", e));
document.getElementById("health").addEventListener("click", () => run("run_health_check"));
document.getElementById("projects").addEventListener("click", () => run("list_projects"));
ready.then(() => show("status", "Connected"));
