// Load from a second process on loopback against a real zorv-desktop, on a home of generated
// developer notes (`bench/retrieval_floor prepare`). Three modes:
//
//   throughput (default): requests per second and latency percentiles for GET /health and for
//     the ctx_retrieve tool over MCP, at 1, 4, 16 and 64 concurrent clients; then, once the
//     program has ended, the floor: the same queries on the same home through the retrieval
//     service in-process (`bench/retrieval_floor`), on 1 and 16 threads. `--runs=N` (default
//     3) repeats this N times, each run on a program started for it and its floor right
//     after, and prints each figure as its median with the lowest and highest run. On a
//     shared machine the floor itself scales from 1 to 16 threads only as far as the other
//     load lets it, so the server's 16-client scaling is also given as a share of the
//     floor's scaling in the same run.
//   --mixed: 16 HTTPS clients, half calling ctx_retrieve, half memory_commit, beside two
//     `zorv mcp --stdio` writers committing through their own processes, for `--seconds`
//     (default 180); then `--idle` seconds (default 30) without a request. The program's
//     resident and anonymous memory is printed at the start, every 30 s of the load, at its
//     end and after the idle spell (targets: at the end within 1.5x of 30 s in, and after the
//     idle spell back near the start).
//   --idle-connections: `--bursts` (default 6) bursts of `--per-burst` (default 12000) TCP
//     connections that never send a byte, each burst held until the server has dealt with it
//     and then closed; the program's memory before, during and after each burst and after
//     `--idle` seconds (default 30), and whether a real client is still served during a burst.
//
//   node bench/https_load.mjs build/release/apps/desktop/zorv-desktop [--notes=10000]
//        [--floor=path/to/retrieval_floor] [--cli=path/to/zorv] [--runs=3] [--mixed]
//        [--idle-connections] [--seconds=180] [--idle=30] [--bursts=6] [--per-burst=12000]
import https from "node:https";
import net from "node:net";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { startDesktop, sleep } from "../tests/e2e/desktop_process.mjs";

const kConcurrency = [1, 4, 16, 64];
const kFloorThreads = [1, 16];
const kRunMs = 3000;
const kMaxRequestsPerRun = 20000;

const positional = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const flags = Object.fromEntries(process.argv.slice(2).filter((a) => a.startsWith("--"))
  .map((a) => { const [k, v] = a.slice(2).split("="); return [k, v ?? "1"]; }));
const bin = resolve(positional[0] ?? "build/release/apps/desktop/zorv-desktop");
const floorBin = resolve(flags.floor ?? join(dirname(bin), "..", "..", "bench", "retrieval_floor"));
const cliBin = resolve(flags.cli ?? join(dirname(bin), "zorv"));
const notes = flags.notes ?? "10000";
const mode = flags.mixed ? "mixed" : flags["idle-connections"] ? "idle" : "throughput";

const home = mkdtempSync(join(tmpdir(), "zorv-load-"));
const queries = JSON.parse(execFileSync(floorBin, ["prepare", home, notes], { encoding: "utf8" }));
let desktop = await startDesktop(bin, { home });
const token = readFileSync(desktop.tokenPath, "utf8").trim();
let ca = readFileSync(desktop.caPath);
let agent = new https.Agent({ ca, keepAlive: true, maxSockets: 128 });

