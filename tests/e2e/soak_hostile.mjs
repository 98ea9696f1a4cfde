// Soak of the real program: for a bounded time, normal MCP calls run beside hostile ones (deep
// nesting, huge and long queries, thousands of agent ids, NUL in paths, repeated share
// targets, oversized and malformed requests, slow headers, idle connections, sessions that are
// never closed, elicitation that is never answered). Throughout, `ping` on its own session must
// answer within the bound; at the end the process must be alive with its threads and
// descriptors back where they started.
//
// Usage: node soak_hostile.mjs <zorv-desktop> [seconds]
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import https from "node:https";
import tls from "node:tls";
import { Worker } from "node:worker_threads";
import assert from "node:assert/strict";
import { sleep, startDesktop } from "./desktop_process.mjs";

const [, , bin, secondsArg] = process.argv;
const kSoakMs = Number(secondsArg ?? 60) * 1000;
const kPingBoundMs = 100;
const kPingEveryMs = 200;
// Idle stores, sessions and connections are let go after their own time-outs; the counts must
// be back within this long after the load stops.
const kSettleMs = 75_000;

const desktop = await startDesktop(bin);
const token = readFileSync(desktop.tokenPath, "utf8").trim();
const ca = readFileSync(desktop.caPath);
const pid = desktop.child.pid;
const counts = () => ({
  threads: readdirSync(`/proc/${pid}/task`).length,
  fds: readdirSync(`/proc/${pid}/fd`).length,
});

