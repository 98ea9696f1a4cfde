// The Settings pane "AI Models & Storage": the engine in force and its fields, the model
// catalog cards (also drawn in the wizard's model step) with their downloads, the installed
// models, the keyword mode and the missing-models banner. What the wizard's model step shows of
// a choice made here reaches it as news (`modelFolderChosen`, `modelDownloaded`, `engineShown`).
import {
  $, errorText, fireAndForget, isChecked, logicalCores, makeButton, makeEl, mutedLine, onAsync,
  onClicks, openByKeyboard, setChecked, setText, settle, setValue, showToast, SVG_ICONS, trimmedOrNull,
  writeClipboard,
} from "../shared/dom.js";
import { invoke, openDialog } from "../shared/host.js";
import { askPanel, registerPanel, tellPanels } from "../shared/panels.js";
import { state } from "../shared/state.js";

// A button with the power icon (constant markup) and a caption.
function saPowerButton(className, caption, title) {
  const btn = makeButton(className, undefined, title);
  btn.innerHTML = SVG_ICONS.power;
  btn.append(makeEl("span", "", caption));
  return btn;
}

const saSuggestions = () =>
  (state.bootstrap && Array.isArray(state.bootstrap.download_suggestions) ? state.bootstrap.download_suggestions : []);

// ---------------------------------------------------------------------------------------------
// AI engine.

// Shows an engine mode without storing it: "api" stays, everything else (the stored keyword
// mode "instant_light" included) shows the local fields.
function applyModelModeUi(mode) {
  const shown = mode === "api" ? "api" : "local_path";
  setValue("setting-model-mode", shown);
  for (const btn of document.querySelectorAll("[data-engine-mode]")) {
    btn.classList.toggle("active", btn.dataset.engineMode === shown);
  }
  const api = $("model-api-fields");
  const local = $("model-local-fields");
  if (api) api.classList.toggle("hidden", shown !== "api");
  if (local) local.classList.toggle("hidden", shown !== "local_path");
}

// Shows a stored engine in the fields (its key never: a blank key field keeps the stored key
// for the same endpoint), so that saving without a change stores that engine again.
function showEngineSettings(config) {
  const c = config || {};
  if (c.mode === "api") {
    setValue("model-api-url", c.endpoint_url);
    setValue("model-api-name", c.embed_model);
    setValue("model-api-vision-name", c.vision_model);
  } else if (c.mode === "local_path") {
    if (c.embed_path) setValue("model-local-path", c.embed_path);
    if (c.compute_mode === "cuda_first" || c.compute_mode === "cpu_only") setValue("model-compute-mode", c.compute_mode);
  }
  applyModelModeUi(c.mode);
}

// The setup the save button sends; blank fields go as null, never as empty texts. The key
// field is never filled by the page, so a blank key leaves the stored one to the native side.
function modelConfigInput() {
  const modeSel = $("setting-model-mode");
  const computeSel = $("model-compute-mode");
  return {
    mode: (modeSel && modeSel.value) || "local_path",
    endpoint_url: trimmedOrNull("model-api-url"),
    api_key: trimmedOrNull("model-api-key"),
    embed_model: trimmedOrNull("model-api-name"),
    rerank_model: null,
    vision_model: trimmedOrNull("model-api-vision-name"),
    provider_hint: "auto",
    embed_path: trimmedOrNull("model-local-path"),
    rerank_path: null,
    vision_path: state.activeVisionPath || null,
    rerank_enabled: isChecked("setting-rerank-enabled"),
    compute_mode: (computeSel && computeSel.value) || "cuda_first",
  };
}

async function saveModelConfig() {
  try {
    await invoke("set_model_config", { input: modelConfigInput() });
  } catch (err) {
    showToast(`Model update failed: ${errorText(err)}`);
    return;
  }
  await settle(() => askPanel("refreshActiveModelStatus"));
  await settle(() => refreshInstalledModels());
  showToast("AI engine settings saved");
}

async function browseModelFolder() {
  if (!openDialog) return;
  try {
    const picked = await openDialog({ directory: true, multiple: false, title: "Select Local Model Folder" });
    if (typeof picked === "string" && picked !== "") setValue("model-local-path", picked);
  } catch (err) {
    console.error(err);
  }
}

