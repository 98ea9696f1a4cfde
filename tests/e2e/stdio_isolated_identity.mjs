// Every way into one isolated repository is that repository, over `zorv mcp --stdio`. With
// `p` marked (its `.zorv/isolated` untracked, as the window writes it), each shape of
// `project_root` (the root itself as the control, a folder below it that does not exist yet, a
// link and then a folder, a worktree without the marker, a worktree whose branch tracks it, a
// bind mount of a folder of it) gets what the root gets: a shared commit refused, private
// commits and the queries of search and truth_lookup kept in `p/.zorv` alone, nothing of them
// anywhere in the home nor in another agent's search nor in the pushed memory repository. A
// scan finds nothing of `p` from below its marker: a scan root inside it, a worktree of it, a
// bind mount of a repository inside it.
// Usage: node stdio_isolated_identity.mjs <zorv>
import { execFileSync, spawnSync } from "node:child_process";
import {
  existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { stdioServer } from "./stdio_server.mjs";

const [, , zorvBin] = process.argv;
const base = mkdtempSync(join(tmpdir(), "zorv-e2e-isoid-"));
const home = join(base, "home");
const env = { PATH: process.env.PATH, HOME: base, NO_COLOR: "1" };

function git(dir, ...args) {
  return execFileSync("git", ["-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com",
    ...args], { encoding: "utf8", env });
}

function writeAt(file, text) {
  mkdirSync(join(file, ".."), { recursive: true });
  writeFileSync(file, text);
}

function makeRepo(dir, files) {
  for (const [rel, text] of Object.entries(files)) writeAt(join(dir, rel), text);
  git(dir, "init", "-q", "-b", "main");
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "-m", "init");
  return dir;
}

// Every regular file below `dir` (links not followed).
function filesUnder(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(path));
    else if (entry.isFile()) out.push(path);
  }
  return out;
}

const holds = (file, word) => ["", "-wal"].some((suffix) =>
  existsSync(file + suffix) && readFileSync(file + suffix).includes(word));
const homeFilesHolding = (word) => filesUnder(home).filter((f) => readFileSync(f).includes(word));

// The marked repository: its own README, a folder of sources, an ordinary repository inside it,
// a branch that tracks the marker, and two worktrees under the scan root.
const p = makeRepo(join(base, "p"), {
  "README.md": "# P\nThe ivorylatch plan is secret.\n", "src/app.md": "The umberquill app.\n",
});
git(p, "checkout", "-q", "-b", "tracked");
writeAt(join(p, ".zorv", "isolated"), "nda=true\n");
git(p, "add", "-f", ".zorv/isolated");
git(p, "commit", "-q", "-m", "marker");
git(p, "checkout", "-q", "main");
writeAt(join(p, ".zorv", "isolated"), "nda=true\n");
makeRepo(join(p, "vendor", "lib"), { "lib.md": "# Lib\nThe garnetwhisk deal is secret.\n" });
const scanRoot = join(base, "scan");
makeRepo(join(scanRoot, "open"), { "README.md": "# Open\nThe lanternfig tool is public.\n" });
git(p, "worktree", "add", "-q", "-b", "wt", join(scanRoot, "wt-plain"));
git(p, "worktree", "add", "-q", join(scanRoot, "wt-tracked"), "tracked");
assert.ok(!existsSync(join(scanRoot, "wt-plain", ".zorv")));
assert.ok(existsSync(join(scanRoot, "wt-tracked", ".zorv", "isolated")));
symlinkSync(p, join(base, "link-p"));
// Bind mounts are made in the server's own mount namespace, where the system allows one.
const boundSrc = join(base, "bound-src");
const boundLib = join(scanRoot, "bound-lib");
mkdirSync(boundSrc);
mkdirSync(boundLib);
const binds = [[join(p, "src"), boundSrc], [join(p, "vendor", "lib"), boundLib]];
const bindScript = 'mount --bind "$1" "$2" && mount --bind "$3" "$4" && shift 4 && exec "$@"';
const bindArgs = ["-m", "--propagation", "private", "sh", "-c", bindScript, "sh", ...binds.flat()];
const canBind = spawnSync("unshare", [...bindArgs, "true"], { stdio: "ignore" }).status === 0;
if (!canBind) console.log("stdio_isolated_identity: no mount namespace here; bind rows skipped");

execFileSync(zorvBin, ["--home", home, "init"], { env, stdio: "ignore" });
// The home is a memory repository with a remote, as a user who syncs it has it.
const remote = join(base, "remote.git");
execFileSync("git", ["init", "-q", "--bare", "-b", "main", remote]);
writeFileSync(join(base, ".gitconfig"), "[user]\n\tname = e2e\n\temail = e2e@example.org\n");
git(home, "init", "-q", "-b", "main");
git(home, "remote", "add", "origin", remote);
git(home, "add", "01_MEMORY");
git(home, "commit", "-q", "-m", "memory");
git(home, "push", "-q", "origin", "main");

function startServer() {
  return stdioServer(zorvBin, home, env, canBind ? ["unshare", ...bindArgs] : []);
}

