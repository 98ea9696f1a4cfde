// Twelve `zorv mcp --stdio` servers on one home at once while every processor is kept busy:
// each session initializes, then lists its tools, retrieves and commits in a steady trickle,
// so that its reader takes the next line while its workers write replies. Every byte a
// server writes to standard output must be a JSON-RPC message, one per line: no blank line,
// no byte doubled or lost, every request answered exactly once.
// Usage: node stdio_many_sessions.mjs <zorv>
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import assert from "node:assert/strict";

const [, , zorvBin] = process.argv;
const SESSIONS = 12;
const ROUNDS = 10;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One server; its standard output is kept as raw bytes, and replies are found by id as whole
// lines arrive.
function session(home, index) {
  const child = spawn(zorvBin, ["--home", home, "mcp", "--stdio"], {
    env: { PATH: process.env.PATH, HOME: home }, stdio: ["pipe", "pipe", "pipe"],
  });
  const chunks = [];
  let pending = "";
  let stderr = "";
  const waiting = new Map();
  child.stdout.on("data", (d) => {
    chunks.push(d);
    pending += d.toString("utf8");
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      try {
        const id = JSON.parse(line).id;
        waiting.get(id)?.();
        waiting.delete(id);
      } catch {
        // Judged on the raw bytes at the end.
      }
    }
  });
  child.stderr.on("data", (d) => { stderr += d; });
  const exited = new Promise((r) => child.on("exit", (code, signal) => r(code ?? signal)));
  let nextId = 0;
  const sent = [];
  return {
    index, child, exited, sent,
    stdout: () => Buffer.concat(chunks).toString("utf8"),
    stderr: () => stderr,
    send(method, params) {
      const id = ++nextId;
      sent.push(id);
      const answered = new Promise((resolve, reject) => {
        const timer = setTimeout(
          () => reject(new Error(`session ${index}: no reply to ${method} #${id}\n${stderr.slice(-2000)}`)),
          120_000);
        waiting.set(id, () => { clearTimeout(timer); resolve(); });
      });
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
      return answered;
    },
    notify(method) { child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method }) + "\n"); },
  };
}

async function drive(s) {
  await s.send("initialize", {
    protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "zorv-e2e-many", version: "1" },
  });
  s.notify("notifications/initialized");
  const answers = [];
  for (let round = 0; round < ROUNDS; ++round) {
    answers.push(s.send("tools/list", {}));
    answers.push(s.send("tools/call", { name: "ctx_retrieve", arguments: { query: `busy machine ${round}` } }));
    answers.push(s.send("tools/call", {
      name: "memory_commit",
      arguments: { tier: "short_term", key: `stdio ${s.index} ${round}`, content: `Session ${s.index} round ${round}.` },
    }));
    answers.push(s.send("ping", {}));
    await sleep(5 + Math.floor(Math.random() * 15));
  }
  await Promise.all(answers);
  s.child.stdin.end();
}

const home = mkdtempSync(join(tmpdir(), "zorv-e2e-many-"));
const burners = [];
const sessions = [];
try {
  await promisify(execFile)(zorvBin, ["--home", home, "init"], { env: { PATH: process.env.PATH, HOME: home } });
  for (let i = 0; i < availableParallelism(); ++i) {
    burners.push(spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }));
  }
  for (let i = 0; i < SESSIONS; ++i) sessions.push(session(home, i));
  await Promise.all(sessions.map(drive));
  const codes = await Promise.race([
    Promise.all(sessions.map((s) => s.exited)),
    sleep(60_000).then(() => "timed out"),
  ]);
  assert.deepEqual(codes, sessions.map(() => 0), "every server ends cleanly with its input");

  let lines = 0;
  for (const s of sessions) {
    const out = s.stdout();
    assert.ok(out.endsWith("\n"), `session ${s.index}: output ends inside a line`);
    const seen = new Map();
    for (const line of out.slice(0, -1).split("\n")) {
      assert.notEqual(line, "", `session ${s.index}: a blank line on stdout`);
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        assert.fail(`session ${s.index}: a line that is no JSON: ${line.slice(0, 300)}`);
      }
      assert.equal(message.jsonrpc, "2.0", `session ${s.index}: ${line.slice(0, 300)}`);
      assert.ok(!message.error, `session ${s.index}: ${line.slice(0, 300)}`);
      seen.set(message.id, (seen.get(message.id) ?? 0) + 1);
      ++lines;
    }
    assert.deepEqual([...seen.keys()].sort((a, b) => a - b), s.sent, `session ${s.index}: replies by id`);
    assert.ok([...seen.values()].every((n) => n === 1), `session ${s.index}: a reply written twice`);
  }
  console.log(`stdio_many_sessions: ok (${SESSIONS} sessions, ${lines} lines, ${burners.length} busy processors)`);
} finally {
  for (const b of burners) b.kill("SIGKILL");
  for (const s of sessions) if (s.child.exitCode === null) s.child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
}