function request(method, path, { headers = {}, body, via = agent } = {}) {
  return new Promise((resolveReq, reject) => {
    const req = https.request({
      host: "127.0.0.1", port: desktop.port, method, path, agent: via, servername: "localhost",
      headers: body === undefined ? headers
        : { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body), ...headers },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { text += d; });
      res.on("end", () => resolveReq({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on("error", reject);
    req.setTimeout(60_000, () => req.destroy(new Error("request timed out")));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const mcpHeaders = (session) => ({
  Authorization: `Bearer ${token}`,
  Accept: "application/json, text/event-stream",
  ...(session ? { "Mcp-Session-Id": session, "Mcp-Protocol-Version": "2025-06-18" } : {}),
});

// One MCP session per simulated client.
async function openSession(via = agent) {
  const init = await request("POST", "/mcp", {
    via, headers: mcpHeaders(), body: JSON.stringify({
      jsonrpc: "2.0", id: 1, method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
    }),
  });
  const session = init.headers["mcp-session-id"];
  if (!session) throw new Error(`initialize failed: ${init.status} ${init.text}`);
  await request("POST", "/mcp", {
    via, headers: mcpHeaders(session),
    body: JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }),
  });
  return session;
}

let nextId = 10;
const callTool = (session, name, args, via = agent) => request("POST", "/mcp", {
  via, headers: mcpHeaders(session), body: JSON.stringify({
    jsonrpc: "2.0", id: nextId++, method: "tools/call", params: { name, arguments: args },
  }),
});
const succeeded = (res) =>
  res.status === 200 && !res.text.includes('"isError":true') && !res.text.includes('"error"');

// ---- memory of the program, from /proc

const mib = (kb) => +(kb / 1024).toFixed(1);
function memoryOf(pid) {
  let status = "";
  try { status = readFileSync(`/proc/${pid}/status`, "utf8"); } catch { return null; }
  const field = (name) => Number(new RegExp(`^${name}:\\s*(\\d+)`, "m").exec(status)?.[1] ?? 0);
  const threads = field("Threads");
  let fds = 0;
  try { fds = readdirSync(`/proc/${pid}/fd`).length; } catch { /* gone */ }
  return { rss_mib: mib(field("VmRSS")), anon_mib: mib(field("RssAnon")), threads, fds };
}
// The databases and their write-ahead logs under the home.
function databasesMib(dir) {
  let bytes = 0;
  const walk = (d) => {
    let entries = [];
    try { entries = readdirSync(d, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.db(-wal)?$/.test(e.name)) { try { bytes += statSync(p).size; } catch { /* gone */ } }
    }
  };
  walk(dir);
  return +(bytes / 1048576).toFixed(1);
}

// ---- throughput

async function run(label, clients, makeClient) {
  const latencies = [];
  let failures = 0;
  const deadline = Date.now() + kRunMs;
  const workers = await Promise.all(Array.from({ length: clients }, (_, i) => makeClient(i)));
  const started = process.hrtime.bigint();
  await Promise.all(workers.map(async (send) => {
    while (Date.now() < deadline && latencies.length + failures < kMaxRequestsPerRun) {
      const t0 = process.hrtime.bigint();
      const res = await send();
      if (succeeded(res)) latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
      else failures += 1;
    }
  }));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  latencies.sort((a, b) => a - b);
  const pct = (p) => latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))] : NaN;
  return {
    endpoint: label, clients, requests: latencies.length, failures,
    rps: Math.round(latencies.length / seconds), p50_ms: +pct(0.5).toFixed(2), p99_ms: +pct(0.99).toFixed(2),
  };
}

const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const spread = (v, digits = 0) => v.length === 1 ? `${+v[0].toFixed(digits)}`
  : `${+median(v).toFixed(digits)} (${+Math.min(...v).toFixed(digits)}-${+Math.max(...v).toFixed(digits)})`;

async function throughput() {
  const runs = Math.max(1, Number(flags.runs ?? 3));
  const rounds = [];  // rounds[r] = rows of run r
  for (let r = 0; r < runs; r++) {
    if (r > 0) await restartDesktop();
    const rows = [];
    try {
      for (const clients of kConcurrency) {
        rows.push(await run("GET /health", clients, async () => () => request("GET", "/health")));
      }
      for (const clients of kConcurrency) {
        rows.push(await run("ctx_retrieve", clients, async (i) => {
          const session = await openSession();
          let n = i;
          return () => callTool(session, "ctx_retrieve", { query: queries[n++ % queries.length] });
        }));
      }
    } finally {
      await stopDesktop();
    }
    // The floor right after the program's rounds, so that both see the same load.
    const floor = execFileSync(floorBin, ["run", home, String(kRunMs / 1000), ...kFloorThreads.map(String)],
      { encoding: "utf8" });
    for (const line of floor.split("\n")) if (line.trim()) rows.push(JSON.parse(line));
    rounds.push(rows);
  }
  const keys = rounds[0].map((row) => [row.endpoint, row.clients]);
  const pick = (r, endpoint, clients) => rounds[r].find((x) => x.endpoint === endpoint && x.clients === clients);
  console.log(`${runs} runs; each figure is the median of the runs (lowest-highest)`);
  console.table(keys.map(([endpoint, clients]) => {
    const of = (f) => rounds.map((_, r) => pick(r, endpoint, clients)[f]);
    return { endpoint, clients, rps: spread(of("rps")), p50_ms: spread(of("p50_ms"), 2),
      p99_ms: spread(of("p99_ms"), 2), failures: of("failures").reduce((a, b) => a + b, 0) };
  }));
  const ratios = { p50: [], x16: [], floorX16: [], ofFloorScaling: [], floor16: [], x64: [] };
  const targets = [];
  for (let r = 0; r < runs; r++) {
    const h1 = pick(r, "ctx_retrieve", 1), h16 = pick(r, "ctx_retrieve", 16), h64 = pick(r, "ctx_retrieve", 64);
    const f1 = pick(r, "in-process retrieve_context", 1), f16 = pick(r, "in-process retrieve_context", 16);
    if (!(h1 && h16 && h64 && f1 && f16)) continue;
    ratios.p50.push(h1.p50_ms / f1.p50_ms);
    ratios.x16.push(h16.rps / h1.rps);
    ratios.floorX16.push(f16.rps / f1.rps);
    ratios.ofFloorScaling.push(100 * (h16.rps / h1.rps) / (f16.rps / f1.rps));
    ratios.floor16.push(100 * h16.rps / f16.rps);
    ratios.x64.push(h64.rps / h16.rps);
    targets.push(1.5 * f1.p50_ms + 3);
  }
  if (targets.length) {
    console.log(`1 client p50 against the floor's: ${spread(ratios.p50, 2)}x ` +
      `(target: at most 1.5x + 3 ms, ${spread(targets, 2)} ms)`);
    console.log(`16 clients: ${spread(ratios.x16, 1)}x one client, against the floor's ` +
      `${spread(ratios.floorX16, 1)}x from 1 to 16 threads in the same run: ` +
      `${spread(ratios.ofFloorScaling)} % of the floor's scaling`);
    console.log(`16 clients: ${spread(ratios.floor16)} % of the floor's 16 threads; ` +
      `64 clients: ${spread(ratios.x64, 2)}x 16 clients`);
  }
}

// ---- mixed load with stdio writers

// A `zorv mcp --stdio` process spoken to line by line, as an agent's client does.
function startStdioWriter(index) {
  const child = spawn(cliBin, ["--home", home, "mcp", "--stdio"], {
    env: { PATH: process.env.PATH, HOME: home, ZORV_HOME: home, NO_COLOR: "1" },
    stdio: ["pipe", "pipe", "ignore"],
  });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    const w = waiting.get(msg.id);
    if (w) { waiting.delete(msg.id); w(msg); }
  });
  let id = 0;
  const send = (method, params, limitMs = 60_000) => new Promise((done) => {
    const mine = ++id;
    const timer = setTimeout(() => { waiting.delete(mine); done({ error: "timed out" }); }, limitMs);
    waiting.set(mine, (msg) => { clearTimeout(timer); done(msg); });
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: mine, method, params }) + "\n");
  });
  const ready = (async () => {
    const init = await send("initialize", {
      protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: `bench-stdio-${index}`, version: "1" },
    });
    if (!init.result) throw new Error(`stdio writer ${index}: ${JSON.stringify(init)}`);
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  })();
  return { child, send, ready };
}

