// The theme and the preferences mirror: `syncUiPrefs` hands a preferences record to every panel
// that reads it (`prefs` in the registry); the panes' rows of controls are shown by one routine.
import { $, isChecked, setChecked, setText, setValue } from "./dom.js";
import { invoke } from "./host.js";
import { showPanelPrefs } from "./panels.js";
import { state } from "./state.js";

export const darkQuery = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;

export function resolveEffectiveTheme(theme) {
  if (!theme || theme === "system") return darkQuery && darkQuery.matches ? "dark" : "light";
  if (theme === "dark" || theme === "neon_dark") return "dark";
  return "light";
}

export function applyThemeAttr(theme) {
  document.documentElement.setAttribute("data-theme", resolveEffectiveTheme(theme));
}

if (darkQuery) {
  const onSchemeChange = () => {
    const prefs = state.uiPrefs;
    if (prefs && prefs.theme && prefs.theme !== "system") return;
    applyThemeAttr(prefs ? prefs.theme : "system");
  };
  if (typeof darkQuery.addEventListener === "function") darkQuery.addEventListener("change", onSchemeChange);
  else if (typeof darkQuery.addListener === "function") darkQuery.addListener(onSchemeChange);
}

// A preference command answers with the whole stored record; preference-changing calls made
// before start-up loaded one start from the stored record, so that unsent fields keep their
// stored values instead of the defaults.
export async function storedPrefs() {
  if (state.uiPrefs) return state.uiPrefs;
  return invoke("get_ui_prefs");
}

// The text beside a slider, from the value it shows: the mirror and the slider's own input
// events write it alike.
export const SLIDER_LABELS = {
  "adv-draw-budget": ["adv-draw-budget-val", (v) => String(v ?? "")],
  "adv-particle-cap": ["adv-particle-cap-val", (v) => String(v ?? "")],
  "res-ram-mb": ["res-ram-mb-val", (v) => `${v} MB`],
  "res-gpu-batch": ["res-gpu-batch-val", (v) => `${v} items/batch`],
};

export function showSliderLabel(id, value) {
  const label = SLIDER_LABELS[id];
  if (label) setText(label[0], label[1](value));
}

// Sets the rows' controls from the preferences.
export function showPrefControls(prefs, rows) {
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
export function readPrefControls(rows) {
  const out = {};
  for (const [id, field, kind] of rows) out[field] = kind === "value" ? Number($(id) ? $(id).value : NaN) : isChecked(id);
  return out;
}

// The preferences as the page shows them: the theme here, then every panel that reads them (its
// rows of controls and its own showing), in step order.
// The stored preferences an answer brought, kept without showing them again (the page already
// shows what was saved).
export function keepUiPrefs(prefs) {
  state.uiPrefs = prefs;
}

// A change the page shows before the native side answers; the stored record replaces it then.
export function patchUiPrefs(patch) {
  if (!state.uiPrefs) state.uiPrefs = {};
  Object.assign(state.uiPrefs, patch);
  return state.uiPrefs;
}

export function syncUiPrefs(prefs) {
  if (!prefs) return;
  state.uiPrefs = prefs;
  applyThemeAttr(prefs.theme);
  showPanelPrefs(prefs, showPrefControls);
}
