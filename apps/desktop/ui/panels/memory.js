// The Memory tab (index health, vector build, sub-tabs, lessons and suggestions, explorer,
// inbox, skills, live trace), the details inspector, the model status, the Memory sub-tabs'
// navigation, and the Catalog tab. Everything a command returns is written as element text;
// only the constant icons are assigned as markup.
import {
  $, countOf, errorText, fireAndForget, iconButton, isChecked, makeButton, makeEl, mutedLine, on,
  onAsync, onClicks, openByKeyboard, pickedPaths, setText, setValue, showToast, writeClipboard,
} from "../shared/dom.js";
import { invoke, openDialog } from "../shared/host.js";
import { askPanel, registerPanel, tellPanels } from "../shared/panels.js";
import { state } from "../shared/state.js";
import { chooseView } from "../shared/views.js";

const memGrouped = (v) => countOf(v).toLocaleString();

// The registry id part of a stored document's path: runs of anything but letters, digits,
// dot, underscore and hyphen become one underscore; at most 48 characters. The end of the
// path is kept: stored paths are absolute and share their first 48 characters (the home
// folder), so keeping the start would give every document of a folder the same id and an
// agent's delete could reach the wrong one.
function memDocSlug(path) {
  const text = String(path ?? "");
  if (!text) return "doc";
  return text.replace(/[^A-Za-z0-9._-]+/g, "_").slice(-48);
}

// --- Navigation --------------------------------------------------------------------------------

function showMemorySubtab(key) {
  chooseView("memorySubtab", key);
}

// --- Model status ------------------------------------------------------------------------------

async function refreshActiveModelStatus() {
  let overview;
  try {
    overview = await invoke("get_active_model_status_cmd");
  } catch (_) {
    return;
  }
  const m = overview && overview.model;
  if (m) {
    const device = m.device || "CPU";
    const dim = Number(m.vector_dim) > 0 ? `${m.vector_dim}d` : "FTS5";
    const tag = m.loaded_in_memory ? "Loaded" : m.idle_unloaded ? "Idle-Unloaded" : m.mode;
    setText("active-model-text", `${m.model_name} · ${device} · ${dim} (${tag})`);
    const pill = $("active-model-pill");
    if (pill) {
      pill.classList.toggle("loaded", m.loaded_in_memory === true);
      pill.classList.toggle("idle", m.idle_unloaded === true);
    }
    const vramTotal = Number(m.vram_total_mb) || 0;
    const gb = (mb) => ((Number(mb) || 0) / 1024).toFixed(1);
    setText("gpu-vram-pill", vramTotal > 0
      ? `GPU: ${gb(m.vram_used_mb)} / ${gb(vramTotal)} GB VRAM (Zorv ${Number(m.zorv_vram_mb) || 0} MB)`
      : `Device: ${device} (0 MB VRAM)`);
    const textBadge = $("text-active-badge");
    if (textBadge) {
      const active = Boolean(m.mode) && m.mode !== "instant_light";
      setText("text-active-badge", active ? `1 Active (${m.model_name})` : "0 Active (FTS5 Fallback)");
      textBadge.classList.toggle("verified", active);
    }
  }
  const visionBadge = $("vision-active-badge");
  if (visionBadge) {
    const active = Boolean(state.activeVisionPath);
    setText("vision-active-badge", active ? "1 Active" : "Optional · 0 Active");
    visionBadge.classList.toggle("verified", active);
  }
  if (!overview) return;
  const chunks = countOf(overview.total_chunks);
  const vectors = countOf(overview.total_vectors);
  setText("tri-fts-chip", `SQLite FTS5: ${memGrouped(chunks)} chunks`);
  const pct = chunks > 0 ? Math.round((vectors / chunks) * 100) : 0;
  setText("tri-vec-chip", `Vector DB (sqlite-vec): ${memGrouped(vectors)} (${pct}%)`);
  const keywordMode = !m || m.mode === "instant_light";
  const complete = chunks > 0 && vectors >= chunks;
  const build = $("build-vectors-btn");
  const badge = $("vectors-complete-badge");
  if (build && badge) {
    if (!keywordMode && complete) {
      build.classList.add("hidden");
      badge.classList.remove("hidden");
    } else {
      badge.classList.add("hidden");
      build.classList.remove("hidden");
      build.disabled = keywordMode;
      build.title = keywordMode
        ? "Switch Model Mode to Local or API in Settings to build vectors"
        : "Build semantic vectors for FTS chunks";
    }
  }
  const deactivate = $("deactivate-instant-btn");
  if (deactivate) deactivate.classList.toggle("hidden", keywordMode);
  const instantBadge = $("instant-active-badge");
  if (instantBadge) instantBadge.classList.toggle("hidden", !keywordMode);
  const vecDim = Number(overview.vec_dim) > 0 ? `${overview.vec_dim}d` : "no vec";
  const profile = (m && m.energy_profile) || "balanced";
  const power = overview.power && overview.power.on_battery === true ? "Battery" : "AC Power";
  setText("persisted-memory-stats", `${chunks} chunks · ${vectors} vectors (${vecDim}) · ${profile} (${power})`);
}