const commitArgs = (who, n) => ({
  tier: "long_term", key: `${who} ${n}`, evidence: ["bench"],
  content: `Load note ${who} number ${n}: ${queries[n % queries.length]} keeps ${n * 7919 % 10007} rows.`,
});

async function mixed() {
  const seconds = Number(flags.seconds ?? 180);
  const idleSeconds = Number(flags.idle ?? 30);
  const pid = desktop.child.pid;
  const samples = [];
  const counts = { retrieve: 0, commit: 0, stdio: 0, failures: 0 };
  const writers = [0, 1].map(startStdioWriter);
  const record = (phase, t) => {
    const m = memoryOf(pid);
    const writerRss = writers.map((w) => memoryOf(w.child.pid)?.rss_mib ?? 0);
    samples.push({ phase, t_s: t, ...m, stdio_rss_mib: writerRss.join(" / "), databases_mib: databasesMib(home),
      retrieves: counts.retrieve, commits: counts.commit, stdio_commits: counts.stdio, failures: counts.failures });
  };
  try {
    await Promise.all(writers.map((w) => w.ready));
    await sleep(2000);
    record("start", 0);
    const started = Date.now();
    const deadline = started + seconds * 1000;
    const sessions = await Promise.all(Array.from({ length: 16 }, () => openSession()));
    const loops = sessions.map(async (session, i) => {
      let n = i * 1_000_000;
      while (Date.now() < deadline) {
        try {
          const res = i % 2 === 0
            ? await callTool(session, "ctx_retrieve", { query: queries[n % queries.length] })
            : await callTool(session, "memory_commit", commitArgs(`https-${i}`, n));
          if (!succeeded(res)) counts.failures++;
          else if (i % 2 === 0) counts.retrieve++;
          else counts.commit++;
        } catch { counts.failures++; }
        n++;
      }
    });
    const stdioLoops = writers.map(async (w, i) => {
      let n = 0;
      while (Date.now() < deadline) {
        const r = await w.send("tools/call", { name: "memory_commit", arguments: commitArgs(`stdio-${i}`, n++) });
        if (r.result && !r.result.isError) counts.stdio++;
        else counts.failures++;
      }
    });
    const sampler = (async () => {
      for (let t = 30; t <= seconds; t += 30) {
        const wait = started + t * 1000 - Date.now();
        if (wait > 0) await sleep(wait);
        record(t === seconds ? "end of load" : "load", t);
      }
    })();
    await Promise.all([...loops, ...stdioLoops, sampler]);
    if (samples.at(-1).phase !== "end of load") record("end of load", Math.round((Date.now() - started) / 1000));
    agent.destroy();
    await sleep(idleSeconds * 1000);
    record(`idle ${idleSeconds} s`, Math.round((Date.now() - started) / 1000));
  } finally {
    for (const w of writers) w.child.kill("SIGTERM");
    await stopDesktop();
  }
  console.table(samples);
  const at30 = samples.find((s) => s.t_s === 30);
  const end = samples.find((s) => s.phase === "end of load");
  const idle = samples.at(-1);
  const start = samples[0];
  if (at30 && end) {
    console.log(`resident at the end ${end.rss_mib} MiB against ${at30.rss_mib} MiB at 30 s: ` +
      `${(end.rss_mib / at30.rss_mib).toFixed(2)}x (target: at most 1.5x)`);
  }
  console.log(`after ${idleSeconds} s idle ${idle.rss_mib} MiB against ${start.rss_mib} MiB at the start ` +
    `(${(idle.rss_mib / start.rss_mib).toFixed(2)}x)`);
}

