// The Settings panes "Energy & 120 FPS Brain" and "Network & Security": the graphics preset and
// its advanced values, the resource limits, the energy profile, the endpoint's restart and key,
// and the code-safety shield with the branch naming.
import {
  $, errorText, isChecked, logicalCores, on, onAsync, onClicks, setText, setValue, showToast, trimmedValue,
} from "../shared/dom.js";
import { invoke } from "../shared/host.js";
import { askPanel, registerPanel } from "../shared/panels.js";
import {
  readPrefControls, showPrefControls, showSliderLabel, SLIDER_LABELS, storedPrefs, syncUiPrefs,
} from "../shared/prefs.js";
import { state } from "../shared/state.js";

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
    await askPanel("refreshActiveModelStatus");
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
    askPanel("renderNetwork", net);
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

function updateCpuLimitLabel(pct, cores) {
  const label = $("res-cpu-pct-val");
  if (!label) return;
  const threads = Math.max(1, Math.floor((cores * pct) / 100));
  label.textContent = `${pct}% (${threads} / ${cores} threads)`;
}

function wireEnergy() {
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
  });
  onAsync("setting-preset", "change", (_evt, sel) => applyGraphicsPreset(sel.value, true));
  for (const id of Object.keys(SLIDER_LABELS)) on(id, "input", () => showSliderLabel(id, $(id).value));
  on("res-cpu-pct", "input", () => updateCpuLimitLabel(Number($("res-cpu-pct").value), logicalCores()));
  on("setting-branch-style", "change", syncBranchNamespaceField);
}

// ---------------------------------------------------------------------------------------------
// The preferences these panes show (`prefs.rows`). Each row is a control that shows one
// `UiPrefs` field: [control id, field, kind, shown when absent]. A "value" control shows the field as it is (a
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
];

registerPanel({
  id: "settings-energy",
  after: ["setup"],
  wire: wireEnergy,
  prefs: {
    rows: PREF_CONTROLS,
    show(prefs) {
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
    },
  },
});
