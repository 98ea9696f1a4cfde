// The Settings pane "Memory & Projects": the project scan with its progress, the memory scope
// and the projects table.
import {
  $, errorText, fireAndForget, isChecked, logicalCores, makeButton, makeEl, mutedLine, onAsync,
  onClicks, openByKeyboard, setChecked, setText, settle, setValue, showToast, SVG_ICONS, trimmedOrNull,
  writeClipboard,
} from "../shared/dom.js";
import { invoke } from "../shared/host.js";
import { askPanel, registerPanel } from "../shared/panels.js";
import { state } from "../shared/state.js";

// ---------------------------------------------------------------------------------------------
// Project scan, memory scope and the projects table.

let indexingPollTimer = null;
let indexingWasRunning = false;

function syncScanButtons(scanBtn, pauseBtn, stopBtn, snap) {
  const active = Boolean(snap && snap.active);
  const paused = Boolean(snap && snap.paused);
  if (scanBtn) scanBtn.classList.toggle("hidden", active);
  if (stopBtn) stopBtn.classList.toggle("hidden", !active);
  if (!pauseBtn) return;
  pauseBtn.classList.toggle("hidden", !active);
  pauseBtn.innerHTML = paused ? SVG_ICONS.play : SVG_ICONS.pause;
  pauseBtn.title = paused ? "Resume scan" : "Pause scan";
  pauseBtn.classList.toggle("ok", paused);
  pauseBtn.classList.toggle("warn", !paused);
}

function renderIndexingHud(snap) {
  if (!snap || typeof snap !== "object" || Object.keys(snap).length === 0) return;
  setText("idx-progress-phase", snap.phase || "Idle");
  const done = Number(snap.repos_done) || 0;
  const total = Number(snap.repos_total) || 0;
  const percent = total > 0 ? Math.round((done / total) * 100) : snap.active ? 15 : 0;
  const fill = $("idx-progress-fill");
  if (fill) fill.style.width = `${percent}%`;
  setText("idx-stat-repos", `${done} / ${total}`);
  setText("idx-stat-chunks", String(Number(snap.chunks_written) || 0));
  setText("idx-stat-speed", `${(Number(snap.chunks_per_sec) || 0).toFixed(1)}/s`);
  setText("idx-stat-threads",
    `${Number(snap.threads_used) || 0}/${Number(snap.total_cores) || 0} (${Number(snap.hardware_pct) || 95}%)`);
  syncScanButtons($("idx-scan-btn"), $("idx-pause-btn"), $("idx-stop-btn"), snap);

  if (snap.active) {
    indexingWasRunning = true;
    startIndexingPoller();
  } else if (indexingWasRunning) {
    // The first idle record after a running one ends the scan, once, whoever delivers it.
    indexingWasRunning = false;
    stopIndexingPoller();
    fireAndForget(() => refreshMemoryScopeAndProjects());
    if (state.activeTab === "catalog") fireAndForget(() => askPanel("refreshCatalogView"));
    if (snap.phase) showToast(snap.phase);
  }
}

// A failed scan ends like any other: the panel leaves the running state (the native record
// already has), the table reloads, and the failure is the one toast.
async function endFailedScan(message) {
  stopIndexingPoller();
  indexingWasRunning = false;
  let snap = null;
  try {
    snap = await invoke("get_indexing_progress_cmd");
  } catch (_) {
    // the record could not be read: the panel still leaves the running state below
  }
  if (!snap || typeof snap !== "object" || snap.active) {
    snap = { ...(snap || {}), active: false, paused: false, phase: `Scan failed: ${message}` };
  }
  renderIndexingHud(snap);
  fireAndForget(() => refreshMemoryScopeAndProjects());
  showToast(`Scan failed: ${message}`);
}

function startIndexingPoller() {
  if (indexingPollTimer) return;
  indexingPollTimer = setInterval(() => {
    // Unseen, the HUD waits: the progress events and the next seen tick bring it up to date.
    if (document.hidden) return;
    invoke("get_indexing_progress_cmd").then(renderIndexingHud).catch(() => {});
  }, 350);
}

