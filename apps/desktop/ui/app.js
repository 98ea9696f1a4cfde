// The window's page script: it loads the shared modules and every panel module (each registers
// itself in `shared/panels.js`), then starts the page. Start-up walks the registry and names no
// panel.
import { initUiBridgeRuntime } from "./ui_bridge_runtime.js";
import { emit, invoke, listen } from "./shared/host.js";
import { takeBootstrap } from "./shared/boot.js";
import { state } from "./shared/state.js";
import { $, errorText, isShown, setText, showToast } from "./shared/dom.js";
import { syncUiPrefs } from "./shared/prefs.js";
import { navTabs, restoreSession, switchTab } from "./shared/views.js";
import {
  followPanelEvents, latePanels, loadPanels, panelBridge, panelTabs, readyPanels, startPanels, wirePanels,
} from "./shared/panels.js";
import "./panels/brain.js";
import "./panels/connect.js";
import "./panels/memory.js";
import "./panels/setup.js";
import "./panels/settings_energy.js";
import "./panels/settings_git.js";
import "./panels/settings_models.js";
import "./panels/settings_projects.js";
import "./panels/settings.js";
import "./panels/log_drawer.js";
import "./panels/sleep.js";

async function runBootstrap() {
  const boot = await invoke("get_bootstrap_state");
  takeBootstrap(boot);
  if (boot.app_version) setText("sidebar-version", `v${boot.app_version}`);
  syncUiPrefs(boot.ui_prefs);
  await startPanels(boot);

  // Each refresh reports its own failure; none of them stops start-up.
  await loadPanels(boot);

  const prefs = boot.ui_prefs || {};
  if (boot.ui_session && prefs.wizard_completed === true && !state.userNavigatedManually) {
    restoreSession(boot.ui_session);
  }
  await readyPanels(boot);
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
    tabs: () => panelTabs(navTabs()),
    ...panelBridge(),
  });

  wirePanels();

  invoke("record_ui_activity_cmd").catch(() => {});

  try {
    await runBootstrap();
  } catch (err) {
    showToast(`Startup error: ${errorText(err)}`);
  }

  await followPanelEvents(listen);
  await latePanels();
  // Start-up has ended: the window's tests wait for this before they time the page's answers.
  document.documentElement.dataset.startedUp = "true";
}

init();