async function ensureGgufRuntime() {
  const btn = $("ensure-gguf-runtime-btn");
  if (btn) btn.disabled = true;
  showToast("Checking / downloading GPU llama-server runtime...");
  try {
    const path = await invoke("ensure_gguf_runtime_cmd");
    showToast(`GGUF GPU Runtime ready: ${path}`);
  } catch (err) {
    showToast(`GGUF runtime setup failed: ${errorText(err)}`);
  } finally {
    if (btn) btn.disabled = false;
  }
}

async function changeRerankEnabled(enabled) {
  try {
    await invoke("set_rerank_enabled_cmd", { enabled });
    showToast(enabled ? "On-Demand Reranker enabled (auto-unloads idle 10s)" : "On-Demand Reranker disabled (0 VRAM overhead)");
  } catch (err) {
    showToast(`Rerank update failed: ${errorText(err)}`);
  }
}

// ---------------------------------------------------------------------------------------------
// Model catalog cards and download progress.

function formatSizeMb(mb) {
  const n = Number(mb) || 0;
  return n >= 1000 ? `${(n / 1000).toFixed(1)} GB` : `${n} MB`;
}

const saCategory = (s) => (s && s.entry && s.entry.category) || "text_embed";
const saSamePath = (p) => String(p ?? "").replace(/\\/g, "/").toLowerCase();

function getCardFormat(s) {
  const entry = (s && s.entry) || {};
  const chosen = state.presetFormats.get(entry.id);
  if (chosen) return chosen;
  if (entry.default_format) return String(entry.default_format).toLowerCase();
  if (entry.gguf_repo_id || /gguf/i.test(String(entry.id || ""))) return "gguf";
  return "onnx";
}

function saProbedSize(modelId, format) {
  const sizes = state.probedSizes && state.probedSizes.get(modelId);
  return sizes ? Number(sizes[format]) || 0 : 0;
}

function getCardDisplaySizeMb(s, format) {
  const entry = (s && s.entry) || {};
  const probed = saProbedSize(entry.id, format);
  if (probed) return probed;
  if (format === "onnx" && entry.onnx_q4_size_mb) return entry.onnx_q4_size_mb;
  return entry.size_mb;
}

function getDisplayRepoId(s, format) {
  const entry = (s && s.entry) || {};
  return format === "gguf" && entry.gguf_repo_id ? entry.gguf_repo_id : entry.id;
}

// The installed model a catalog entry landed in, or null.
function isCatalogEntryInstalled(s) {
  const rep = state.installedModelsRep;
  if (!rep || !Array.isArray(rep.models) || !s || !s.entry) return null;
  const target = saSamePath(s.target_dir);
  const sub = saSamePath(s.entry.target_subdir);
  return rep.models.find((m) => {
    if (!m || m.complete !== true) return false;
    const path = saSamePath(m.path);
    return path === target || (sub !== "" && path.endsWith(sub));
  }) || null;
}

function isCatalogEntryActive(s) {
  if (!s || !s.entry) return false;
  if (saCategory(s) === "vision_media") {
    return Boolean(state.activeVisionPath) && saSamePath(state.activeVisionPath) === saSamePath(s.target_dir);
  }
  const installed = isCatalogEntryInstalled(s);
  return Boolean(installed && installed.is_active === true);
}

const saCardsOfModel = (modelId) =>
  Array.from(document.querySelectorAll(".model-preset-card")).filter((card) => card.dataset.modelId === modelId);

function syncPresetCardSelection() {
  for (const card of document.querySelectorAll(".model-preset-card")) {
    card.classList.toggle("selected", state.selectedPresetId !== null && card.dataset.modelId === state.selectedPresetId);
  }
}