function stopIndexingPoller() {
  if (!indexingPollTimer) return;
  clearInterval(indexingPollTimer);
  indexingPollTimer = null;
}

async function startProjectScan() {
  showToast("Scanning local fixed drives at configured HW %...");
  try {
    renderIndexingHud(await invoke("start_project_scan_cmd", { roots: null }));
  } catch (err) {
    showToast(`Scan failed: ${errorText(err)}`);
  }
}

async function pauseOrResumeProjectScan() {
  try {
    const current = await invoke("get_indexing_progress_cmd");
    if (!current || !current.active) return;
    renderIndexingHud(await invoke("pause_or_resume_project_scan_cmd", { paused: !current.paused }));
  } catch (err) {
    showToast(`Pause failed: ${errorText(err)}`);
  }
}

async function stopProjectScan() {
  try {
    renderIndexingHud(await invoke("cancel_project_scan_cmd"));
    showToast("Stopping PC scan...");
  } catch (err) {
    showToast(`Stop failed: ${errorText(err)}`);
  }
}

const SCOPE_CHECKBOXES = [
  ["scope-git-projects", "memorize_git_projects"],
  ["scope-chat-transcripts", "memorize_chat_transcripts"],
  ["scope-skills-workflows", "memorize_skills_workflows"],
  ["scope-docs-md", "memorize_docs_markdown"],
  ["scope-code-ast", "memorize_code_ast"],
  ["scope-ignore-nda", "ignore_nda_walls"],
  ["scope-fixed-drives", "scan_fixed_drives_auto"],
];

function setScopeHwPct(pct) {
  setValue("scope-hw-pct", pct);
  setText("scope-hw-pct-val", `${pct}%`);
}

function renderMemoryScope(scope) {
  for (const [id, key] of SCOPE_CHECKBOXES) setChecked(id, scope[key] === true);
  setScopeHwPct(Number(scope.hardware_pct) || 95);
}

async function refreshMemoryScopeAndProjects() {
  let rows;
  try {
    renderMemoryScope((await invoke("get_memory_scope_config_cmd")) || {});
    renderIndexingHud(await invoke("get_indexing_progress_cmd"));
    const search = $("settings-projects-search");
    const query = search ? search.value.trim() : "";
    rows = await invoke("list_catalog_projects_cmd", { query: query === "" ? null : query });
  } catch (_) {
    // the form and the table keep what they showed
    return;
  }
  renderSettingsProjects(rows);
}

function renderSettingsProjects(rows) {
  const tbody = $("settings-projects-tbody");
  if (!tbody) return;
  tbody.replaceChildren();
  const list = Array.isArray(rows) ? rows.filter((p) => p && typeof p === "object") : [];
  if (list.length === 0) {
    const tr = makeEl("tr");
    const td = makeEl("td", "muted", "No Git repositories cataloged yet. Click \"Scan PC\".");
    td.colSpan = 6;
    tr.append(td);
    tbody.append(tr);
    return;
  }
  for (const p of list) tbody.append(buildSettingsProjectRow(p));
}