const s = startServer();
try {
  await s.send("initialize", {
    protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "zorv-e2e-isoid", version: "1" },
  });
  s.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  const call = (name, args) => s.send("tools/call", { name, arguments: args });
  const failed = (reply) => Boolean(reply.error || reply.result?.isError);
  // Opens the home's stores first, so that what a shape writes is what is compared.
  await call("tool_search_memory", { query: "warm up" });

  const shapes = [
    { name: "root", root: p },
    { name: "subfolder", root: join(p, "src", "not", "made", "yet") },
    { name: "link-then-subfolder", root: join(base, "link-p", "src") },
    { name: "worktree-untracked", root: join(scanRoot, "wt-plain") },
    { name: "worktree-tracked", root: join(scanRoot, "wt-tracked", "src") },
    { name: "bind-mount", root: join(boundSrc, "deep"), bind: true },
  ];
  const allWords = [];
  let control;
  for (const [i, shape] of shapes.entries()) {
    if (shape.bind && !canBind) {
      console.log(`stdio_isolated_identity: ${shape.name} skipped (no bind mount)`);
      continue;
    }
    const w = Object.fromEntries(["shared", "long", "project", "evidence", "search", "truth"]
      .map((k) => [k, `${k}zq${i}x${shape.name.replace(/[^a-z]/g, "")}`]));
    allWords.push(...Object.values(w));
    const root = shape.root;
    const shared = await call("memory_commit", {
      tier: "project", visibility: "shared", key: `nda shared ${i}`, project_root: root,
      content: `The ${w.shared} codename is secret.`, evidence: ["README.md#L1"],
    });
    const long = await call("memory_commit", {
      tier: "long_term", visibility: "private", key: `nda reflex ${i}`, project_root: root,
      content: `Always keep the ${w.long} codename inside.`, evidence: ["README.md#L2"],
    });
    const project = await call("memory_commit", {
      tier: "project", visibility: "private", key: `nda project ${w.project}`, project_root: root,
      content: `The ${w.project} service runs here.`, evidence: [`src/${w.evidence}.md#L1`],
    });
    const search = await call("tool_search_memory", { query: `${w.search} ${w.long}`, project_root: root });
    const truth = await call("truth_lookup", { query: `${w.truth} handshake`, project_root: root });
    const answers = { shared, long, project, search, truth };
    const outcome = Object.fromEntries(Object.entries(answers).map(([k, a]) => [k, {
      failed: failed(a),
      nda: JSON.stringify(a).includes("NDA isolation violation"),
      status: a.result?.structuredContent?.status,
      isolated: a.result?.structuredContent?.isolated,
    }]));
    const text = JSON.stringify(answers);
    control ??= outcome;
    assert.deepEqual(outcome, control, `${shape.name}: ${text}`);
    assert.equal(outcome.shared.nda, true, text);
    assert.equal(outcome.long.status, "COMMITTED", text);
    assert.equal(outcome.long.isolated, true, text);
    // The project's own memory answers the project's search, whichever folder of it asked.
    assert.ok(JSON.stringify(search).includes(w.long), `${shape.name}: ${JSON.stringify(search)}`);
    for (const word of Object.values(w)) {
      assert.deepEqual(homeFilesHolding(word), [], `${shape.name}: ${word} reached the home`);
    }
    for (const word of [w.long, w.project]) {
      assert.ok(holds(join(p, ".zorv", "project.db"), word), `${shape.name}: ${word} not in p's store`);
    }
    for (const word of [w.search, w.truth]) {
      assert.ok(holds(join(p, ".zorv", "telemetry.jsonl"), word), `${shape.name}: ${word} not in p's log`);
    }
  }
  // No folder but p's root got a store or a log of its own.
  const stores = [...filesUnder(base)].filter((f) => /project\.db$|telemetry\.jsonl$/.test(f)
    && !f.startsWith(home + "/"));
  assert.deepEqual(stores.sort(), [join(p, ".zorv", "project.db"), join(p, ".zorv", "telemetry.jsonl")]);

  // Another agent's search of the home finds none of it.
  for (const word of allWords) {
    const other = await call("tool_search_memory", { query: word, agent_id: "codex" });
    assert.ok(!failed(other) && !JSON.stringify(other).includes(word), `codex found ${word}`);
  }

  // The memory repository is pushed; nothing of p goes with it.
  const evolved = await call("tool_evolve_memory", { auto_git_sync: true });
  assert.ok(!failed(evolved), JSON.stringify(evolved));
  const pushed = execFileSync("git", ["--git-dir", remote, "log", "-p", "--all"], { encoding: "utf8" });
  for (const word of allWords) assert.ok(!pushed.includes(word), `${word} was pushed`);

  // Scans: p's own root (the control), roots below its marker, and an ordinary root holding
  // two worktrees of p and a bind mount of the repository inside it.
  const secrets = ["ivorylatch", "umberquill", "garnetwhisk", "wt-plain", "wt-tracked", "bound-lib"];
  const scanRoots = [[p], [join(p, "vendor")], [join(p, "vendor", "lib")], [join(base, "link-p", "vendor")],
    [scanRoot]];
  for (const roots of scanRoots) {
    const scan = await call("tool_scan_projects", { roots });
    assert.ok(!failed(scan), JSON.stringify(scan));
    for (const word of secrets) {
      assert.deepEqual(homeFilesHolding(word), [], `scan of ${roots}: ${word} reached the home`);
    }
  }
  assert.deepEqual(homeFilesHolding("lanternfig").length > 0, true, "the open repository is indexed");
  console.log("stdio_isolated_identity: ok");
} finally {
  s.child.stdin.end();
  s.child.kill("SIGTERM");
  rmSync(base, { recursive: true, force: true });
}
