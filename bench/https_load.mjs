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
//     idle spell back near the start), with the largest write-ahead log of the home then and
//     the largest seen so far (looked at every second) beside its database (target: under
//     64 MiB however long the load runs), and the load average. `--sample-wal[=10]` also looks
//     at every database's log every that many seconds and prints, per database, its largest log
//     and when, its size and its log's at the end of the load and after the idle spell. Then,
//     the program stopped, every commit it answered "COMMITTED" is looked for in the home's
//     databases (read-only, through the `sqlite3` shell) and the program's output for a busy
//     or locked database. `--keep-home` leaves the home in place and prints its path.
//   --memories[=6000,12000]: per store size, a home of that many ~2 KB memories committed
//     through `zorv mcp --stdio` writers (so the memory file grows as it does in use) and
//     indexed by the program at its start; then 1 and 16 clients retrieving and 16 clients
//     retrieving and committing half and half, each with the program's peak resident and
//     anonymous memory and the latency (target: under 512 MiB at 16 clients), `--runs` times;
//     and a query whose words are in every memory over HTTPS and stdio against its raw
//     full-text query (`retrieval_floor raw`) on the same store (target: within 1.5x), run by
//     run with the load average beside each. After each run's cases the program has `--idle`
//     seconds (default 30) without a request, and its anonymous memory then is printed against
//     its figure at rest after the start-up (target: within 1.5x). `--cases=` picks the cases
//     (default `retrieve1,retrieve16,retrieve+commit16`); `--stores=DIR` keeps each committed
//     store as DIR/memories-<size> and uses it in place in later runs (200,000 commits take
//     long). The server closes a connection idle for 30 s: after each idle spell the next run
//     starts on fresh connections, and a request that finds its kept socket closed under it is
//     sent again on a fresh one.
//   --idle-connections: `--bursts` (default 6) bursts of `--per-burst` (default 12000) TCP
//     connections that never send a byte, each burst held until the server has dealt with it
//     and then closed; the program's memory before, during and after each burst and after
//     `--idle` seconds (default 30), and whether a real client is still served during a burst.
//
//   node bench/https_load.mjs build/release/apps/desktop/zorv-desktop [--notes=10000]
//        [--floor=path/to/retrieval_floor] [--cli=path/to/zorv] [--runs=3] [--mixed]
//        [--memories[=6000,12000]] [--cases=...] [--stores=DIR] [--idle-connections] [--seconds=180] [--idle=30] [--bursts=6] [--per-burst=12000]
//        [--sample-wal[=10]] [--keep-home] [--wrap="heaptrack -o /tmp/zorv-heap"]
import https from "node:https";
import net from "node:net";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { startDesktop, sleep } from "../tests/e2e/desktop_process.mjs";
import { programBelow, settle } from "./proc_tree.mjs";
import { startStdioClient } from "./stdio_client.mjs";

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
const mode = flags.memories ? "memories" : flags.mixed ? "mixed"
  : flags["idle-connections"] ? "idle" : "throughput";

// --memories starts a program of its own per store size.
let home = mkdtempSync(join(tmpdir(), "zorv-load-"));
let queries = JSON.parse(execFileSync(floorBin, ["prepare", home, mode === "memories" ? "0" : notes],
  { encoding: "utf8" }));
// `--wrap="heaptrack -o /tmp/zorv"` runs the program under that command (space-separated); its
// memory and its stop are then the program's own, found below the wrapper.
const wrap = flags.wrap ? flags.wrap.split(" ").filter(Boolean) : [];
const launch = async (dir) => {
  const started = await startDesktop(bin, { home: dir, wrap });
  started.pid = wrap.length ? programBelow(started.child.pid, bin) : started.child.pid;
  return started;
};
let desktop = mode === "memories" ? null : await launch(home);
let token = desktop ? readFileSync(desktop.tokenPath, "utf8").trim() : "";
let ca = desktop ? readFileSync(desktop.caPath) : null;
let agent = new https.Agent({ ca, keepAlive: true, maxSockets: 128 });