function renderCategorizedCatalog(suggestions) {
  const list = Array.isArray(suggestions) ? suggestions.filter((s) => s && s.entry) : [];
  const text = list.filter((s) => saCategory(s) === "text_embed");
  const vision = list.filter((s) => saCategory(s) === "vision_media");
  const rerank = list.filter((s) => saCategory(s) === "rerank");
  renderModelSuggestionCards($("download-suggestions"), text, 6);
  renderModelSuggestionCards($("vision-suggestions"), vision, 3);
  renderModelSuggestionCards($("rerank-suggestions"), rerank, 2);
  renderModelSuggestionCards($("wiz-suggestions-box"), [...text.slice(0, 3), ...vision.slice(0, 1)], 4);
}

function renderModelSuggestionCards(container, suggestions, limit = 4) {
  if (!container) return;
  container.replaceChildren();
  const list = Array.isArray(suggestions) ? suggestions.filter((s) => s && s.entry) : [];
  let shown = list.filter((s) => s.fits_hardware === true).slice(0, limit);
  if (shown.length === 0) shown = list.slice(0, limit);
  for (const s of shown) container.append(buildModelCard(s));
}

// A handler inside a card: the click must not also select the card.
function saCardAction(node, fn) {
  node.addEventListener("click", (evt) => {
    evt.stopPropagation();
    fireAndForget(fn);
  });
}

function buildModelCard(s) {
  const entry = s.entry;
  const id = String(entry.id ?? "");
  const format = getCardFormat(s);
  const installed = isCatalogEntryInstalled(s);
  const active = isCatalogEntryActive(s);

  const card = makeEl("div", "model-preset-card");
  card.dataset.modelId = id;
  if (active) card.classList.add("active-loaded");
  if (active || (state.selectedPresetId !== null && state.selectedPresetId === id)) card.classList.add("selected");

  const head = makeEl("div", "model-card-head");
  head.append(makeEl("strong", "", entry.display_name ?? id));
  if (s.badge) head.append(makeEl("span", s.is_primary_recommendation === true ? "badge verified" : "badge", s.badge));
  card.append(head);

  const controls = makeEl("div", "model-card-controls");
  const hasOnnx = Boolean(entry.onnx_repo_id) || !/-gguf$/i.test(id);
  if (entry.gguf_repo_id && hasOnnx) {
    const toggle = makeEl("div", "format-toggle");
    toggle.title = "GGUF Q4_K_M (default) or Quantized q4/q4f16 ONNX";
    for (const [fmt, label] of [["gguf", "GGUF"], ["onnx", "ONNX (q4)"]]) {
      const pill = makeButton(fmt === format ? "format-pill active" : "format-pill", label);
      pill.dataset.fmt = fmt;
      saCardAction(pill, () => chooseCardFormat(s, fmt));
      toggle.append(pill);
    }
    controls.append(toggle);
  } else {
    controls.append(makeEl("span", "badge mono", `${format.toUpperCase()} Q4`));
  }
  controls.append(makeEl("span", "badge mono model-size-badge", formatSizeMb(getCardDisplaySizeMb(s, format))));

  const power = saPowerButton(active ? "power-toggle-btn active" : "power-toggle-btn", active ? "ACTIVE" : "Activate",
    active ? "Active on Zorv — click to turn off" : "Activate this model");
  power.setAttribute("data-zorv-id", `settings.models.power.${id}`);
  if (!installed && !active) power.classList.add("hidden");
  saCardAction(power, () => toggleCatalogModel(s));
  controls.append(power);

  const download = makeButton("btn primary download-preset-btn", "Download");
  download.title = "Download single quantized weight + tokenizer into ~/.zorv/models/";
  download.setAttribute("aria-label", `Download ${entry.display_name ?? id}`);
  download.setAttribute("data-zorv-id", `settings.models.download.${id}`);
  if (installed || active) download.classList.add("hidden");
  saCardAction(download, () => downloadCatalogModel(s));
  controls.append(download);
  card.append(controls);

  if (s.reason) card.append(makeEl("div", "muted model-card-reason", s.reason));

  const repoLine = makeEl("div", "model-card-line");
  repoLine.append(makeEl("span", "muted", "Hugging Face:"), makeEl("code", "hf-repo-code", getDisplayRepoId(s, format)));
  const copyRepo = makeButton("btn secondary copy-hf-btn", "Copy HF ID");
  saCardAction(copyRepo, () => saCopyText(getDisplayRepoId(s, getCardFormat(s)), (repo) => `Copied ${repo}`));
  repoLine.append(copyRepo);
  card.append(repoLine);

  const dirLine = makeEl("div", "model-card-line");
  dirLine.append(makeEl("span", "muted", "Target Folder:"), makeEl("code", "model-target-dir", s.target_dir ?? ""));
  const copyPath = makeButton("btn secondary copy-path-btn", "Copy Path");
  saCardAction(copyPath, () => saCopyText(s.target_dir ?? "", () => "Model folder path copied"));
  const openDir = makeButton("btn secondary open-dir-btn", "Open Folder");
  saCardAction(openDir, () => openCatalogFolder(s));
  dirLine.append(copyPath, openDir);
  card.append(dirLine);

  const wrap = makeEl("div", "dl-progress-wrap hidden");
  const row = makeEl("div", "dl-progress-row");
  const cancel = makeButton("btn secondary dl-cancel-btn", "Cancel");
  saCardAction(cancel, () => invoke("cancel_model_download", { modelId: id }).catch(() => {}));
  row.append(makeEl("span", "dl-progress-text", "Preparing download..."), cancel);
  const track = makeEl("div", "dl-progress-track");
  const fill = makeEl("div", "dl-progress-fill");
  fill.style.width = "0%";
  track.append(fill);
  wrap.append(row, track);
  card.append(wrap);

  card.addEventListener("click", () => fireAndForget(() => selectModelPreset(s, true)));
  // The card holds its own buttons: Enter on the card itself selects it.
  openByKeyboard(card, () => fireAndForget(() => selectModelPreset(s, true)));
  updateCardDownloadUI(card, id);
  return card;
}

