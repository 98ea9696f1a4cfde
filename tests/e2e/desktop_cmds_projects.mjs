// Project folders, the onboarding import with its memory inbox, and the handoff capsule, called
// through the page of a real zorv-desktop on a temporary home.
// Usage: xvfb-run -a node desktop_cmds_projects.mjs <zorv-desktop> <zorv>
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openDesktopPage } from "./desktop_commands.mjs";

const [bin] = process.argv.slice(2);
if (!bin) {
  console.error("usage: desktop_cmds_projects.mjs <zorv-desktop> <zorv>");
  process.exit(2);
}

const PROGRESS = "zorv://import-progress";
const work = realpathSync(mkdtempSync(join(tmpdir(), "zorv-e2e-projects-")));
const exports = join(work, "exports");
const project = join(work, "app");
mkdirSync(exports, { recursive: true });
mkdirSync(project, { recursive: true });
const notes = join(exports, "notes.jsonl");
writeFileSync(notes, [
  JSON.stringify({ title: "Linter", text: "Always run the linter before pushing." }),
  JSON.stringify({ title: "Merges", text: "Never merge with failing tests." }),
].join("\n") + "\n");
// No source given for this one: its name makes it a grok export.
const grok = join(exports, "grok_chat.json");
writeFileSync(grok, JSON.stringify([{ title: "Release", text: "Tag releases from the main branch only." }]));

let ctx;
const watchdog = setTimeout(() => {
  console.error("desktop_cmds_projects: timed out");
  rmSync(work, { recursive: true, force: true });
  if (ctx) ctx.desktop.child.kill("SIGKILL");
  process.exit(1);
}, 240_000);

const ok = async (name, args) => {
  const res = await ctx.invoke(name, args);
  assert.ok(res.ok, `${name} failed: ${JSON.stringify(res.e)}`);
  return res.r;
};
const refused = async (name, args, text) => {
  const res = await ctx.invoke(name, args);
  assert.equal(res.ok, false, `${name} should fail`);
  assert.equal(res.e, text);
};

async function onboardingAndInbox() {
  await ctx.listen(PROGRESS);
  const report = await ok("run_onboarding",
    { fresh: false, sources: ["generic-md-jsonl"], paths: [notes, grok] });
  assert.deepEqual(Object.keys(report), ["fresh", "sources_processed", "raw_records_parsed",
    "deduplicated_records", "secrets_scrubbed", "staged_items", "skills_discovered", "staging_path"]);
  assert.equal(report.fresh, false);
  assert.deepEqual(report.sources_processed, [notes, grok]);
  assert.equal(report.staged_items, 3);
  // Events and replies travel apart: wait for the closing phase before reading them all.
  await ctx.waitForEvent(PROGRESS, (p) => p.phase === "Deduplicating & staging memories...");
  const progress = await ctx.events(PROGRESS);
  assert.deepEqual(Object.keys(progress[0]), ["processed_files", "total_files", "threads_used", "phase"]);
  assert.equal(progress[0].phase, "Scanning & parsing in parallel...");
  assert.equal(progress[0].total_files, 2);
  const last = progress.at(-1);
  assert.equal(last.phase, "Deduplicating & staging memories...");
  assert.equal(last.processed_files, 2);

  const cards = await ok("list_memory_inbox");
  assert.equal(cards.length, 3);
  assert.deepEqual(cards.map((c) => c.index), [1, 2, 3]);
  assert.ok(cards.some((c) => c.source === "grok"), JSON.stringify(cards));

  await refused("resolve_memory_card", { index: 1, decision: "maybe" },
    "invalid args `decision` for command `resolve_memory_card`: unknown variant `maybe`, " +
    "expected one of `this_project`, `everywhere`, `skip`");
  await refused("resolve_memory_card", { index: 1, decision: "this_project", projectRoot: "app" },
    "Project folder 'app' does not exist");
  const kept = await ok("resolve_memory_card",
    { index: 1, decision: "this_project", projectRoot: project });
  assert.equal(kept.remaining_items, 2);
  assert.ok(existsSync(join(project, ".zorv", "project_memory.md")));

  const all = await ok("approve_all_memory");
  assert.deepEqual(Object.keys(all), ["approved_items", "promoted_skills", "remaining_items", "updated_files"]);
  assert.equal(all.approved_items, 2);
  assert.equal(all.remaining_items, 0);
  assert.deepEqual(await ok("list_memory_inbox"), []);

  const cleaned = await ok("clean_noisy_imports_cmd");
  assert.deepEqual(Object.keys(cleaned), ["files_scanned", "files_cleaned", "lines_removed", "bytes_saved"]);
}

