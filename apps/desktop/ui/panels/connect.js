// The Connect tab: how agents reach the MCP endpoint, the harness switches with their chat-sync
// health, custom agents, the handoff capsule, project folders and the chain planner; and the
// window-wide quick search. Every text that comes from a result is set as element text.
import {
  $, enterModal, errorText, firstPath, isShown, leaveModal, makeButton, makeEl, mutedLine, on,
  setText, setValue, showToast, trimmedOrNull, writeClipboard,
} from "../shared/dom.js";
import { keepBootList } from "../shared/boot.js";
import { invoke, openDialog } from "../shared/host.js";
import { askPanel, registerPanel } from "../shared/panels.js";
import { state } from "../shared/state.js";
import { switchTab } from "../shared/views.js";

const CONNECT_SEARCH_HINT = "Type 2+ characters to jump directly across Zorv memory, skills, and repos.";
const CONNECT_SEARCH_DELAY_MS = 140;

let connectSearchTimer = null;
// Each search gets the next number; an answer that is not the latest one is dropped, so a slow
// reply never overwrites the hint or the hits of a later query.
let connectSearchSeq = 0;

function renderNetwork(net) {
  if (!net) return;
  const url = net.mcp_url ?? "";
  setText("connect-url-text", url);
  setText("wiz-mcp-url", url);
  setValue("setting-ip", net.bind_ip);
  setValue("setting-port", net.port);
  const live = net.https_live === true;
  setText("https-pill-text", live ? `HTTPS :${net.port}` : "Offline");
  const pill = $("https-pill");
  if (pill) pill.classList.toggle("online", live);
  setText("connect-tls-badge", net.tls_source === "mkcert" ? "Trusted Cert (mkcert)" : "Local Encrypted CA");
}

function connectLiveState(target) {
  const sats = state.telemetry && Array.isArray(state.telemetry.satellites) ? state.telemetry.satellites : [];
  const sat = sats.find((s) => s && s.id === target);
  return (sat && sat.state) || "offline";
}

function renderHarnesses(harnesses, containerId = "harness-list") {
  const container = $(containerId);
  if (!container) return;
  container.replaceChildren();
  const list = Array.isArray(harnesses) ? harnesses : [];
  const withHealth = containerId === "harness-list";
  for (const h of list) {
    if (!h) continue;
    const name = h.display_name ?? h.target ?? "";
    const wired = h.wired === true;
    const row = makeEl("div", "stack-item");
    const main = makeEl("div", "connect-row-main");
    const head = makeEl("div", "connect-row-head");
    head.append(makeEl("strong", "", name));
    const live = String(connectLiveState(h.target));
    head.append(makeEl("span", `state-chip ${live}`, live));
    if (withHealth) {
      const health = (state.agentSyncHealth || []).find((e) => e && e.agent_id === h.target);
      if (health) {
        const chip = makeEl("span", `badge ${health.healthy ? "verified" : "warn"}`,
          `${health.turns_total ?? 0} turns · ${health.files_tracked ?? 0} files`);
        chip.title = "Last chat sync";
        head.append(chip);
      }
    }
    main.append(head);
    const path = makeEl("div", "muted connect-ellipsis", h.config_path ?? "");
    path.title = h.config_path ?? "";
    main.append(path);
    const btn = makeButton(`btn ${wired ? "primary" : "secondary"}`, wired ? "Connected" : "Connect");
    btn.setAttribute("data-zorv-id", `harness.toggle.${h.target}`);
    // The row's state as drawn decides what is sent, so two quick clicks send the same value.
    btn.addEventListener("click", () => connectToggleHarness(h.target, name, wired));
    row.append(main, btn);
    container.append(row);
  }
}

async function connectToggleHarness(target, name, wasWired) {
  let list;
  try {
    list = await invoke("wire_harness_toggle", { target, enabled: !wasWired });
  } catch (err) {
    showToast(`Could not update ${name}: ${errorText(err)}`);
    return;
  }
  keepBootList("harnesses", list);
  renderHarnesses(list, "harness-list");
  renderHarnesses(list, "wiz-harness-list");
  showToast(wasWired ? `${name} disconnected` : `${name} connected`);
}

async function refreshAgentSyncHealth() {
  let list;
  try {
    list = await invoke("get_agent_sync_health_cmd");
  } catch (_) {
    return;
  }
  state.agentSyncHealth = Array.isArray(list) ? list : [];
  if (state.bootstrap && Array.isArray(state.bootstrap.harnesses)) {
    renderHarnesses(state.bootstrap.harnesses, "harness-list");
  }
}

