// The catalog commands of a real zorv-desktop through its page: a scan of fixture git
// repositories with its progress events, pause, resume and cancel; the catalog lists, the quick
// search and the storage overview on those fixtures. The program runs on the default home of a
// temporary user (`$HOME/.zorv`), so that it reads that user's agent files and skills repository.
// Usage: xvfb-run -a node desktop_cmds_catalog.mjs <zorv-desktop> <zorv>
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";
import { servedTools } from "./stateless_client.mjs";

const [, , bin] = process.argv;
const REPOS = 24;

// Nothing may hang: the whole run has one deadline.
const deadline = setTimeout(() => {
  console.error("desktop_cmds_catalog: timed out");
  process.exit(2);
}, 300_000);
deadline.unref();

const user = mkdtempSync(join(tmpdir(), "zorv-e2e-catalog-"));
const zhome = join(user, ".zorv");
const reposRoot = join(user, "src");

function write(path, text) {
  mkdirSync(join(path, ".."), { recursive: true });
  writeFileSync(path, text);
}

// Fixture repositories, each with a commit.
for (let i = 0; i < REPOS; i++) {
  const repo = join(reposRoot, `svc-${i}`);
  mkdirSync(repo, { recursive: true });
  const git = (...args) => execFileSync("git", ["-C", repo, "-c", "user.name=t",
    "-c", "user.email=t@example.com", ...args], { stdio: "ignore", timeout: 30_000 });
  git("init", "-q", "-b", "main");
  write(join(repo, "README.md"), `# svc-${i}\nService number ${i} of the fleet.\n`);
  write(join(repo, "src", "main.rs"), `fn main() { println!("svc ${i}"); }\n`);
  write(join(repo, "Cargo.toml"), `[package]\nname = "svc-${i}"\nversion = "0.1.0"\n`);
  git("add", "-A");
  git("commit", "-q", "-m", "init");
}

// The scan's discovery asks git about every repository. A `git` first on the program's PATH
// makes each of those calls wait a moment while the gate file is missing, so a scan started with
// the gate shut is still discovering when its pause arrives however slow the machine; no single
// call waits near the scan's own time limit for a git query.
const gateBin = join(user, "gate-bin");
const gateOpen = join(user, "git-gate-open");
const realGit = execFileSync("sh", ["-c", "command -v git"], { encoding: "utf8" }).trim();
write(join(gateBin, "git"), `#!/bin/sh\n[ -e '${gateOpen}' ] || sleep 0.25\nexec '${realGit}' "$@"\n`);
chmodSync(join(gateBin, "git"), 0o755);
const shutGate = () => rmSync(gateOpen, { force: true });
const openGate = () => writeFileSync(gateOpen, "");
openGate();

// The agents' MCP servers, and a linked skills repository with a skill and a plug-in skill.
write(join(user, ".cursor", "mcp.json"), JSON.stringify({
  mcpServers: { github: { command: "npx" }, "cursor-tools": { url: "http://127.0.0.1:9/mcp" } },
}));
write(join(user, ".claude.json"), JSON.stringify({
  mcpServers: { linear: { command: "/nonexistent/bin/linear" } },
}));
const skillsRepo = join(user, "skills-repo");
write(join(skillsRepo, "skills", "deploy-helper", "SKILL.md"),
  "---\nname: deploy-helper\ndescription: Rolls out the Kubernetes manifests\n---\nBody\n");
write(join(skillsRepo, "plugins", "p1", "skills", "plug-skill", "SKILL.md"),
  "---\nname: plug-skill\ndescription: A plug-in skill\n---\nBody\n");
write(join(user, ".gemini", "config", "skills_repo.json"), JSON.stringify({ repo_path: skillsRepo }));

const lesson = (id, title, rule) => ({
  id, archetype: "hallucinated_symbol", title, symptom: "s", root_cause: "c",
  prevention_rule: rule, evidence_source: "e", seen_count: 1, severity: 2, keywords: [],
  first_seen: "2024-05-01T10:00:00Z", last_seen: "2024-05-01T10:00:00Z",
});