// ---- idle connections without a token

function openIdle(count) {
  return new Promise((done) => {
    const sockets = [];
    let settled = 0;
    const one = () => {
      const s = net.connect({ host: "127.0.0.1", port: desktop.port });
      s.on("connect", () => { if (++settled === count) done(sockets); });
      s.on("error", () => { if (++settled === count) done(sockets); });
      s.on("close", () => { s.closedByPeer = true; });
      sockets.push(s);
    };
    for (let i = 0; i < count; i++) one();
  });
}

async function idleConnections() {
  const bursts = Number(flags.bursts ?? 6);
  const perBurst = Number(flags["per-burst"] ?? 12000);
  const idleSeconds = Number(flags.idle ?? 30);
  const pid = desktop.child.pid;
  const rows = [];
  const row = (phase, extra = {}) => rows.push({ phase, ...memoryOf(pid), ...extra });
  const served = async () => {
    const fresh = new https.Agent({ ca, keepAlive: false });
    try {
      const session = await openSession(fresh);
      const r = await callTool(session, "ctx_retrieve", { query: queries[0] }, fresh);
      return succeeded(r);
    } catch { return false; } finally { fresh.destroy(); }
  };
  try {
    await sleep(2000);
    row("start");
    for (let b = 1; b <= bursts; b++) {
      const sockets = await openIdle(perBurst);
      await sleep(1000);
      const ok = await served();
      const open = sockets.filter((s) => !s.closedByPeer && !s.destroyed).length;
      row(`burst ${b}: ${perBurst} opened`, { still_open: open, client_served: ok });
      for (const s of sockets) s.destroy();
      await sleep(2000);
      row(`burst ${b}: closed`);
    }
    agent.destroy();
    await sleep(idleSeconds * 1000);
    row(`idle ${idleSeconds} s`);
  } finally {
    await stopDesktop();
  }
  console.table(rows);
  const start = rows[0], last = rows.at(-1);
  console.log(`after ${bursts} bursts of ${perBurst}: ${last.rss_mib} MiB against ${start.rss_mib} MiB at the start ` +
    `(+${(last.rss_mib - start.rss_mib).toFixed(1)} MiB)`);
}

let stopped = false;
// A program started again on the same home, with a fresh connection pool.
async function restartDesktop() {
  desktop = await startDesktop(bin, { home });
  ca = readFileSync(desktop.caPath);
  agent = new https.Agent({ ca, keepAlive: true, maxSockets: 128 });
  stopped = false;
}
async function stopDesktop() {
  if (stopped) return;
  stopped = true;
  desktop.child.kill("SIGINT");
  await desktop.exited;
  agent.destroy();
}

try {
  if (mode === "mixed") await mixed();
  else if (mode === "idle") await idleConnections();
  else await throughput();
} finally {
  await stopDesktop();
  rmSync(home, { recursive: true, force: true });
}