// --- Saved-memory explorer ----------------------------------------------------------------------

// Documents the explorer asks for at a time; "Load more" asks for the next page.
const EXPLORER_PAGE = 60;

// Every refresh starts again at the first page; `more` appends the next page to what is shown.
async function refreshPersistedMemories(more = false) {
  const list = $("persisted-memory-list");
  if (!list) return;
  // handlers pass their event along: only a literal true asks for the next page
  const next = more === true;
  const offset = next ? state.explorerShown || 0 : 0;
  const select = $("memory-db-select");
  const db = select ? select.value : "";
  const input = $("memory-search-input");
  const query = input ? input.value.trim() : "";
  let page;
  try {
    page = await invoke("list_persisted_memories_cmd", {
      agentId: db || null, query: query || null, kind: null, limit: EXPLORER_PAGE, offset,
    });
  } catch (err) {
    list.replaceChildren(mutedLine(`Failed to load memories: ${errorText(err)}`));
    return;
  }
  page = page || {};
  const dim = Number(page.vec_dim) > 0 ? `${page.vec_dim}d` : "FTS5 only";
  setText("persisted-memory-stats",
    `${countOf(page.total_docs)} docs · ${countOf(page.total_chunks)} chunks · ${countOf(page.total_vectors)} vectors (${dim})`);
  const items = Array.isArray(page.items) ? page.items : [];
  if (items.length === 0 && offset === 0) {
    state.explorerShown = 0;
    list.replaceChildren(mutedLine("No persisted memories matched this filter."));
    return;
  }
  const old = next ? Array.from(list.querySelectorAll(".persisted-item")) : [];
  state.explorerShown = offset + items.length;
  const rows = [...old, ...items.map((item) => persistedMemoryRow(item))];
  // The totals count the whole database; with a filter only a full page says more may follow.
  const total = countOf(page.total_docs);
  const moreLeft = query ? items.length === EXPLORER_PAGE : state.explorerShown < total;
  if (moreLeft || offset > 0) {
    const foot = makeEl("div", "explorer-more");
    foot.setAttribute("data-zorv-id", "memory.explorer.shown");
    foot.append(makeEl("span", "muted", query
      ? `Showing ${state.explorerShown} matching documents`
      : `Showing ${state.explorerShown} of ${total}`));
    if (moreLeft) {
      const btn = makeButton("btn secondary", "Load more");
      btn.setAttribute("data-zorv-id", "action.memory.load_more_persisted");
      btn.addEventListener("click", () => fireAndForget(() => refreshPersistedMemories(true)));
      foot.append(btn);
    }
    rows.push(foot);
  }
  list.replaceChildren(...rows);
}

function persistedMemoryRow(item) {
  const row = makeEl("div", "persisted-item");
  const main = makeEl("div", "persisted-item-main");
  main.append(
    makeEl("div", "persisted-item-path", item.doc_path),
    makeEl("div", "persisted-item-meta",
      `${item.kind} · ${item.agent_id} · ${countOf(item.chunk_count)} chunks · ${countOf(item.vector_count)} vec · ${countOf(item.total_tokens)} tok`),
    makeEl("div", "persisted-item-preview", item.preview || ""),
  );
  const del = makeButton("btn secondary", "Delete");
  del.setAttribute("data-zorv-id", `action.memory.delete_doc.${memDocSlug(item.doc_path)}`);
  del.addEventListener("click", async () => {
    try {
      await invoke("delete_persisted_memory_doc", { agentId: item.agent_id || null, docPath: item.doc_path });
      showToast("Deleted memory document");
      await refreshPersistedMemories();
      await refreshActiveModelStatus();
    } catch (err) {
      showToast(`Delete failed: ${errorText(err)}`);
    }
  });
  row.append(main, del);
  return row;
}

// --- Live trace ---------------------------------------------------------------------------------

async function refreshLiveTrace() {
  const list = $("live-trace-list");
  if (!list) return;
  let snap;
  try {
    snap = await invoke("get_live_trace_snapshot", { limit: 40 });
  } catch (err) {
    list.replaceChildren(mutedLine(`Trace unavailable: ${errorText(err)}`));
    return;
  }
  state.lastTraceSnapshot = snap;
  const logs = snap && Array.isArray(snap.logs) ? snap.logs : [];
  const activity = snap && Array.isArray(snap.recent_activity) ? snap.recent_activity : [];
  const copy = $("copy-trace-btn");
  if (copy) copy.disabled = logs.length === 0 && activity.length === 0;
  if (logs.length === 0 && activity.length === 0) {
    list.replaceChildren(mutedLine("No trace events recorded yet. Call an Zorv MCP tool to populate live trace."));
    return;
  }
  const rows = [];
  for (const a of activity.slice(0, 15)) {
    const r = a || {};
    rows.push(makeEl("div", "trace-row",
      `[ACTIVITY] ${r.agent_id ?? ""} · ${r.event_type ?? ""} · ${r.status ?? ""} · ${r.transport ?? ""} (${r.tokens_saved ?? 0} tok)`));
  }
  for (const e of logs.slice(-25).reverse()) {
    const r = e || {};
    const level = r.level || "INFO";
    const row = makeEl("div", "trace-row", `[${level}] ${r.component || "mcp"} · ${r.message ?? ""}`);
    const levelClass = String(level).toLowerCase().replace(/[^a-z0-9_-]/g, "");
    if (levelClass) row.classList.add(levelClass);
    rows.push(row);
  }
  list.replaceChildren(...rows);
}