function prepareHome(home) {
  write(join(home, "skills", "release-notes", "SKILL.md"),
    "---\nname: release-notes\ndescription: Drafts the CHANGELOG entry\n---\nBody\n");
  write(join(home, "lessons.json"), JSON.stringify([
    lesson("l-svc", "Check the SVC fleet", "Run the fleet check"),
    lesson("l-other", "Unrelated", "Nothing"),
  ]));
}

const sql = (query) => execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(zhome, "shared.db"),
  query], { encoding: "utf8", timeout: 30_000 }).trim();

const ok = (res, what) => {
  assert.ok(res.ok, `${what}: ${res.e}`);
  return res.r;
};

let d;
try {
  d = await openDesktopPage(bin, {
    home: zhome, extraEnv: { HOME: user, PATH: `${gateBin}:${process.env.PATH}` }, prepareHome,
  });
  const { invoke, events } = d;
  const progressEvents = async () => events("zorv://indexing-progress");
  await progressEvents();
  // The first progress event from index `from` on for which `pred` holds.
  const progressFrom = async (from, pred, limitMs) => {
    const until = Date.now() + limitMs;
    for (;;) {
      const hit = (await progressEvents()).slice(from).find(pred);
      if (hit !== undefined) return hit;
      if (Date.now() > until) {
        throw new Error(`no matching progress event: ${JSON.stringify((await progressEvents()).slice(-3))}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  };

  // Two index workers, and the shut gate while the pause is sent: the scan is paused before its
  // first repository.
  const scope = ok(await invoke("save_memory_scope_config_cmd", { config: { hardware_pct: 5 } }),
    "save scope");
  assert.equal(scope.hardware_pct, 10);
  assert.deepEqual(ok(await invoke("get_memory_scope_config_cmd"), "get scope"), scope);

  // --- A scan paused before its first repository, then stopped.
  shutGate();
  let started = ok(await invoke("start_project_scan_cmd", { roots: [reposRoot] }), "start");
  assert.deepEqual(Object.keys(started), ["active", "paused", "cancelled", "phase", "repos_done",
    "repos_total", "files_processed", "chunks_written", "chunks_per_sec", "threads_used",
    "total_cores", "hardware_pct", "current_repo"]);
  let paused = ok(await invoke("pause_or_resume_project_scan_cmd", { paused: true }), "pause");
  assert.equal(paused.phase, "Paused \u2014 click Resume or Stop", JSON.stringify(paused));
  openGate();
  // A second start while one runs reports the progress and starts nothing.
  const again = ok(await invoke("start_project_scan_cmd", { roots: [reposRoot] }), "start again");
  assert.equal(again.active, true, JSON.stringify(again));
  const held = await progressFrom(0,
    (p) => p.active && p.paused && p.phase === `Paused (0/${REPOS}) \u2014 click Resume or Stop`, 60_000);
  assert.equal(held.repos_total, REPOS);
  const progress = ok(await invoke("get_indexing_progress_cmd"), "progress");
  assert.equal(progress.active, true);
  assert.equal(progress.paused, true);

  const cancelled = ok(await invoke("cancel_project_scan_cmd"), "cancel");
  assert.equal(cancelled.cancelled, true);
  assert.equal(cancelled.paused, false);
  assert.equal(cancelled.phase, "Stopping scan...");
  const stopped = await progressFrom(0,
    (p) => !p.active && p.phase === `Stopped (0/${REPOS})`, 30_000);
  assert.equal(stopped.cancelled, true);
  assert.deepEqual(ok(await invoke("list_catalog_projects_cmd"), "projects"), []);

  // --- A scan paused, resumed and run to its end.
  const before = (await progressEvents()).length;
  shutGate();
  started = ok(await invoke("start_project_scan_cmd", { roots: [reposRoot] }), "start 2");
  assert.equal(started.cancelled, false);
  paused = ok(await invoke("pause_or_resume_project_scan_cmd", { paused: true }), "pause 2");
  assert.equal(paused.paused, true);
  openGate();
  await progressFrom(before,
    (p) => p.active && p.phase.startsWith(`Paused (0/${REPOS})`), 60_000);
  const resumed = ok(await invoke("pause_or_resume_project_scan_cmd", { paused: false }), "resume");
  assert.equal(resumed.paused, false);
  assert.match(resumed.phase, new RegExp(`^Indexing \\(0/${REPOS}\\)\\.\\.\\.$`));
  const finished = await progressFrom(before,
    (p) => !p.active && p.phase.startsWith(`Indexed ${REPOS} repo(s)`), 120_000);
  assert.equal(finished.repos_done, REPOS);
  assert.ok((await progressEvents()).length - before >= 4, "the ticker sent progress");
  assert.deepEqual(await events("zorv://indexing-error"), []);

  // --- Catalog lists on the scanned projects.
  const projects = ok(await invoke("list_catalog_projects_cmd", { query: null }), "projects");
  assert.equal(projects.length, REPOS);
  assert.equal(Object.keys(projects[0]).length, 18);
  assert.ok(projects.every((p) => p.index_status === "indexed"), JSON.stringify(projects[0]));
  const svc1 = ok(await invoke("list_catalog_projects_cmd", { query: "  SVC-1 " }), "svc-1");
  assert.equal(svc1.length, 11);  // svc-1 and svc-10 to svc-19
  // "%" is the reader's wildcard.
  assert.equal(ok(await invoke("list_catalog_projects_cmd", { query: "svc-%3" }), "%").length, 3);
  const target = svc1.find((p) => p.display_name === "svc-1");
  assert.ok(target, JSON.stringify(svc1.map((p) => p.display_name)));

  // Two chat turns, as the chat import stores them.
  for (const [i, agent] of [[1, "claude-code"], [2, "codex"]]) {
    sql(`INSERT INTO chunks (id, doc_path, doc_hash, chunk_index, kind, content, agent_id, `
      + `visibility, token_count, metadata_json, created_at, updated_at) VALUES ('chat-${i}', `
      + `'chat://${agent}/s${i}', 'h${i}', 0, 'memory', 'We tuned the zebrafish pipeline ${i}', `
      + `'${agent}', 'shared', 6, '{}', '2024-05-0${i}T10:00:00Z', '2024-05-0${i}T10:00:00Z')`);
  }
  const chats = ok(await invoke("list_catalog_chats_cmd", { query: "ZEBRAFISH" }), "chats");
  assert.deepEqual(chats.map((c) => c.id), ["chat-2", "chat-1"]);
  assert.deepEqual(Object.keys(chats[0]),
    ["id", "agent_id", "doc_path", "token_count", "updated_at", "content", "metadata_json"]);
  const chunks = ok(await invoke("list_catalog_chunks_and_graph_cmd",
    { query: "zebrafish", kindFilter: "ALL" }), "chunks");
  assert.equal(chunks.length, 2);
  assert.deepEqual(ok(await invoke("list_catalog_chunks_and_graph_cmd",
    { query: "zebrafish", kindFilter: "Skill" }), "skill chunks"), []);

  // --- Quick search: projects first, then lessons, then chats.
  const hits = ok(await invoke("quick_search_everything_cmd", { query: " svc " }), "search");
  assert.deepEqual(hits.slice(0, 6).map((h) => h.kind), Array(6).fill("project"));
  assert.deepEqual(Object.keys(hits[0]), ["kind", "id", "title", "subtitle", "nav_tab"]);
  assert.match(hits[0].subtitle, / \u00b7 \//);
  assert.deepEqual(hits.slice(6).map((h) => [h.kind, h.id]), [["guardrail", "l-svc"]]);
  const chatHits = ok(await invoke("quick_search_everything_cmd", { query: "zebrafish" }), "search 2");
  assert.deepEqual(chatHits.map((h) => [h.kind, h.id, h.title, h.nav_tab]),
    [["chat", "chat-2", "codex Chat", "catalog"], ["chat", "chat-1", "claude-code Chat", "catalog"]]);

  // --- Tools, MCP servers and skills.
  // The catalog shows the tools the program serves, each once, with its mode.
  const tools = ok(await invoke("list_catalog_tools_cmd"), "tools");
  const served = await servedTools(d.desktop);
  assert.deepEqual(tools.map((t) => t.name).sort(), served.map((t) => t.name).sort());
  assert.deepEqual(tools.filter((t) => t.mode !== "headless").map((t) => t.name).sort(),
    served.map((t) => t.name).filter((n) => n.startsWith("ui_")).sort());
  assert.deepEqual(ok(await invoke("list_catalog_tools_cmd", { query: "CTX" }), "ctx"),
    [{ name: "ctx_retrieve", server: "zorv", mode: "headless" }]);
  const mcps = ok(await invoke("list_catalog_mcps_cmd", { query: "   " }), "mcps");
  assert.deepEqual(mcps.map((m) => [m.name, m.source_harness]), [["cursor-tools", "cursor"],
    ["github", "cursor"], ["linear", "claude-code"], ["zorv", "built-in"]]);
  assert.equal(mcps[2].issue, "Binary not found at '/nonexistent/bin/linear'");
  assert.equal(mcps[2].healthy, false);
  assert.deepEqual(ok(await invoke("list_catalog_mcps_cmd", { query: "CURSOR" }), "cursor")
    .map((m) => m.name), ["cursor-tools", "github"]);
  const skills = ok(await invoke("list_catalog_skills_cmd"), "skills");
  assert.deepEqual(skills.map((s) => [s.name, s.source]), [["release-notes", "zorv"],
    ["deploy-helper", "custom-skill"], ["plug-skill", "plugin-skill"]]);
  assert.equal(skills[0].path, join(zhome, "skills", "release-notes", "SKILL.md"));
  assert.deepEqual(ok(await invoke("list_catalog_skills_cmd", { query: "kubernetes" }), "k8s")
    .map((s) => s.name), ["deploy-helper"]);

  // --- The storage overview agrees with the lists and the database.
  const overview = ok(await invoke("get_dbms_catalog_overview_cmd"), "overview");
  assert.deepEqual(Object.keys(overview), ["shared_db_bytes", "wal_bytes", "vec_dim",
    "projects_total", "projects_indexed", "skills_count", "tools_count", "mcps_count",
    "chats_count", "chunks_total", "vectors_total", "graph_nodes", "graph_edges"]);
  assert.equal(overview.projects_total, REPOS);
  assert.equal(overview.projects_indexed, REPOS);
  assert.equal(overview.skills_count, 3);
  assert.equal(overview.tools_count, tools.length);
  assert.equal(overview.mcps_count, mcps.length);
  assert.equal(overview.chats_count, 2);
  assert.equal(overview.chunks_total, Number(sql("SELECT COUNT(*) FROM chunks")));
  assert.equal(overview.graph_nodes, Number(sql("SELECT COUNT(*) FROM graph_nodes")));
  assert.ok(overview.shared_db_bytes > 0 && statSync(join(zhome, "shared.db")).size > 0);

  // --- Project settings.
  assert.equal(ok(await invoke("set_project_privacy_tier_cmd",
    { projectId: target.project_id, privacyTier: " WORK " }), "tier"), true);
  assert.equal(ok(await invoke("set_project_privacy_tier_cmd",
    { projectId: "no-such-project", privacyTier: "work" }), "tier 2"), false);
  assert.equal(ok(await invoke("toggle_project_memorize_cmd",
    { projectId: target.project_id, enabled: false }), "memorize"), true);
  const changed = ok(await invoke("list_catalog_projects_cmd", { query: "svc-1" }), "after")
    .find((p) => p.project_id === target.project_id);
  assert.equal(changed.privacy_tier, "work_locked");
  assert.equal(changed.memorize_enabled, false);
  const registered = ok(await invoke("list_projects"), "registry")
    .find((p) => p.project_id === target.project_id);
  assert.equal(registered?.isolated, true, JSON.stringify(registered));
  assert.equal(ok(await invoke("deduplicate_projects_now_cmd"), "dedupe"), 0);

  // --- Argument errors come from the frame, through the same channel.
  const missing = await invoke("quick_search_everything_cmd", {});
  assert.deepEqual(missing,
    { ok: false, e: "command quick_search_everything_cmd missing required key query" });
  const wrong = await invoke("list_catalog_tools_cmd", { query: 5 });
  assert.equal(wrong.ok, false);
  assert.equal(wrong.e,
    "invalid args `query` for command `list_catalog_tools_cmd`: invalid type: integer `5`, expected a string");
  console.log("desktop_cmds_catalog: ok");
} catch (e) {
  console.error(e.stack ?? e);
  if (d) console.error(d.desktop.output());
  process.exitCode = 1;
} finally {
  if (d) await d.stop();
  rmSync(user, { recursive: true, force: true });
  clearTimeout(deadline);
}