async function saCopyText(text, toastFor) {
  try {
    await writeClipboard(text);
    showToast(toastFor(text));
  } catch (err) {
    console.error(err);
  }
}

// Makes a suggestion the chosen model: marks its cards, fills the pane's folder field with its
// folder (or `folder`, the one the opener answered) and tells the wizard, which fills its own
// field and checks that folder.
async function selectModelPreset(suggestion, switchWizard = false, folder = undefined) {
  if (!suggestion || !suggestion.entry) return;
  state.selectedPresetId = String(suggestion.entry.id ?? "");
  syncPresetCardSelection();
  const dir = folder ?? suggestion.target_dir ?? "";
  setValue("model-local-path", dir);
  applyModelModeUi("local_path");
  await settle(() => tellPanels("modelFolderChosen", dir, switchWizard));
}

async function chooseCardFormat(s, format) {
  const id = String(s.entry.id ?? "");
  state.presetFormats.set(id, format);
  for (const card of saCardsOfModel(id)) {
    for (const pill of card.querySelectorAll(".format-pill")) pill.classList.toggle("active", pill.dataset.fmt === format);
    const repo = card.querySelector(".hf-repo-code");
    if (repo) repo.textContent = getDisplayRepoId(s, format);
    const size = card.querySelector(".model-size-badge");
    if (size) {
      size.textContent = formatSizeMb(getCardDisplaySizeMb(s, format));
      size.removeAttribute("title");
    }
  }
  let probe;
  try {
    probe = await invoke("probe_catalog_model_size_cmd", { modelId: id, format });
  } catch (_) {
    return;
  }
  if (!probe || !Number(probe.size_mb)) return;
  if (!state.probedSizes) state.probedSizes = new Map();
  const sizes = state.probedSizes.get(id) || {};
  sizes[format] = Number(probe.size_mb);
  state.probedSizes.set(id, sizes);
  // A probe that answers after the user picked the other format must not relabel the card.
  if (getCardFormat(s) !== format) return;
  for (const card of saCardsOfModel(id)) {
    const size = card.querySelector(".model-size-badge");
    if (!size) continue;
    size.textContent = formatSizeMb(probe.size_mb);
    size.title = `${probe.primary_file} (${probe.files_count} files)`;
  }
}