async function projectFolders() {
  const added = await ok("add_project_folder", { folderPath: ` ${project} `, privateLock: false });
  assert.equal(added.length, 1);
  assert.deepEqual(Object.keys(added[0]),
    ["project_id", "root_path", "display_name", "isolated", "registered_at", "updated_at"]);
  assert.equal(added[0].project_id, project);
  assert.equal(added[0].display_name, "app");
  assert.equal(added[0].isolated, false);
  assert.ok(existsSync(join(project, ".zorv", "config.json")));

  const marker = join(project, ".zorv", "isolated");
  const on = await ok("toggle_project_isolation", { rootPath: project, isolated: true });
  assert.equal(on[0].isolated, true);
  assert.equal(readFileSync(marker, "utf8"), "nda=true\n");
  assert.deepEqual(await ok("list_projects"), on);
  const off = await ok("toggle_project_isolation", { rootPath: project, isolated: false });
  assert.equal(off[0].isolated, false);
  assert.equal(existsSync(marker), false);

  const missing = join(work, "missing");
  await refused("add_project_folder", { folderPath: missing, privateLock: true },
    `Selected folder '${missing}' does not exist`);
  await refused("toggle_project_isolation", { rootPath: missing, isolated: true },
    "Project folder not found");
  await refused("add_project_folder", { folderPath: project },
    "command add_project_folder missing required key privateLock");
}

async function handoff() {
  const capsule = await ok("handoff_agent_capsule_cmd",
    { fromAgent: "codex", toAgent: "claude-code", projectRoot: project, note: "finish the release notes" });
  assert.deepEqual(Object.keys(capsule), ["from_agent", "to_agent", "project_name", "branch",
    "handoff_markdown", "handoff_file_path", "created_at"]);
  const file = join(project, ".zorv", "HANDOFF.md");
  assert.equal(capsule.project_name, "app");
  assert.equal(capsule.handoff_file_path, file);
  assert.ok(capsule.handoff_markdown.startsWith("# Zorv Handoff Capsule (codex -> claude-code)\n"));
  assert.ok(capsule.handoff_markdown.includes("- **Focus Note:** finish the release notes\n"));
  assert.equal(readFileSync(file, "utf8"), capsule.handoff_markdown);

  await refused("handoff_agent_capsule_cmd", { fromAgent: "codex", toAgent: "grok", projectRoot: "app" },
    "Project folder 'app' does not exist");
  const global = await ok("handoff_agent_capsule_cmd", { fromAgent: "codex", toAgent: "grok" });
  assert.equal(global.project_name, "global");
  assert.equal(global.handoff_file_path, null);
}

let failed = false;
try {
  ctx = await openDesktopPage(bin);
  await onboardingAndInbox();
  await projectFolders();
  await handoff();
  console.log("desktop_cmds_projects: ok");
} catch (e) {
  failed = true;
  console.error(e.stack ?? e);
  if (ctx) console.error(ctx.desktop.output().slice(-4000));
} finally {
  if (ctx) await ctx.stop();
  rmSync(work, { recursive: true, force: true });
  clearTimeout(watchdog);
}
process.exit(failed ? 1 : 0);
