// Soak of the real program: for a bounded time, normal MCP calls run beside hostile ones (deep
// nesting, huge and long queries, thousands of agent ids, NUL in paths, repeated share
// targets, oversized and malformed requests, slow headers, idle connections, sessions that are
// never closed, elicitation that is never answered), and hostile downstream MCP servers and
// code-mode scripts behind `mcp_batch` (servers that never answer, fail then hang, write an
// endless line or event, answer 50 MB, ignore end of input and SIGTERM with a grandchild that
// ignores SIGTERM too). Throughout, `ping` on its own session must be answered, and answered
// while each call to a server that never answers is still waiting for it (so no request
// queues behind a hung downstream call), `ctx_retrieve` from a client of its own must answer
// within its budget, and every hostile call must get an answer. How fast the pings are is the
// machine's as much as the program's: bench/soak_ping.mjs prints it. At the end the process
// must be alive with its threads and descriptors back where they started, no thread busy, its
// memory back within bounds; SIGINT must end it within 5 s with exit code 0, leaving no
// process it started.
//
// A run whose desktop passes kRssGuardKb is stopped at once: the machine is shared.
//
// Usage: node soak_hostile.mjs <zorv-desktop> [seconds]
// ZORV_SOAK_SCRIPTS=0 leaves the hostile code-mode scripts out.
import { spawn } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync, rmSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import https from "node:https";
import tls from "node:tls";
import { Worker } from "node:worker_threads";
import assert from "node:assert/strict";
import { fixtureServer, sleep, startDesktop } from "./desktop_process.mjs";

const [, , bin, secondsArg] = process.argv;
const kSoakMs = Number(secondsArg ?? 60) * 1000;
const kPingEveryMs = 200;
// ctx_retrieve from its own client, beside the hostile calls: no answer may take longer.
const kRetrieveBoundMs = 5000;
const kRetrieveEveryMs = 500;
// Every hostile downstream call answers within the batch's 15 s wall clock plus slack.
const kHostileBoundMs = 30_000;
// Idle stores, sessions and connections are let go after their own time-outs; the counts must
// be back within this long after the load stops.
const kSettleMs = 75_000;
// After the load, no thread may use more than this share of a core, sampled over kBusySampleMs.
const kBusyShare = 0.5;
const kBusySampleMs = 2000;
// Resident memory at the end may exceed the warm-up's by this much: the allocator keeps part
// of what the load used (a minute of it grows the resident size by 0.5 to 0.65 GiB, of which
// about 0.1 GiB is still in use: the sessions that are never closed), while a runaway (a
// result expanded without bound, a reader that buffers without a cap, a copy of something
// large kept per session) passes it.
const kRssSlackKb = 1.25 * 1024 * 1024;
const kSigintBoundMs = 5000;
const kRssGuardKb = 4 * 1024 * 1024;
const withScripts = process.env.ZORV_SOAK_SCRIPTS !== "0";

const fixtures = fileURLToPath(new URL("../../zorv-server/tests/fixtures/", import.meta.url));
const stdioServer = join(fixtures, "hostile_mcp_server.py");

// The streamable-HTTP servers run beside the desktop, started by the test; their port is their
// first line.
function startHttpServer(behaviour) {
  const child = spawn("python3", [join(fixtures, "hostile_http_mcp_server.py"), behaviour],
    { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    child.stdout.once("data", (d) => resolve({ child, url: `http://127.0.0.1:${String(d).trim()}/mcp` }));
    child.once("error", reject);
  });
}
const httpEndless = await startHttpServer("endless_event");
const httpHang = await startHttpServer("hang");