async function refreshCustomAgents() {
  let list;
  try {
    list = await invoke("list_custom_agents_cmd");
  } catch (_) {
    return;
  }
  state.customAgents = Array.isArray(list) ? list : [];
  renderCustomAgents();
}

function renderCustomAgents() {
  const container = $("custom-agents-list");
  if (!container) return;
  container.replaceChildren();
  for (const agent of state.customAgents || []) {
    if (!agent) continue;
    const row = makeEl("div", "stack-item");
    const main = makeEl("div", "connect-row-main");
    const head = makeEl("div", "connect-row-head");
    head.append(makeEl("strong", "", agent.name ?? ""));
    head.append(makeEl("span", "badge", agent.transport || "stdio"));
    head.append(makeEl("span", "badge", agent.privacy_tier === "work_locked" ? "Work-Locked" : "Personal"));
    main.append(head);
    main.append(makeEl("div", "muted mono connect-small", agent.config_path ?? ""));
    const btn = makeButton("btn secondary remove-custom-btn", "Remove");
    btn.setAttribute("data-zorv-id", `connect.custom.remove.${agent.id}`);
    btn.addEventListener("click", () => connectRemoveCustomAgent(agent));
    row.append(main, btn);
    container.append(row);
  }
}

async function connectRemoveCustomAgent(agent) {
  try {
    await invoke("remove_custom_agent_cmd", { id: agent.id });
  } catch (err) {
    showToast(`Remove failed: ${errorText(err)}`);
    return;
  }
  await refreshCustomAgents();
  await askPanel("redrawTelemetry");
  showToast(`Removed ${agent.name ?? ""}`);
}

async function refreshProjects() {
  try {
    const list = await invoke("list_projects");
    keepBootList("projects", list);
    renderProjects(list);
  } catch (err) {
    showToast(`Failed to load projects: ${errorText(err)}`);
  }
}

function renderProjects(projects) {
  const container = $("project-list");
  if (!container) return;
  container.replaceChildren();
  const list = Array.isArray(projects) ? projects.filter(Boolean) : [];
  if (list.length === 0) {
    container.append(mutedLine("No project folders added yet."));
    return;
  }
  for (const p of list) {
    const name = p.display_name ?? "";
    const row = makeEl("div", "stack-item");
    const main = makeEl("div", "connect-row-main");
    main.append(makeEl("strong", "", name));
    const root = makeEl("div", "muted connect-ellipsis", p.root_path ?? "");
    root.title = p.root_path ?? "";
    main.append(root);
    const label = makeEl("label", "check-row");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = p.isolated === true;
    box.setAttribute("data-zorv-id", `connect.project.lock.${name}`);
    box.addEventListener("change", () => connectToggleProjectLock(p, box.checked));
    label.append(box, makeEl("span", "", "Private Folder Lock"));
    row.append(main, label);
    container.append(row);
  }
}

async function connectToggleProjectLock(project, locked) {
  const name = project.display_name ?? "";
  try {
    const list = await invoke("toggle_project_isolation", { rootPath: project.root_path, isolated: locked });
    renderProjects(list);
    showToast(locked ? `Locked ${name} to private project memory` : `Unlocked ${name}`);
  } catch (err) {
    showToast(`Failed to toggle lock: ${errorText(err)}`);
  }
}

async function connectAddProject() {
  if (!openDialog) return;
  try {
    const folder = firstPath(await openDialog({ directory: true, multiple: false, title: "Select Project Folder" }));
    if (!folder) return;
    const list = await invoke("add_project_folder", { folderPath: String(folder), privateLock: false });
    keepBootList("projects", list);
    renderProjects(list);
    showToast("Project folder added");
  } catch (err) {
    showToast(`Could not add project: ${errorText(err)}`);
  }
}

async function connectCopyInstallPrompt(toast) {
  try {
    const prompt = await invoke("get_agent_install_prompt");
    await writeClipboard(prompt && prompt.prompt_text);
    showToast(toast);
  } catch (err) {
    showToast(`Copy prompt failed: ${errorText(err)}`);
  }
}

// The id the native side also derives: lower case, runs of anything but a-z and 0-9 as one "-",
// no "-" at either end.
function connectCustomAgentId(name) {
  const slug = String(name).toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-/, "").replace(/-$/, "");
  return slug || "custom-agent";
}

