// A real zorv-desktop serves loop_checkpoint and guardrail_verify to the official MCP client on
// an isolated git project: a baseline, three failures whose third rolls the tree back, then a
// verification that runs an allowed command. The results match their output schemas and the
// loop and verification events reach the project's own telemetry file.
// Usage: node guardrails_sdk_session.mjs <zorv-desktop>
import { execFile, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { startDesktop } from "./desktop_process.mjs";

const [, , bin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const kBranch = "feature/f-1";

const project = mkdtempSync(join(tmpdir(), "zorv-guard-"));
const git = (...args) => execFileSync("git", ["-C", project, ...args], { encoding: "utf8" }).trim();
git("init", "-q", "-b", "main");
writeFileSync(join(project, "app.txt"), "good\n");
git("add", "-A");
git("-c", "user.name=e2e", "-c", "user.email=e2e@example.org", "commit", "-qm", "good");
git("checkout", "-q", "-b", kBranch);
// An isolated project keeps its loop state and its telemetry to itself.
mkdirSync(join(project, ".zorv"));
writeFileSync(join(project, ".zorv", "isolated"), "");

const desktop = await startDesktop(bin);
try {
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const { stdout } = await promisify(execFile)(process.execPath, [join(here, "guardrails_sdk_client.mjs")], {
    env: {
      PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath, ZORV_MCP_URL: desktop.mcpUrl,
      ZORV_TOKEN: token, ZORV_PROJECT: project, ZORV_BRANCH: kBranch,
    },
    timeout: 60_000,
  });
  const seen = JSON.parse(stdout.trim().split("\n").pop());
  assert.deepEqual(seen.schemaErrors, []);

  assert.equal(seen.baseline.status, "BASELINE_SAVED", JSON.stringify(seen.baseline));
  assert.equal(seen.baseline.scope_lock, "standard");
  const projectId = project.split("/").pop();
  assert.equal(seen.baseline.baseline_id, `base:${projectId}:${kBranch}:${seen.good.slice(0, 12)}`);

  assert.deepEqual(seen.strikes.map((s) => s.status),
    ["STRIKE_RECORDED", "STRIKE_RECORDED", "ATOMIC_ROLLBACK_EXECUTED"]);
  assert.deepEqual(seen.strikes.map((s) => s.strike_count), [1, 2, 0]);
  const rollback = seen.strikes[2];
  assert.equal(rollback.rolled_back, true);
  assert.equal(rollback.rollback_target_sha, seen.good);
  assert.equal(seen.headAfter, seen.good);
  assert.equal(readFileSync(join(project, "app.txt"), "utf8"), "good\n");
  assert.equal(existsSync(join(project, "stray.txt")), false);
  assert.ok(existsSync(join(project, ".zorv", "isolated")), ".zorv survives the clean");
  assert.equal(readFileSync(join(project, ".zorv", "HANDOFF.md"), "utf8"),
    `# Zorv Handoff (Rolled Back)\n\n- **Branch:** \`${kBranch}\`\n- **Target SHA:** ` +
    `\`${seen.good.slice(0, 12)}\`\n- **Reason:** run 3 failed\n`);

  assert.equal(seen.verify.passed, true, JSON.stringify(seen.verify));
  assert.deepEqual(seen.verify.violations, []);
  assert.deepEqual(seen.verify.command_output.argv, ["git", "status", "--short"]);
  assert.equal(seen.verify.command_output.exit_code, 0);
  assert.equal(seen.verify.command_output.parsed_tests, null);

  const events = readFileSync(join(project, ".zorv", "telemetry.jsonl"), "utf8").trim().split("\n")
    .map((line) => JSON.parse(line));
  const types = events.map((e) => e.event_type);
  for (const type of ["loop_baseline", "loop_strike", "loop_rollback", "guardrail_verify"]) {
    assert.ok(types.includes(type), `${type} in ${types}`);
  }
  for (const e of events) {
    assert.equal(e.project_id, projectId);
    assert.equal(e.branch, kBranch);
  }
  assert.equal(existsSync(join(desktop.home, "telemetry.jsonl")) &&
    readFileSync(join(desktop.home, "telemetry.jsonl"), "utf8").includes("loop_"), false,
  "an isolated project's loop events stay out of the home's log");
  console.log("guardrails_sdk_session: ok");
} finally {
  desktop.child.kill("SIGKILL");
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(project, { recursive: true, force: true });
}
