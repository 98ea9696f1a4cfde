// An isolated project's text stays inside the project, over `zorv mcp --stdio`:
// - a project commit into a repository holding `.zorv/isolated` lands in its own
//   `.zorv/project.db`; when `.zorv/project.db` is a link (to the home's shared.db, to another
//   SQLite file, to an empty file) or `.zorv` itself links to a folder elsewhere, the commit is
//   refused and no file anywhere changes;
// - a scan keeps out every folder below an isolation marker: a nested repository with its own
//   marker inside an ordinary one, and repositories under a marked folder that is none.
// Usage: node stdio_isolated_links.mjs <zorv>
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync }
  from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { stdioServer } from "./stdio_server.mjs";

const [, , zorvBin] = process.argv;
const base = mkdtempSync(join(tmpdir(), "zorv-e2e-isolinks-"));
const home = join(base, "home");
const other = join(base, "other-home");
const env = { PATH: process.env.PATH, HOME: base, NO_COLOR: "1" };

function git(dir, ...args) {
  execFileSync("git", ["-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com", ...args],
    { stdio: "ignore" });
}

function makeRepo(dir, files) {
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(join(dir, rel, ".."), { recursive: true });
    writeFileSync(join(dir, rel), text);
  }
  git(dir, "init", "-q", "-b", "main");
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "-m", "init");
  return dir;
}

// The bytes of a file and its SQLite companions, or null for each that is missing.
function snapshot(file) {
  return ["", "-wal", "-shm", "-journal"].map((suffix) => {
    const p = file + suffix;
    return existsSync(p) ? createHash("sha256").update(readFileSync(p)).digest("hex") : null;
  });
}

function holds(file, word) {
  return ["", "-wal"].some((suffix) =>
    existsSync(file + suffix) && readFileSync(file + suffix).includes(word));
}

const server = () => stdioServer(zorvBin, home, env);

execFileSync(zorvBin, ["--home", home, "init"], { env, stdio: "ignore" });
execFileSync(zorvBin, ["--home", other, "init"], { env, stdio: "ignore" });
const shared = join(home, "shared.db");
const s = server();
try {
  await s.send("initialize", {
    protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "zorv-e2e-isolinks", version: "1" },
  });
  s.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  const commit = (root, word) => s.send("tools/call", {
    name: "memory_commit",
    arguments: {
      tier: "project", visibility: "private", key: `nda ${word}`, project_root: root,
      content: `The client codename is ${word}.`, evidence: ["README.md#L1"],
    },
  });
  // Opens the shared store before anything is tried, so its files exist to compare.
  await s.send("tools/call", { name: "ctx_retrieve", arguments: { query: "warm up" } });

  const isolatedRepo = (name, zorvFolder) => {
    const dir = makeRepo(join(base, "repos", name), { "README.md": `# ${name}\n` });
    if (zorvFolder) {
      mkdirSync(zorvFolder, { recursive: true });
      writeFileSync(join(zorvFolder, "isolated"), "nda=true\n");
      symlinkSync(zorvFolder, join(dir, ".zorv"));
    } else {
      mkdirSync(join(dir, ".zorv"), { recursive: true });
      writeFileSync(join(dir, ".zorv", "isolated"), "nda=true\n");
    }
    return dir;
  };

  // The ordinary case first: the text lands in the project's own store, not in shared.db.
  const plain = isolatedRepo("plain");
  const done = await commit(plain, "amberwhistle");
  const answer = done.result?.structuredContent;
  assert.equal(answer?.isolated, true, JSON.stringify(done));
  assert.equal(answer?.status, "COMMITTED", JSON.stringify(done));
  assert.ok(holds(join(plain, ".zorv", "project.db"), "amberwhistle"));
  assert.ok(!holds(shared, "amberwhistle"));

  const empty = join(base, "empty.bin");
  writeFileSync(empty, "");
  const outside = join(base, "outside-zorv");
  const cases = [
    { name: "to-shared", target: shared },
    { name: "to-sqlite", target: join(other, "shared.db") },
    { name: "to-empty", target: empty },
    { name: "folder", folder: outside, target: join(outside, "project.db") },
  ];
  const before = new Map([shared, join(other, "shared.db"), empty, join(outside, "project.db")]
    .map((f) => [f, snapshot(f)]));
  for (const [i, c] of cases.entries()) {
    const word = `quillfrost${i}`;
    const dir = isolatedRepo(`link-${c.name}`, c.folder);
    if (!c.folder) symlinkSync(c.target, join(dir, ".zorv", "project.db"));
    const reply = await commit(dir, word);
    const text = JSON.stringify(reply);
    assert.ok(reply.error || reply.result?.isError, `${c.name}: ${text}`);
    assert.match(text, /symbolic link/, c.name);
    assert.ok(!text.includes("COMMITTED"), `${c.name}: ${text}`);
    for (const [file, was] of before) assert.deepEqual(snapshot(file), was, `${c.name}: ${file} changed`);
    assert.ok(!holds(shared, word), c.name);
  }

  // A scan root holding an ordinary repository with a nested isolated one, and a marked
  // folder (no repository itself) with a repository inside.
  const roots = join(base, "scan");
  const open = makeRepo(join(roots, "open"), {
    "README.md": "# Open\nThe lanternfig tool is public.\n",
    "vendor/nda3/README.md": "# NDA3\nThe cobaltmyrrh deal is secret.\n",
  });
  makeRepo(join(open, "vendor", "nda3"), {});
  mkdirSync(join(open, "vendor", "nda3", ".zorv"), { recursive: true });
  writeFileSync(join(open, "vendor", "nda3", ".zorv", "isolated"), "nda=true\n");
  const marked = join(roots, "clients");
  mkdirSync(join(marked, ".zorv"), { recursive: true });
  writeFileSync(join(marked, ".zorv", "isolated"), "nda=true\n");
  makeRepo(join(marked, "deep", "acme"), { "notes.md": "The saffronkite plan is secret.\n" });

  const scan = await s.send("tools/call", { name: "tool_scan_projects", arguments: { roots: [roots] } });
  assert.ok(scan.result && !scan.result.isError, JSON.stringify(scan));
  assert.match(scan.result.structuredContent.phase, /^Indexed 1 repo\(s\)/, JSON.stringify(scan));
  assert.ok(holds(shared, "lanternfig"), "the open repository's own file is indexed");
  for (const word of ["cobaltmyrrh", "saffronkite", "nda3", "acme"]) {
    assert.ok(!holds(shared, word), `${word} reached shared.db`);
  }
  console.log("stdio_isolated_links: ok");
} finally {
  s.child.stdin.end();
  s.child.kill("SIGTERM");
  rmSync(base, { recursive: true, force: true });
}