async function connectSaveCustomAgent() {
  const name = trimmedOrNull("custom-agent-name");
  const configPath = trimmedOrNull("custom-agent-config-path");
  if (!name || !configPath) {
    showToast("Enter Agent Name and MCP Config JSON Path");
    return;
  }
  const transportEl = $("custom-agent-transport");
  const lockedEl = $("custom-agent-work-locked");
  const entry = {
    id: connectCustomAgentId(name),
    name,
    transport: (transportEl && transportEl.value) || "stdio",
    config_path: configPath,
    chat_history_dir: trimmedOrNull("custom-agent-chats-dir"),
    rules_file_path: trimmedOrNull("custom-agent-rules-path"),
    skill_picker_enabled: true,
    privacy_tier: lockedEl && lockedEl.checked ? "work_locked" : "personal",
    wired_ok: false,
    updated_at: "",
  };
  try {
    await invoke("upsert_custom_agent_cmd", { entry });
  } catch (err) {
    showToast(`Save custom agent failed: ${errorText(err)}`);
    return;
  }
  const form = $("custom-agent-form-card");
  if (form) form.classList.add("hidden");
  await refreshCustomAgents();
  await askPanel("redrawTelemetry");
  showToast(`Saved & wired custom agent "${name}"`);
}

async function connectSyncChats() {
  let report;
  try {
    report = await invoke("sync_all_chats_now_cmd");
  } catch (err) {
    showToast(`Chat sync failed: ${errorText(err)}`);
    return;
  }
  await refreshAgentSyncHealth();
  const r = report || {};
  let text = `Synced ${r.files_scanned ?? 0} chat files (+${r.turns_ingested ?? 0} new turns)`;
  // A report of zeros, no file even found unchanged and no other sync holding the lock, is
  // what a home other than the default one answers.
  if (!(Number(r.files_scanned) > 0) && !(Number(r.files_skipped_unchanged) > 0) && r.skipped_locked !== true) {
    // The sync reads the agents' transcripts only for the default home, while the wizard's
    // detection looks on any home: say so, or the two counts seem to contradict each other.
    const home = state.bootstrap && state.bootstrap.zorv_home;
    text += `: chat sync reads the agents' transcripts only for the default home (~/.zorv)${home ? `; this window runs on ${home}` : ""}`;
  }
  showToast(text);
}

// An agent select's choice, else the option its markup preselects (for "From Agent" the
// built-in agent): the markup is the one place the page names those agents.
function connectAgentChoice(id) {
  const select = $(id);
  if (!select) return undefined;
  if (select.value) return select.value;
  const preset = Array.from(select.options).find((o) => o.defaultSelected);
  return preset ? preset.value : undefined;
}

async function connectRunHandoff() {
  const projects = state.bootstrap && Array.isArray(state.bootstrap.projects) ? state.bootstrap.projects : [];
  const first = projects.find(Boolean);
  try {
    const capsule = await invoke("handoff_agent_capsule_cmd", {
      fromAgent: connectAgentChoice("handoff-from-agent"),
      toAgent: connectAgentChoice("handoff-to-agent"),
      projectRoot: (first && first.root_path) || null,
      note: trimmedOrNull("handoff-note"),
    });
    await writeClipboard(capsule && capsule.handoff_markdown);
    showToast("Cross-agent handoff capsule copied to clipboard");
  } catch (err) {
    showToast(`Handoff failed: ${errorText(err)}`);
  }
}

function connectSyncPlanButton() {
  const goal = $("mcp-combiner-goal");
  const btn = $("plan-mcp-chain-btn");
  if (btn) btn.disabled = !goal || goal.value.trim() === "";
}

async function connectPlanChain() {
  const goalEl = $("mcp-combiner-goal");
  const out = $("mcp-combiner-output");
  const goal = goalEl ? goalEl.value.trim() : "";
  if (!goal || !out) return;
  out.replaceChildren();
  let plan;
  try {
    plan = await invoke("plan_mcp_chain_cmd", { goal });
  } catch (err) {
    out.replaceChildren(makeEl("div", "trace-row error", `Plan failed: ${errorText(err)}`));
    return;
  }
  const p = plan || {};
  const rows = [];
  for (const s of Array.isArray(p.stages) ? p.stages : []) {
    if (!s) continue;
    rows.push(makeEl("div", "trace-row", `Stage ${s.stage} [${s.mode}] ${s.server}.${s.suggested_tool} — ${s.reason}`));
  }
  const skills = Array.isArray(p.matched_skills) ? p.matched_skills : [];
  if (skills.length > 0) rows.push(makeEl("div", "trace-row", `Matched Custom Skills: ${skills.join(", ")}`));
  for (const w of Array.isArray(p.warnings) ? p.warnings : []) {
    rows.push(makeEl("div", "trace-row warn", `Warning: ${w}`));
  }
  out.replaceChildren(...rows);
}