function buildSettingsProjectRow(p) {
  const tr = makeEl("tr");
  const repo = makeEl("td");
  repo.append(makeEl("strong", "", p.display_name ?? ""));
  const worktrees = Array.isArray(p.worktrees) ? p.worktrees.length : 0;
  repo.append(makeEl("div", "muted mono settings-project-path",
    `${p.root_path ?? ""}${worktrees > 1 ? ` · ${worktrees} worktrees` : ""}`));
  tr.append(repo);
  tr.append(makeEl("td", "", p.primary_stack ?? ""));
  tr.append(makeEl("td", "mono", p.active_branch || "main"));
  tr.append(makeEl("td", "mono", String(p.chunk_count ?? 0)));

  const privacyCell = makeEl("td");
  const select = makeEl("select", "privacy-select");
  for (const [value, label] of [["personal", "Personal"], ["work", "Work (Locked)"]]) {
    const option = makeEl("option", "", label);
    option.value = value;
    select.append(option);
  }
  // What the catalog holds for the row: the select falls back to it when a change is refused.
  let storedTier = p.privacy_tier === "work_locked" ? "work" : "personal";
  select.value = storedTier;
  select.setAttribute("data-zorv-id", `settings.projects.privacy.${p.project_id ?? ""}`);
  select.addEventListener("change", async () => {
    const value = select.value;
    try {
      const changed = await invoke("set_project_privacy_tier_cmd", { projectId: p.project_id, privacyTier: value });
      if (changed === false) throw new Error(`${p.display_name ?? p.project_id} is no longer in the catalog`);
      storedTier = value;
      showToast(`${p.display_name ?? ""}: privacy=${value}`);
    } catch (err) {
      select.value = storedTier;
      showToast(`Privacy change failed: ${errorText(err)}`);
    }
  });
  privacyCell.append(select);
  tr.append(privacyCell);

  const memorizeCell = makeEl("td");
  const toggle = document.createElement("input");
  toggle.type = "checkbox";
  toggle.checked = p.memorize_enabled === true;
  toggle.setAttribute("data-zorv-id", `settings.projects.toggle.${p.project_id ?? ""}`);
  toggle.addEventListener("change", async () => {
    const enabled = toggle.checked;
    try {
      const changed = await invoke("toggle_project_memorize_cmd", { projectId: p.project_id, enabled });
      if (changed === false) return;
      showToast(`${p.display_name ?? ""}: memorize=${enabled}`);
    } catch (_) {
      // the checkbox keeps the user's choice until the table reloads
    }
  });
  memorizeCell.append(toggle);
  tr.append(memorizeCell);
  return tr;
}

async function saveMemoryScope() {
  try {
    // The stored record first, so that fields the form lacks (roots, exclusions) stay.
    const stored = (await invoke("get_memory_scope_config_cmd")) || {};
    const config = { ...stored };
    for (const [id, key] of SCOPE_CHECKBOXES) config[key] = isChecked(id);
    const slider = $("scope-hw-pct");
    config.hardware_pct = (slider && Number(slider.value)) || 95;
    await invoke("save_memory_scope_config_cmd", { config });
    showToast("Memory Scope saved");
  } catch (err) {
    showToast(`Save failed: ${errorText(err)}`);
  }
}

async function deduplicateProjects() {
  let merged;
  try {
    merged = await invoke("deduplicate_projects_now_cmd");
  } catch (err) {
    showToast(`Deduplication failed: ${errorText(err)}`);
    return;
  }
  showToast(`Merged ${Number(merged) || 0} duplicate repo worktree(s)`);
  await settle(() => refreshMemoryScopeAndProjects());
  if (state.activeTab === "catalog") await settle(() => askPanel("refreshCatalogView"));
}

function wireProjects() {
  onClicks({
    "idx-scan-btn": startProjectScan,
    "idx-pause-btn": pauseOrResumeProjectScan,
    "idx-stop-btn": stopProjectScan,
    "save-memory-scope-btn": saveMemoryScope,
    "dedup-projects-btn": deduplicateProjects,
  });
  onAsync("scope-hw-pct", "input", (_evt, slider) => setText("scope-hw-pct-val", `${slider.value}%`));
  onAsync("settings-projects-search", "input", refreshMemoryScopeAndProjects);
}

registerPanel({
  id: "settings-projects",
  after: ["settings-models"],
  wire: wireProjects,
  events: {
    "zorv://indexing-progress": (evt) => renderIndexingHud(evt && evt.payload),
    "zorv://indexing-error": (evt) => fireAndForget(() => endFailedScan(evt && evt.payload)),
  },
  offers: { refreshMemoryScopeAndProjects },
});