async function toggleCatalogModel(s) {
  const installed = isCatalogEntryInstalled(s);
  if (!installed) return;
  const name = s.entry.display_name ?? s.entry.id;
  const active = isCatalogEntryActive(s);
  try {
    if (saCategory(s) === "vision_media") {
      if (active) {
        await invoke("deactivate_vision_model_cmd");
        state.activeVisionPath = null;
        showToast(`Turned off vision model ${name}`);
      } else {
        const cfg = await invoke("activate_vision_model_cmd", { modelPath: installed.path });
        state.activeVisionPath = (cfg && cfg.vision_path) || installed.path;
        showToast(`Activated Vision model: ${name}`);
      }
    } else if (active) {
      await invoke("deactivate_active_model_cmd");
      showToast("Switched to 0 GB Keyword FTS5 mode");
    } else {
      await invoke("activate_installed_model_cmd", { path: installed.path });
      showToast(`Activated Text model: ${name}`);
    }
  } catch (err) {
    showToast(`Model switch failed: ${errorText(err)}`);
    return;
  }
  await settle(() => refreshInstalledModels());
  await settle(() => askPanel("refreshActiveModelStatus"));
  renderCategorizedCatalog(saSuggestions());
}

async function downloadCatalogModel(s) {
  const id = String(s.entry.id ?? "");
  const name = s.entry.display_name ?? id;
  await selectModelPreset(s, true);
  const format = getCardFormat(s);
  const cpuPct = Number(state.uiPrefs && state.uiPrefs.cpu_usage_pct) || 95;
  const connections = Math.max(1, Math.floor((logicalCores() * cpuPct) / 100));
  state.activeDownloads.set(id, {
    model_id: id,
    format,
    current_file: "Fetching file manifest...",
    files_done: 0,
    total_files: 0,
    downloaded_bytes: 0,
    total_bytes: 0,
    speed_mbps: 0,
    active_connections: connections,
    done: false,
    cancelled: false,
    error: null,
  });
  updateAllDownloadProgressUIs(id);
  let res;
  try {
    res = (await invoke("start_model_download", { modelId: id, format })) || {};
  } catch (err) {
    const text = errorText(err);
    const prev = state.activeDownloads.get(id) || {};
    if (/cancelled/i.test(text)) {
      state.activeDownloads.set(id, { ...prev, cancelled: true, done: false, error: null });
      showToast("Download cancelled");
    } else {
      state.activeDownloads.set(id, { ...prev, error: text, done: false });
      showToast(`Download failed: ${text}`);
    }
    updateAllDownloadProgressUIs(id);
    return;
  }
  state.activeDownloads.set(id, {
    model_id: id,
    format,
    current_file: "Complete",
    files_done: res.files_downloaded,
    total_files: res.files_downloaded,
    downloaded_bytes: res.total_bytes,
    total_bytes: res.total_bytes,
    speed_mbps: res.average_mbps,
    active_connections: res.connections_used,
    done: true,
    cancelled: false,
    error: null,
  });
  updateAllDownloadProgressUIs(id);
  await settle(() => tellPanels("modelDownloaded", s.target_dir ?? ""));
  await settle(() => refreshInstalledModels());
  renderCategorizedCatalog(saSuggestions());
  showToast(`Downloaded ${name} (${(Number(res.average_mbps) || 0).toFixed(1)} MB/s across ${res.connections_used} connections)`);
}

async function openCatalogFolder(s) {
  try {
    const opened = await invoke("open_model_folder", { folderPath: s.entry.target_subdir ?? "" });
    await selectModelPreset(s, true, typeof opened === "string" ? opened : undefined);
    showToast("Opened model folder");
  } catch (err) {
    showToast(`Could not open folder: ${errorText(err)}`);
  }
}

function downloadProgressText(rec, percent) {
  const connections = Number(rec.active_connections) || 1;
  if (rec.error) return `Download error: ${rec.error}`;
  if (rec.cancelled) return "Download cancelled";
  if (rec.done) {
    return `Completed (${Number(rec.files_done) || 1} files · ${(Number(rec.speed_mbps) || 0).toFixed(1)} MB/s avg · ${connections} connections)`;
  }
  const total = Number(rec.total_files) || 0;
  const counter = total > 0 ? ` [${(Number(rec.files_done) || 0) + 1}/${total}]` : "";
  const speed = Number(rec.speed_mbps) || 0;
  const speedText = speed > 0 ? `${speed.toFixed(1)} MB/s` : "starting...";
  return `Downloading ${rec.current_file || "model weights"}${counter} · ${percent}% · ${speedText} · ${connections} conn`;
}