function connectOpenQuickSearch() {
  const overlay = $("global-quick-search-overlay");
  if (!overlay) return;
  overlay.classList.remove("hidden");
  const input = $("quick-search-input");
  enterModal(overlay, input);
  if (input) input.select();
}

function connectCloseQuickSearch() {
  const overlay = $("global-quick-search-overlay");
  if (!overlay) return;
  overlay.classList.add("hidden");
  leaveModal(overlay);
}

function connectSearchMessage(results, text) {
  results.replaceChildren(mutedLine(text));
}

function connectOnSearchInput() {
  if (connectSearchTimer) {
    clearTimeout(connectSearchTimer);
    connectSearchTimer = null;
  }
  const seq = ++connectSearchSeq;
  const input = $("quick-search-input");
  const query = input ? input.value.trim() : "";
  const results = $("quick-search-results");
  if (!results) return;
  if (query.length < 2) {
    connectSearchMessage(results, CONNECT_SEARCH_HINT);
    return;
  }
  connectSearchTimer = setTimeout(() => {
    connectSearchTimer = null;
    connectRunQuickSearch(query, seq, results);
  }, CONNECT_SEARCH_DELAY_MS);
}

async function connectRunQuickSearch(query, seq, results) {
  let hits;
  try {
    hits = await invoke("quick_search_everything_cmd", { query });
  } catch (err) {
    if (seq === connectSearchSeq) connectSearchMessage(results, `Search error: ${errorText(err)}`);
    return;
  }
  if (seq !== connectSearchSeq) return;
  const list = Array.isArray(hits) ? hits.filter(Boolean) : [];
  if (list.length === 0) {
    connectSearchMessage(results, "No matches found.");
    return;
  }
  const rows = list.map((hit) => {
    const row = makeEl("div", "stack-item connect-search-hit");
    const main = makeEl("div", "connect-row-main");
    const head = makeEl("div", "connect-row-head");
    head.append(makeEl("span", "badge verified mono", hit.kind ?? ""));
    head.append(makeEl("strong", "", hit.title ?? ""));
    main.append(head, makeEl("div", "muted connect-small", hit.subtitle ?? ""));
    const tab = hit.nav_tab || "catalog";
    row.append(main, makeEl("span", "muted mono connect-small", `→ ${tab}`));
    // A hit is a stop of the tab order and an option of the list: the keyboard reaches it as
    // the pointer does, and Enter opens it as a click does.
    row.tabIndex = 0;
    row.setAttribute("role", "option");
    row.dataset.navTab = tab;
    row.addEventListener("click", () => connectOpenHit(row));
    row.addEventListener("focus", () => connectSelectHit(row));
    return row;
  });
  results.replaceChildren(...rows);
  connectSelectHit(rows[0]);
}

function connectHits() {
  const results = $("quick-search-results");
  return results ? Array.from(results.querySelectorAll(".connect-search-hit")) : [];
}

// The one hit Enter opens: the first when the results arrive, then the one the keys moved to.
function connectSelectHit(row) {
  for (const hit of connectHits()) {
    const on = hit === row;
    hit.classList.toggle("selected", on);
    hit.setAttribute("aria-selected", on ? "true" : "false");
  }
}

function connectOpenHit(row) {
  if (!row) return;
  connectCloseQuickSearch();
  switchTab(row.dataset.navTab || "catalog");
}