// --- Inbox and import ---------------------------------------------------------------------------

async function refreshMemoryInbox() {
  let cards;
  try {
    cards = await invoke("list_memory_inbox");
  } catch (err) {
    showToast(`Failed to read Memory Inbox: ${errorText(err)}`);
    return;
  }
  const items = Array.isArray(cards) ? cards : [];
  const badge = $("inbox-badge");
  if (badge) {
    badge.textContent = String(items.length);
    badge.classList.toggle("hidden", items.length === 0);
  }
  const approveAll = $("approve-all-btn");
  if (approveAll) approveAll.classList.toggle("hidden", items.length === 0);
  const list = $("memory-inbox-list");
  if (!list) return;
  if (items.length === 0) {
    list.replaceChildren(mutedLine("Memory Inbox is clear. Import a chat ZIP or connect your AI apps to start capturing memories."));
    return;
  }
  const projects = state.bootstrap && Array.isArray(state.bootstrap.projects) ? state.bootstrap.projects : [];
  const projectRoot = (projects[0] && projects[0].root_path) || null;
  list.replaceChildren(...items.map((card) => inboxCard(card, projectRoot)));
}

function inboxCard(card, projectRoot) {
  const el = makeEl("div", "inbox-card");
  const head = makeEl("div", "inbox-card-head");
  head.append(makeEl("strong", "", card.title), makeEl("span", "state-chip", card.tier));
  const when = makeEl("div", "inbox-card-line");
  when.append(makeEl("span", "muted", "When: "), document.createTextNode(String(card.when_label ?? "")));
  const why = makeEl("div", "inbox-card-line");
  why.append(makeEl("span", "muted", "Why: "), document.createTextNode(String(card.why_label ?? "")));
  const buttons = makeEl("div", "btn-row");
  for (const [label, decision, cls] of [
    ["This Project", "this_project", "btn secondary"],
    ["Everywhere", "everywhere", "btn primary"],
    ["Skip", "skip", "btn secondary"],
  ]) {
    const btn = makeButton(cls, label);
    btn.addEventListener("click", async () => {
      try {
        await invoke("resolve_memory_card", { index: card.index, decision, projectRoot });
        await refreshMemoryInbox();
        showToast("Updated Memory Inbox");
      } catch (err) {
        showToast(`Action failed: ${errorText(err)}`);
      }
    });
    buttons.append(btn);
  }
  el.append(head, when, why, makeEl("div", "inbox-card-excerpt", card.excerpt ?? ""), buttons);
  return el;
}

async function approveAllMemory() {
  try {
    const report = await invoke("approve_all_memory");
    await refreshMemoryInbox();
    await refreshSkills();
    showToast(`Approved ${countOf(report && report.approved_items)} memories`);
  } catch (err) {
    showToast(`Approve all failed: ${errorText(err)}`);
  }
}

async function importChatExports() {
  if (!openDialog) return;
  const paths = pickedPaths(await openDialog({
    multiple: true,
    filters: [{ name: "Chat Exports", extensions: ["zip", "md", "jsonl", "json"] }],
  }).catch(() => null));
  if (paths.length === 0) return;
  try {
    const report = await invoke("run_onboarding", { fresh: false, sources: [], paths });
    await refreshMemoryInbox();
    showToast(`Imported ${countOf(report && report.staged_items)} items to Memory Inbox`);
  } catch (err) {
    showToast(`Import failed: ${errorText(err)}`);
  }
}

// --- Skills -------------------------------------------------------------------------------------

async function refreshSkills() {
  const list = $("skills-list");
  let skills;
  try {
    skills = await invoke("list_skills");
  } catch (err) {
    showToast(`Failed to load skills: ${errorText(err)}`);
    return;
  }
  if (!list) return;
  const items = Array.isArray(skills) ? skills : [];
  if (items.length === 0) {
    list.replaceChildren(mutedLine("No saved skills yet."));
    return;
  }
  list.replaceChildren(...items.map((s) => {
    const card = makeEl("div", "skill-card");
    const head = makeEl("div", "skill-card-head");
    head.append(makeEl("strong", "", s.skill_name),
      makeEl("span", s.verified ? "badge verified" : "badge", s.verified ? "Verified" : "Draft"));
    card.append(head, makeEl("div", "muted skill-card-path", s.path));
    return card;
  }));
}

