// The repository commands of a real zorv-desktop through its page: the home's memory
// repository connected, pushed and pulled against a bare remote, a skills repository linked,
// inspected, pushed and pulled against another, and the memory tidy pass on a fixture home.
// Usage: xvfb-run -a node desktop_cmds_repos.mjs <zorv-desktop> <zorv>
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";

const [, , bin] = process.argv;
const overall = setTimeout(() => { console.error("desktop_cmds_repos: timed out"); process.exit(2); },
  240_000);

const outside = mkdtempSync(join(tmpdir(), "zorv-e2e-repos-"));
const git = (cwd, ...args) => execFileSync("git", args, {
  cwd, encoding: "utf8", timeout: 30_000,
  env: { PATH: process.env.PATH, HOME: outside, GIT_CONFIG_NOSYSTEM: "1" },
});
const write = (path, text) => { mkdirSync(dirname(path), { recursive: true }); writeFileSync(path, text); };
writeFileSync(join(outside, ".gitconfig"), "[user]\n\tname = e2e\n\temail = e2e@example.org\n");

// Makes a commit in a fresh clone of `remote` with the given files and pushes it.
const pushFrom = (remote, name, files) => {
  const clone = join(outside, name);
  git(outside, "clone", "-q", remote, clone);
  for (const [path, text] of Object.entries(files)) write(join(clone, path), text);
  git(clone, "add", "-A", "-f");
  git(clone, "commit", "-qm", name);
  git(clone, "push", "-q", "origin", "HEAD:main");
};

const memoryRemote = join(outside, "memory.git");
const skillsRemote = join(outside, "skills.git");
const skillsRepo = join(outside, "custom skills");
git(outside, "init", "-q", "--bare", "-b", "main", memoryRemote);
git(outside, "init", "-q", "--bare", "-b", "main", skillsRemote);
const untidy = "---\nname: dup\n---\n# Dup\n- Run tests\n* run TESTS\n";