// Down and Up walk from the field through the hits and back; Enter opens the selected hit,
// from the field or from the hit itself.
function connectOnSearchKey(e) {
  if (e.altKey || e.ctrlKey || e.metaKey || e.isComposing) return;
  if (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Enter") return;
  const hits = connectHits();
  const input = $("quick-search-input");
  const at = hits.indexOf(document.activeElement);
  if (e.key === "Enter") {
    const row = at >= 0 ? hits[at] : hits.find((h) => h.classList.contains("selected"));
    if (!row) return;
    e.preventDefault();
    connectOpenHit(row);
    return;
  }
  if (hits.length === 0) return;
  e.preventDefault();
  if (e.key === "ArrowDown") {
    hits[Math.min(at + 1, hits.length - 1)].focus();
  } else if (at > 0) {
    hits[at - 1].focus();
  } else if (at === 0 && input) {
    input.focus();
  }
}

// One key handler for the whole window: Ctrl+F / Cmd+F opens the quick search wherever the
// focus is, Escape closes the quick search and the details inspector (both, when both are open).
function connectOnWindowKey(e) {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === "f" || e.key === "F")) {
    e.preventDefault();
    connectOpenQuickSearch();
    return;
  }
  if (e.key !== "Escape") return;
  const searchOpen = isShown("global-quick-search-overlay");
  const drawerOpen = isShown("memory-details-drawer");
  if (!searchOpen && !drawerOpen) return;
  // In the search field Escape would also clear the query, which should survive a reopen.
  if (searchOpen) e.preventDefault();
  if (searchOpen) connectCloseQuickSearch();
  if (drawerOpen) askPanel("closeDetailsDrawer");
}

function connectToggleHidden(id) {
  const el = $(id);
  if (el) el.classList.toggle("hidden");
}

function wireConnect() {
  on("copy-url-btn", "click", () => {
    const url = $("connect-url-text");
    writeClipboard(url ? url.textContent : "")
      .then(() => showToast("Connection address copied"))
      .catch(() => {});
  });
  on("copy-token-btn", "click", async () => {
    try {
      // Fetched at the moment of copying and kept nowhere else: the key never enters the page.
      await writeClipboard(await invoke("get_bearer_token"));
      showToast("Access key copied");
    } catch (err) {
      showToast(`Copy failed: ${errorText(err)}`);
    }
  });
  on("copy-install-prompt-btn", "click", () => connectCopyInstallPrompt("Agent Install Prompt copied"));
  on("copy-custom-agent-prompt-btn", "click",
    () => connectCopyInstallPrompt("Agent Install Prompt copied for custom agent"));
  on("add-project-btn", "click", connectAddProject);

  on("toggle-custom-agent-btn", "click", () => connectToggleHidden("custom-agent-form-card"));
  on("cancel-custom-agent-btn", "click", () => {
    const form = $("custom-agent-form-card");
    if (form) form.classList.add("hidden");
  });
  on("save-custom-agent-btn", "click", connectSaveCustomAgent);
  on("sync-chats-now-btn", "click", connectSyncChats);
  on("toggle-handoff-panel-btn", "click", () => connectToggleHidden("handoff-panel-card"));
  on("run-handoff-btn", "click", connectRunHandoff);

  on("mcp-combiner-goal", "input", connectSyncPlanButton);
  on("plan-mcp-chain-btn", "click", connectPlanChain);
  connectSyncPlanButton();

  on("quick-search-btn", "click", connectOpenQuickSearch);
  on("close-quick-search-btn", "click", connectCloseQuickSearch);
  on("global-quick-search-overlay", "click", (e) => {
    if (e.target === e.currentTarget) connectCloseQuickSearch();
  });
  on("quick-search-input", "input", connectOnSearchInput);
  on("quick-search-input", "keydown", connectOnSearchKey);
  on("quick-search-results", "keydown", connectOnSearchKey);
  // Capture phase: the shortcut wins over any field's own handling of the keys.
  window.addEventListener("keydown", connectOnWindowKey, true);
}

registerPanel({
  id: "connect",
  after: ["brain"],
  views: [["tab", "connect", {
    title: "Connect",
    onShow: [refreshProjects, refreshAgentSyncHealth, refreshCustomAgents],
  }]],
  wire: wireConnect,
  start(boot) {
    renderNetwork(boot.network);
    renderHarnesses(boot.harnesses, "harness-list");
    renderProjects(boot.projects);
  },
  late: [() => refreshAgentSyncHealth(), () => refreshCustomAgents()],
  hears: {
    telemetryDrawn() {
      if (state.activeTab === "connect" && state.bootstrap && Array.isArray(state.bootstrap.harnesses)) {
        renderHarnesses(state.bootstrap.harnesses, "harness-list");
      }
    },
  },
  offers: { renderHarnesses, renderNetwork },
});
