// Another process on the same home is normal use: a real zorv-desktop serves reads and commits
// over HTTPS and its window while two `zorv mcp --stdio` processes commit and `sqlite3` writes
// the same shared.db. In between, every MCP tool and every window command is called with
// arguments that lead to the home's database files (the file, its -shm, a `..` spelling, a
// symbolic and a hard link), and after each call the desktop must still hold its SQLite locks
// on every database it has open (their fdinfo). At the end every acknowledged commit is
// present, `PRAGMA integrity_check` is ok on every database, and no read failed on any side.
// Usage: node db_locks_session.mjs <zorv-desktop> <zorv> <zorv-window-command-list>
import { execFile, spawn } from "node:child_process";
import { linkSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { freePort, sleep, startDesktop } from "./desktop_process.mjs";
import {
  assertCommitsKept, assertHoldsDatabaseLocks, databaseSpellings, endLockTest, openDatabaseFiles, sqlite3,
} from "./db_locks.mjs";

const [, , desktopBin, zorvBin, commandListBin] = process.argv;
const run = promisify(execFile);
const ROUNDS = 6;
const REFUSAL = "is a database of this Zorv home; it is read through SQLite only";

const sql = sqlite3;

if (process.env.ZORV_LOCKS_AGENT !== "1") {
  // The program and its certificate authority come first; the agent's side runs as a child
  // so that Node trusts that authority from its start.
  const debugPort = await freePort();
  const desktop = await startDesktop(desktopBin, {
    extraEnv: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}` },
  });
  const links = mkdtempSync(join(tmpdir(), "zorv-e2e-links-"));
  const ackFile = join(links, "acknowledged.json");
  let failure;
  try {
    const agent = spawn(process.execPath, [fileURLToPath(import.meta.url), desktopBin, zorvBin, commandListBin], {
      env: {
        ...process.env, NODE_EXTRA_CA_CERTS: desktop.caPath, ZORV_LOCKS_AGENT: "1",
        ZORV_E2E_HOME: desktop.home, ZORV_E2E_PID: String(desktop.child.pid),
        ZORV_E2E_MCP_URL: desktop.mcpUrl, ZORV_E2E_DEBUG_PORT: String(debugPort),
        ZORV_E2E_LINKS: links, ZORV_E2E_ACK: ackFile,
      },
      stdio: ["ignore", "inherit", "inherit"],
    });
    const code = await Promise.race([
      new Promise((r) => agent.on("exit", (c, s) => r(c ?? s))),
      sleep(250_000).then(() => { agent.kill("SIGKILL"); return "timed out"; }),
    ]);
    if (code !== 0) throw new Error(`the agent's side failed (${code})\n${desktop.output().slice(-4000)}`);

    desktop.child.kill("SIGINT");
    const ended = await Promise.race([desktop.exited, sleep(30_000).then(() => null)]);
    if (!ended) desktop.child.kill("SIGKILL");

    const home = desktop.home;
    const acknowledged = JSON.parse(readFileSync(ackFile, "utf8"));
    assert.ok(acknowledged.commits.length >= ROUNDS * 3, JSON.stringify(acknowledged));
    await assertCommitsKept(home, acknowledged.commits);
    assert.equal(await sql(join(home, "shared.db"), "SELECT count(*) FROM e2e_probe"), String(ROUNDS));
    console.log(`db_locks_session: ok (${acknowledged.calls} calls, ${acknowledged.commits.length} commits)`);
  } catch (e) {
    failure = e;
  }
  endLockTest(desktop, links, failure);
}

// ---- the agent's side ---------------------------------------------------------------------

const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
const { connectBrowser } = await import("./desktop_page.mjs");

const home = process.env.ZORV_E2E_HOME;
const pid = Number(process.env.ZORV_E2E_PID);
const links = process.env.ZORV_E2E_LINKS;
const spell = databaseSpellings(home, links);
symlinkSync(spell.db, spell.symlink);
linkSync(spell.db, spell.hardlink);
writeFileSync(join(links, "plain.md"), "# a plain note\n");
const paths = [spell.db, spell.shm, spell.dotted, spell.symlink, spell.hardlink];
let calls = 0;

const token = readFileSync(join(home, "auth_token"), "utf8").trim();
const https = new Client({ name: "zorv-e2e-locks", version: "1.0.0" });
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

// A tool call's error text, or "" when it succeeded.
async function callTool(client, name, args) {
  calls++;
  try {
    const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 60_000 });
    return r.isError ? JSON.stringify(r.content) : "";
  } catch (e) {
    return String(e.message ?? e);
  }
}

// Arguments for a tool from its input schema: every text is `path`, so whatever a tool opens
// by a name it is given leads to the database.
function fill(schema, path) {
  if (!schema || typeof schema !== "object") return path;
  if (schema.enum) return schema.enum[0];
  const type = Array.isArray(schema.type) ? schema.type.find((t) => t !== "null") : schema.type;
  if (type === "object" || schema.properties) {
    const out = {};
    for (const [key, sub] of Object.entries(schema.properties ?? {})) out[key] = fill(sub, path);
    return out;
  }
  if (type === "array") return [fill(schema.items, path)];
  if (type === "integer" || type === "number") return 1;
  if (type === "boolean") return false;
  return path;
}

// A commit through `client`, remembered once acknowledged.
const commits = [];
async function commit(client, who, round) {
  const mark = `e2e-mark-${who}-${round}`;
  const error = await callTool(client, "memory_commit", {
    tier: "long_term", key: `locks ${who} ${round}`, content: `Commit ${mark} under load.`, evidence: ["e2e"],
  });
  assert.equal(error, "", `${who} commit ${round}`);
  commits.push(mark);
}

