// The Memory and Catalog tabs and the details inspector of the real window, driven by clicks:
// every Memory sub-tab shows its fixture (lessons, suggestions, saved documents, inbox cards,
// skills, trace lines); inbox cards are approved, suggestions applied, snoozed and dismissed, a
// saved document deleted, a stale skill archived; the inspector opens, synthesizes a rule and
// closes; the vector back-fill bar follows a real back-fill with the tiny test model; the catalog
// tables agree with the commands and the database, and search and the inspector follow them.
// Usage: xvfb-run -a node desktop_ui_memory.mjs <zorv-desktop> <zorv>
import { execFile, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, realpathSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep } from "./desktop_process.mjs";

const [, , bin] = process.argv;
if (!bin) {
  console.error("usage: desktop_ui_memory.mjs <zorv-desktop> <zorv>");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);
const artifacts = process.env.ZORV_TEST_ARTIFACTS || join(here, "../../build/default/test-artifacts");
mkdirSync(artifacts, { recursive: true });

const user = realpathSync(mkdtempSync(join(tmpdir(), "zorv-e2e-ui-memory-")));
const home = join(user, ".zorv");
const models = join(user, "test-models");
const watchdog = setTimeout(() => {
  console.error("desktop_ui_memory: timed out");
  rmSync(user, { recursive: true, force: true });
  process.exit(2);
}, 290_000);

const write = (path, text) => {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
};

const HOSTILE = 'Tidy <img src=x onerror="window.__pwned=1"> refs';
const lesson = {
  id: "e2e-lesson-1", archetype: "verification_gap", title: "Run the migrations first",
  symptom: "tests failed on a missing column", root_cause: "schema was behind",
  prevention_rule: "Run the migrations before the test suite", evidence_source: "e2e",
  seen_count: 3, severity: 4, keywords: ["migrations"],
  first_seen: "2026-01-01T00:00:00Z", last_seen: "2026-01-02T00:00:00Z",
};
const suggestion = (id, kind, category, title, extra = {}) => ({
  id, kind, category, title, rationale: `Because ${title}`, target_path: null, payload: {},
  confidence_pct: 80, status: "pending", created_at: "2026-01-01T00:00:00Z",
  surface_mode: "footer", ...extra,
});
const SUGGESTIONS = [
  suggestion("s-apply", "create_skill", "skill", "Save the heron checklist",
    { payload: { name: "heron-checklist", description: "Checks the heron ledger", steps: ["Open it", "Sort it"] } }),
  suggestion("s-snooze", "git_hygiene", "hygiene", HOSTILE, { surface_mode: "confirm_card" }),
  suggestion("s-dismiss", "update_global_rule", "rules", "Prefer small commits",
    { target_path: "/tmp/rules.md" }),
  suggestion("s-done", "add_guardrail", "rules", "Already applied", { status: "applied" }),
];
const LOG_LINES = Array.from({ length: 30 }, (_, i) => ({
  timestamp: `2026-01-01T00:00:${String(i).padStart(2, "0")}Z`, level: i === 29 ? "warn" : "info",
  component: "router", tool: null, message: `heron trace line ${i}`, detail: null,
}));

// A git repository for the catalog's projects table.
const repo = join(user, "src", "heron-app");
mkdirSync(repo, { recursive: true });
const git = (...args) => execFileSync("git", ["-C", repo, "-c", "user.name=t", "-c", "user.email=t@example.com",
  ...args], { stdio: "ignore", timeout: 30_000 });
git("init", "-q", "-b", "main");
write(join(repo, "README.md"), "# heron-app\nThe heron ledger service.\n");
write(join(repo, "src", "main.rs"), "fn main() { println!(\"heron\"); }\n");
write(join(repo, "Cargo.toml"), "[package]\nname = \"heron-app\"\nversion = \"0.1.0\"\n");
git("add", "-A");
git("commit", "-q", "-m", "init");

const exportsFile = join(user, "exports", "notes.jsonl");
write(exportsFile, [
  JSON.stringify({ title: "Linter", text: "Always run the heron linter before pushing." }),
  JSON.stringify({ title: "Merges", text: "Never merge the heron branch with failing tests." }),
].join("\n") + "\n");

