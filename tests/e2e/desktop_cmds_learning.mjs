// The learning commands of a real zorv-desktop, called through its page: an evolution pass on a
// home whose memory is a git repository pushes to a bare remote; lessons and suggestions are
// listed and one is dismissed; context compression and the chain plan answer; a memory the
// official MCP client proposes without an approval form waits in the window's suggestion list.
// Usage: xvfb-run -a node desktop_cmds_learning.mjs <zorv-desktop> <zorv>
// (run with --commit-client it is the MCP client side: env ZORV_MCP_URL, ZORV_TOKEN).
import { execFile, execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";

const kLimitMs = 240_000;

// The agent's side: one memory_commit that asks for approval from a client that declares no
// elicitation, so the card cannot be shown and the proposal has to wait.
async function commitClient() {
  const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
  const { StreamableHTTPClientTransport } =
    await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
  const transport = new StreamableHTTPClientTransport(new URL(process.env.ZORV_MCP_URL), {
    requestInit: { headers: { Authorization: `Bearer ${process.env.ZORV_TOKEN}` } },
  });
  const client = new Client({ name: "zorv-learning-window-e2e", version: "1.0.0" });
  await client.connect(transport);
  const reply = await client.callTool({
    name: "memory_commit",
    arguments: {
      tier: "long_term", key: "Rotate the staging keys monthly",
      content: "Staging API keys are rotated on the first Monday.", evidence: ["ops-runbook.md"],
      auto_suggest: true, stage_idx: 1,
    },
  });
  if (reply.isError) throw new Error(JSON.stringify(reply.content));
  console.log(JSON.stringify(reply.structuredContent));
  await client.close();
}

if (process.argv[2] === "--commit-client") {
  const watchdog = setTimeout(() => { console.error("commit client timed out"); process.exit(3); }, 60_000);
  await commitClient();
  clearTimeout(watchdog);
  process.exit(0);
}

const { openDesktopPage } = await import("./desktop_commands.mjs");
const [, , bin] = process.argv;
const self = fileURLToPath(import.meta.url);
const watchdog = setTimeout(() => { console.error("desktop_cmds_learning: timed out"); process.exit(2); }, kLimitMs);

// One lesson seen often enough and severe enough to be promoted into decisions.md.
const kLesson = {
  id: "e2e-lesson-1", archetype: "verification_gap", title: "Run the migrations first",
  symptom: "tests failed on a missing column", root_cause: "schema was behind",
  prevention_rule: "Run the migrations before the test suite", evidence_source: "e2e",
  seen_count: 3, severity: 4, keywords: ["migrations"],
  first_seen: "2026-01-01T00:00:00Z", last_seen: "2026-01-02T00:00:00Z",
};

let remote;
let homeDir;
let ui;
try {
  ui = await openDesktopPage(bin, {
    prepareHome: (home) => {
      homeDir = home;
      remote = `${home}-remote.git`;
      const git = (...args) => execFileSync("git", ["-C", home, ...args], { timeout: 20_000 });
      execFileSync("git", ["init", "-q", "--bare", "-b", "main", remote], { timeout: 20_000 });
      git("init", "-q", "-b", "main");
      git("remote", "add", "origin", remote);
      writeFileSync(join(home, ".gitconfig"), "[user]\n\tname = e2e\n\temail = e2e@example.org\n");
      mkdirSync(join(home, "01_MEMORY"), { recursive: true });
      writeFileSync(join(home, "01_MEMORY", "reflexes.md"), "# Reflexes\n\nKeep commits small.\n");
      writeFileSync(join(home, "lessons.json"), JSON.stringify([kLesson], null, 2));
    },
  });
  const { invoke, desktop } = ui;

  // The pass commits and pushes the memory; the promoted rule reaches the bare repository.
  const evolved = await invoke("run_auto_evolution_cmd", { autoGitSync: true });
  assert.ok(evolved.ok, JSON.stringify(evolved));
  assert.deepEqual(Object.keys(evolved.r), [
    "lessons_new", "lessons_total", "promoted_rules", "chunks_deduped", "expired_edges_pruned",
    "files_resynced", "vectors_written", "suggestions_total", "git_synced", "git_sync_note",
  ]);
  assert.equal(evolved.r.promoted_rules, 1, JSON.stringify(evolved.r));
  assert.equal(evolved.r.git_synced, true, JSON.stringify(evolved.r));
  assert.match(evolved.r.git_sync_note, /^branch=main committed=true output=/);
  const pushed = execFileSync("git", ["--git-dir", remote, "show", "main:01_MEMORY/decisions.md"],
    { timeout: 20_000 }).toString();
  assert.ok(pushed.includes("<!-- zorv-lesson:e2e-lesson-1 -->"), pushed);
  assert.ok(pushed.includes("- **[Auto-Evolved Rule]** Run the migrations first — Run the migrations before the test suite"), pushed);
  const quiet = await invoke("run_auto_evolution_cmd", { autoGitSync: false });
  assert.ok(quiet.ok, JSON.stringify(quiet));
  assert.equal(quiet.r.git_synced, false);
  assert.equal(quiet.r.git_sync_note, null);

  // Lessons and suggestions: the guardrail reopened for review, then dismissed.
  const reopened = await invoke("reopen_guardrail_cmd", { lessonId: "e2e-lesson-1" });
  assert.ok(reopened.ok, JSON.stringify(reopened));
  assert.equal(reopened.r.title, "Review Guardrail: Run the migrations first");
  const listed = await invoke("list_lessons_and_suggestions_cmd", {});
  assert.ok(listed.ok, JSON.stringify(listed));
  assert.deepEqual(Object.keys(listed.r), ["lessons", "suggestions"]);
  assert.ok(listed.r.lessons.some((l) => l.id === "e2e-lesson-1"));
  assert.ok(listed.r.suggestions.some((s) => s.id === reopened.r.id && s.status === "pending"));
  const dismissed = await invoke("apply_or_dismiss_suggestion_cmd", { id: reopened.r.id, dismiss: true });
  assert.ok(dismissed.ok, JSON.stringify(dismissed));
  assert.equal(dismissed.r.suggestions.find((s) => s.id === reopened.r.id).status, "dismissed");
  const unknown = await invoke("apply_or_dismiss_suggestion_cmd", { id: "nope" });
  assert.deepEqual(unknown, { ok: false, e: "Invalid configuration: Unknown suggestion id: nope" });

  // Compression and the chain plan answer their records in their own key order.
  const log = Array.from({ length: 300 }, (_, i) => `step ${i}: compiling unit ${i}`).join("\n") +
    "\nerror: linker failed on symbol frobnicate\n";
  const compressed = await invoke("compress_context_cmd", { text: log, targetTokens: 120, focusQuery: "linker" });
  assert.ok(compressed.ok, JSON.stringify(compressed));
  assert.deepEqual(Object.keys(compressed.r), [
    "original_tokens", "compressed_tokens", "tokens_saved", "savings_pct", "lines_in", "lines_out",
    "compressed_text",
  ]);
  assert.ok(compressed.r.compressed_tokens < compressed.r.original_tokens, JSON.stringify(compressed.r));
  assert.ok(compressed.r.compressed_text.includes("linker failed"));
  const plan = await invoke("plan_mcp_chain_cmd", { goal: "search the docs then open a pull request" });
  assert.ok(plan.ok, JSON.stringify(plan));
  assert.deepEqual(Object.keys(plan.r), [
    "goal", "discovered_servers", "stages", "matched_skills", "recommended_batch_dag", "warnings",
    "summary_markdown",
  ]);
  assert.equal(plan.r.goal, "search the docs then open a pull request");
  const noGoal = await invoke("plan_mcp_chain_cmd", {});
  assert.deepEqual(noGoal, { ok: false, e: "command plan_mcp_chain_cmd missing required key goal" });

  // A client without the approval form: the proposal waits among the window's suggestions.
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const { stdout } = await promisify(execFile)(process.execPath, [self, "--commit-client"], {
    env: {
      PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath,
      ZORV_MCP_URL: desktop.mcpUrl, ZORV_TOKEN: token,
    },
    timeout: 90_000,
  });
  const committed = JSON.parse(stdout.trim().split("\n").pop());
  assert.equal(committed.status, "PENDING_USER_APPROVAL", JSON.stringify(committed));
  assert.equal(typeof committed.queued_suggestion_id, "string", JSON.stringify(committed));
  const waiting = await invoke("list_lessons_and_suggestions_cmd", { refresh: false });
  assert.ok(waiting.ok, JSON.stringify(waiting));
  const queued = waiting.r.suggestions.find((s) => s.id === committed.queued_suggestion_id);
  assert.ok(queued, JSON.stringify(waiting.r.suggestions.map((s) => s.id)));
  assert.equal(queued.title, "Rotate the staging keys monthly");
  assert.equal(queued.status, "pending");

  console.log("desktop_cmds_learning: ok");
  const ended = await ui.stop();
  ui = undefined;
  assert.ok(ended, "the program did not end after SIGINT");
} catch (e) {
  console.error(e.stack ?? e);
  if (ui) console.error(ui.desktop.output());
  process.exitCode = 1;
} finally {
  if (ui) await ui.stop().catch(() => {});
  if (homeDir) rmSync(homeDir, { recursive: true, force: true });
  if (remote) rmSync(remote, { recursive: true, force: true });
  clearTimeout(watchdog);
}
