// The set-up panel: the first-run wizard, what it sets up (the sources it imports, the engine
// of its model step, the apps it connects) and the adoption of a restored backup, which the
// wizard and the Git pane share. The Settings panes are their own panels (`settings*.js`).
import {
  $, enterModal, errorText, fireAndForget, firstPath, isChecked, isShown, keepFocusInModal,
  leaveModal, mutedLine, on, onAsync, onClicks, pickedPaths, setChecked, setText,
  setValue, showToast, trimmedValue, writeClipboard,
} from "../shared/dom.js";
import { takeBootstrap } from "../shared/boot.js";
import { invoke, openDialog } from "../shared/host.js";
import { askPanel, registerPanel } from "../shared/panels.js";
import { storedPrefs, syncUiPrefs } from "../shared/prefs.js";
import { state } from "../shared/state.js";

// The folder in the wizard's model field passed its last check.
let wizardLocalFolderValid = false;
// An import of the wizard is running: its button stays disabled (the progress events label it).
let wizardImportRunning = false;
// Counts the endpoint saves, so that a reachability answer about an older one says nothing.
let wizardApiCheck = 0;
// The stored engine the wizard's engine step last showed (at start-up, after a restore, after
// one of its own saves). Its fields show that engine, so going on stores it again rather than
// the defaults; what the fields do not show (vision and rerank models, the provider) goes with
// it while the fields still name it.
let wizardShownEngine = null;

const WIZARD_API_URL = "http://127.0.0.1:11434/v1";
const WIZARD_API_MODEL = "qwen3-embedding:4b";
const BUNDLE_FILTERS = [{ name: "Zorv Bundle", extensions: ["zorv-bundle"] }];

// What an engine set-up is, in the words of the top bar's pill.
function engineName(config) {
  if (config.mode === "api") return `API ${config.embed_model || ""} at ${config.endpoint_url || ""}`;
  if (config.mode === "local_path") return `local model ${config.embed_path || ""}`;
  return "keyword search (instant_light)";
}

function sameEngine(a, b) {
  return ["mode", "endpoint_url", "embed_model", "embed_path"].every((k) => (a[k] ?? null) === (b[k] ?? null));
}

// After a restore: the restored preferences, the engine now in force and the models the bundle
// named but this machine lacks. Answers the toast's words for the restore: an engine the
// restore changed is named, since it is in force from now on.
async function adoptRestoredBundle(report) {
  const before = (state.bootstrap && state.bootstrap.model_config) || {};
  const boot = await invoke("get_bootstrap_state");
  takeBootstrap(boot);
  syncUiPrefs(boot && boot.ui_prefs);
  const missing = report && Array.isArray(report.missing_models) ? report.missing_models : [];
  askPanel("renderMissingModelsBanner", missing.length > 0 ? missing : boot && boot.pending_model_redownload);
  const after = (boot && boot.model_config) || {};
  // The restored session's window layout (the log drawer's place) applies now, like the
  // restored theme and preset; the views the user is on stay.
  if (boot && boot.ui_session) askPanel("restoreLogDrawerLayout", boot.ui_session);
  mirrorEngine(after);
  await showEngineInWizard(after, true);
  fireAndForget(() => askPanel("refreshActiveModelStatus"));
  const restored = `Restored portable backup (${Number(report && report.files_extracted) || 0} files)`;
  return sameEngine(before, after) ? restored : `${restored}; AI engine now ${engineName(after)}`;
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
  fireAndForget(() => askPanel("resizeBrain"));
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
    await askPanel("refreshMemoryInbox");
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
    showToast(await adoptRestoredBundle(report));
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
    await storeWizardEngine(wizardModelSetup("local"));
    await askPanel("refreshActiveModelStatus");
    await askPanel("refreshInstalledModels");
    showToast("Selected local model activated");
    showWizardStep(3);
  } catch (err) {
    showToast(`Model activation failed: ${errorText(err)}`);
  }
}

// The Models pane shows the engine stored, so it and the top bar's model pill agree.
function mirrorEngine(config) {
  askPanel("showEngineSettings", config);
}

// Step 2 shows a stored engine: its mode, and its endpoint and model or its folder. A restored
// keyword-only engine ticks the fallback, so that going on keeps it too.
async function showEngineInWizard(config, restored = false) {
  const c = config || {};
  wizardShownEngine = c;
  if (c.mode === "api") {
    setValue("wiz-api-url", c.endpoint_url || WIZARD_API_URL);
    setValue("wiz-api-model", c.embed_model || WIZARD_API_MODEL);
    setValue("wiz-api-key", "");
    wizardApiCheck += 1;
    setText("wiz-api-check", "");
    if (restored) setChecked("wiz-place-later", false);
    updateWizardStep2Panels("api");
  } else if (c.mode === "local_path" && c.embed_path) {
    setValue("wiz-local-path", c.embed_path);
    if (restored) setChecked("wiz-place-later", false);
    updateWizardStep2Panels("local_path");
    await checkWizardLocalFolder(c.embed_path);
  } else {
    if (restored) setChecked("wiz-place-later", true);
    updateWizardStep2Panels("local_path");
  }
}

