// A real zorv-desktop on a fresh home serves the learning tools to the official MCP client:
// a compiler error in the MCP log becomes a lesson that forced rescans strengthen; a proposed
// workflow surfaces once through ctx_retrieve, is applied, snoozed and refined; a guardrail is
// reopened; the evolution pass promotes the lesson into decisions.md once.
// Usage: node learning_sdk_session.mjs <zorv-desktop>
import { execFile } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { startDesktop } from "./desktop_process.mjs";

const [, , bin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const kLesson = "0b6e779a9398d097";
const kTitle = "Verify exact crate exports and signatures before importing";
const kRule = "Inspect target mod.rs/lib.rs or query Graphify AST before emitting Rust/TS imports.";

const desktop = await startDesktop(bin, {
  prepareHome: (home) => {
    writeFileSync(join(home, "mcp_logs.jsonl"), JSON.stringify({
      timestamp: "2026-01-01T00:00:00Z", level: "error", component: "agent", tool: "cargo",
      message: "error[E0425]: cannot find function `load_all` in this scope", detail: null,
    }) + "\n");
    mkdirSync(join(home, ".git"));
  },
});
try {
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const { stdout } = await promisify(execFile)(process.execPath, [join(here, "learning_sdk_client.mjs")], {
    env: {
      PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath, ZORV_MCP_URL: desktop.mcpUrl,
      ZORV_TOKEN: token,
    },
    timeout: 90_000,
  });
  const seen = JSON.parse(stdout.trim().split("\n").pop());
  assert.deepEqual(seen.schemaErrors, []);
  for (const name of ["tool_learn_from_failures", "tool_suggest_improvements", "tool_apply_suggestion",
    "tool_evolve_memory", "tool_synthesize_rule_note", "tool_reopen_guardrail"]) {
    assert.ok(seen.tools.includes(name), name);
  }

  // Before any lesson the policy is the default one.
  assert.deepEqual(seen.ctxFresh.do_rules,
    ["DO verify builds, tests, file symbols, and live UI state empirically before claiming completion."]);
  assert.deepEqual(seen.ctxFresh.do_not_rules,
    ["DO NOT run git commit or git push silently unless the user explicitly invokes /Git-Push."]);

  // The compiler error, and the unverified status of the first retrieval's telemetry line.
  assert.equal(seen.mined.new_lessons, 2, readFileSync(join(desktop.home, "lessons.json"), "utf8"));
  assert.equal(seen.mined.lessons_md_path, join(desktop.home, "01_MEMORY", "lessons.md"));
  assert.ok(seen.forced.every((r) => r.updated_lessons >= 2), JSON.stringify(seen.forced));
  const lessons = JSON.parse(readFileSync(join(desktop.home, "lessons.json"), "utf8"));
  const lesson = lessons.find((l) => l.id === kLesson);
  assert.ok(lesson, JSON.stringify(lessons));
  assert.equal(lesson.seen_count, 3);
  assert.equal(lesson.severity, 5);
  assert.equal(lesson.evidence_source, "mcp_logs.jsonl");
  assert.ok(readFileSync(join(desktop.home, "01_MEMORY", "lessons.md"), "utf8")
    .includes(`## [hallucinated_symbol] ${kTitle} (seen=3x, severity=5/5)\n`));

  const proposed = seen.proposal.proposed;
  const target = join(desktop.home, "workflows", "deploy-flow.md");
  assert.equal(proposed.kind, "create_workflow");
  assert.equal(proposed.confidence_pct, 91);
  assert.equal(proposed.target_path, target);
  assert.deepEqual(seen.proposal.ready_to_surface.map((s) => s.id), [proposed.id]);
  assert.equal(seen.ctxSurfaced.pending_suggestions.length, 1, JSON.stringify(seen.ctxSurfaced));
  assert.equal(seen.ctxSurfaced.suggestion_prompt_markdown,
    "> 💡 **Zorv Auto-Suggest**\n" +
    `> - **[workflow | 91% | 1-click confirm]** \`Deploy Flow\` — Ship the service safely (Target: \`${target}\` | ID: \`${proposed.id}\`)\n` +
    "> *Reply `save <id>`, `snooze <id>` (7d), or `dismiss <id>`.*");
  assert.deepEqual(seen.ctxAgain.pending_suggestions, []);
  assert.equal(seen.ctxAgain.suggestion_prompt_markdown, null);
  assert.ok(seen.ctxSurfaced.do_rules.includes(`DO: ${kRule}`), JSON.stringify(seen.ctxSurfaced.do_rules));

  assert.equal(seen.applied.status, "applied");
  assert.equal(readFileSync(target, "utf8"),
    "---\ndescription: Deploy Flow\n---\n\n# Workflow: Deploy Flow\n\n## Steps\n1. Build the image\n2. Roll out\n");
  assert.equal(seen.duplicate.code, -32602);
  assert.match(seen.duplicate.message,
    /Invalid configuration: Artifact 'deploy-flow' already exists for CreateWorkflow/);

  assert.equal(seen.snoozed.snoozed, true);
  const days = (Date.parse(seen.snoozed.suggestion.snoozed_until) - Date.now()) / 86_400_000;
  assert.ok(days > 89.9 && days <= 90, String(days));

  assert.deepEqual(seen.note, {
    do_not_rule: "DO NOT Push to main", do_rule: "DO Tests pass",
    precise_summary: "Title: Deploy Flow\nDO Tests pass\nDO NOT Push to main\n" +
      "Cause: User guardrail refinement: never push to main; make sure tests pass",
    prevention_rule: "DO Tests pass. DO NOT Push to main.",
    root_cause: "User guardrail refinement: never push to main; make sure tests pass",
    title: "Deploy Flow",
  });
  assert.equal(seen.reopened.title, `Review Guardrail: ${kTitle}`);
  assert.equal(seen.reopened.status, "pending");
  assert.ok(seen.reopened.rationale.startsWith("Re-opened guardrail (seen 3x, Sev 5/5) — Cause: "),
    seen.reopened.rationale);

  assert.equal(seen.evolved.promoted_rules, 2, JSON.stringify(seen.evolved));
  assert.equal(seen.evolved.git_sync_note, null);
  assert.equal(seen.evolvedAgain.promoted_rules, 0);
  // Nothing reaches a remote here, so the pass reports no sync.
  assert.equal(seen.evolvedAgain.git_synced, false);
  // The home's `.git` is an empty folder, so the push fails and the pass says why.
  assert.match(seen.evolvedAgain.git_sync_note, /^Skipped remote push: /);
  const decisions = readFileSync(join(desktop.home, "01_MEMORY", "decisions.md"), "utf8");
  assert.equal(decisions.split(`<!-- zorv-lesson:${kLesson} -->`).length, 2, decisions);
  assert.ok(decisions.includes(`- **[Auto-Evolved Rule]** ${kTitle} — ${kRule}\n`), decisions);
  assert.match(seen.unknownApply.message, /Invalid configuration: Unknown suggestion id: nope/);
  console.log("learning_sdk_session: ok");
} finally {
  desktop.child.kill("SIGKILL");
  rmSync(desktop.home, { recursive: true, force: true });
}