await commit(https, "desktop", 0);
const openAtStart = openDatabaseFiles(pid);
assert.ok(openAtStart.some((f) => f.path === spell.db), JSON.stringify(openAtStart));
assert.ok(openAtStart.some((f) => f.path === spell.shm), JSON.stringify(openAtStart));
await assertHoldsDatabaseLocks(pid, "start-up");

// The probe's own steps: each of these closed a descriptor of shared.db or its -shm.
async function itemOneCalls(label) {
  for (const path of paths) {
    const error = await callTool(https, "tool_digest_media", { file_path: path });
    assert.ok(error.includes(REFUSAL) || error.includes("not a regular file") || error.includes("symbolic link"),
      `tool_digest_media ${path}: ${error}`);
    await assertHoldsDatabaseLocks(pid, `${label}: tool_digest_media ${path}`);
    const digest = await invoke("digest_media_file_cmd", { filePath: path });
    assert.ok(!digest.ok && digest.e.includes(REFUSAL), `digest_media_file_cmd ${path}: ${JSON.stringify(digest)}`);
    await assertHoldsDatabaseLocks(pid, `${label}: digest_media_file_cmd ${path}`);
    // The agent is saved; its rules file, refused, is left as it is.
    await invoke("upsert_custom_agent_cmd", {
      entry: { id: "e2e-locks", name: "E2E locks", config_path: join(links, "agent.json"), rules_file_path: path },
    });
    calls += 2;
    await assertHoldsDatabaseLocks(pid, `${label}: upsert_custom_agent_cmd ${path}`);
  }
}
await itemOneCalls("first");

// Every MCP tool, once per spelling.
const { tools } = await https.listTools();
for (const tool of tools) {
  for (const path of [...paths, links]) {
    await callTool(https, tool.name, fill(tool.inputSchema, path));
    await assertHoldsDatabaseLocks(pid, `${tool.name} with ${path}`);
  }
}

// Every window command of the program's table, once per spelling, its arguments as the table
// lists them. The few that end the session the test drives (a new token, a new server) go last.
const { stdout: listed } = await run(commandListBin, [], { timeout: 30_000 });
const commands = JSON.parse(listed);
assert.ok(commands.some((c) => c.args.length > 0), `no window command with arguments listed: ${listed}`);
const last = new Set(["rotate_bearer_token", "reload_network"]);
commands.sort((a, b) => Number(last.has(a.name)) - Number(last.has(b.name)));
const argFor = ({ kind, record }, path) => {
  switch (kind) {
    case "text": return path;
    case "text_list": return [path];
    case "flag": return false;
    case "choice": return "";
    case "choice_list": return [];
    case "record":
      return record === "CustomAgentConfig"
        ? { id: "e2e-sweep", name: "E2E sweep", config_path: path, rules_file_path: path, chat_history_dir: links }
        : {};
    case "number": return 1;
    default: throw new Error(`an argument kind this sweep cannot fill: ${kind}`);
  }
};

// Two more processes on the same home, each as an agent starts it.
const stdioEnv = { PATH: process.env.PATH, HOME: home, ZORV_HOME: home, NO_COLOR: "1" };
const stdio = [];
for (const name of ["stdio-a", "stdio-b"]) {
  const client = new Client({ name: `zorv-e2e-${name}`, version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command: zorvBin, args: ["mcp", "--stdio"], env: stdioEnv, stderr: "ignore" }));
  stdio.push({ name, client });
}

const reads = [];
async function readEverywhere(round) {
  for (const [name, client] of [["desktop", https], ...stdio.map((s) => [s.name, s.client])]) {
    for (const tool of ["tool_list_persisted_memories", "tool_list_projects"]) {
      const error = await callTool(client, tool, {});
      if (error) reads.push(`${name} ${tool} round ${round}: ${error}`);
    }
  }
  for (const cmd of ["list_catalog_projects_cmd", "list_persisted_memories_cmd"]) {
    const answer = await invoke(cmd, {});
    calls++;
    if (!answer.ok) reads.push(`window ${cmd} round ${round}: ${answer.e}`);
  }
}

const commandsPerRound = Math.ceil(commands.length / ROUNDS);
for (let round = 1; round <= ROUNDS; round++) {
  await commit(https, "desktop", round);
  for (const s of stdio) await commit(s.client, s.name, round);
  await sql(spell.db, `CREATE TABLE IF NOT EXISTS e2e_probe(round INTEGER, who TEXT);
                       INSERT INTO e2e_probe VALUES (${round}, 'sqlite3');`);
  await readEverywhere(round);
  await itemOneCalls(`round ${round}`);
  // A share of the window commands each round, so they run while the others write.
  for (const c of commands.slice((round - 1) * commandsPerRound, round * commandsPerRound)) {
    for (const path of c.args.some((a) => a.kind === "text" || a.kind === "text_list" || a.kind === "record")
      ? [...paths, links] : [paths[0]]) {
      const args = Object.fromEntries(c.args.map((a) => [a.key, argFor(a, path)]));
      await invoke(c.name, args);
      calls++;
      await assertHoldsDatabaseLocks(pid, `${c.name} with ${path}`);
    }
  }
  await assertHoldsDatabaseLocks(pid, `round ${round}`);
}
assert.deepEqual(reads, [], "no read may fail on any side");

for (const s of stdio) await s.client.close();
await https.close().catch(() => {});
browser.disconnect();
writeFileSync(process.env.ZORV_E2E_ACK, JSON.stringify({ commits, calls }));
process.exit(0);
