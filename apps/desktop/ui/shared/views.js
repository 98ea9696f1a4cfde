// Session saving and the view bars: `switchTab`, the panes the panels name in the registry and
// the saved session's views.
import { fireAndForget, setText } from "./dom.js";
import { invoke } from "./host.js";
import { panelViews, restorePanels } from "./panels.js";
import { state } from "./state.js";

let sessionSaveTimer = null;
export function scheduleSessionSave() {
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

// ---------------------------------------------------------------------------------------------
// Views. The page shows one pane at a time in each of three bars: the navigation tabs, the
// Memory sub-tabs and the Settings categories. A bar marks its buttons (by their data key) and
// its panes (by their id) with the class `active`. Every panel names its panes in the registry
// (`views`): the title the top bar shows while it is the open tab, and what showing it starts
// (scrolls and refreshes, in order, none awaited), so the switching code knows no panel by name.
const VIEW_BARS = {
  tab: { buttons: ".nav-tab", key: "tab", panes: ".tab-panel", idPrefix: "tab-" },
  memorySubtab: { buttons: ".subtab-btn", key: "memSubtab", panes: ".memory-subpanel", idPrefix: "mem-pane-" },
  settingsCategory: { buttons: ".settings-cat-btn", key: "settingsCat", panes: ".settings-pane", idPrefix: "settings-pane-" },
};
// The registered panes by "<bar>:<key>".
function viewPanels() {
  const panels = new Map();
  for (const [bar, key, spec] of panelViews()) {
    const { title = null, onShow = [], onShownChange = null } = spec || {};
    panels.set(`${bar}:${key}`, { title, onShow, onShownChange });
  }
  return panels;
}

// Tells each panel of the bar that asked whether it is now the one shown.
function notifyPanelsShown(bar, key) {
  for (const [id, panel] of viewPanels()) {
    if (!panel.onShownChange || !id.startsWith(`${bar}:`)) continue;
    try {
      panel.onShownChange(id === `${bar}:${key}`);
    } catch (err) {
      console.error(err);
    }
  }
}

// Marks `key` active in the bar, every other button and pane not; answers the pane shown.
export function showView(bar, key) {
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
export function runPanelShow(bar, key) {
  const panel = viewPanels().get(`${bar}:${key}`);
  if (panel) for (const fn of panel.onShow) fireAndForget(fn);
}

export function switchTab(tab, skipSave = false) {
  state.activeTab = tab;
  if (!skipSave) {
    state.userNavigatedManually = true;
    scheduleSessionSave();
  }
  const panel = viewPanels().get(`tab:${tab}`);
  setText("topbar-page-title", (panel && panel.title) || "Zorv");
  const pane = showView("tab", tab);
  if (pane) pane.scrollTop = 0;
  runPanelShow("tab", tab);
  notifyPanelsShown("tab", tab);
}

// The keys of the navigation bar's buttons in their order: the page's declared tab order.
// The tabs in the order the navigation bar declares them: only the buttons inside the bar, as
// the build and the tests read it, so a shortcut to a tab elsewhere on the page is no tab of its own.
export function navTabs() {
  return [...document.querySelectorAll('nav.nav-tabs [data-tab]')].map((btn) => btn.dataset.tab);
}

for (const btn of document.querySelectorAll(".nav-tab")) {
  btn.addEventListener("click", () => switchTab(btn.dataset.tab));
}

// Shows the pane `key` of the Memory or Settings bar as the user's choice: kept in the state
// and the saved session, then what showing it starts. `manual` marks a choice that start-up must
// not restore the saved session over; `beforeShow` runs once the pane shows, before its
// refreshes.
export function chooseView(bar, key, { manual = false, beforeShow = null } = {}) {
  if (manual) state.userNavigatedManually = true;
  if (bar === "memorySubtab") state.memorySubtab = key;
  else if (bar === "settingsCategory") state.settingsCategory = key;
  else throw new Error(`no view bar ${bar} to choose in`);
  scheduleSessionSave();
  showView(bar, key);
  if (beforeShow) beforeShow();
  runPanelShow(bar, key);
}

// The saved session's views come back without their refreshes: start-up has just loaded them.
export function restoreSession(session) {
  if (session.memory_subtab) {
    state.memorySubtab = session.memory_subtab;
    showView("memorySubtab", session.memory_subtab);
  }
  if (session.settings_category) {
    state.settingsCategory = session.settings_category;
    showView("settingsCategory", session.settings_category);
  }
  restorePanels(session);
  if (session.active_tab && session.active_tab !== "brain") switchTab(session.active_tab, true);
}