// What the descriptors point at, to name the ones left over when the counts do not settle.
const fdTargets = () => readdirSync(`/proc/${pid}/fd`).map((fd) => {
  try { return readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { return "?"; }
});
const leftOver = (before, after) => {
  const left = [...after];
  for (const t of before) {
    const i = left.indexOf(t);
    if (i >= 0) left.splice(i, 1);
  }
  return left;
};

// One keep-alive agent per role, so no role waits behind another role's sockets.
const agent = () => new https.Agent({ ca, keepAlive: true, maxSockets: 8 });

function post(ag, body, { session, headers = {}, timeoutMs = 60_000 } = {}) {
  return new Promise((resolve) => {
    const data = typeof body === "string" || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    const req = https.request(desktop.mcpUrl, {
      method: "POST", agent: ag, timeout: timeoutMs,
      headers: {
        Authorization: `Bearer ${token}`,
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
        "Content-Length": Buffer.byteLength(data),
        ...(session ? { "Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-06-18" } : {}),
        ...headers,
      },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { text += d; });
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
      res.on("error", () => resolve({ status: 0, text }));
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", (e) => resolve({ status: 0, error: e.message, text: "" }));
    req.end(data);
  });
}

// The JSON-RPC message of a reply, whether it came as JSON or as an event stream.
function message(reply) {
  if ((reply.headers?.["content-type"] ?? "").includes("text/event-stream")) {
    const lines = reply.text.split("\n").filter((l) => l.startsWith("data:"));
    const last = lines.at(-1);
    return last ? JSON.parse(last.slice(5)) : null;
  }
  try { return JSON.parse(reply.text); } catch { return null; }
}

async function openSession(ag, capabilities = {}) {
  const init = await post(ag, {
    jsonrpc: "2.0", id: 0, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities, clientInfo: { name: "soak", version: "1" } },
  });
  assert.equal(init.status, 200, `initialize: ${init.status} ${init.text}`);
  const session = init.headers["mcp-session-id"];
  assert.ok(session, "initialize gave no session id");
  await post(ag, { jsonrpc: "2.0", method: "notifications/initialized" }, { session });
  return session;
}

let nextId = 1;
const call = (ag, session, name, args, opts) => post(ag, {
  jsonrpc: "2.0", id: nextId++, method: "tools/call", params: { name, arguments: args },
}, { session, ...opts });

// A raw TLS connection that writes `bytes` and reports what came back before it closed.
function rawTls(bytes, { keepOpenMs = 0 } = {}) {
  return new Promise((resolve) => {
    let got = "";
    const s = tls.connect({ host: "127.0.0.1", port: desktop.port, ca, servername: "localhost",
      ALPNProtocols: ["http/1.1"] }, () => { if (bytes) s.write(bytes); });
    s.setEncoding("utf8");
    s.on("data", (d) => { got += d; });
    const done = () => resolve(got);
    s.on("close", done);
    s.on("error", done);
    if (keepOpenMs) setTimeout(() => s.destroy(), keepOpenMs);
  });
}

// Failures by kind (the text before the first colon), with a count and the first sample.
const failures = {};
const expect = (ok, what) => {
  if (ok) return;
  const kind = what.split(":")[0];
  failures[kind] ??= { count: 0, first: what.slice(0, 300) };
  failures[kind].count += 1;
};

try {
  await desktop.waitForOutput("Memory files indexed");
  const normal = agent();
  const session = await openSession(normal);
  // Warm-up: the normal calls, several at once and over every agent, so the stores and the
  // reader connections the load will use are open (each opens its files on first use) before
  // the counts are taken.
  for (let round = 0; round < 2; round++) {
    await Promise.all(Array.from({ length: 8 }, () =>
      call(normal, session, "ctx_retrieve", { query: "warm up", agent_scope: "all" })));
  }
  await call(normal, session, "memory_commit",
    { tier: "long_term", key: "soak warm", content: "Warm-up memory.", evidence: ["soak"] });
  await sleep(1000);
  const start = counts();
  const startFds = fdTargets();

  const until = Date.now() + kSoakMs;
  const running = () => Date.now() < until;
  const pinger = new Promise((resolve, reject) => {
    const worker = new Worker(new URL("./soak_pinger.mjs", import.meta.url), {
      workerData: { url: desktop.mcpUrl, token, ca, untilMs: until, everyMs: kPingEveryMs },
    });
    worker.once("message", resolve);
    worker.once("error", reject);
  });

  const loop = async (body) => { while (running()) await body(); };
  let n = 0;
  const big = agent();
  const workers = [
    // Normal traffic.
    loop(async () => {
      const r = await call(normal, session, "ctx_retrieve", { query: `soak question ${n++}` });
      expect(r.status === 200 && !message(r)?.error, `ctx_retrieve: ${r.status} ${r.text.slice(0, 200)}`);
    }),
    loop(async () => {
      const k = n++;
      const r = await call(normal, session, "memory_commit", {
        tier: "long_term", key: `soak ${k}`, content: `Soak memory number ${k}.`, evidence: ["soak"],
        share_with_agents: ["codex", "codex"],
      });
      const m = message(r);
      expect(r.status === 200 && !m?.error, `memory_commit: ${r.status} ${r.text.slice(0, 200)}`);
    }),
    // Thousands of agent ids, each a store of its own.
    loop(async () => {
      await call(big, session, "ctx_retrieve", { query: "who", agent_id: `soak-agent-${n++}` });
    }),
    // Deep nesting and long queries.
    loop(async () => {
      const deep = `{"jsonrpc":"2.0","id":7,"method":"tools/call","params":${"[".repeat(200_000)}${"]".repeat(200_000)}}`;
      const r = await post(big, deep, { session });
      expect(r.status !== 0, "deep nesting: no answer");
      await call(big, session, "ctx_retrieve", { query: "retry backoff ".repeat(12_000) });
    }),
    // NUL in a path.
    loop(async () => {
      const r = await call(big, session, "ctx_retrieve", { query: "x", project_root: "/tmp/a\u0000/zzz" });
      expect(message(r)?.error?.code === -32602, `NUL path: ${r.text.slice(0, 200)}`);
    }),
    // Sessions that are never closed.
    loop(async () => { await openSession(big); }),
    // Malformed request lines, broken chunked bodies, huge headers, slow headers.
    loop(async () => {
      const bad = await rawTls("GARBAGE\r\n\r\n");
      expect(bad.startsWith("HTTP/1.1 400"), `malformed line: ${JSON.stringify(bad.slice(0, 40))}`);
      const chunked = await rawTls(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${token}\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n`);
      expect(chunked.startsWith("HTTP/1.1 400"), `bad chunk: ${JSON.stringify(chunked.slice(0, 40))}`);
      const huge = await rawTls(`GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ${"a".repeat(100_000)}\r\n\r\n`);
      expect(/^HTTP\/1\.1 4(31|00)/.test(huge), `huge header: ${JSON.stringify(huge.slice(0, 40))}`);
      rawTls("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n", { keepOpenMs: 5000 });
      await sleep(500);
    }),
    // An elicitation that is never answered: the client declares it and walks away.
    loop(async () => {
      const ag = agent();
      const s = await openSession(ag, { elicitation: {} });
      await call(ag, s, "memory_commit", {
        tier: "long_term", key: `ask ${n++}`, content: "Maybe a rule.", evidence: ["soak"], auto_suggest: true,
      }, { timeoutMs: 3000 });
      ag.destroy();
    }),
  ];
  // One oversized body over HTTP/1.1.
  const oversized = await post(big, Buffer.alloc(65 * 1024 * 1024, 0x20), { session });
  expect(oversized.status === 413, `65 MiB body: ${oversized.status}`);

  const [{ pings, failures: pingFailures }] = await Promise.all([pinger, ...workers]);
  normal.destroy(); big.destroy();
  for (const f of pingFailures) expect(false, `ping: ${f}`);

  const slow = pings.filter((ms) => ms > kPingBoundMs);
  expect(slow.length === 0,
    `slow pings: ${slow.length} of ${pings.length} over ${kPingBoundMs} ms (worst ${Math.max(...pings).toFixed(1)} ms)`);
  expect(desktop.child.exitCode === null && desktop.child.signalCode === null, "process ended: during the soak");

  let end = counts();
  const settleUntil = Date.now() + kSettleMs;
  while ((end.threads > start.threads || end.fds > start.fds) && Date.now() < settleUntil) {
    await sleep(500);
    end = counts();
  }
  expect(end.threads <= start.threads, `threads: ${start.threads} -> ${end.threads}`);
  expect(end.fds <= start.fds,
    `descriptors: ${start.fds} -> ${end.fds} (${leftOver(startFds, fdTargets()).join(", ")})`);

  const check = agent();
  const after = await openSession(check);
  const all = await call(check, after, "ctx_retrieve", { query: "soak memory", agent_scope: "all" });
  expect(all.status === 200 && !message(all)?.error, `ctx_retrieve all: ${all.text.slice(0, 200)}`);
  check.destroy();

  console.log(JSON.stringify({ start, end, pings: pings.length, worstPingMs: Math.max(...pings) }));
  assert.deepEqual(failures, {});
} finally {
  desktop.child.kill("SIGINT");
  await Promise.race([desktop.exited, sleep(15_000)]);
  desktop.child.kill("SIGKILL");
}
