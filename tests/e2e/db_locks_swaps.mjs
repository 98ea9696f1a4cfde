// A path that is checked and then opened can be swapped to a database in between. A real
// zorv-desktop digests a media file over HTTPS and from its window while another process
// swaps, as fast as it can, a hard link renamed over the file's name, a symbolic link at the
// name and a folder link on the way between the media file and the home's shared.db. Then a
// model folder whose external data file is a hard link of shared.db is activated and a commit
// and a retrieval load it: the load is refused with the database's name. After each step the
// desktop must still hold its SQLite locks (fdinfo); at the end `sqlite3` writes, the
// desktop acknowledges more commits and is killed, and every acknowledged commit is there.
// Usage: node db_locks_swaps.mjs <zorv-desktop>
import { execFile, spawn } from "node:child_process";
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { freePort, sleep, startDesktop } from "./desktop_process.mjs";
import { assertCommitsKept, assertHoldsDatabaseLocks, endLockTest, sqlite3 } from "./db_locks.mjs";

const [, , desktopBin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);
const REFUSAL = "is a database of this Zorv home; it is read through SQLite only";
const ROUNDS = 40;
// The system's Python, which has the onnx package the model fixture is written with.
const PYTHON = "/usr/bin/python3";

const sql = sqlite3;

// Swaps each name between its plain target and the database until it is killed.
const SWAPPER = `
import os, sys
links, db = sys.argv[1], sys.argv[2]
plain = os.path.join(links, "plain", "shot.png")
tmp = os.path.join(links, ".swap")
bad = True
while True:
    for make, target, name in ((os.link, db if bad else plain, "hard.png"),
                               (os.symlink, db if bad else plain, "sym.png"),
                               (os.symlink, os.path.join(links, "evil" if bad else "plain"), "folder")):
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        make(target, tmp)
        os.rename(tmp, os.path.join(links, name))
    bad = not bad
`;

if (process.env.ZORV_SWAPS_AGENT !== "1") {
  // The program and its certificate authority come first; the agent's side runs as a child so
  // that Node trusts that authority from its start.
  const debugPort = await freePort();
  const desktop = await startDesktop(desktopBin, {
    extraEnv: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}` },
  });
  const links = mkdtempSync(join(tmpdir(), "zorv-e2e-swaps-"));
  let failure;
  try {
    const agent = spawn(process.execPath, [fileURLToPath(import.meta.url), desktopBin], {
      env: {
        ...process.env, NODE_EXTRA_CA_CERTS: desktop.caPath, ZORV_SWAPS_AGENT: "1",
        ZORV_E2E_HOME: desktop.home, ZORV_E2E_PID: String(desktop.child.pid),
        ZORV_E2E_MCP_URL: desktop.mcpUrl, ZORV_E2E_DEBUG_PORT: String(debugPort), ZORV_E2E_LINKS: links,
      },
      stdio: ["ignore", "pipe", "inherit"],
    });
    let said = "";
    agent.stdout.on("data", (d) => { said += d; });
    const code = await Promise.race([
      new Promise((r) => agent.on("exit", (c, s) => r(c ?? s))),
      sleep(240_000).then(() => { agent.kill("SIGKILL"); return "timed out"; }),
    ]);
    if (code !== 0) throw new Error(`the agent's side failed (${code})\n${desktop.output().slice(-4000)}`);
    // A crash right after the acknowledgements: nothing the desktop acknowledged may be lost.
    desktop.child.kill("SIGKILL");
    await Promise.race([desktop.exited, sleep(30_000)]);
    const { commits, calls } = JSON.parse(said.trim().split("\n").pop());
    const db = join(desktop.home, "shared.db");
    await assertCommitsKept(desktop.home, commits);
    assert.equal(await sql(db, "SELECT count(*) FROM e2e_swaps"), "1");
    console.log(`db_locks_swaps: ok (${calls} digests beside the swaps, ${commits.length} commits)`);
  } catch (e) {
    failure = e;
  }
  endLockTest(desktop, links, failure);
}

// ---- the agent's side ---------------------------------------------------------------------

const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
const { connectBrowser } = await import("./desktop_page.mjs");

const home = process.env.ZORV_E2E_HOME;
const pid = Number(process.env.ZORV_E2E_PID);
const links = process.env.ZORV_E2E_LINKS;
const db = join(home, "shared.db");