async function refreshSkillAnalytics() {
  const list = $("skills-analytics-list");
  if (!list) return;
  let report;
  try {
    report = await invoke("list_skill_analytics_cmd");
  } catch (_) {
    return;
  }
  report = report || {};
  setText("skills-analytics-summary",
    `${countOf(report.total_skills)} tracked skills · ${countOf(report.stale_count)} unused (>30d or low trigger).`);
  const skills = Array.isArray(report.skills) ? report.skills.slice(0, 20) : [];
  list.replaceChildren(...skills.map((s) => {
    const row = makeEl("div", "stack-item");
    const main = makeEl("div", "skill-usage-main");
    const chipText = `${countOf(s.trigger_count)}x · ${countOf(s.accepted_count)} accepted${s.stale ? " · Unused >30d" : ""}`;
    main.append(makeEl("strong", "", s.skill_name), document.createTextNode(" "),
      makeEl("span", `badge mono ${s.stale ? "warn" : "verified"}`, chipText));
    row.append(main);
    if (s.stale) {
      const archive = makeButton("btn secondary archive-skill-btn", "Archive");
      archive.dataset.skill = String(s.skill_name ?? "");
      archive.addEventListener("click", async () => {
        try {
          await invoke("archive_unused_skill_cmd", { skillName: s.skill_name });
          showToast(`Archived unused skill: ${s.skill_name}`);
          await refreshSkillAnalytics();
          await refreshSkills();
        } catch (err) {
          showToast(`Archive failed: ${errorText(err)}`);
        }
      });
      row.append(archive);
    }
    return row;
  }));
}

// --- Lessons, suggestions and the details inspector ---------------------------------------------

const APPLY_LABELS = {
  create_skill: "Save Skill",
  create_workflow: "Save Workflow",
  save_mcp_chain: "Save MCP Chain",
  add_guardrail: "Save Rule",
  update_global_rule: "Save Rule",
};

function isShownDetail(kind, item) {
  const shown = state.selectedDetailItem;
  return Boolean(shown && shown.kind === kind && shown.item && item && shown.item.id === item.id);
}

async function refreshLessonsAndSuggestions(refresh = false) {
  const lessonsList = $("learned-lessons-list");
  const suggestionsList = $("intelligent-suggestions-list");
  if (!lessonsList && !suggestionsList) return;
  let result;
  try {
    result = await invoke("list_lessons_and_suggestions_cmd", { refresh: Boolean(refresh) });
  } catch (err) {
    if (lessonsList) lessonsList.replaceChildren(mutedLine(`Error loading lessons: ${errorText(err)}`));
    return;
  }
  const lessons = result && Array.isArray(result.lessons) ? result.lessons : [];
  const suggestions = result && Array.isArray(result.suggestions) ? result.suggestions : [];
  // A card that had the keyboard's focus has it again once redrawn.
  const focused = document.activeElement;
  const focusedCard = focused && focused.matches && focused.matches(".lesson-card, .suggestion-card")
    ? focused.getAttribute("data-zorv-id") : null;
  setText("tri-lessons-chip", `Lessons Guardrails: ${lessons.length}`);
  if (lessonsList) {
    if (lessons.length === 0) {
      lessonsList.replaceChildren(mutedLine('No lessons mined yet. Click "Scan Past Chats" above.'));
    } else {
      lessonsList.replaceChildren(...lessons.map((l) => lessonCard(l)));
    }
  }
  if (suggestionsList) {
    const pending = suggestions.filter((s) => s && s.status === "pending");
    if (pending.length === 0) {
      suggestionsList.replaceChildren(mutedLine("No pending suggestions right now."));
    } else {
      suggestionsList.replaceChildren(...pending.map((s) => suggestionCard(s)));
    }
  }
  if (focusedCard) refocusCard(focusedCard);
}

// Focuses the card with that registry id, when it is (still) on the page and nothing else took
// the focus meanwhile.
function refocusCard(zorvId) {
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  for (const card of document.querySelectorAll(".lesson-card, .suggestion-card")) {
    if (card.getAttribute("data-zorv-id") === zorvId) {
      card.focus({ preventScroll: true });
      return;
    }
  }
}

function lessonCard(lesson) {
  const card = makeEl("div", "lesson-card");
  card.setAttribute("data-zorv-id", `memory.lesson.card.${lesson.id}`);
  if (isShownDetail("lesson", lesson)) card.classList.add("selected");
  const head = makeEl("div", "card-line-head");
  head.append(makeEl("span", "badge warn", `${lesson.archetype} · ${lesson.seen_count}x · Sev ${lesson.severity}/5`),
    makeEl("span", "muted", "Click to inspect"));
  card.append(head, makeEl("strong", "card-title", lesson.title),
    makeEl("div", "muted", `Cause: ${lesson.root_cause ?? ""}`),
    makeEl("div", "lesson-rule", `Rule: ${lesson.prevention_rule ?? ""}`));
  card.addEventListener("click", () => openDetailsDrawer("lesson", lesson, card));
  openByKeyboard(card, () => openDetailsDrawer("lesson", lesson, card, true), { button: true });
  return card;
}