function updateCardDownloadUI(card, modelId) {
  if (!card) return;
  const rec = state.activeDownloads.get(modelId);
  const wrap = card.querySelector(".dl-progress-wrap");
  const button = card.querySelector(".download-preset-btn");
  if (!rec) {
    if (wrap) wrap.classList.add("hidden");
    if (button) button.disabled = false;
    return;
  }
  if (wrap) wrap.classList.remove("hidden");
  if (button) button.disabled = !rec.done && !rec.error && !rec.cancelled;
  const totalBytes = Number(rec.total_bytes) || 0;
  const percent = totalBytes > 0
    ? Math.min(100, Math.round(((Number(rec.downloaded_bytes) || 0) * 100) / totalBytes))
    : rec.done ? 100 : 0;
  const fill = card.querySelector(".dl-progress-fill");
  if (fill) fill.style.width = `${percent}%`;
  const text = card.querySelector(".dl-progress-text");
  if (text) text.textContent = downloadProgressText(rec, percent);
  const cancel = card.querySelector(".dl-cancel-btn");
  if (cancel) cancel.classList.toggle("hidden", Boolean(rec.error || rec.cancelled || rec.done));
}

function updateAllDownloadProgressUIs(modelId) {
  for (const card of saCardsOfModel(modelId)) updateCardDownloadUI(card, modelId);
}

// ---------------------------------------------------------------------------------------------
// Installed models, the keyword mode and the missing-models banner.

const saIsVisionModel = (m) => /^vision$/i.test(String(m.kind ?? "")) || /vision/i.test(String(m.path ?? ""));

function renderInstalledModels(rep) {
  state.installedModelsRep = rep;
  if (!rep || typeof rep !== "object") return;
  const models = Array.isArray(rep.models) ? rep.models.filter((m) => m && typeof m === "object") : [];
  setText("installed-models-summary",
    `${models.length} folders · ${rep.total_disk_display || "0 B"} on disk · Active: ${rep.active_model_name ?? ""}`);
  const list = $("installed-models-list");
  if (!list) return;
  list.replaceChildren();
  if (models.length === 0) {
    list.append(mutedLine("No downloaded local model folders found in ~/.zorv/models/ yet (0 GB SQLite FTS5 active)."));
    return;
  }
  for (const m of models) list.append(buildInstalledModelRow(m));
}

function buildInstalledModelRow(m) {
  const name = String(m.name ?? "");
  const vision = saIsVisionModel(m);
  const active = m.is_active === true
    || (vision && Boolean(state.activeVisionPath) && String(m.path ?? "").toLowerCase() === String(state.activeVisionPath).toLowerCase());

  const row = makeEl("div", active ? "stack-item selected" : "stack-item");
  const main = makeEl("div", "installed-model-main");
  const head = makeEl("div", "installed-model-head");
  head.append(makeEl("strong", "", name));
  if (active) head.append(makeEl("span", "badge verified", m.loaded_in_memory === true ? "ACTIVE · LOADED" : "ACTIVE"));
  else if (m.complete === true) head.append(makeEl("span", "badge", "READY"));
  else head.append(makeEl("span", "badge warn", "INCOMPLETE"));
  head.append(makeEl("span", "badge mono", m.actual_size_display ?? ""));
  main.append(head);
  const dims = Number(m.dimensions) || 0;
  main.append(makeEl("div", "muted", `${m.format ?? ""}${dims ? ` · ${dims}d` : ""} · ${m.kind ?? ""}`));
  main.append(makeEl("div", "muted mono installed-model-path", m.path ?? ""));
  row.append(main);

  const actions = makeEl("div", "btn-row installed-model-actions");
  const add = (btn, verb, fn) => {
    btn.setAttribute("data-zorv-id", `settings.models.${verb}.${name}`);
    btn.addEventListener("click", () => fireAndForget(fn));
    actions.append(btn);
  };
  if (active && !vision) {
    add(makeButton("icon-btn-sq", "⏏", "Unload Model From RAM"), "unload", () => installedModelAction("unload", m));
  }
  if (active) {
    add(saPowerButton("power-toggle-btn active", "ACTIVE", vision ? "Turn off Vision model" : "Turn off active text model (0 GB FTS5)"),
      "deactivate", () => installedModelAction(vision ? "deactivate_vision" : "deactivate_text", m));
  } else if (m.complete === true) {
    add(saPowerButton("power-toggle-btn", "Activate", vision ? "Activate Vision Model" : "Activate Text Embedding Model"),
      "activate", () => installedModelAction(vision ? "activate_vision" : "activate_text", m));
  }
  add(makeButton("icon-btn-sq danger", "🗑", "Delete Model Folder From Disk"), "delete", () => installedModelAction("delete", m));
  row.append(actions);
  return row;
}