const token = readFileSync(join(home, "auth_token"), "utf8").trim();
const https = new Client({ name: "zorv-e2e-swaps", version: "1.0.0" });
await https.connect(new StreamableHTTPClientTransport(new URL(process.env.ZORV_E2E_MCP_URL), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
}));
const browser = await connectBrowser(Number(process.env.ZORV_E2E_DEBUG_PORT));
const target = await browser.waitForTarget((t) => t.url() === "webui://localhost/index.html", { timeout: 60_000 });
const page = await target.page();
const invoke = (name, args = {}) => Promise.race([
  page.evaluate((n, a) => window.zorvHost.core.invoke(n, a).then(
    (r) => ({ ok: true, r }), (e) => ({ ok: false, e: String(e?.message ?? e) })), name, args),
  sleep(60_000).then(() => ({ ok: false, e: "no answer in 60 s" })),
]);
for (let i = 0; i < 80 && !(await invoke("get_ui_prefs").catch(() => null))?.ok; i++) await sleep(250);

// A tool's answer: { error } with its text, or { result } with its structured content.
async function callTool(name, args) {
  try {
    const r = await https.callTool({ name, arguments: args }, undefined, { timeout: 60_000 });
    return r.isError ? { error: JSON.stringify(r.content) } : { result: r.structuredContent ?? r.content };
  } catch (e) {
    return { error: String(e.message ?? e) };
  }
}

const commits = [];
async function commit(mark) {
  const answer = await callTool("memory_commit", {
    tier: "long_term", key: `swaps ${mark}`, content: `Commit ${mark} beside the swaps.`, evidence: ["e2e"],
  });
  assert.equal(answer.error, undefined, `commit ${mark}`);
  commits.push(mark);
}

await commit("e2e-swaps-start");
await assertHoldsDatabaseLocks(pid, "start-up");

// The media file, a folder holding it, and a folder whose file of that name is the database.
mkdirSync(join(links, "plain"));
mkdirSync(join(links, "evil"));
await run("ffmpeg", ["-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1",
  join(links, "plain", "shot.png")]);
linkSync(db, join(links, "evil", "shot.png"));
copyFileSync(join(links, "plain", "shot.png"), join(links, "hard.png"));
symlinkSync(join(links, "plain", "shot.png"), join(links, "sym.png"));
symlinkSync(join(links, "plain"), join(links, "folder"));
const swapped = [join(links, "hard.png"), join(links, "sym.png"), join(links, "folder", "shot.png")];

const swapper = spawn(PYTHON, ["-c", SWAPPER, links, db], { stdio: ["ignore", "ignore", "inherit"] });
let calls = 0;
let digested = 0;
try {
  for (let round = 0; round < ROUNDS; round++) {
    for (const path of swapped) {
      const answer = await callTool("tool_digest_media", { file_path: path });
      if (!answer.error) digested++;
      else assert.ok(/not a regular file|symbolic link|No such file|is a database/.test(answer.error), answer.error);
      const digest = await invoke("digest_media_file_cmd", { filePath: path });
      if (digest.ok) digested++;
      calls += 2;
    }
    await assertHoldsDatabaseLocks(pid, `${calls} digests beside the swaps`);
  }
} finally {
  swapper.kill("SIGKILL");
}
assert.ok(digested > 0, "the media file was never digested between the swaps");
await commit("e2e-swaps-after-digests");

// A model folder whose external data is the database, as the runtime would open it.
const models = join(links, "models");
await run(PYTHON, [join(here, "../../zorv-core/tests/fixtures/make_tiny_bert.py"), models], { timeout: 120_000 });
const model = join(models, "session");
rmSync(join(model, "model.onnx_data"));
linkSync(db, join(model, "model.onnx_data"));
const activated = await callTool("tool_switch_model", { action: "activate", path: model });
assert.equal(activated.error, undefined, JSON.stringify(activated));
await assertHoldsDatabaseLocks(pid, "activating the model");
await commit("e2e-swaps-model-commit");
await assertHoldsDatabaseLocks(pid, "a commit with the model");
const retrieved = await callTool("ctx_retrieve", { query: "beside the swaps" });
await assertHoldsDatabaseLocks(pid, "a retrieval with the model");
const status = await callTool("tool_get_model_status", {});
const dataFile = join(model, "model.onnx_data");
const told = JSON.stringify([retrieved, status]);
assert.ok(told.includes(`'${dataFile}' ${REFUSAL}`), `no refusal naming the data file: ${told}`);
const deactivated = await callTool("tool_switch_model", { action: "deactivate" });
assert.equal(deactivated.error, undefined, JSON.stringify(deactivated));

// Another writer on the file, then acknowledged commits and (on the other side) a crash.
await sql(db, "CREATE TABLE e2e_swaps(x); INSERT INTO e2e_swaps VALUES (1);");
for (let i = 0; i < 10; i++) await commit(`e2e-swaps-final-${i}`);
await assertHoldsDatabaseLocks(pid, "the final commits");

await https.close().catch(() => {});
browser.disconnect();
console.log(JSON.stringify({ commits, calls }));
process.exit(0);