function suggestionCard(s) {
  const card = makeEl("div", "suggestion-card");
  card.setAttribute("data-zorv-id", `memory.suggestion.card.${s.id}`);
  if (isShownDetail("suggestion", s)) card.classList.add("selected");
  const label = s.category || s.kind;
  const head = makeEl("div", "card-line-head");
  head.append(makeEl("span", "badge verified", `${label} · ${s.confidence_pct}%`),
    makeEl("span", "badge", s.surface_mode === "confirm_card" ? "confirm card" : "footer"));
  card.append(head, makeEl("strong", "card-title", s.title), makeEl("div", "muted", s.rationale ?? ""));
  if (s.target_path) {
    const target = makeEl("div", "muted", "Target: ");
    target.append(makeEl("code", "", s.target_path));
    card.append(target);
  }
  const applyLabel = APPLY_LABELS[s.kind] || "Apply";
  const apply = iconButton("icon-btn-sq ok", "check", `${applyLabel}: ${s.title}`, applyLabel);
  apply.setAttribute("data-zorv-id", `action.memory.apply_suggestion.${s.id}`);
  apply.addEventListener("click", async () => {
    try {
      await invoke("apply_or_dismiss_suggestion_cmd", { id: s.id, dismiss: false });
      showToast(`Applied: ${s.title}`);
      await refreshLessonsAndSuggestions(false);
      await tellPanels("suggestionApplied");
      await refreshSkills();
    } catch (_) {
      // a failed apply leaves the card where it is
    }
  });
  const snooze = iconButton("icon-btn-sq", "clock", `Snooze 7 days: ${s.title}`, "Snooze 7 days");
  snooze.setAttribute("data-zorv-id", `action.memory.snooze_suggestion.${s.id}`);
  snooze.addEventListener("click", async () => {
    try {
      await invoke("apply_or_dismiss_suggestion_cmd", { id: s.id, dismiss: false, snoozeDays: 7 });
      showToast(`Snoozed for 7 days: ${s.title}`);
      await refreshLessonsAndSuggestions(false);
    } catch (_) {
      // a failed snooze leaves the card where it is
    }
  });
  const dismiss = iconButton("icon-btn-sq danger", "close", `Dismiss: ${s.title}`, "Dismiss suggestion");
  dismiss.setAttribute("data-zorv-id", `action.memory.dismiss_suggestion.${s.id}`);
  dismiss.addEventListener("click", async () => {
    try {
      await invoke("apply_or_dismiss_suggestion_cmd", { id: s.id, dismiss: true });
      await refreshLessonsAndSuggestions(false);
    } catch (_) {
      // a failed dismiss leaves the card where it is
    }
  });
  const buttons = makeEl("div", "btn-row");
  buttons.append(apply, snooze, dismiss);
  // The buttons act on their own; only a click elsewhere on the card opens the inspector.
  buttons.addEventListener("click", (evt) => evt.stopPropagation());
  card.append(buttons);
  card.addEventListener("click", () => openDetailsDrawer("suggestion", s, card));
  // The card holds its own buttons: Enter on the card itself opens the inspector.
  openByKeyboard(card, () => openDetailsDrawer("suggestion", s, card, true));
  return card;
}

function clearCardSelection() {
  for (const c of document.querySelectorAll(".lesson-card.selected, .suggestion-card.selected")) {
    c.classList.remove("selected");
  }
}

// The registry id of the card the inspector was opened from by keyboard: closing gives it the
// focus back (found again by id, since a redraw replaces the cards).
let detailsOpenerId = null;

// Opened by keyboard (`moveFocus`), the focus goes into the inspector, which sits apart from the
// cards in the page's order.
function openDetailsDrawer(kind, item, cardEl, moveFocus = false) {
  detailsOpenerId = moveFocus && cardEl ? cardEl.getAttribute("data-zorv-id") : null;
  state.selectedDetailItem = { kind, item };
  clearCardSelection();
  if (cardEl) cardEl.classList.add("selected");
  const drawer = $("memory-details-drawer");
  if (drawer) drawer.classList.remove("hidden");
  const it = item || {};
  setText("details-title", it.title || "Details");
  if (kind === "lesson") {
    setText("details-kind-badge", `Guardrail · Sev ${Number(it.severity) || 3}/5`);
    setText("details-meta", `${it.archetype || "lesson"} · seen ${Number(it.seen_count) || 1}x`);
    setText("details-body", it.root_cause || it.prevention_rule || "");
    setText("details-do-text", it.prevention_rule || "Follow verified project constraints.");
    setText("details-dont-text", it.root_cause || "Avoid repeating this documented failure.");
    setValue("details-note-input", "");
  } else {
    setText("details-kind-badge", `Suggestion · ${Number(it.confidence_pct) || 85}%`);
    setText("details-meta", `${it.category || it.kind} · Target: ${it.target_path || "Zorv memory"}`);
    setText("details-body", it.rationale || "");
    setText("details-do-text", it.rationale || "Apply suggested rule.");
    setText("details-dont-text", "Do not ignore high-confidence recurring advice.");
    setValue("details-note-input", "");
  }
  const reopen = $("details-reopen-btn");
  if (reopen) reopen.classList.toggle("hidden", kind !== "lesson");
  const preview = $("details-synth-preview");
  if (preview) preview.classList.add("hidden");
  if (moveFocus) {
    const close = $("close-details-drawer-btn");
    if (close) close.focus();
  }
}

function closeDetailsDrawer() {
  const drawer = $("memory-details-drawer");
  const focusInside = Boolean(drawer && drawer.contains(document.activeElement));
  if (drawer) drawer.classList.add("hidden");
  state.selectedDetailItem = null;
  clearCardSelection();
  const opener = detailsOpenerId;
  detailsOpenerId = null;
  if (opener && focusInside) {
    document.activeElement.blur();
    refocusCard(opener);
  }
}