// One action of an installed-model row. A failing command shows nothing and leaves the list
// as it was drawn.
async function installedModelAction(action, m) {
  const name = m.name ?? "";
  let message;
  try {
    switch (action) {
      case "unload":
        renderInstalledModels(await invoke("unload_model_from_ram_cmd"));
        await settle(() => askPanel("refreshActiveModelStatus"));
        showToast("Model unloaded from RAM");
        return;
      case "deactivate_vision":
        await invoke("deactivate_vision_model_cmd");
        state.activeVisionPath = null;
        renderInstalledModels(state.installedModelsRep);
        message = "Vision model deactivated";
        break;
      case "deactivate_text":
        renderInstalledModels(await invoke("deactivate_active_model_cmd"));
        message = "Switched to 0 GB Keyword FTS5 mode";
        break;
      case "activate_vision": {
        const cfg = await invoke("activate_vision_model_cmd", { modelPath: m.path });
        state.activeVisionPath = (cfg && cfg.vision_path) || m.path;
        renderInstalledModels(state.installedModelsRep);
        message = `Activated ${name}`;
        break;
      }
      case "activate_text":
        renderInstalledModels(await invoke("activate_installed_model_cmd", { path: m.path }));
        message = `Activated ${name}`;
        break;
      case "delete":
        // A refused question deletes nothing.
        if (typeof window.confirm === "function"
          && !window.confirm(`Delete ${name} (${m.actual_size_display ?? ""}) from disk?`)) return;
        renderInstalledModels(await invoke("delete_installed_model_cmd", { path: m.path }));
        message = `Deleted ${name}`;
        break;
      default:
        return;
    }
  } catch (err) {
    console.error(err);
    return;
  }
  await settle(() => askPanel("refreshActiveModelStatus"));
  renderCategorizedCatalog(saSuggestions());
  showToast(message);
}

async function refreshInstalledModels() {
  try {
    renderInstalledModels(await invoke("list_installed_models_cmd"));
  } catch (_) {
    // the list keeps what it showed
  }
}

async function useKeywordMode() {
  try {
    renderInstalledModels(await invoke("deactivate_active_model_cmd"));
  } catch (err) {
    console.error(err);
    return;
  }
  await settle(() => askPanel("refreshActiveModelStatus"));
  renderCategorizedCatalog(saSuggestions());
  showToast("Switched to InstantLight (0 GB RAM)");
}

async function redownloadMissingModels() {
  const models = Array.isArray(state.pendingMissingModels) ? [...state.pendingMissingModels] : [];
  if (models.length === 0) return;
  const btn = $("redownload-models-btn");
  if (btn) btn.disabled = true;
  try {
    // One after another; the first failure stops the rest and keeps the banner up.
    for (const m of models) {
      await invoke("start_model_download", { modelId: m && m.id, format: "gguf" });
    }
    await invoke("dismiss_model_redownload_cmd");
    renderMissingModelsBanner([]);
    await settle(() => refreshInstalledModels());
    await settle(() => askPanel("refreshActiveModelStatus"));
    showToast("Re-downloaded open-source model(s) cleanly");
  } catch (err) {
    showToast(`Model re-download failed: ${errorText(err)}`);
  } finally {
    if (btn) btn.disabled = false;
  }
}

