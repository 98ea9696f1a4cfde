// The set-up panel: the first-run wizard and the Settings panes "Energy & 120 FPS Brain",
// "Network & Security" and "Git & Skills Sync", what the wizard sets up and the machine's side
// of it (graphics and resources, the endpoint and its key, the portable backup and the
// repositories). The Settings tab and its other panes are the settings panel's (`settings.js`).
import {
  $, enterModal, errorText, fireAndForget, firstPath, isChecked, isShown, keepFocusInModal,
  leaveModal, logicalCores, mutedLine, on, onAsync, onClicks, pickedPaths, setChecked, setText,
  setValue, showToast, trimmedValue, writeClipboard,
} from "../shared/dom.js";
import { invoke, openDialog, saveDialog } from "../shared/host.js";
import { askPanel, registerPanel } from "../shared/panels.js";
import {
  readPrefControls, showPrefControls, showSliderLabel, SLIDER_LABELS, syncUiPrefs,
} from "../shared/prefs.js";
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

// ---- Portable backup and the memory repository's remote.

function syncGitActionButtons() {
  const connect = $("git-connect-btn");
  if (connect) connect.disabled = trimmedValue("git-sync-url") === "";
  for (const id of ["git-push-btn", "git-pull-btn"]) {
    const btn = $(id);
    if (btn) btn.classList.toggle("hidden", !state.gitRemoteConfigured);
  }
}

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
  state.bootstrap = boot;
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
    const restoredText = await adoptRestoredBundle(report);
    await askPanel("refreshMemoryInbox");
    await askPanel("refreshSkills");
    await askPanel("refreshPersistedMemories");
    await askPanel("refreshInstalledModels");
    await askPanel("refreshActiveModelStatus");
    showToast(restoredText);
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
    await askPanel("refreshMemoryInbox");
    await askPanel("refreshSkills");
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
    await askPanel("refreshSkills");
    await askPanel("redrawTelemetry");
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
    await askPanel("refreshSkills");
    await askPanel("redrawTelemetry");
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
    await askPanel("refreshSkills");
    await askPanel("refreshSkillAnalytics");
    await refreshSkillsRepoStatus(false);
    await askPanel("redrawTelemetry");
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

function wireSetup() {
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
    // Git & skills sync.
    "export-bundle-btn": exportBundle,
    "import-bundle-btn": importBundle,
    "git-connect-btn": connectMemoryRemote,
    "git-push-btn": pushMemoryRepo,
    "git-pull-btn": pullMemoryRepo,
    "git-optimize-btn": () => refreshGitMemory(true),
    "skills-git-optimize-btn": () => refreshSkillsRepoStatus(true),
    "browse-skills-repo-btn": browseSkillsRepoFolder,
    "skills-repo-connect-btn": connectSkillsRepo,
    "skills-git-push-btn": pushSkillsRepo,
    "skills-git-pull-btn": pullSkillsRepo,
    "sync-external-skills-btn": () => syncExternalSkills(false),
    "settings-sync-skills-btn": () => syncExternalSkills(true),
  });
  onAsync("setting-preset", "change", (_evt, sel) => applyGraphicsPreset(sel.value, true));
  for (const id of Object.keys(SLIDER_LABELS)) on(id, "input", () => showSliderLabel(id, $(id).value));
  on("res-cpu-pct", "input", () => updateCpuLimitLabel(Number($("res-cpu-pct").value), logicalCores()));
  on("setting-branch-style", "change", syncBranchNamespaceField);
  on("git-sync-url", "input", syncGitActionButtons);
  // A changed sync switch or push frequency is stored by the status call that reads it.
  for (const id of ["setting-git-autosync", "memory-auto-push-freq"]) onAsync(id, "change", () => refreshGitMemory(false));
  for (const id of ["skills-git-autosync", "skills-auto-push-freq"]) onAsync(id, "change", () => refreshSkillsRepoStatus(false));

  initWizardControls();
  syncGitActionButtons();
}

function updateCpuLimitLabel(pct, cores) {
  const label = $("res-cpu-pct-val");
  if (!label) return;
  const threads = Math.max(1, Math.floor((cores * pct) / 100));
  label.textContent = `${pct}% (${threads} / ${cores} threads)`;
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
  ["setting-git-autosync", "git_auto_sync_memory", "on"],
  ["memory-auto-push-freq", "memory_auto_push_freq", "value", "manual"],
  ["skills-git-autosync", "skills_auto_sync_push", "on"],
  ["skills-auto-push-freq", "skills_auto_push_freq", "value", "manual"],
];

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
  views: [["settingsCategory", "git", { onShow: [refreshGitMemory, refreshSkillsRepoStatus] }]],
  wire: wireSetup,
  start(boot) {
    if (boot.git_memory) renderGitMemory(boot.git_memory);
    askPanel("renderHarnesses", boot.harnesses, "wiz-harness-list");
    renderHardwareSummary(boot);
    const modelConfig = boot.model_config || {};
    const engine = modelConfig.mode === "api" ? "api" : "local_path";
    updateWizardStep2Panels(engine);
  },
  load: [() => fireAndForget(() => refreshSkillsRepoStatus(false))],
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
  offers: {
    refreshGitMemory, refreshSkillsRepoStatus, updateWizardStep2Panels, checkWizardLocalFolder, showEngineInWizard,
  },
});