async function synthesizeDetailNote() {
  const input = $("details-note-input");
  const note = input ? input.value.trim() : "";
  const shown = state.selectedDetailItem;
  if (!shown || !note) {
    showToast("Enter an instruction first to synthesize");
    return;
  }
  try {
    const rule = await invoke("synthesize_rule_note_cmd", {
      itemKind: shown.kind, itemId: shown.item.id, rawNote: note,
    });
    const r = rule || {};
    setText("details-do-text", r.do_rule || "—");
    setText("details-dont-text", r.do_not_rule || "—");
    const preview = $("details-synth-preview");
    if (preview) {
      preview.textContent = `Saved & Precise: ${r.precise_summary || r.prevention_rule || ""}`;
      preview.classList.remove("hidden");
    }
    await refreshLessonsAndSuggestions(false);
    showToast("Synthesized concise rule & saved");
  } catch (err) {
    showToast(`Synthesize failed: ${errorText(err)}`);
  }
}

async function reopenDetailLesson() {
  const shown = state.selectedDetailItem;
  if (!shown || shown.kind !== "lesson") return;
  try {
    await invoke("reopen_guardrail_cmd", { lessonId: shown.item.id });
    showToast(`Moved "${shown.item.title}" back to Auto-Suggestions for review`);
    closeDetailsDrawer();
    await refreshLessonsAndSuggestions(false);
  } catch (err) {
    showToast(`Reopen failed: ${errorText(err)}`);
  }
}

// --- Learning actions, noise clean and vector build ---------------------------------------------

async function scanPastChats() {
  try {
    const report = await invoke("run_mistake_miner_cmd", { force: false });
    showToast(`Mined ${countOf(report && report.sources_scanned)} sources (+${countOf(report && report.new_lessons)} new lessons)`);
    await refreshLessonsAndSuggestions(true);
  } catch (err) {
    showToast(`Scan failed: ${errorText(err)}`);
  }
}

async function runEvolution() {
  try {
    const r = (await invoke("run_auto_evolution_cmd", { autoGitSync: isChecked("setting-git-autosync") })) || {};
    showToast(`Evolved: +${countOf(r.lessons_new)} lessons, ${countOf(r.promoted_rules)} promoted, +${countOf(r.vectors_written)} vecs`);
    await refreshLessonsAndSuggestions(false);
    await refreshActiveModelStatus();
  } catch (err) {
    showToast(`Auto-evolve failed: ${errorText(err)}`);
  }
}

async function cleanNoisyImports() {
  try {
    const r = (await invoke("clean_noisy_imports_cmd")) || {};
    showToast(`Cleaned ${countOf(r.files_cleaned)} files (${countOf(r.lines_removed)} noisy lines removed)`);
    await refreshPersistedMemories();
    await refreshActiveModelStatus();
  } catch (err) {
    showToast(`Noise clean failed: ${errorText(err)}`);
  }
}

async function buildVectors() {
  const wrap = $("vector-progress-wrap");
  if (wrap) wrap.classList.remove("hidden");
  try {
    const r = (await invoke("trigger_vector_backfill")) || {};
    if (typeof r.error === "string" && r.error.trim() !== "") {
      // the engine could not be reached or refused: nothing was done, whatever the counts say
      showToast(`Vector backfill failed: ${r.error}`);
    } else if (r.skipped_tier0 === true) {
      showToast("InstantLight mode has no local vector model; switch Model Mode to Local or API to build vectors.");
    } else if (r.paused_on_battery === true) {
      showToast("Vector backfill paused on battery (Energy Saver).");
    } else {
      showToast(`Vector backfill done: +${countOf(r.vectors_written_this_run)} vectors (${countOf(r.total_vectors)}/${countOf(r.total_chunks)})`);
    }
    await refreshActiveModelStatus();
    await refreshPersistedMemories();
  } catch (err) {
    showToast(`Vector backfill failed: ${errorText(err)}`);
  }
}

async function copyTraceReport() {
  await refreshLiveTrace();
  const text = JSON.stringify(state.lastTraceSnapshot || {}, null, 2);
  try {
    await writeClipboard(text);
    showToast("Live trace report copied");
  } catch (_) {
    // a refused clipboard write shows nothing
  }
}

// --- Catalog ------------------------------------------------------------------------------------

const memFirstChars = (text, n) => Array.from(String(text ?? "")).slice(0, n).join("");