async function dismissMissingModels() {
  try {
    await invoke("dismiss_model_redownload_cmd");
  } catch (_) {
    // the banner goes either way
  }
  renderMissingModelsBanner([]);
}

function renderMissingModelsBanner(models) {
  const list = Array.isArray(models) ? models : [];
  state.pendingMissingModels = list;
  const banner = $("missing-models-banner");
  if (!banner) return;
  if (list.length === 0) {
    banner.classList.add("hidden");
    return;
  }
  const names = list.map((m) => (m && (m.display_name || m.id)) || "").join(", ");
  const desc = $("missing-models-desc");
  if (desc) {
    desc.textContent = `Missing on this PC: ${names}. Zorv safely fell back to InstantLight (FTS5). Click Re-Download to restore semantic vectors.`;
  }
  banner.classList.remove("hidden");
}

function wireModels() {
  onClicks({
    "browse-model-btn": browseModelFolder,
    "ensure-gguf-runtime-btn": ensureGgufRuntime,
    "save-model-btn": saveModelConfig,
    "deactivate-instant-btn": useKeywordMode,
    "redownload-models-btn": redownloadMissingModels,
    "dismiss-redownload-btn": dismissMissingModels,
  });
  for (const btn of document.querySelectorAll(".model-mode-seg [data-engine-mode]")) {
    btn.addEventListener("click", () => applyModelModeUi(btn.dataset.engineMode));
  }
  onAsync("setting-model-mode", "change", (_evt, sel) => applyModelModeUi(sel.value));
  onAsync("setting-rerank-enabled", "change", (_evt, box) => changeRerankEnabled(box.checked));
}

// The models pane shows the start-up record after the wizard took the engine mode from it: the
// catalog's first choice may switch the wizard's step to a local model.
registerPanel({
  id: "settings-models",
  after: ["settings"],
  views: [["settingsCategory", "models", { onShow: [refreshInstalledModels] }]],
  wire: wireModels,
  async start(boot) {
    if (boot.installed_models) renderInstalledModels(boot.installed_models);
    const modelConfig = boot.model_config || {};
    const engine = modelConfig.mode === "api" ? "api" : "local_path";
    state.activeVisionPath = modelConfig.vision_path || null;
    setChecked("setting-rerank-enabled", modelConfig.rerank_enabled === true);

    const suggestions = Array.isArray(boot.download_suggestions) ? boot.download_suggestions : [];
    renderCategorizedCatalog(suggestions);
    // A model folder in force is what both folder fields show; without one the catalog's first
    // choice is proposed.
    const folderInForce = modelConfig.mode === "local_path" && Boolean(modelConfig.embed_path);
    if (engine === "local_path" && !folderInForce && suggestions.length > 0) {
      const top = suggestions.find((s) => s && s.is_primary_recommendation
        && ((s.entry && s.entry.category) || "text_embed") === "text_embed") || suggestions[0];
      await selectModelPreset(top, true);
    }
    // The engine in force, in the Models pane and in the wizard's engine step.
    if (modelConfig.mode) {
      showEngineSettings(modelConfig);
      await settle(() => tellPanels("engineShown", modelConfig));
    }
  },
  load: [() => refreshInstalledModels(), (boot) => renderMissingModelsBanner(boot.pending_model_redownload)],
  events: {
    "zorv://model-download-progress": (evt) => {
      const p = evt && evt.payload;
      if (!p || !p.model_id) return;
      const prev = state.activeDownloads.get(p.model_id) || {};
      state.activeDownloads.set(p.model_id, { ...prev, ...p });
      updateAllDownloadProgressUIs(p.model_id);
    },
  },
  // An applied suggestion may have changed the models on disk.
  hears: { suggestionApplied: () => refreshInstalledModels() },
  offers: { refreshInstalledModels, applyModelModeUi, showEngineSettings, renderMissingModelsBanner },
});