function prepareHome(h) {
  write(join(h, "ui_prefs.json"), JSON.stringify({ wizard_completed: true }));
  write(join(h, "models.json"), JSON.stringify({
    mode: "local_path", embed_path: join(models, "session"), compute_mode: "cpu_only",
  }));
  write(join(h, "lessons.json"), JSON.stringify([lesson], null, 2));
  write(join(h, "suggestions.json"), JSON.stringify(SUGGESTIONS, null, 2));
  write(join(h, "01_MEMORY", "heron notes.md"), "# Heron notes\n\nThe heron ledger is sorted by tide.\n");
  const skill = join(h, "skills", "heron-notes", "SKILL.md");
  write(skill, "---\nname: heron-notes\ndescription: Notes about the heron ledger\n---\nBody\n");
  const old = new Date(Date.now() - 60 * 86_400_000);
  utimesSync(skill, old, old);
  write(join(h, "mcp_logs.jsonl"), LOG_LINES.map((l) => JSON.stringify(l)).join("\n") + "\n");
}

const sql = async (query) => (await run("sqlite3", ["-cmd", ".timeout 10000", join(home, "shared.db"), query],
  { timeout: 30_000 })).stdout.trim();

let d;
let failed = false;
try {
  await run("/usr/bin/python3", [join(here, "../../zorv-core/tests/fixtures/make_tiny_bert.py"), models],
    { timeout: 60_000 });
  d = await openDesktopPage(bin, { home, prepareHome, extraEnv: { HOME: user, ZORV_SIMULATE_BATTERY: "0" } });
  const { page } = d;
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  const ok = async (name, args = {}) => {
    const res = await d.invoke(name, args);
    assert.ok(res.ok, `${name} ${JSON.stringify(args)}: ${res.e}`);
    return res.r;
  };
  // Polls a page-side expression until it holds (deadline `ms`); answers its last value.
  const until = async (what, fn, arg, ms = 20_000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await page.evaluate(fn, arg);
      if (v) return v;
      if (Date.now() > end) {
        const memoryText = await page.evaluate(() => document.getElementById("tab-memory").innerText.slice(0, 1500));
        throw new Error(`timed out waiting for ${what}; the Memory tab shows:\n${memoryText}`);
      }
      await sleep(100);
    }
  };
  const text = (sel) => page.$eval(sel, (el) => el.textContent);
  const visible = (sel) => page.$eval(sel, (el) => {
    for (let e = el; e; e = e.parentElement) if (e.classList.contains("hidden")) return false;
    return el.getClientRects().length > 0;
  });
  const toast = (expected) => until(`toast "${expected}"`, (t) => {
    const el = document.getElementById("toast");
    return !el.classList.contains("hidden") && el.textContent === t;
  }, expected);
  const zid = (id) => `[data-zorv-id="${id}"]`;
  const shot = (name) => page.screenshot({ path: join(artifacts, `ui_memory_${name}.png`) });
  const suggestionStatus = async (id) =>
    (await ok("list_lessons_and_suggestions_cmd", {})).suggestions.find((s) => s.id === id).status;

  // Start-up waits for its bootstrap; the inbox gets two cards after that.
  await until("start-up", () => document.getElementById("tri-lessons-chip").textContent === "Lessons Guardrails: 1");
  assert.equal((await ok("run_onboarding", { fresh: false, sources: ["generic-md-jsonl"], paths: [exportsFile] }))
    .staged_items, 2);

  // --- Lessons and suggestions.
  await page.click(zid("nav.tab.memory"));
  await until("inbox badge", () => document.getElementById("inbox-badge").textContent === "2"
    && !document.getElementById("inbox-badge").classList.contains("hidden"));
  await until("suggestion cards", () => document.querySelectorAll("#intelligent-suggestions-list .suggestion-card").length === 3);
  assert.ok(await visible(zid("memory.lesson.card.e2e-lesson-1")));
  assert.equal(await text(`${zid("memory.lesson.card.e2e-lesson-1")} .badge`), "verification_gap · 3x · Sev 4/5");
  const cards = await page.$$eval(".suggestion-card", (els) => els.map((c) => ({
    id: c.dataset.zorvId,
    badge: c.querySelector(".badge").textContent,
    target: Array.from(c.querySelectorAll("div")).some((x) => x.textContent.startsWith("Target: ")),
    applyTitle: c.querySelector('[data-zorv-id^="action.memory.apply_suggestion."]').title,
    snoozeId: c.querySelector('[data-zorv-id^="action.memory.snooze_suggestion."]').dataset.zorvId,
    title: c.querySelector("strong").textContent,
  })));
  assert.deepEqual(cards.map((c) => [c.id, c.badge, c.target, c.applyTitle]), [
    ["memory.suggestion.card.s-apply", "skill · 80%", false, "Save Skill: Save the heron checklist"],
    ["memory.suggestion.card.s-snooze", "hygiene · 80%", false, `Apply: ${HOSTILE}`],
    ["memory.suggestion.card.s-dismiss", "rules · 80%", true, "Save Rule: Prefer small commits"],
  ]);
  assert.equal(cards[1].snoozeId, "action.memory.snooze_suggestion.s-snooze");
  // Outside text stays text: the hostile title shows literally and runs nothing.
  assert.equal(cards[1].title, HOSTILE);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$$eval("#intelligent-suggestions-list img", (els) => els.length), 0);
  await shot("lessons");

  // --- The details inspector: a lesson, then a suggestion; synthesize; close.
  await page.click(zid("memory.lesson.card.e2e-lesson-1"));
  assert.ok(await visible(zid("memory.details_drawer")));
  assert.deepEqual(await page.evaluate(() => ["details-kind-badge", "details-title", "details-meta", "details-do-text",
    "details-dont-text"].map((id) => document.getElementById(id).textContent)),
  ["Guardrail · Sev 4/5", "Run the migrations first", "verification_gap · seen 3x",
    "Run the migrations before the test suite", "schema was behind"]);
  // The note field is the user's own: empty under its placeholder, so typing is never glued on.
  assert.deepEqual(await page.$eval("#details-note-input", (el) => [el.value, el.placeholder]),
    ["", "Write roughly what you want the agent to always do or stop doing..."]);
  assert.ok(await visible("#details-reopen-btn"));
  assert.ok(await page.$eval(zid("memory.lesson.card.e2e-lesson-1"), (el) => el.classList.contains("selected")));
  await shot("inspector");
  await page.click(zid("memory.suggestion.card.s-snooze"));
  assert.equal(await text("#details-meta"), "hygiene · Target: Zorv memory");
  assert.equal(await text("#details-kind-badge"), "Suggestion · 80%");
  assert.equal(await visible("#details-reopen-btn"), false);
  assert.deepEqual(await page.$$eval(".lesson-card.selected, .suggestion-card.selected", (els) => els.map((e) => e.dataset.zorvId)),
    ["memory.suggestion.card.s-snooze"]);
  // A blank note sends nothing; a real one comes back distilled.
  await page.$eval("#details-note-input", (el) => { el.value = "   "; });
  await page.click(zid("action.memory.synthesize_note"));
  await toast("Enter an instruction first to synthesize");
  await page.click(zid("memory.lesson.card.e2e-lesson-1"));
  assert.equal(await page.$eval("#details-note-input", (el) => el.value), "");
  await page.type("#details-note-input", "always run the database migrations before running the tests");
  await page.click(zid("action.memory.synthesize_note"));
  await toast("Synthesized concise rule & saved");
  assert.ok(await visible("#details-synth-preview"));
  assert.match(await text("#details-synth-preview"), /^Saved & Precise: ./);
  assert.notEqual(await text("#details-do-text"), "Run the migrations before the test suite");
  // The redrawn list keeps the mark on the card the inspector shows.
  assert.ok(await page.$eval(zid("memory.lesson.card.e2e-lesson-1"), (el) => el.classList.contains("selected")));
  await page.click(zid("action.memory.close_details"));
  assert.equal(await visible(zid("memory.details_drawer")), false);
  assert.equal(await page.$$eval(".lesson-card.selected, .suggestion-card.selected", (els) => els.length), 0);

  // --- Snooze, dismiss and apply, each from its card's button; none opens the inspector.
  await page.click(zid("action.memory.snooze_suggestion.s-snooze"));
  await toast(`Snoozed for 7 days: ${HOSTILE}`);
  assert.equal(await visible(zid("memory.details_drawer")), false);
  await until("snoozed card gone", () => !document.querySelector('[data-zorv-id="memory.suggestion.card.s-snooze"]'));
  assert.equal(await suggestionStatus("s-snooze"), "snoozed");
  await page.click(zid("action.memory.dismiss_suggestion.s-dismiss"));
  await until("dismissed card gone", () => !document.querySelector('[data-zorv-id="memory.suggestion.card.s-dismiss"]'));
  assert.equal(await suggestionStatus("s-dismiss"), "dismissed");
  await page.click(zid("action.memory.apply_suggestion.s-apply"));
  await toast("Applied: Save the heron checklist");
  await until("no pending suggestions", () =>
    document.getElementById("intelligent-suggestions-list").textContent === "No pending suggestions right now.");
  assert.equal(await suggestionStatus("s-apply"), "applied");

  // Sending the lesson back makes it a pending suggestion again and closes the inspector.
  await page.click(zid("memory.lesson.card.e2e-lesson-1"));
  await page.click(zid("action.memory.reopen_guardrail"));
  await toast('Moved "Run the migrations first" back to Auto-Suggestions for review');
  assert.equal(await visible(zid("memory.details_drawer")), false);
  await until("reopened card", () => Array.from(document.querySelectorAll("#intelligent-suggestions-list .suggestion-card strong"))
    .some((e) => e.textContent === "Review Guardrail: Run the migrations first"));

  // The learning actions report what their command did.
  for (const [button, expected] of [
    ["action.memory.scan_chats", /^Mined \d+ sources \(\+\d+ new lessons\)$/],
    ["action.memory.evolve", /^Evolved: \+\d+ lessons, \d+ promoted, \+\d+ vecs$/],
    ["action.memory.evolve_panel", /^Evolved: \+\d+ lessons, \d+ promoted, \+\d+ vecs$/],
    ["action.memory.clean_noise", /^Cleaned \d+ files \(\d+ noisy lines removed\)$/],
  ]) {
    await page.evaluate(() => document.getElementById("toast").classList.add("hidden"));
    await page.click(zid(button));
    await until(`${button} toast`, (src) => {
      const el = document.getElementById("toast");
      return !el.classList.contains("hidden") && new RegExp(src).test(el.textContent);
    }, expected.source, 60_000);
  }

  // --- Inbox: one card approved everywhere, the other by Approve All.
  await page.click(zid("memory.subtab.inbox"));
  assert.ok(await visible(zid("memory.inbox_list")));
  assert.equal(await visible(zid("memory.lessons_list")), false);
  await until("two inbox cards", () => document.querySelectorAll("#memory-inbox-list .inbox-card").length === 2);
  assert.ok(await visible(zid("action.memory.approve_all")));
  await shot("inbox");
  const everywhere = await page.$$("#memory-inbox-list .inbox-card .btn.primary");
  await everywhere[0].click();
  await toast("Updated Memory Inbox");
  await until("one inbox card", () => document.querySelectorAll("#memory-inbox-list .inbox-card").length === 1
    && document.getElementById("inbox-badge").textContent === "1");
  await page.click(zid("action.memory.approve_all"));
  await toast("Approved 1 memories");
  assert.equal(await text("#memory-inbox-list"),
    "Memory Inbox is clear. Import a chat ZIP or connect your AI apps to start capturing memories.");
  assert.equal(await visible("#inbox-badge"), false);
  assert.equal(await visible(zid("action.memory.approve_all")), false);
  assert.deepEqual(await ok("list_memory_inbox"), []);

  // --- Skills: the saved skills and the stale one archived from the usage list.
  await page.click(zid("memory.subtab.skills"));
  await until("skill cards", () => Array.from(document.querySelectorAll("#skills-list .skill-card strong"))
    .some((s) => s.textContent === "heron-notes"));
  const archive = await until("archive button",
    () => Boolean(document.querySelector('#skills-analytics-list .archive-skill-btn[data-skill="heron-notes"]')));
  assert.ok(archive);
  assert.match(await text("#skills-analytics-summary"), /^\d+ tracked skills · [1-9]\d* unused \(>30d or low trigger\)\.$/);
  const chip = await page.$eval('#skills-analytics-list .archive-skill-btn[data-skill="heron-notes"]',
    (b) => b.parentElement.querySelector(".badge").textContent);
  assert.equal(chip, "0x · 0 accepted · Unused >30d");
  await shot("skills");
  await page.click('#skills-analytics-list .archive-skill-btn[data-skill="heron-notes"]');
  await toast("Archived unused skill: heron-notes");
  await until("archived skill gone", () =>
    !document.querySelector('#skills-analytics-list .archive-skill-btn[data-skill="heron-notes"]'));

  // --- Live trace: the last 25 log lines, newest first; the copy button is enabled.
  await page.click(zid("memory.subtab.trace"));
  await until("trace rows", () => document.querySelectorAll("#live-trace-list .trace-row").length > 0);
  const rows = await page.$$eval("#live-trace-list .trace-row", (els) => els.map((e) => [e.className, e.textContent]));
  const logRows = rows.filter(([, t]) => t.includes("heron trace line"));
  assert.deepEqual(logRows[0], ["trace-row warn", "[warn] router · heron trace line 29"]);
  assert.ok(logRows.length <= 25, JSON.stringify(rows));
  assert.equal(await page.$eval("#copy-trace-btn", (b) => b.disabled), false);
  await shot("trace");

  // --- Explorer: the shared database's documents, then the default one's; one deleted by its
  // registry id. Stored paths are absolute, so the id keeps the path's last 48 characters and
  // the documents of one folder stay apart.
  await page.click(zid("memory.subtab.explorer"));
  await page.select(zid("memory.explorer.db"), "shared");
  const docPaths = () => page.$$eval("#persisted-memory-list .persisted-item-path", (els) => els.map((e) => e.textContent));
  const sharedDocs = (await ok("list_persisted_memories_cmd", { agentId: "shared", limit: 60 })).items.map((i) => i.doc_path);
  await until("shared docs", (want) => JSON.stringify(Array.from(document.querySelectorAll("#persisted-memory-list .persisted-item-path"))
    .map((e) => e.textContent)) === want, JSON.stringify(sharedDocs));
  assert.ok(sharedDocs.some((p) => p.endsWith("heron-checklist/SKILL.md")), JSON.stringify(sharedDocs));
  await page.select(zid("memory.explorer.db"), "");
  await until("default docs", () => Array.from(document.querySelectorAll("#persisted-memory-list .persisted-item-path"))
    .some((e) => e.textContent.endsWith("01_MEMORY/heron notes.md")));
  const docPath = (await docPaths()).find((t) => t.endsWith("01_MEMORY/heron notes.md"));
  const deleteIds = await page.$$eval("#persisted-memory-list .persisted-item .btn", (els) => els.map((e) => e.dataset.zorvId));
  assert.equal(new Set(deleteIds).size, deleteIds.length, JSON.stringify(deleteIds));
  const slug = docPath.replace(/[^A-Za-z0-9._-]+/g, "_").slice(-48);
  assert.ok(slug.endsWith("_01_MEMORY_heron_notes.md") && slug.length === 48, slug);
  // The explorer and the 8 s model-status refresh both write this line; either may be last.
  assert.match(await text("#persisted-memory-stats"),
    /^(\d+ docs · \d+ chunks · \d+ vectors \((\d+d|FTS5 only)\)|\d+ chunks · \d+ vectors \((\d+d|no vec)\) · \w+ \((AC Power|Battery)\))$/);
  assert.match(await text(".persisted-item-meta"), /^\w+ · vovoreroder · \d+ chunks · \d+ vec · \d+ tok$/);
  await shot("explorer");
  await page.click(zid(`action.memory.delete_doc.${slug}`));
  await toast("Deleted memory document");
  await until("deleted doc gone", (p) => !Array.from(document.querySelectorAll("#persisted-memory-list .persisted-item-path"))
    .some((e) => e.textContent === p), docPath);
  const left = await ok("list_persisted_memories_cmd", { limit: 500 });
  assert.equal(left.items.some((i) => i.doc_path === docPath), false);
  // A search that matches nothing says so.
  await page.type(zid("memory.explorer.search"), "no-such-heron-anywhere");
  await page.keyboard.press("Enter");
  await until("no matches", () => document.getElementById("persisted-memory-list").textContent
    === "No persisted memories matched this filter.");

  // --- Vector back-fill: chunks only this run can fill, the build button, the bar's events.
  const vectorsMissing = async () => Number(await sql(
    "SELECT count(*) FROM chunks WHERE rowid NOT IN (SELECT chunk_rowid FROM chunks_vec_meta)"));
  for (let i = 0; i < 100 && (await vectorsMissing()) > 0; i++) await sleep(300);
  await sql([1, 2, 3].map((n) => `INSERT INTO chunks (id, parent_id, doc_path, doc_hash, chunk_index, kind,
    content, agent_id, project_id, visibility, token_count, metadata_json, created_at, updated_at) VALUES
    ('e2e-vec-${n}', NULL, 'e2e/vec.md', 'h${n}', ${n}, 'memory', 'the heron cafe ${n}', 'vovoreroder',
    'global', 'shared', 5, '{}', '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z');`).join("\n"));
  // The 8 s model-status timer brings the button back once vectors are missing.
  await until("build button", () => {
    const b = document.getElementById("build-vectors-btn");
    return !b.classList.contains("hidden") && !b.disabled
      && document.getElementById("vectors-complete-badge").classList.contains("hidden");
  }, undefined, 30_000);
  assert.match(await text("#active-model-text"), /^.+ · .+ · (\d+d|FTS5) \(.+\)$/);
  assert.equal(await visible("#vector-progress-wrap"), false);
  await d.listen("zorv://vector-progress");
  await page.click(zid("action.memory.build_vectors"));
  assert.ok(await visible("#vector-progress-wrap"));
  await until("back-fill toast", () => /^Vector backfill done: \+\d+ vectors \(\d+\/\d+\)$/
    .test(document.getElementById("toast").textContent), undefined, 60_000);
  const last = await d.waitForEvent("zorv://vector-progress", (p) => p.db_label === "all" && p.completed === true);
  const pct = Math.min(100, Math.round((last.total_vectors / Math.max(last.total_chunks, 1)) * 100));
  await until("bar at the last event", (exp) => document.getElementById("vector-progress-label").textContent === exp,
    `all: ${last.total_vectors} / ${last.total_chunks} vectors (${pct}%)`);
  assert.equal(await page.$eval("#vector-progress-fill", (el) => el.style.width), `${pct}%`);
  await until("index complete badge", () =>
    !document.getElementById("vectors-complete-badge").classList.contains("hidden"), undefined, 15_000);
  assert.equal(await vectorsMissing(), 0);
  const status = await ok("get_active_model_status_cmd");
  await until("index chips", (st) => document.getElementById("tri-fts-chip").textContent
    === `SQLite FTS5: ${st.total_chunks.toLocaleString()} chunks`
    && document.getElementById("tri-vec-chip").textContent
    === `Vector DB (sqlite-vec): ${st.total_vectors.toLocaleString()} (${Math.round(st.total_vectors / st.total_chunks * 100)}%)`,
  status);
  const chunks = Number(await sql("SELECT count(*) FROM chunks"));
  await shot("vectors");

  // --- The explorer says how many of the database's documents it shows and loads the rest.
  await sql(Array.from({ length: 70 }, (_, n) => `INSERT INTO chunks (id, parent_id, doc_path, doc_hash, chunk_index,
    kind, content, agent_id, project_id, visibility, token_count, metadata_json, created_at, updated_at) VALUES
    ('e2e-many-${n}', NULL, 'e2e/many-${n}.md', 'm${n}', 0, 'memory', 'the heron page ${n}', 'vovoreroder',
    'global', 'shared', 5, '{}', '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z');`).join("\n"));
  await page.click(zid("memory.subtab.explorer"));
  await page.$eval(zid("memory.explorer.search"), (el) => { el.value = ""; });
  await page.select(zid("memory.explorer.db"), "");
  await page.select(zid("memory.explorer.db"), "shared");
  const sharedTotal = (await ok("list_persisted_memories_cmd", { agentId: "shared", limit: 1 })).total_docs;
  assert.ok(sharedTotal > 60, `${sharedTotal} shared docs`);
  const explorerState = () => page.evaluate(() => [
    document.querySelectorAll("#persisted-memory-list .persisted-item").length,
    (document.querySelector('[data-zorv-id="memory.explorer.shown"] .muted') || { textContent: "" }).textContent,
    Boolean(document.querySelector('[data-zorv-id="action.memory.load_more_persisted"]'))]);
  await until("first explorer page", (t) => document.querySelectorAll("#persisted-memory-list .persisted-item").length === 60
    && document.getElementById("persisted-memory-list").textContent.includes(`Showing 60 of ${t}`), sharedTotal);
  assert.deepEqual(await explorerState(), [60, `Showing 60 of ${sharedTotal}`, true]);
  await page.click(zid("action.memory.load_more_persisted"));
  await until("every shared doc", (t) => document.querySelectorAll("#persisted-memory-list .persisted-item").length === t,
    sharedTotal);
  assert.deepEqual(await explorerState(), [sharedTotal, `Showing ${sharedTotal} of ${sharedTotal}`, false]);
  const allPaths = await docPaths();
  assert.equal(new Set(allPaths).size, sharedTotal, "a page listed twice");

  // --- A back-fill whose engine cannot be reached is a failure with the engine's reason.
  const engine = (mode, extra) => ({ mode, endpoint_url: null, api_key: null, embed_model: null, provider_hint: null,
    embed_path: null, compute_mode: null, rerank_model: null, rerank_path: null, ...extra });
  await ok("set_model_config", { input: engine("api", { endpoint_url: "http://127.0.0.1:1/v1", embed_model: "e2e-embed",
    provider_hint: "auto" }) });
  await page.evaluate(() => { document.getElementById("toast").textContent = ""; });
  await page.$eval("#build-vectors-btn", (b) => b.click());
  await until("back-fill failure toast", () => /^Vector backfill (failed|done)/.test(document.getElementById("toast").textContent),
    undefined, 60_000);
  assert.match(await text("#toast"), /^Vector backfill failed: \S/);
  await ok("set_model_config", { input: engine("local_path", { embed_path: join(models, "session"), compute_mode: "cpu_only" }) });

  // --- Catalog: scan the fixture repository, then every table against its command.
  await d.listen("zorv://indexing-progress");
  await ok("start_project_scan_cmd", { roots: [join(user, "src")] });
  await d.waitForEvent("zorv://indexing-progress", (p) => !p.active && /^Indexed 1 repo/.test(p.phase), 120_000);
  await page.click(zid("nav.tab.catalog"));
  const overview = await ok("get_dbms_catalog_overview_cmd");
  assert.equal(overview.projects_total, Number(await sql("SELECT count(*) FROM project_git_catalog")));
  await until("catalog figures", (o) => document.getElementById("cat-kpi-projects").textContent === String(o.projects_total)
    && document.getElementById("cat-kpi-skills-tools").textContent === `${o.skills_count} · ${o.tools_count}`
    && document.getElementById("cat-kpi-mcps-sub").textContent === `${o.mcps_count} MCP Servers`
    && document.getElementById("cat-kpi-chats").textContent === String(o.chats_count), overview);
  await until("chunk figure", (n) => document.getElementById("cat-kpi-chunks").textContent === String(n),
    Number(await sql("SELECT count(*) FROM chunks")));
  const mb = (overview.shared_db_bytes / 1048576).toFixed(1);
  assert.match(await text("#cat-kpi-db-sub"), new RegExp(`^shared\\.db \\d+\\.\\d MB · ${overview.vec_dim || 384}d · \\d+ nodes$`));
  assert.ok(Math.abs(Number((await text("#cat-kpi-db-sub")).split(" ")[1]) - Number(mb)) < 1);

  const TABLES = [
    ["projects", "list_catalog_projects_cmd", {}, (r) => r.display_name, "git_project", 5],
    ["skills", "list_catalog_skills_cmd", {}, (r) => r.name, "skill", 3],
    ["tools", "list_catalog_tools_cmd", {}, (r) => r.name, "mcp_tool", 3],
    ["mcps", "list_catalog_mcps_cmd", {}, (r) => r.name, "mcp_server", 4],
    ["chats", "list_catalog_chats_cmd", {}, (r) => r.id, "chat_turn", 4],
    ["chunks", "list_catalog_chunks_and_graph_cmd", { kindFilter: null }, (r) => r.id, "sqlite_chunk", 4],
  ];
  const tableRows = () => page.$$eval("#catalog-table-wrap tbody tr.clickable-row", (els) => els.length);
  for (const [tab, command, args, title, kind, columns] of TABLES) {
    await page.click(zid(`catalog.tab.${tab}`));
    const listed = await ok(command, args);
    await until(`${tab} table`, (n) => document.querySelectorAll("#catalog-table-wrap th").length === n,
      columns);
    await until(`${tab} rows`, (n) => document.querySelectorAll("#catalog-table-wrap tbody tr.clickable-row").length === n,
      listed.length);
    if (listed.length > 0) {
      assert.equal(await text("#catalog-inspector-title"), String(title(listed[0])), tab);
      assert.equal(await text("#catalog-inspector-kind"), kind);
      assert.deepEqual(JSON.parse(await text("#catalog-inspector-body pre.json-view")), listed[0]);
      assert.ok(await page.$eval("#catalog-table-wrap tbody tr", (tr) => tr.classList.contains("selected")));
    }
  }
  // Row counts the program holds: the scanned project, every tool, every chunk up to the cap.
  assert.equal((await ok("list_catalog_projects_cmd")).length, Number(await sql("SELECT count(*) FROM project_git_catalog")));
  const catalogTools = await ok("list_catalog_tools_cmd");
  assert.equal(catalogTools.length, overview.tools_count);
  assert.equal((await ok("list_catalog_chunks_and_graph_cmd")).length,
    Math.min(120, Number(await sql("SELECT count(*) FROM chunks"))));

  // A second row shows in the inspector; a search that matches nothing keeps it there.
  await page.click(zid("catalog.tab.tools"));
  await until("tools rows", (n) => document.querySelectorAll("#catalog-table-wrap tbody tr.clickable-row").length === n,
    catalogTools.length);
  const secondTool = catalogTools[1];
  await page.$eval("#catalog-table-wrap tbody tr.clickable-row:nth-child(2)", (tr) => tr.click());
  assert.equal(await text("#catalog-inspector-title"), secondTool.name);
  assert.deepEqual(await page.$$eval("#catalog-table-wrap tr.selected td", (tds) => tds.map((t) => t.textContent)),
    [secondTool.name, "zorv", secondTool.mode]);
  await page.type(zid("catalog.search"), "CTX");
  await until("filtered tools", () => document.querySelectorAll("#catalog-table-wrap tbody tr.clickable-row").length === 1);
  assert.equal(await text("#catalog-inspector-title"), "ctx_retrieve");
  await page.type(zid("catalog.search"), "-nothing-here");
  await until("no records", () => document.getElementById("catalog-table-wrap").textContent.includes("No matching records in SQLite catalog."));
  assert.equal(await text("#catalog-inspector-title"), "ctx_retrieve");
  await page.$eval(zid("catalog.search"), (el) => { el.value = ""; });
  await page.click(zid("catalog.tab.projects"));
  await until("project row", () => document.querySelector("#catalog-table-wrap tbody td")?.textContent === "heron-app");
  await shot("catalog_dark");
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
  await shot("catalog_light");
  await page.click(zid("nav.tab.memory"));
  await page.click(zid("memory.subtab.lessons"));
  await shot("memory_light");

  // Settings categories: one pane at a time, and the choice is saved with the window session.
  await page.click(zid("nav.tab.settings"));
  for (const cat of ["models", "git"]) {
    await page.click(zid(`settings.cat.${cat}`));
    assert.deepEqual(await page.$$eval(".settings-pane.active", (els) => els.map((e) => e.id)), [`settings-pane-${cat}`]);
    assert.deepEqual(await page.$$eval(".settings-cat-btn.active", (els) => els.map((e) => e.dataset.settingsCat)), [cat]);
  }
  // Brain filter pills (drawn by the brain panel; a stand-in bar when this page lacks them).
  await page.evaluate(() => {
    if (document.querySelector("#brain-filter-bar .filter-pill")) return;
    const bar = document.createElement("div");
    bar.id = "brain-filter-bar";
    for (const key of ["all", "mcp"]) {
      const pill = document.createElement("button");
      pill.className = key === "all" ? "filter-pill active" : "filter-pill";
      pill.dataset.brainFilter = key;
      pill.textContent = key;
      bar.append(pill);
    }
    document.getElementById("tab-brain").append(bar);
  });
  await page.click(zid("nav.tab.brain"));
  await page.click('#brain-filter-bar .filter-pill[data-brain-filter="mcp"]');
  assert.deepEqual(await page.$$eval("#brain-filter-bar .filter-pill.active", (els) => els.map((e) => e.dataset.brainFilter)), ["mcp"]);
  for (let i = 0; i < 50 && (await ok("get_ui_prefs")).brain_filter !== "mcp"; i++) await sleep(100);
  assert.equal((await ok("get_ui_prefs")).brain_filter, "mcp");
  for (let i = 0; i < 50 && (await ok("get_bootstrap_state")).ui_session?.brain_filter !== "mcp"; i++) await sleep(100);
  const session = (await ok("get_bootstrap_state")).ui_session;
  assert.equal(session.brain_filter, "mcp");
  assert.equal(session.settings_category, "git");
  assert.equal(session.memory_subtab, "lessons");

  // Every static id of these panels is there exactly once.
  const ids = await page.$$eval("[data-zorv-id]", (els) => els.map((e) => e.dataset.zorvId));
  for (const id of ["memory.tri_index_strip", "memory.vectors_complete", "memory.subtabs", "memory.dropzone",
    "memory.details_drawer", "memory.details.note_input", "catalog.tabs", "catalog.table", "catalog.inspector",
    "action.memory.copy_trace", "action.memory.close_details", "action.memory.reopen_guardrail"]) {
    assert.equal(ids.filter((x) => x === id).length, 1, id);
  }
  assert.equal(new Set(ids.filter((x) => /^(memory|catalog)\.[a-z_]+(\.[a-z_]+)?$/.test(x)
    && !x.startsWith("memory.lesson.card.") && !x.startsWith("memory.suggestion.card.")
    && x !== "memory.explorer.shown")).size, 33); // the explorer's count line shows only past a page
  assert.deepEqual(pageErrors, []);
  console.log("desktop_ui_memory: ok");
} catch (e) {
  failed = true;
  console.error(e.stack ?? e);
  if (d) console.error(d.desktop.output().slice(-4000));
} finally {
  if (d) await d.stop().catch(() => {});
  rmSync(user, { recursive: true, force: true });
  clearTimeout(watchdog);
  process.exitCode = failed ? 1 : 0;
}