// Each column: its header, its value, and for paths and ids the class that lets them break
// anywhere (words of the other columns are never cut).
const CATALOG_TABLES = {
  projects: {
    command: "list_catalog_projects_cmd",
    columns: [
      ["Project", (r) => r.display_name],
      ["Stack", (r) => r.primary_stack],
      ["Branch", (r) => r.active_branch || "main"],
      ["Chunks", (r) => r.chunk_count],
      ["Status", (r) => r.index_status],
    ],
    title: (r) => r.display_name,
    kind: "git_project",
  },
  skills: {
    command: "list_catalog_skills_cmd",
    columns: [
      ["Skill", (r) => r.name],
      ["Source", (r) => r.source],
      ["Description", (r) => memFirstChars(r.description, 72)],
    ],
    title: (r) => r.name,
    kind: "skill",
  },
  tools: {
    command: "list_catalog_tools_cmd",
    columns: [["Tool", (r) => r.name], ["Server", (r) => r.server], ["Mode", (r) => r.mode]],
    title: (r) => r.name,
    kind: "mcp_tool",
  },
  mcps: {
    command: "list_catalog_mcps_cmd",
    columns: [
      ["Server", (r) => r.name],
      ["Harness", (r) => r.source_harness],
      ["Transport", (r) => r.transport],
      ["Health", (r) => (r.healthy ? "Healthy" : r.issue || "Issue")],
    ],
    title: (r) => r.name,
    kind: "mcp_server",
  },
  chats: {
    command: "list_catalog_chats_cmd",
    columns: [
      ["Agent", (r) => r.agent_id],
      ["Doc Path", (r) => r.doc_path, "cell-path"],
      ["Tokens", (r) => r.token_count],
      ["Preview", (r) => memFirstChars(r.content, 64)],
    ],
    title: (r) => r.id,
    kind: "chat_turn",
  },
  chunks: {
    command: "list_catalog_chunks_and_graph_cmd",
    columns: [
      ["Kind", (r) => r.kind],
      ["Project", (r) => r.project_id, "cell-name"],
      ["Doc Path", (r) => r.doc_path, "cell-path"],
      ["Tokens", (r) => r.token_count],
    ],
    title: (r) => r.id,
    kind: "sqlite_chunk",
  },
};

// A name (a project's folder name) is one word the column must not cut: the column is as wide
// as the name up to a bound, and a longer name ends in an ellipsis, whole in its title.
function catalogCell(cls, value) {
  const text = value ?? "";
  if (cls !== "cell-name") return makeEl("td", cls || "", text);
  const td = makeEl("td", cls);
  const name = makeEl("span", "cell-name-text", text);
  name.title = String(text);
  td.append(name);
  return td;
}

function showCatalogInspector(title, kind, record) {
  setText("catalog-inspector-title", title ?? "");
  setText("catalog-inspector-kind", kind ?? "");
  const body = $("catalog-inspector-body");
  if (!body) return;
  body.replaceChildren(makeEl("pre", "json-view mono", JSON.stringify(record ?? null, null, 2)));
}

async function refreshCatalogView() {
  let o;
  try {
    o = (await invoke("get_dbms_catalog_overview_cmd")) || {};
  } catch (_) {
    return;
  }
  setText("cat-kpi-projects", String(countOf(o.projects_total)));
  setText("cat-kpi-projects-sub", `${countOf(o.projects_indexed)} Indexed · Fixed Drives`);
  setText("cat-kpi-skills-tools", `${countOf(o.skills_count)} · ${countOf(o.tools_count)}`);
  setText("cat-kpi-mcps-sub", `${countOf(o.mcps_count)} MCP Servers`);
  setText("cat-kpi-chats", String(countOf(o.chats_count)));
  setText("cat-kpi-chunks", String(countOf(o.chunks_total)));
  const mb = (countOf(o.shared_db_bytes) / 1048576).toFixed(1);
  setText("cat-kpi-db-sub", `shared.db ${mb} MB · ${countOf(o.vec_dim) || 384}d · ${countOf(o.graph_nodes)} nodes`);

  const wrap = $("catalog-table-wrap");
  if (!wrap) return;
  const input = $("catalog-search-input");
  const query = (input ? input.value.trim() : "") || null;
  const spec = CATALOG_TABLES[state.catalogTab] || CATALOG_TABLES.chunks;
  const args = spec === CATALOG_TABLES.chunks ? { query, kindFilter: null } : { query };
  let rows;
  try {
    rows = await invoke(spec.command, args);
  } catch (_) {
    return;
  }
  const records = Array.isArray(rows) ? rows : [];
  const table = makeEl("table", "catalog-table");
  const head = makeEl("thead");
  const headRow = makeEl("tr");
  for (const [name] of spec.columns) headRow.append(makeEl("th", "", name));
  head.append(headRow);
  const body = makeEl("tbody");
  if (records.length === 0) {
    const tr = makeEl("tr");
    const td = makeEl("td", "muted", "No matching records in SQLite catalog.");
    td.colSpan = spec.columns.length;
    tr.append(td);
    body.append(tr);
  } else {
    // The table is one stop of Tab, its selected row; the arrows move the selection and Enter
    // shows the focused row, so a long table does not hold the keyboard for a row at a time.
    const show = (tr, record) => {
      for (const other of body.querySelectorAll("tr.clickable-row")) {
        other.classList.toggle("selected", other === tr);
        other.tabIndex = other === tr ? 0 : -1;
      }
      showCatalogInspector(spec.title(record), spec.kind, record);
    };
    records.forEach((record, i) => {
      const r = record || {};
      const tr = makeEl("tr", "clickable-row");
      for (const [, value, cls] of spec.columns) tr.append(catalogCell(cls, value(r)));
      tr.addEventListener("click", () => show(tr, r));
      openByKeyboard(tr, () => show(tr, r));
      tr.addEventListener("keydown", (evt) => {
        if (evt.target !== tr || (evt.key !== "ArrowDown" && evt.key !== "ArrowUp")) return;
        const next = evt.key === "ArrowDown" ? tr.nextElementSibling : tr.previousElementSibling;
        if (!next || !next.matches("tr.clickable-row")) return;
        evt.preventDefault();
        next.click();
        next.focus();
      });
      tr.tabIndex = -1;
      body.append(tr);
      if (i === 0) show(tr, r);
    });
  }
  table.append(head, body);
  wrap.replaceChildren(table);
}