// Every stdio server carries the temporary home in its arguments (its state file), which is
// how the processes the desktop started are found in /proc, reparented ones included.
let home;
const desktop = await startDesktop(bin, {
  servers: (h) => {
    home = h;
    const stdio = (behaviour) =>
      fixtureServer(behaviour, stdioServer, { args: [behaviour, join(home, "hostile-state")] });
    return [
      stdio("fail_then_hang"), stdio("silent"), stdio("endless_line"), stdio("big_answer"),
      stdio("stubborn"),
      { name: "http_endless", transport: { type: "streamable_http", url: httpEndless.url } },
      { name: "http_hang", transport: { type: "streamable_http", url: httpHang.url } },
    ];
  },
});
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

const procStat = (p) => {
  try {
    const text = readFileSync(`/proc/${p}/stat`, "utf8");
    const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { state: f[0], ppid: Number(f[1]), pgrp: Number(f[2]), ticks: Number(f[11]) + Number(f[12]) };
  } catch { return null; }
};
const cmdline = (p) => {
  try { return readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0").join(" "); } catch { return ""; }
};
// The live processes the desktop started: its descendants, the other members of their process
// groups, and every process carrying the home in its arguments (found even once reparented).
function startedByDesktop() {
  const info = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    const st = procStat(Number(d));
    if (st && st.state !== "Z") info.set(Number(d), st);
  }
  const ours = procStat(process.pid)?.pgrp;
  const found = new Set();
  for (const [p, st] of info) {
    if (p === pid) continue;
    let q = st.ppid;
    for (let hops = 0; q > 1 && hops < 64; hops++) {
      if (q === pid) { found.add(p); break; }
      q = info.get(q)?.ppid ?? 0;
    }
    if (cmdline(p).includes(home)) found.add(p);
  }
  const groups = new Set([...found].map((p) => info.get(p).pgrp).filter((g) => g !== ours));
  for (const [p, st] of info) if (groups.has(st.pgrp) && p !== pid) found.add(p);
  return [...found].map((p) => ({ pid: p, pgrp: info.get(p).pgrp, cmd: cmdline(p).slice(0, 160) }));
}
// Threads of the desktop that used more than kBusyShare of a core over kBusySampleMs.
async function busyThreads() {
  const sample = () => new Map(readdirSync(`/proc/${pid}/task`).map((t) =>
    [t, procStat(`${pid}/task/${t}`)?.ticks ?? 0]));
  const before = sample();
  await sleep(kBusySampleMs);
  const after = sample();
  const ticks = (kBusySampleMs / 1000) * 100;  // USER_HZ
  const busy = [];
  for (const [t, n] of after) {
    const used = n - (before.get(t) ?? n);
    if (used > ticks * kBusyShare) {
      let name = "?";
      try { name = readFileSync(`/proc/${pid}/task/${t}/comm`, "utf8").trim(); } catch {}
      busy.push(`${t} ${name} ${used} ticks`);
    }
  }
  return busy;
}
const vmRssKb = () => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/)[1]);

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
  // The hostile servers once each before the counts: the clients the pool keeps afterwards
  // (a live server, one closed for its endless line) are there at the end as well.
  const hostileAgent = agent();
  const hostileSession = await openSession(hostileAgent);
  // The calls to servers that never answer, each with when it was sent and answered: such a
  // call is answered only by its deadline, so a ping sent and answered in between was not
  // queued behind it.
  const hung = [];
  const neverAnswers = new Set(["fail_then_hang", "silent", "http_hang"]);
  const clock = () => performance.timeOrigin + performance.now();
  const hostileCall = async (what, args) => {
    const t0 = Date.now();
    const start = clock();
    const r = await call(hostileAgent, hostileSession, "mcp_batch", args, { timeoutMs: kHostileBoundMs });
    const m = message(r);
    expect(r.status === 200 && (m?.result || m?.error),
      `${what}: no answer after ${Date.now() - t0} ms (${r.status} ${r.error ?? r.text.slice(0, 200)})`);
    if (neverAnswers.has(what)) hung.push({ what, start, end: clock() });
    return m;
  };
  const execute = (server, tool = "echo") =>
    ({ mode: "execute", approved: true, steps: [{ id: "s", server, tool }] });
  const hostileServers = ["fail_then_hang", "silent", "endless_line", "http_endless", "http_hang"];
  // The stubborn server is started here and stays pooled: the shutdown has to end it.
  const [stubborn, bigAnswer] = await Promise.all([
    hostileCall("stubborn", execute("stubborn")),
    hostileCall("big_answer", execute("big_answer", "get_big")),
    ...hostileServers.map((server) => hostileCall(server, execute(server))),
  ]);
  expect(stubborn?.result && !stubborn.result.isError, `stubborn: ${JSON.stringify(stubborn).slice(0, 200)}`);
  expect(bigAnswer?.result && !bigAnswer.result.isError && JSON.stringify(bigAnswer).length > 50_000_000,
    `big_answer: ${JSON.stringify(bigAnswer).slice(0, 200)}`);
  await sleep(1000);
  const start = counts();
  const startFds = fdTargets();
  const startRss = vmRssKb();
  // Past the guard the desktop is killed and the run fails.
  let guardTripped = false;
  const guard = setInterval(() => {
    let rss = 0;
    try { rss = vmRssKb(); } catch { return; }
    if (rss > kRssGuardKb && !guardTripped) {
      guardTripped = true;
      expect(false, `memory guard: VmRSS ${rss} kB during the run`);
      desktop.child.kill("SIGKILL");
    }
  }, 100);

  const until = Date.now() + kSoakMs;
  const running = () => Date.now() < until && !guardTripped;
  const pinger = new Promise((resolve, reject) => {
    const worker = new Worker(new URL("./soak_pinger.mjs", import.meta.url), {
      workerData: { url: desktop.mcpUrl, token, ca, untilMs: until, everyMs: kPingEveryMs },
    });
    worker.once("message", resolve);
    worker.once("error", reject);
  });

  // A step that throws (the program gone, say) is a failure of its kind, not the end of the run.
  const loop = async (body) => {
    while (running()) {
      try { await body(); } catch (e) { expect(false, `load step: ${e.message.split("\n")[0]}`); }
    }
  };
  let n = 0;
  const big = agent();

  const codeMode = (script) => ({ mode: "code_mode", approved: true, script });
  // Scripts whose answers rest on the sandbox's own limits (JSON size and depth of the result,
  // finalizers, pattern matching, bytes that are not UTF-8 in an error).
  const scripts = {
    "shared references": [
      "local leaf = {} local mid = {} for i = 1, 4000 do mid[i] = leaf end",
      "local top = {} for i = 1, 4000 do top[i] = mid end",
      "local root = {} for i = 1, 4000 do root[i] = top end return root"].join("\n"),
    "endless finalizer": "setmetatable({}, {__gc=function() while true do end end}) return 1",
    "backtracking find": "return string.find(string.rep('a',20000), '.-.-.-.-.-.-.-b')",
    "bad bytes error": 'error("\\255\\254 bad bytes")',
  };
  // ctx_retrieve on a client of its own, beside everything else, within its budget.
  const retrieveAgent = agent();
  const retrieveSession = await openSession(retrieveAgent);
  const retrieves = [];

  const workers = [
    loop(async () => {
      const t0 = performance.now();
      const r = await call(retrieveAgent, retrieveSession, "ctx_retrieve", { query: "soak budget" },
        { timeoutMs: 30_000 });
      const ms = performance.now() - t0;
      retrieves.push(ms);
      expect(r.status === 200 && !message(r)?.error && ms <= kRetrieveBoundMs,
        `ctx_retrieve budget: ${ms.toFixed(0)} ms, ${r.status} ${r.text.slice(0, 160)}`);
      await sleep(kRetrieveEveryMs);
    }),
    // Four at once on a server that fails its first listing and never answers the second:
    // as many as there are tool workers.
    loop(async () => {
      await Promise.all(Array.from({ length: 4 }, () =>
        hostileCall("fail_then_hang", execute("fail_then_hang"))));
    }),
    loop(async () => {
      for (const server of hostileServers.slice(1)) {
        if (!running()) break;
        await hostileCall(server, execute(server));
      }
    }),
    loop(async () => {
      for (const [what, script] of withScripts ? Object.entries(scripts) : []) {
        if (!running()) break;
        await hostileCall(`code_mode ${what}`, codeMode(script));
      }
      if (!withScripts) await sleep(500);
    }),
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
  clearInterval(guard);
  if (guardTripped) throw new Error("the memory guard stopped the program");
  normal.destroy(); big.destroy(); hostileAgent.destroy(); retrieveAgent.destroy();
  for (const f of pingFailures) expect(false, `ping: ${f}`);

  // Every hung call the pinger ran beside from its start to its end saw a ping sent and
  // answered while it waited.
  expect(pings.length > 0, "ping: none sent");
  const [firstPing, lastPing] = [pings[0]?.start, pings.at(-1)?.end];
  for (const c of hung.filter((h) => h.start >= firstPing && h.end <= lastPing)) {
    expect(pings.some((p) => p.ok && p.start >= c.start && p.end <= c.end),
      `ping beside a hung call: none answered during ${c.what}'s ${(c.end - c.start).toFixed(0)} ms`);
  }
  const pingMs = pings.map((p) => p.end - p.start).sort((a, b) => a - b);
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

  const busy = await busyThreads();
  expect(busy.length === 0, `busy threads after the load: ${busy.join(", ")}`);
  const endRss = vmRssKb();
  expect(endRss <= startRss + kRssSlackKb, `memory: VmRSS ${startRss} kB -> ${endRss} kB`);

  // SIGINT: a clean end in time, and nothing the desktop started left behind.
  const children = startedByDesktop();
  const sigintAt = Date.now();
  desktop.child.kill("SIGINT");
  const ended = await Promise.race([desktop.exited, sleep(kSigintBoundMs + 1000).then(() => null)]);
  expect(ended && ended.code === 0 && ended.at - sigintAt <= kSigintBoundMs,
    `SIGINT: ${ended ? `exit ${ended.code ?? ended.signal} after ${ended.at - sigintAt} ms` : "still running"}`);
  await sleep(500);  // killed descendants are reaped by their new parent
  const alive = new Set(readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number)
    .filter((p) => procStat(p) && procStat(p).state !== "Z"));
  const left = [...children.filter((c) => alive.has(c.pid)), ...startedByDesktop()];
  expect(left.length === 0, `children left: ${JSON.stringify(left).slice(0, 600)}`);

  console.log(JSON.stringify({ start, end, pings: pings.length, hungCalls: hung.length,
    p50PingMs: pingMs[Math.floor(pingMs.length / 2)], p99PingMs: pingMs[Math.floor(pingMs.length * 0.99)],
    worstPingMs: pingMs.at(-1),
    retrieves: retrieves.length, worstRetrieveMs: Math.max(...retrieves), startRss, endRss }));
  assert.deepEqual(failures, {});
} catch (e) {
  console.error(JSON.stringify(failures, null, 1));
  console.error(`exit: ${desktop.child.exitCode ?? desktop.child.signalCode}; the program's last output:\n${desktop.output().slice(-3000)}`);
  throw e;
} finally {
  if (desktop.child.exitCode === null && desktop.child.signalCode === null) {
    desktop.child.kill("SIGINT");
    await Promise.race([desktop.exited, sleep(15_000)]);
    desktop.child.kill("SIGKILL");
  }
  httpEndless.child.kill("SIGKILL");
  httpHang.child.kill("SIGKILL");
  // Whatever is still marked with this run's home goes, so a failed run leaves no processes.
  for (const d of readdirSync("/proc")) {
    if (/^\d+$/.test(d) && cmdline(Number(d)).includes(home)) {
      try { process.kill(Number(d), "SIGKILL"); } catch {}
    }
  }
  if (home) rmSync(home, { recursive: true, force: true });
}
