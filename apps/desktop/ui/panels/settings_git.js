// The Settings pane "Git & Skills Sync": the portable backup (export and import), the memory
// repository's remote and audit, and the external skills repository.
import {
  $, errorText, fireAndForget, firstPath, isChecked, mutedLine, on, onAsync, onClicks, setChecked, setText, setValue,
  showToast, trimmedValue,
} from "../shared/dom.js";
import { invoke, openDialog, saveDialog } from "../shared/host.js";
import { askPanel, registerPanel } from "../shared/panels.js";
import { state } from "../shared/state.js";

const BUNDLE_FILTERS = [{ name: "Zorv Bundle", extensions: ["zorv-bundle"] }];

// ---- Portable backup and the memory repository's remote.

function syncGitActionButtons() {
  const connect = $("git-connect-btn");
  if (connect) connect.disabled = trimmedValue("git-sync-url") === "";
  for (const id of ["git-push-btn", "git-pull-btn"]) {
    const btn = $(id);
    if (btn) btn.classList.toggle("hidden", !state.gitRemoteConfigured);
  }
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
    const restoredText = await askPanel("adoptRestoredBundle", report);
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

function wireGit() {
  onClicks({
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
  on("git-sync-url", "input", syncGitActionButtons);
  // A changed sync switch or push frequency is stored by the status call that reads it.
  for (const id of ["setting-git-autosync", "memory-auto-push-freq"]) onAsync(id, "change", () => refreshGitMemory(false));
  for (const id of ["skills-git-autosync", "skills-auto-push-freq"]) onAsync(id, "change", () => refreshSkillsRepoStatus(false));
  syncGitActionButtons();
}

// The preferences this pane shows (rows as in `settings_energy.js`).
const GIT_CONTROLS = [
  ["setting-git-autosync", "git_auto_sync_memory", "on"],
  ["memory-auto-push-freq", "memory_auto_push_freq", "value", "manual"],
  ["skills-git-autosync", "skills_auto_sync_push", "on"],
  ["skills-auto-push-freq", "skills_auto_push_freq", "value", "manual"],
];

registerPanel({
  id: "settings-git",
  after: ["settings-energy"],
  views: [["settingsCategory", "git", { onShow: [refreshGitMemory, refreshSkillsRepoStatus] }]],
  wire: wireGit,
  start(boot) {
    if (boot.git_memory) renderGitMemory(boot.git_memory);
  },
  load: [() => fireAndForget(() => refreshSkillsRepoStatus(false))],
  prefs: { rows: GIT_CONTROLS },
  offers: { refreshGitMemory, refreshSkillsRepoStatus },
});
