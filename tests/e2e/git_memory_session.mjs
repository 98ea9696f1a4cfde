// A real zorv-desktop audits and optimises its home's git repository through the official MCP
// client: the audit changes nothing, the first apply completes the managed rules and runs every
// housekeeping step, and a second apply leaves the rule files byte for byte as they were.
// Usage: node git_memory_session.mjs <zorv-desktop>
import { execFile, execFileSync } from "node:child_process";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { startDesktop } from "./desktop_process.mjs";

const [, , bin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));

const desktop = await startDesktop(bin);
try {
  const home = desktop.home;
  const git = (...args) => execFileSync("git", ["-C", home, ...args], {
    encoding: "utf8", env: { PATH: process.env.PATH, HOME: home },
  });
  execFileSync("git", ["init", "-q", "--bare", "-b", "main", `${home}-remote.git`]);
  git("init", "-q", "-b", "main");
  git("remote", "add", "origin", `${home}-remote.git`);
  writeFileSync(join(home, ".gitconfig"), "[user]\n\tname = e2e\n\temail = e2e@example.org\n");
  writeFileSync(join(home, "01_MEMORY", "note.md"), "# Note\n");
  git("add", "01_MEMORY");
  git("commit", "-qm", "memory");
  git("push", "-q", "origin", "main");
  const before = readFileSync(join(home, ".gitignore"));

  const calls = [
    ["tool_git_optimize_memory", {}],
    ["tool_git_optimize_memory", { apply: true }],
    ["tool_git_optimize_memory", { apply: true }],
    ["tool_git_optimize_memory", { apply: "yes" }],
  ];
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const run = async () => {
    const { stdout } = await promisify(execFile)(process.execPath, [join(here, "model_tools_client.mjs")], {
      env: {
        PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath,
        ZORV_MCP_URL: desktop.mcpUrl, ZORV_TOKEN: token, ZORV_CALLS: JSON.stringify(calls.splice(0, 1)),
      },
      timeout: 120_000,
    });
    return JSON.parse(stdout.trim().split("\n").pop());
  };

  const audit = await run();
  assert.ok(audit.tools.includes("tool_git_optimize_memory"));
  const report = audit.calls[0].result;
  assert.ok(report, JSON.stringify(audit));
  assert.equal(report.git_initialized, true);
  assert.equal(report.remote_configured, true);
  assert.equal(report.applied, false);
  assert.equal(report.gitattributes_valid, false);
  assert.ok(report.missing_gitignore_rules.includes("/projects/"), JSON.stringify(report));
  assert.ok(report.tracked_memory_files >= 1);
  assert.deepEqual(readFileSync(join(home, ".gitignore")), before, "the audit only reads");

  const applied = (await run()).calls[0].result;
  assert.ok(applied, "first apply");
  for (const flag of ["applied", "gitignore_valid", "gitattributes_valid", "pruned_remote_refs",
    "pruned_lfs", "gc_ran"]) {
    assert.equal(applied[flag], true, `${flag}: ${JSON.stringify(applied)}`);
  }
  assert.deepEqual(applied.missing_gitignore_rules, []);
  const ignore = readFileSync(join(home, ".gitignore"));
  const attributes = readFileSync(join(home, ".gitattributes"));
  assert.ok(attributes.toString().startsWith("# Zorv Managed Git LFS Rules\n*.png filter=lfs"));

  const again = (await run()).calls[0].result;
  assert.equal(again.applied, true);
  assert.deepEqual(readFileSync(join(home, ".gitignore")), ignore);
  assert.deepEqual(readFileSync(join(home, ".gitattributes")), attributes);

  const refused = (await run()).calls[0];
  assert.equal(refused.error?.code, -32602, JSON.stringify(refused));
  console.log("git_memory_session: ok");
} finally {
  desktop.child.kill("SIGKILL");
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(`${desktop.home}-remote.git`, { recursive: true, force: true });
}