let session;
let failed = false;
try {
  session = await openDesktopPage(bin, {
    prepareHome: (home) => {
      writeFileSync(join(home, ".gitconfig"), "[user]\n\tname = e2e\n\temail = e2e@example.org\n");
      write(join(home, "skills", "dup", "SKILL.md"), untidy);
      write(join(home, "01_MEMORY", "note.md"), "# Note\n\nShip on Fridays only after review.\n");
    },
  });
  const { invoke, desktop } = session;
  const home = desktop.home;
  const must = async (name, args) => {
    const res = await invoke(name, args);
    assert.equal(res.ok, true, `${name}: ${JSON.stringify(res)}`);
    return res.r;
  };
  const refused = async (name, args) => {
    const res = await invoke(name, args);
    assert.equal(res.ok, false, `${name} should fail: ${JSON.stringify(res)}`);
    return String(res.e);
  };

  // Memory repository.
  assert.equal(await refused("sync_remote_pull_cmd", {}),
    "Invalid configuration: ~/.zorv/ is not initialized as a Git sync repo; run `zorv sync-remote init <url>` first");
  assert.equal(await refused("sync_remote_connect", { remoteUrl: "   ", pullNow: false }),
    "Invalid configuration: Remote URL cannot be empty");
  assert.match(await refused("sync_remote_connect", { remoteUrl: memoryRemote }), /pullNow/);
  const connected = await must("sync_remote_connect", { remoteUrl: ` ${memoryRemote} `, pullNow: false });
  assert.deepEqual(Object.keys(connected), ["action", "remote_url", "branch", "committed", "output"]);
  assert.equal(connected.action, "init");
  assert.equal(connected.remote_url, memoryRemote);
  assert.equal(connected.branch, "main");
  const pushed = await must("sync_remote_push_cmd", {});
  assert.equal(pushed.action, "push");
  assert.equal(pushed.committed, true);
  assert.equal(git(outside, "--git-dir", memoryRemote, "log", "-1", "--format=%s", "main").trim(),
    "zorv: sync portable memory & skills");
  assert.ok(git(outside, "--git-dir", memoryRemote, "ls-tree", "-r", "--name-only", "main")
    .split("\n").includes("01_MEMORY/note.md"));
  pushFrom(memoryRemote, "memory-clone", { "01_MEMORY/from-elsewhere.md": "# Elsewhere\n\nA note.\n" });
  const pulled = await must("sync_remote_pull_cmd", {});
  assert.equal(pulled.action, "pull");
  assert.equal(pulled.committed, false);
  assert.ok(existsSync(join(home, "01_MEMORY", "from-elsewhere.md")), "the pull brought the note");
  // Files the user committed from a plain clone under names the memory rules keep home stay in
  // the repository; an edit to one of them is reported, not pushed.
  const usersFiles = {
    "02_DOMAINS/agents/claude-tips.md": "# Tips\n", "02_DOMAINS/ml/models/pricing.md": "# Prices\n",
    "skills/deploy/reference/ssh.key": "not really a key\n",
  };
  pushFrom(memoryRemote, "memory-users-files", usersFiles);
  await must("sync_remote_pull_cmd", {});
  write(join(home, "skills", "deploy", "reference", "ssh.key"), "edited here\n");
  write(join(home, "01_MEMORY", "from-elsewhere.md"), "# Elsewhere\n\nA note, edited here.\n");
  const kept = await must("sync_remote_push_cmd", {});
  assert.equal(kept.committed, true);
  assert.match(kept.output, /Held back .*: skills\/deploy\/reference\/ssh\.key$/);
  for (const [path, text] of Object.entries(usersFiles)) {
    assert.equal(git(outside, "--git-dir", memoryRemote, "show", `main:${path}`), text, path);
  }
  assert.equal(git(outside, "--git-dir", memoryRemote, "show", "main:01_MEMORY/from-elsewhere.md"),
    "# Elsewhere\n\nA note, edited here.\n");
  const audit = await must("audit_or_optimize_git_memory_cmd", { memoryAutoPushFreq: "24h" });
  assert.equal(audit.git_initialized, true);
  assert.equal(audit.remote_configured, true);
  assert.equal(audit.applied, false);
  assert.equal(JSON.parse(readFileSync(join(home, "ui_prefs.json"), "utf8")).memory_auto_push_freq, "daily");

  // Skills repository.
  assert.equal(await refused("skills_repo_pull_cmd", {}), "Invalid configuration: No custom skills repo linked");
  assert.equal(await refused("connect_skills_repo_cmd", { repoPath: "  " }),
    "Invalid configuration: Skills repo folder path cannot be empty");
  write(join(skillsRepo, "skills", "alpha", "SKILL.md"), "---\nname: alpha\ndescription: A\n---\nbody\n");
  const linked = await must("connect_skills_repo_cmd", { repoPath: skillsRepo, remoteUrl: skillsRemote });
  assert.equal(linked.repo_path, skillsRepo);
  assert.equal(linked.found, true);
  assert.equal(linked.git_initialized, true);
  assert.equal(linked.remote_url, skillsRemote);
  assert.equal(linked.skills_count, 1);
  const status = await must("get_skills_repo_status_cmd", { skillsAutoSyncPush: true, skillsAutoPushFreq: "1H" });
  assert.equal(status.found, true);
  assert.equal(status.applied, false);
  const prefs = JSON.parse(readFileSync(join(home, "ui_prefs.json"), "utf8"));
  assert.equal(prefs.skills_auto_sync_push, true);
  assert.equal(prefs.skills_auto_push_freq, "hourly");
  assert.equal(prefs.memory_auto_push_freq, "daily", "the earlier preference stays");
  const skillsPushed = await must("skills_repo_push_cmd", { message: "e2e skills" });
  assert.equal(skillsPushed.action, "push");
  assert.equal(skillsPushed.committed, true);
  assert.equal(git(outside, "--git-dir", skillsRemote, "log", "-1", "--format=%s", "main").trim(), "e2e skills");
  pushFrom(skillsRemote, "skills-clone", { "skills/beta/SKILL.md": "---\nname: beta\ndescription: B\n---\nbody\n" });
  const skillsPulled = await must("skills_repo_pull_cmd", {});
  assert.equal(skillsPulled.action, "pull");
  assert.equal(skillsPulled.branch, "main");
  assert.ok(existsSync(join(skillsRepo, "skills", "beta", "SKILL.md")));
  const indexed = await must("sync_external_skills_cmd", {});
  assert.equal(indexed.report.skills_indexed, 2);
  assert.equal(indexed.report.sync_script_executed, false);
  assert.deepEqual(indexed.skills.map((s) => s.name), ["alpha", "beta"]);
  assert.ok(Array.isArray(await must("list_skills", {})));

  // The tidy pass on the fixture skill.
  const tidy = await must("run_tidy_memory", {});
  assert.deepEqual(Object.keys(tidy), ["agent_id", "skills_scanned", "skills_compressed", "lines_saved",
    "duplicate_chunks_removed", "expired_edges_pruned"]);
  assert.equal(tidy.agent_id, "vovoreroder");
  assert.ok(tidy.skills_scanned >= 1);
  assert.equal(tidy.skills_compressed, 1);
  assert.ok(!readFileSync(join(home, "skills", "dup", "SKILL.md"), "utf8").includes("run TESTS"));
  const backups = readdirSync(join(home, "skills", "dup", ".snapshots"));
  assert.equal(backups.length, 1);
  assert.match(backups[0], /^pre-reduce-\d+\.md$/);
  assert.equal(readFileSync(join(home, "skills", "dup", ".snapshots", backups[0]), "utf8"), untidy);
  console.log("desktop_cmds_repos: ok");
} catch (e) {
  failed = true;
  console.error(e);
  if (session) console.error(session.desktop.output());
} finally {
  if (session) await session.stop();
  rmSync(outside, { recursive: true, force: true });
  clearTimeout(overall);
}
process.exit(failed ? 1 : 0);