// --- Wiring -------------------------------------------------------------------------------------

function wireMemory() {
  for (const btn of document.querySelectorAll(".subtab-btn")) {
    btn.addEventListener("click", () => showMemorySubtab(btn.dataset.memSubtab));
  }

  onClicks({
    "refresh-persisted-btn": refreshPersistedMemories,
    "clean-noise-btn": cleanNoisyImports,
    "build-vectors-btn": buildVectors,
    "refresh-trace-btn": refreshLiveTrace,
    "copy-trace-btn": copyTraceReport,
    "approve-all-btn": approveAllMemory,
    "import-zip-btn": importChatExports,
    "refresh-skills-btn": async () => {
      await refreshSkills();
      await refreshSkillAnalytics();
    },
    "refresh-skill-analytics-btn": refreshSkillAnalytics,
    "scan-chats-btn": scanPastChats,
    "evolve-memory-btn": runEvolution,
    "quick-evolve-btn": runEvolution,
    "refresh-suggestions-btn": () => refreshLessonsAndSuggestions(true),
    "close-details-drawer-btn": closeDetailsDrawer,
    "details-synthesize-btn": synthesizeDetailNote,
    "details-reopen-btn": reopenDetailLesson,
    "catalog-refresh-btn": refreshCatalogView,
  });
  onAsync("memory-db-select", "change", refreshPersistedMemories);
  on("memory-search-input", "keydown", (evt) => {
    if (evt.key === "Enter") fireAndForget(refreshPersistedMemories);
  });

  for (const tab of document.querySelectorAll(".catalog-etab")) {
    tab.addEventListener("click", () => {
      state.catalogTab = tab.dataset.catTab || "projects";
      for (const other of document.querySelectorAll(".catalog-etab")) {
        other.classList.toggle("active", other === tab);
      }
      fireAndForget(refreshCatalogView);
    });
  }
  onAsync("catalog-search-input", "input", refreshCatalogView);
}

function onVectorProgress(evt) {
  const r = evt && evt.payload;
  if (!r || typeof r !== "object" || Object.keys(r).length === 0) return;
  const wrap = $("vector-progress-wrap");
  const fill = $("vector-progress-fill");
  const label = $("vector-progress-label");
  if (wrap && fill && label) {
    const done = Number(r.total_vectors) || 0;
    const total = Number(r.total_chunks) || 0;
    const pct = Math.min(100, Math.round((done / Math.max(total, 1)) * 100));
    wrap.classList.remove("hidden");
    fill.style.width = `${pct}%`;
    label.textContent = `${r.db_label || "db"}: ${done} / ${total} vectors (${pct}%)`;
  }
  if (r.completed === true) {
    fireAndForget(() => refreshActiveModelStatus());
    fireAndForget(() => refreshPersistedMemories());
  }
}

registerPanel({
  id: "memory",
  after: ["connect"],
  views: [
    ["tab", "memory", {
      title: "Memory & Self-Learning",
      onShow: [refreshMemoryInbox, refreshSkills, refreshLessonsAndSuggestions, refreshPersistedMemories, refreshLiveTrace],
    }],
    ["memorySubtab", "explorer", { onShow: [refreshPersistedMemories] }],
    ["memorySubtab", "trace", { onShow: [refreshLiveTrace] }],
    ["memorySubtab", "skills", { onShow: [refreshSkills, refreshSkillAnalytics] }],
    ["memorySubtab", "inbox", { onShow: [refreshMemoryInbox] }],
    ["memorySubtab", "lessons", { onShow: [refreshLessonsAndSuggestions] }],
    ["tab", "catalog", { title: "Catalog — SQLite DBMS Explorer", onShow: [refreshCatalogView] }],
  ],
  wire: wireMemory,
  load: [
    () => refreshMemoryInbox(),
    () => refreshSkills(),
    () => refreshActiveModelStatus(),
    () => refreshLessonsAndSuggestions(false),
    () => refreshPersistedMemories(),
    () => refreshLiveTrace(),
  ],
  ready() {
    setInterval(() => {
      if (document.hidden) return;
      fireAndForget(() => refreshActiveModelStatus());
    }, 8000);
  },
  events: { "zorv://vector-progress": onVectorProgress },
  offers: {
    refreshActiveModelStatus, refreshPersistedMemories, refreshMemoryInbox, refreshSkills, refreshSkillAnalytics,
    refreshCatalogView, closeDetailsDrawer,
  },
});