// A kept-alive socket the server closed while idle (it closes connections idle for 30 s) can be
// handed out just as the close arrives: the request then fails with a reset or "socket hang up"
// before the server read a byte of it, so it is sent once more on a fresh socket.
const kStaleSocket = new Set(["ECONNRESET", "EPIPE"]);
async function request(method, path, options = {}) {
  try {
    return await requestOnce(method, path, options);
  } catch (e) {
    if (!e.reusedSocket || !(kStaleSocket.has(e.code) || /socket hang up/.test(e.message))) throw e;
    return requestOnce(method, path, options);
  }
}

function requestOnce(method, path, { headers = {}, body, via = agent } = {}) {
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
    req.on("error", (e) => { e.reusedSocket = req.reusedSocket; reject(e); });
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
  // Resident is anonymous + file-backed (the databases' mapped pages among them) + shared
  // (SQLite's write-ahead log indexes).
  return { rss_mib: mib(field("VmRSS")), anon_mib: mib(field("RssAnon")), file_mib: mib(field("RssFile")),
    shmem_mib: mib(field("RssShmem")), threads, fds };
}
// The size of every file under `dir` whose name `wanted` accepts, by path; a file that goes
// while it is looked at is left out.
function sizesUnder(dir, wanted) {
  const sizes = new Map();
  const walk = (d) => {
    let entries = [];
    try { entries = readdirSync(d, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (wanted(e.name)) { try { sizes.set(p, statSync(p).size); } catch { /* gone */ } }
    }
  };
  walk(dir);
  return sizes;
}

// The databases and their write-ahead logs under the home.
function databasesMib(dir) {
  let bytes = 0;
  for (const size of sizesUnder(dir, (name) => /\.db(-wal)?$/.test(name)).values()) bytes += size;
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

// The largest write-ahead log of the home and the database beside it, in MiB.
function largestWal(dir) {
  let best = { wal: 0, db: 0, name: "" };
  for (const [p, wal] of sizesUnder(dir, (name) => name.endsWith(".db-wal"))) {
    if (wal < best.wal) continue;
    let db = 0;
    try { db = statSync(p.slice(0, -4)).size; } catch { /* gone */ }
    best = { wal, db, name: basename(p) };
  }
  return { wal_mib: +(best.wal / 1048576).toFixed(1), db_mib: +(best.db / 1048576).toFixed(1), name: best.name };
}

// Every database's log beside it, in bytes, by the database's path under `dir`.
function walsBeside(dir) {
  const rows = new Map();
  for (const [p, wal] of sizesUnder(dir, (name) => name.endsWith(".db-wal"))) {
    let db = 0;
    try { db = statSync(p.slice(0, -4)).size; } catch { /* gone */ }
    rows.set(p.slice(dir.length + 1, -4), { wal, db });
  }
  return rows;
}

// The id of every chunk in the home's databases, read-only once the program has stopped.
function storedChunkIds(dir) {
  const ids = new Set();
  for (const p of sizesUnder(dir, (name) => name.endsWith(".db")).keys()) {
    let out = "";
    try {
      out = execFileSync("sqlite3", [`file:${p}?mode=ro`, "SELECT id FROM chunks;"],
        { encoding: "utf8", maxBuffer: 1 << 30, stdio: ["ignore", "pipe", "ignore"] });
    } catch { continue; }  // a database without chunks
    for (const id of out.split("\n")) if (id) ids.add(id);
  }
  return ids;
}

// ---- mixed load with stdio writers

// A writer is a stdio client of its own on the same home.
const startStdioWriter = (index) => startStdioClient(cliBin, home, `bench-stdio-${index}`);

const commitArgs = (who, n) => ({
  tier: "long_term", key: `${who} ${n}`, evidence: ["bench"],
  content: `Load note ${who} number ${n}: ${queries[n % queries.length]} keeps ${n * 7919 % 10007} rows.`,
});

async function mixed() {
  const seconds = Number(flags.seconds ?? 180);
  const idleSeconds = Number(flags.idle ?? 30);
  const pid = desktop.pid;
  const samples = [];
  const counts = { retrieve: 0, commit: 0, stdio: 0, failures: 0 };
  // The first few failed calls, as answered, with when: a count alone cannot say what failed.
  const failed = [];
  const fail = (what, text) => {
    counts.failures++;
    if (failed.length < 10) {
      failed.push({ t_s: Math.round((Date.now() - loadStarted) / 1000), what, text: String(text).slice(0, 300) });
    }
  };
  const sampleWal = flags["sample-wal"] ? Number(flags["sample-wal"] === "1" ? 10 : flags["sample-wal"]) : 0;
  const perDb = new Map();  // database -> { max, at_s, db_at_max, end, db_end, idle }
  let loadStarted = Date.now();
  const sampleDbs = (field) => {
    const t = Math.round((Date.now() - loadStarted) / 1000);
    for (const [name, { wal, db }] of walsBeside(home)) {
      const row = perDb.get(name) ?? { max: 0, at_s: 0, db_at_max: 0 };
      if (wal > row.max) Object.assign(row, { max: wal, at_s: t, db_at_max: db });
      if (field) Object.assign(row, { [field]: wal, [`db_${field}`]: db });
      perDb.set(name, row);
    }
  };
  const walSampler = sampleWal ? setInterval(() => sampleDbs(null), sampleWal * 1000) : null;
  // The chunk of every commit answered "COMMITTED", looked for in the store at the end.
  const acked = [];
  const ackedId = (text) => {
    if (!/"status":\s*"COMMITTED"/.test(text)) return;
    const id = /"chunk_id":\s*"([^"\\]+)"/.exec(text)?.[1];
    if (id) acked.push(id);
  };
  const writers = [0, 1].map(startStdioWriter);
  const record = (phase, t) => {
    const m = memoryOf(pid);
    const writerRss = writers.map((w) => memoryOf(w.child.pid)?.rss_mib ?? 0);
    const wal = largestWal(home);
    samples.push({ phase, t_s: t, ...m, stdio_rss_mib: writerRss.join(" / "), databases_mib: databasesMib(home),
      wal_mib: wal.wal_mib, wal_max_mib: walPeak.wal_mib, wal_db_mib: wal.db_mib,
      retrieves: counts.retrieve, commits: counts.commit, stdio_commits: counts.stdio, failures: counts.failures,
      load1: +loadavg()[0].toFixed(1) });
  };
  // The logs are looked at every second: a log emptied between two samples still shows its peak.
  const walPeak = { wal_mib: 0, db_mib: 0, name: "" };
  const walTimer = setInterval(() => {
    const w = largestWal(home);
    if (w.wal_mib > walPeak.wal_mib) Object.assign(walPeak, w);
  }, 1000);
  try {
    await Promise.all(writers.map((w) => w.ready));
    await sleep(2000);
    record("start", 0);
    const started = Date.now();
    loadStarted = started;
    const deadline = started + seconds * 1000;
    const sessions = await Promise.all(Array.from({ length: 16 }, () => openSession()));
    const loops = sessions.map(async (session, i) => {
      let n = i * 1_000_000;
      while (Date.now() < deadline) {
        try {
          const res = i % 2 === 0
            ? await callTool(session, "ctx_retrieve", { query: queries[n % queries.length] })
            : await callTool(session, "memory_commit", commitArgs(`https-${i}`, n));
          if (!succeeded(res)) fail(i % 2 === 0 ? "https ctx_retrieve" : "https memory_commit", `${res.status} ${res.text}`);
          else if (i % 2 === 0) counts.retrieve++;
          else { counts.commit++; ackedId(res.text); }
        } catch (e) { fail(i % 2 === 0 ? "https ctx_retrieve" : "https memory_commit", e?.message ?? e); }
        n++;
      }
    });
    const stdioLoops = writers.map(async (w, i) => {
      let n = 0;
      while (Date.now() < deadline) {
        const r = await w.send("tools/call", { name: "memory_commit", arguments: commitArgs(`stdio-${i}`, n++) });
        if (r.result && !r.result.isError) { counts.stdio++; ackedId(JSON.stringify(r.result)); }
        else fail("stdio memory_commit", JSON.stringify(r.error ?? r.result));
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
    sampleDbs("end");
    agent.destroy();
    await sleep(idleSeconds * 1000);
    record(`idle ${idleSeconds} s`, Math.round((Date.now() - started) / 1000));
    sampleDbs("idle");
  } finally {
    clearInterval(walTimer);
    if (walSampler) clearInterval(walSampler);
    for (const w of writers) w.child.kill("SIGTERM");
    await stopDesktop();
  }
  console.table(samples);
  if (failed.length) {
    console.log(`failed calls: ${counts.failures}; the first ${failed.length}:`);
    for (const f of failed) console.log(`  ${f.t_s} s ${f.what}: ${f.text}`);
  }
  console.log(`largest write-ahead log seen: ${walPeak.wal_mib} MiB (${walPeak.name}, its database ` +
    `${walPeak.db_mib} MiB); at the end of the load ${endWal(samples)} MiB`);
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
  // Looked for whether or not the logs were sampled.
  const stored = storedChunkIds(home);
  const lost = acked.filter((id) => !stored.has(id));
  console.log(`commits answered COMMITTED: ${acked.length} (${new Set(acked).size} chunks); in the store ` +
    `after the stop: ${acked.length - lost.length}; missing: ${lost.length}${lost.length ? ` (${lost.slice(0, 5).join(", ")})` : ""}`);
  const busy = desktop.output().split("\n").filter((l) => /SQLITE_BUSY|SQLITE_LOCKED|database is (locked|busy)/i.test(l));
  console.log(`program output lines naming a busy or locked database: ${busy.length}` +
    (busy.length ? `\n  ${busy.slice(0, 5).join("\n  ")}` : ""));
  if (!sampleWal) return;
  const m = (bytes) => (bytes === undefined ? "" : +(bytes / 1048576).toFixed(1));
  console.log(`every database's log, looked at every ${sampleWal} s (MiB; t from the start of the load):`);
  console.table([...perDb].sort(([a], [b]) => a.localeCompare(b)).map(([name, r]) => ({
    database: name, max_wal: m(r.max), at_s: r.at_s, db_at_max: m(r.db_at_max), db_end: m(r.db_end),
    wal_end: m(r.end), db_idle: m(r.db_idle), wal_idle: m(r.idle) })));
}

function endWal(samples) {
  return samples.find((s) => s.phase === "end of load")?.wal_mib ?? 0;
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
  const pid = desktop.pid;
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

// ---- stores of committed memories

// Words every committed memory holds, for the query whose words are in every row.
const kCommonQuery = "load note keeps rows";

// About 2 KB of a developer's note, as an agent commits it.
function memoryText(who, n) {
  const words = queries.join(" ").split(" ");
  let x = (n * 2654435761 + who.length * 40503) >>> 0;
  let text = `Load note ${who} number ${n} keeps rows:`;
  while (text.length < 2000) {
    x = (x * 1103515245 + 12345) >>> 0;
    text += ` ${words[x % words.length]}${x % 7 === 0 ? "." : ""}`;
  }
  return text;
}

// The largest resident and anonymous memory of `pid` while `body` runs, read every 25 ms.
async function peakDuring(pid, body) {
  const peak = { rss_mib: 0, anon_mib: 0 };
  let running = true;
  const sampler = (async () => {
    while (running) {
      const m = memoryOf(pid);
      if (m) {
        peak.rss_mib = Math.max(peak.rss_mib, m.rss_mib);
        peak.anon_mib = Math.max(peak.anon_mib, m.anon_mib);
      }
      await sleep(25);
    }
  })();
  try {
    return { result: await body(), peak };
  } finally {
    running = false;
    await sampler;
  }
}

// Latencies of `count` calls one after another.
async function sequential(count, send) {
  const ms = [];
  for (let i = 0; i < count; i++) {
    const t0 = process.hrtime.bigint();
    const r = await send();
    if (!r) throw new Error("call failed");
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  ms.sort((a, b) => a - b);
  return ms[Math.floor(ms.length / 2)];
}

// Commits `size` memories into a fresh home at `dir`; the seconds it took.
async function commitStore(dir, size) {
  home = dir;
  execFileSync(floorBin, ["prepare", home, "0"], { encoding: "utf8" });
  // Committed as agents do, through stdio servers of their own, so the memory file grows.
  const writers = [0, 1, 2, 3].map(startStdioWriter);
  const t0 = Date.now();
  try {
    await Promise.all(writers.map((w) => w.ready));
    await Promise.all(writers.map(async (w, i) => {
      for (let n = i; n < size; n += writers.length) {
        const r = await w.send("tools/call", { name: "memory_commit", arguments: {
          tier: "long_term", key: `note ${n}`, evidence: ["bench"], content: memoryText("agent", n) } });
        if (!r.result || r.result.isError) throw new Error(`commit ${n}: ${JSON.stringify(r)}`);
      }
    }));
  } finally {
    for (const w of writers) w.child.kill("SIGTERM");
    await Promise.all(writers.map((w) => new Promise((done) => {
      if (w.child.exitCode !== null || w.child.signalCode !== null) done();
      else w.child.once("exit", done);
    })));
  }
  return (Date.now() - t0) / 1000;
}

// The home of `size` committed memories: committed for this run, or with `--stores=DIR` the one
// committed into DIR/memories-<size> by an earlier run (its commit time beside it), used in
// place. Committing 200,000 memories takes tens of minutes; the retrieve+commit case adds a few
// hundred memories to a kept store per run.
async function storeHome(size) {
  if (!flags.stores) return { dir: mkdtempSync(join(tmpdir(), "zorv-load-")), kept: false,
    commitS: null, fresh: true };
  const dir = join(resolve(flags.stores), `memories-${size}`);
  const done = `${dir}.seconds`;
  if (existsSync(done)) return { dir, kept: true, commitS: Number(readFileSync(done, "utf8")), fresh: false };
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  return { dir, kept: true, commitS: null, fresh: true, done };
}

// Which cases each run measures (`--cases=`, default all three).
const kMemoryCases = [["retrieve", 1, false], ["retrieve", 16, false], ["retrieve+commit", 16, true]];
const memoryCases = () => {
  const wanted = String(flags.cases ?? "retrieve1,retrieve16,retrieve+commit16").split(",");
  return kMemoryCases.filter(([label, clients]) => wanted.includes(`${label}${clients}`));
};

async function memoriesStore(size, runs) {
  const store = await storeHome(size);
  home = store.dir;
  let commitS = store.commitS;
  if (store.fresh) {
    commitS = await commitStore(store.dir, size);
    if (store.done) writeFileSync(store.done, String(commitS));
  }
  // The memory file the commits appended to: the largest markdown file of the memory folder.
  let memoryFile = { name: "none", mib: 0 };
  try {
    for (const name of readdirSync(join(home, "01_MEMORY")).filter((n) => n.endsWith(".md"))) {
      const mibs = +(statSync(join(home, "01_MEMORY", name)).size / 1048576).toFixed(1);
      if (mibs > memoryFile.mib) memoryFile = { name, mib: mibs };
    }
  } catch { /* none */ }
  const idleS = Number(flags.idle ?? 30);
  stopped = false;
  desktop = await launch(home);
  token = readFileSync(desktop.tokenPath, "utf8").trim();
  ca = readFileSync(desktop.caPath);
  agent = new https.Agent({ ca, keepAlive: true, maxSockets: 128 });
  const pid = desktop.pid;
  const rows = [];
  const rest = [];
  const common = { https: [], stdio: [], raw: [], load1: [] };
  try {
    await settle(pid);
    const start = memoryOf(pid);
    const retrieve = (session, n) => callTool(session, "ctx_retrieve", { query: queries[n % queries.length] });
    const commit = (session, i, n) => callTool(session, "memory_commit", commitArgs(`https-${i}`, n));
    for (let r = 0; r < runs; r++) {
      const before = memoryOf(pid);
      let peakAnon = 0;
      for (const [label, clients, mixedLoad] of memoryCases()) {
        const { result, peak } = await peakDuring(pid, () => run(label, clients, async (i) => {
          const session = await openSession();
          let n = i * 1_000_000;
          return () => (mixedLoad && i % 2 === 1 ? commit(session, i, n++) : retrieve(session, n++));
        }));
        peakAnon = Math.max(peakAnon, peak.anon_mib);
        rows.push({ memories: size, run: r + 1, ...result, peak_anon_mib: peak.anon_mib, peak_rss_mib: peak.rss_mib,
          load1: +loadavg()[0].toFixed(1) });
      }
      const session = await openSession();
      common.https.push(await sequential(10, async () =>
        succeeded(await callTool(session, "ctx_retrieve", { query: kCommonQuery }))));
      // Given back: the program's memory once it has had `--idle` seconds without a request.
      const loadAtEnd = +loadavg()[0].toFixed(1);
      await sleep(idleS * 1000);
      const after = memoryOf(pid);
      // The server has closed the idle connections: the next run starts on fresh ones.
      agent.destroy();
      agent = new https.Agent({ ca, keepAlive: true, maxSockets: 128 });
      rest.push({ memories: size, run: r + 1, rest_anon_mib: start.anon_mib, run_start_anon_mib: before.anon_mib,
        peak_anon_mib: peakAnon, [`after_${idleS}s_anon_mib`]: after.anon_mib,
        after_x_rest: +(after.anon_mib / start.anon_mib).toFixed(2), after_rss_mib: after.rss_mib,
        hwm_mib: mib(Number(/^VmHWM:\s*(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0)),
        load1_end: loadAtEnd, load1_idle: +loadavg()[0].toFixed(1) });
    }
    console.log(`${size} memories: committed in ${commitS.toFixed(0)} s${store.fresh ? "" : " (kept store)"}, ` +
      `01_MEMORY/${memoryFile.name} ${memoryFile.mib} MiB, ` +
      `databases ${databasesMib(home)} MiB, program at rest ${start.rss_mib} MiB resident, ${start.anon_mib} MiB anonymous`);
  } finally {
    await stopDesktop();
  }
  // The same query over stdio, one call at a time, and its raw full-text query.
  const w = startStdioWriter(9);
  try {
    await w.ready;
    for (let r = 0; r < runs; r++) {
      common.stdio.push(await sequential(10, async () => {
        const res = await w.send("tools/call", { name: "ctx_retrieve", arguments: { query: kCommonQuery } });
        if (res.result && !res.result.isError) return true;
        console.log(`stdio ctx_retrieve failed: ${JSON.stringify(res).slice(0, 500)}`);
        return false;
      }));
      const raw = JSON.parse(execFileSync(floorBin, ["raw", home, "2", kCommonQuery], { encoding: "utf8" }));
      common.raw.push(raw.p50_ms);
      common.load1.push(+loadavg()[0].toFixed(1));
    }
  } finally {
    w.child.kill("SIGTERM");
  }
  if (!store.kept) rmSync(home, { recursive: true, force: true });
  return { rows, rest, common };
}

async function memories() {
  const runs = Math.max(1, Number(flags.runs ?? 3));
  const sizes = String(flags.memories === "1" ? "6000,12000" : flags.memories).split(",").map(Number);
  const all = [];
  const rests = [];
  const commons = [];
  rmSync(home, { recursive: true, force: true });
  for (const size of sizes) {
    const { rows, rest, common } = await memoriesStore(size, runs);
    all.push(...rows);
    rests.push(...rest);
    commons.push({ size, common });
    // Printed as each store is done: the large stores take long.
    console.table(rows.map(({ endpoint, ...r }) => ({ case: endpoint, ...r })));
    console.table(rest);
  }
  console.table(all.map(({ endpoint, ...rest }) => ({ case: endpoint, ...rest })));
  console.log("memory at rest after the start-up, at its peak over each run's cases, and after the idle spell:");
  console.table(rests);
  console.log(`${runs} runs; median (lowest-highest) per store and case:`);
  const keys = [...new Set(all.map((r) => `${r.memories}|${r.endpoint}|${r.clients}`))];
  console.table(keys.map((k) => {
    const [memories, endpoint, clients] = k.split("|");
    const of = (f) => all.filter((r) => `${r.memories}|${r.endpoint}|${r.clients}` === k).map((r) => r[f]);
    return { memories: Number(memories), case: endpoint, clients: Number(clients), p50_ms: spread(of("p50_ms"), 1),
      p99_ms: spread(of("p99_ms"), 1), rps: spread(of("rps")), peak_anon_mib: spread(of("peak_anon_mib")),
      peak_rss_mib: spread(of("peak_rss_mib")), failures: of("failures").reduce((a, b) => a + b, 0) };
  }));
  // Run by run, with the load average after each run's raw query: a shared machine's load
  // moves the raw query as much as the server.
  console.table(commons.flatMap(({ size, common }) => common.raw.map((raw, i) => ({
    memories: size, run: i + 1, raw_ms: raw, https_ms: +common.https[i].toFixed(2), stdio_ms: +common.stdio[i].toFixed(2),
    https_x: +(common.https[i] / raw).toFixed(2), stdio_x: +(common.stdio[i] / raw).toFixed(2),
    load1: common.load1[i] }))));
  for (const { size, common } of commons) {
    const ratio = (xs) => spread(xs.map((x, i) => x / common.raw[i]), 2);
    console.log(`${size} memories, "${kCommonQuery}" (its words in every memory): raw FTS5 ` +
      `${spread(common.raw, 2)} ms; HTTPS ${spread(common.https, 2)} ms (${ratio(common.https)}x), ` +
      `stdio ${spread(common.stdio, 2)} ms (${ratio(common.stdio)}x) (target: within 1.5x)`);
  }
  console.log("targets: peak anonymous memory under 512 MiB at 16 clients; after the idle spell within 1.5x of the rest");
}

let stopped = false;
// A program started again on the same home, with a fresh connection pool.
async function restartDesktop() {
  desktop = await launch(home);
  ca = readFileSync(desktop.caPath);
  agent = new https.Agent({ ca, keepAlive: true, maxSockets: 128 });
  stopped = false;
}
async function stopDesktop() {
  if (stopped || !desktop) return;
  stopped = true;
  try { process.kill(desktop.pid, "SIGINT"); } catch { /* already gone */ }
  await desktop.exited;
  agent.destroy();
}

try {
  if (mode === "memories") await memories();
  else if (mode === "mixed") await mixed();
  else if (mode === "idle") await idleConnections();
  else await throughput();
} finally {
  await stopDesktop();
  // A store kept under --stores stays for the next run.
  if (flags["keep-home"]) console.log(`home kept: ${home}`);
  else if (!(mode === "memories" && flags.stores)) rmSync(home, { recursive: true, force: true });
}