// The setup with what the shown engine holds beyond the fields, while the fields still name it.
function withShownEngine(setup) {
  const shown = wizardShownEngine;
  if (!shown || shown.mode !== setup.mode) return setup;
  if (setup.mode === "api" && shown.endpoint_url === setup.endpoint_url && shown.embed_model === setup.embed_model) {
    return {
      ...setup,
      rerank_model: shown.rerank_model ?? null,
      vision_model: shown.vision_model ?? null,
      provider_hint: shown.provider_hint || setup.provider_hint,
    };
  }
  if (setup.mode === "local_path" && shown.embed_path === setup.embed_path) {
    return { ...setup, rerank_path: shown.rerank_path ?? null };
  }
  return setup;
}

// Stores an engine chosen in the wizard; the Models pane and step 2 then show what was stored.
async function storeWizardEngine(setup) {
  const stored = await invoke("set_model_config", { input: withShownEngine(setup) });
  const config = stored && typeof stored === "object" ? stored : setup;
  wizardShownEngine = config;
  mirrorEngine(config);
  return config;
}

// The endpoint is stored as chosen, answering or not: a local model server may be set up before
// it runs, or while offline. Whether it answers is said afterwards, without holding the user back.
async function wizardSaveApi() {
  const btn = $("wiz-save-api-btn");
  if (!btn || btn.disabled) return;
  const setup = wizardModelSetup("api");
  const check = ++wizardApiCheck;
  btn.disabled = true;
  setText("wiz-api-check", "");
  try {
    await storeWizardEngine(setup);
    await askPanel("refreshActiveModelStatus");
    showToast("API endpoint saved");
    showWizardStep(3);
  } catch (err) {
    showToast(`Could not save API endpoint: ${errorText(err)}`);
    return;
  } finally {
    btn.disabled = false;
  }
  fireAndForget(() => noteSilentEndpoint(setup.endpoint_url, check));
}

// Says that a saved endpoint does not answer yet; a later save or an edit makes the note stale.
async function noteSilentEndpoint(endpointUrl, check) {
  try {
    await invoke("check_model_endpoint_cmd", { endpointUrl });
  } catch (err) {
    if (check !== wizardApiCheck) return;
    setText("wiz-api-check", `Saved; ${endpointUrl} does not answer yet: ${errorText(err)}`);
    showToast(`API endpoint saved; it does not answer yet: ${errorText(err)}`);
  }
}

async function wizardContinue() {
  let kind = "none";
  if (state.wizardModelMode === "api") {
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
    await storeWizardEngine(wizardModelSetup(kind));
    fireAndForget(() => askPanel("refreshActiveModelStatus"));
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

// Only Skip and Finish store completion. Every other way out (the cross, the cancel button,
// Escape, the backdrop) only hides the wizard, which opens again at the next start.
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
  on("wiz-close-btn", "click", closeWizard);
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
  // An edited endpoint is not the one the reachability note speaks of.
  for (const id of ["wiz-api-url", "wiz-api-model", "wiz-api-key"]) {
    on(id, "input", () => {
      wizardApiCheck += 1;
      setText("wiz-api-check", "");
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

async function onFileDrop(evt) {
  const paths = evt && evt.payload && evt.payload.paths;
  if (!Array.isArray(paths) || paths.length === 0) return;
  if (isShown("wizard-overlay")) {
    addWizardImportPaths(paths);
    return;
  }
  try {
    const report = await invoke("run_onboarding", { fresh: false, sources: [], paths });
    await askPanel("refreshMemoryInbox");
    showToast(`Imported ${report && report.staged_items} items to Memory Inbox`);
  } catch (err) {
    showToast(`Import failed: ${errorText(err)}`);
  }
}

registerPanel({
  id: "setup",
  after: ["memory"],
  wire: initWizardControls,
  start(boot) {
    askPanel("renderHarnesses", boot.harnesses, "wiz-harness-list");
    renderHardwareSummary(boot);
    const modelConfig = boot.model_config || {};
    const engine = modelConfig.mode === "api" ? "api" : "local_path";
    updateWizardStep2Panels(engine);
  },
  ready: async (boot) => {
    const prefs = boot.ui_prefs || {};
    if (prefs.wizard_completed !== true) await openWizard();
  },
  events: {
    "zorv://import-progress": (evt) => {
      const p = evt && evt.payload;
      if (!p || typeof p !== "object" || Object.keys(p).length === 0) return;
      const btn = $("wiz-import-btn");
      if (btn && btn.disabled) btn.textContent = `${p.phase} (${p.threads_used} threads)`;
    },
    "zorv://file-drop": onFileDrop,
  },
  // The Models pane's choices, shown in the model step too.
  hears: {
    async modelFolderChosen(folder, switchStep) {
      setValue("wiz-local-path", folder);
      if (switchStep) updateWizardStep2Panels("local_path");
      await checkWizardLocalFolder(folder);
    },
    modelDownloaded: (folder) => checkWizardLocalFolder(folder),
    engineShown: (config) => showEngineInWizard(config),
  },
  offers: { adoptRestoredBundle },
});
