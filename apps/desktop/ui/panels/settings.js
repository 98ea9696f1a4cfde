// The Settings tab: its categories' navigation, the pane "General & Startup" and the top bar's
// theme cycle. Its other panes are panels of their own: `settings_models.js` (AI Models &
// Storage, with the model catalog cards also drawn in the wizard and the missing-models banner),
// `settings_projects.js` (Memory & Projects), `settings_energy.js` (Energy & 120 FPS Brain,
// Network & Security) and `settings_git.js` (Git & Skills Sync). Everything from a command result
// reaches the page as element text.
import { errorText, isChecked, onAsync, onClicks, setChecked, setText, setValue, showToast } from "../shared/dom.js";
import { invoke } from "../shared/host.js";
import { askPanel, registerPanel } from "../shared/panels.js";
import { applyThemeAttr, patchUiPrefs, syncUiPrefs } from "../shared/prefs.js";
import { state } from "../shared/state.js";
import { chooseView } from "../shared/views.js";

// ---------------------------------------------------------------------------------------------
// Navigation between the categories.

// The Settings tab's detail column back at its top, as every newly shown pane of it starts.
function scrollSettingsDetailTop() {
  const detail = document.querySelector("#tab-settings .settings-detail");
  if (detail) detail.scrollTop = 0;
}

function showSettingsCategory(key) {
  chooseView("settingsCategory", key, { manual: true, beforeShow: scrollSettingsDetailTop });
}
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
  const shown = patchUiPrefs({ theme });
  applyThemeAttr(theme);
  if (fromCycle) askPanel("applyBrainPrefs", shown);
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
// Wiring.

function wireSettings() {
  for (const btn of document.querySelectorAll(".settings-cat-btn")) {
    btn.addEventListener("click", () => showSettingsCategory(btn.dataset.settingsCat));
  }
  onClicks({
    "quick-theme-btn": () => saChangeTheme(nextThemeInCycle(state.uiPrefs && state.uiPrefs.theme), true),
    "save-startup-btn": saveStartupConfig,
    "health-check-btn": runHealthCheck,
    "tidy-memory-btn": runTidyMemory,
  });
  onAsync("setting-theme", "change", (_evt, sel) => saChangeTheme(sel.value || "system", false));
}

// The startup switches the preferences mirror sets (rows as in `settings_energy.js`); the autostart
// entry's status then overrides them.
const STARTUP_CONTROLS = [
  ["setting-startup-enabled", "launch_at_startup", "not-off"],
  ["setting-startup-tray", "start_hidden_in_tray", "not-off"],
];

registerPanel({
  id: "settings",
  after: ["settings-git"],
  views: [
    ["tab", "settings", {
      title: "Settings",
      onShow: [scrollSettingsDetailTop, () => askPanel("refreshInstalledModels"), () => askPanel("refreshGitMemory"),
        () => askPanel("refreshSkillsRepoStatus"), () => askPanel("refreshMemoryScopeAndProjects")],
    }],
  ],
  wire: wireSettings,
  start(boot) {
    if (boot.startup_status) renderStartupStatus(boot.startup_status);
  },
  prefs: {
    rows: STARTUP_CONTROLS,
    show(prefs) {
      const theme = prefs.theme === "soft_light" ? "light" : prefs.theme === "neon_dark" ? "dark" : prefs.theme || "system";
      setValue("setting-theme", theme);
      // The startup switches show whether the autostart entry exists, not the stored wish.
      if (state.startupStatus) renderStartupStatus(state.startupStatus);
    },
  },
});
