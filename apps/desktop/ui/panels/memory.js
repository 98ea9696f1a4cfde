// The Memory tab (index health, vector build, sub-tabs, lessons and suggestions, explorer,
// inbox, skills, live trace), the details inspector, the model status, the Memory sub-tabs'
// navigation, and the Catalog tab. The commands it calls are `memory/memory_data.js`; the
// catalog, skills, live trace and details panes are drawn by their modules in `memory/`.
// Everything a command returns is written as element text; only the constant icons are
// assigned as markup.
import {
  $, countOf, errorText, fireAndForget, iconButton, isChecked, makeButton, makeEl, mutedLine, on,
  onAsync, onClicks, openByKeyboard, pickedPaths, setText, showToast,
} from "../shared/dom.js";
import { openDialog } from "../shared/host.js";
import { registerPanel, tellPanels } from "../shared/panels.js";
import { state } from "../shared/state.js";
import { chooseView } from "../shared/views.js";
import { refreshCatalogView } from "../memory/catalog_view.js";
import { closeDetailsDrawer, isShownDetail, openDetailsDrawer, refocusCard } from "../memory/details_view.js";
import {
  activeModelStatus, applySuggestion, approveAllInbox, autoEvolution, cleanNoise, deletePersistedMemoryDoc,
  dismissSuggestion, EXPLORER_PAGE, importChats, lessonsAndSuggestions, memoryInbox, mineMistakes,
  persistedMemories, reopenGuardrail, resolveMemoryCard, snoozeSuggestion, synthesizeRuleNote, vectorBackfill,
} from "../memory/memory_data.js";
import { refreshSkillAnalytics, refreshSkills } from "../memory/skills_view.js";
import { copyTraceReport, refreshLiveTrace } from "../memory/trace_view.js";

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
    overview = await activeModelStatus();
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
    page = await persistedMemories(db || null, query || null, offset);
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
      await deletePersistedMemoryDoc(item.agent_id || null, item.doc_path);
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

// --- Inbox and import ---------------------------------------------------------------------------

async function refreshMemoryInbox() {
  let cards;
  try {
    cards = await memoryInbox();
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
        await resolveMemoryCard(card.index, decision, projectRoot);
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
    const report = await approveAllInbox();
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
    const report = await importChats(paths);
    await refreshMemoryInbox();
    showToast(`Imported ${countOf(report && report.staged_items)} items to Memory Inbox`);
  } catch (err) {
    showToast(`Import failed: ${errorText(err)}`);
  }
}

// --- Lessons, suggestions and the details inspector ---------------------------------------------

const APPLY_LABELS = {
  create_skill: "Save Skill",
  create_workflow: "Save Workflow",
  save_mcp_chain: "Save MCP Chain",
  add_guardrail: "Save Rule",
  update_global_rule: "Save Rule",
};

async function refreshLessonsAndSuggestions(refresh = false) {
  const lessonsList = $("learned-lessons-list");
  const suggestionsList = $("intelligent-suggestions-list");
  if (!lessonsList && !suggestionsList) return;
  let result;
  try {
    result = await lessonsAndSuggestions(refresh);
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
      await applySuggestion(s.id);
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
      await snoozeSuggestion(s.id);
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
      await dismissSuggestion(s.id);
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

async function synthesizeDetailNote() {
  const input = $("details-note-input");
  const note = input ? input.value.trim() : "";
  const shown = state.selectedDetailItem;
  if (!shown || !note) {
    showToast("Enter an instruction first to synthesize");
    return;
  }
  try {
    const rule = await synthesizeRuleNote(shown.kind, shown.item.id, note);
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
    await reopenGuardrail(shown.item.id);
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
    const report = await mineMistakes();
    showToast(`Mined ${countOf(report && report.sources_scanned)} sources (+${countOf(report && report.new_lessons)} new lessons)`);
    await refreshLessonsAndSuggestions(true);
  } catch (err) {
    showToast(`Scan failed: ${errorText(err)}`);
  }
}

async function runEvolution() {
  try {
    const r = (await autoEvolution(isChecked("setting-git-autosync"))) || {};
    showToast(`Evolved: +${countOf(r.lessons_new)} lessons, ${countOf(r.promoted_rules)} promoted, +${countOf(r.vectors_written)} vecs`);
    await refreshLessonsAndSuggestions(false);
    await refreshActiveModelStatus();
  } catch (err) {
    showToast(`Auto-evolve failed: ${errorText(err)}`);
  }
}

async function cleanNoisyImports() {
  try {
    const r = (await cleanNoise()) || {};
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
    const r = (await vectorBackfill()) || {};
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
