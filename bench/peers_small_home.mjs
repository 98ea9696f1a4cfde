// One answer at a time from our program and from two other local memory servers, on the same
// generated developer notes (`bench/retrieval_floor prepare`), each over the transport its users
// run it on: ours over HTTPS (`ctx_retrieve` through /mcp of a running zorv-desktop) and over
// `zorv mcp --stdio`; the reference memory MCP server (npm `@modelcontextprotocol/server-memory`,
// one entity per note whose observations are the note's lines, `search_nodes`, stdio); and QMD
// (npm `@tobilu/qmd`, the notes folder as one collection, its MCP server `qmd mcp` on stdio, the
// `query` tool with one `lex` search and no reranking: BM25 without its model).
//
// Per home size and server: `--runs` runs (default 3) of `--calls` answers (default 300), the
// queries sent in turn, after `--warm` unmeasured calls (default 20); per run p50 and p95 and
// the load average, then the median of the runs with the lowest and highest, the mean answer
// size and how many answers held anything; beside ours, the in-process floor (`retrieval_floor
// run`, the same queries through the retrieval service on one thread, p99 in place of p95).
// The running program is measured once its start-up work is done (under 5 % of a core for two
// seconds), as the other HTTPS benchmarks do.
//
//   node bench/peers_small_home.mjs build/release/apps/desktop/zorv-desktop [--notes=1000,10000]
//        [--cli=path/to/zorv] [--floor=path/to/retrieval_floor] [--qmd=path/to/qmd]
//        [--runs=3] [--calls=300] [--warm=20] [--native=path/to/https_one_client]
//
// Beside Node's HTTPS client, the same calls from `bench/https_one_client` (libcurl, built with
// the benches; left out when absent): one HTTPS client's cost with and without Node's machinery.
//
// QMD is not among the project's dependencies: install it for this run only, for instance
// `npm install --prefix /tmp/qmd @tobilu/qmd@2.8.3` (on Node 20 with the override
// `"better-sqlite3": "^12"`: its own 13.x needs Node 22), and pass `--qmd=/tmp/qmd/node_modules/.bin/qmd`
// (the default looks in bench/node_modules). Without it QMD's rows are left out.
//
// `--answers=<file>`: instead of the above, the home of retrieval_calls' small-home run
// (`--prepare`, 1,000 notes, 300 queries) is asked every query once over HTTPS and once over
// stdio, and every reply is written as it came, byte for byte, one line per query: the HTTPS
// bodies to the file, the stdio lines to `<file>.stdio`; for comparing two builds byte for byte
// (the home is made afresh at `--answers-home`, default `zorv-answers-home` in the temp folder,
// since the answers name its files).
import https from "node:https";
import { execFileSync, spawn } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { startDesktop } from "../tests/e2e/desktop_process.mjs";
import { settle } from "./proc_tree.mjs";
import { startStdioClient } from "./stdio_client.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const positional = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const flags = Object.fromEntries(process.argv.slice(2).filter((a) => a.startsWith("--"))
  .map((a) => { const i = a.indexOf("="); return i < 0 ? [a.slice(2), "1"] : [a.slice(2, i), a.slice(i + 1)]; }));
const bin = resolve(positional[0] ?? "build/release/apps/desktop/zorv-desktop");
const benchDir = join(dirname(bin), "..", "..", "bench");
const floorBin = resolve(flags.floor ?? join(benchDir, "retrieval_floor"));
const callsBin = resolve(flags["calls-bin"] ?? join(benchDir, "retrieval_calls"));
const cliBin = resolve(flags.cli ?? join(dirname(bin), "zorv"));
const nativeBin = resolve(flags.native ?? join(benchDir, "https_one_client"));
const qmdBin = flags.qmd ? resolve(flags.qmd) : join(here, "node_modules", ".bin", "qmd");
const memoryServer = join(here, "..", "tests", "e2e", "node_modules", "@modelcontextprotocol",
  "server-memory", "dist", "index.js");
const sizes = (flags.notes ?? "1000,10000").split(",").filter(Boolean).map(Number);
const runs = Math.max(1, Number(flags.runs ?? 3));
const calls = Math.max(1, Number(flags.calls ?? 300));
const warm = Number(flags.warm ?? 20);
const kCallLimitMs = 60_000;

const load = () => loadavg().map((l) => l.toFixed(2)).join(" ");
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
const spread = (v, digits = 2) => v.length === 1 ? `${v[0].toFixed(digits)}`
  : `${median(v).toFixed(digits)} (${Math.min(...v).toFixed(digits)}-${Math.max(...v).toFixed(digits)})`;

// ---- the two ways an agent reaches a server

// A child MCP server on stdio, one JSON-RPC message a line.
function stdioServer(command, args, env) {
  const child = spawn(command, args, { env: { PATH: process.env.PATH, ...env }, stdio: ["pipe", "pipe", "ignore"] });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    const w = waiting.get(msg.id);
    if (w) { waiting.delete(msg.id); w(msg); }
  });
  const exited = new Promise((done) => child.on("exit", done));
  let id = 0;
  const send = (method, params) => new Promise((done) => {
    const mine = ++id;
    const timer = setTimeout(() => { waiting.delete(mine); done({ error: "timed out" }); }, kCallLimitMs);
    waiting.set(mine, (msg) => { clearTimeout(timer); done(msg); });
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: mine, method, params }) + "\n");
  });
  const ready = (async () => {
    const init = await send("initialize", {
      protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" },
    });
    if (!init.result) throw new Error(`${command}: ${JSON.stringify(init)}`);
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  })();
  return { child, send, ready, stop: async () => { child.kill("SIGTERM"); await exited; } };
}

// Our /mcp over HTTPS with one kept-alive connection and one session, as one agent holds it.
async function httpsSession(desktop) {
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const agent = new https.Agent({ ca: readFileSync(desktop.caPath), keepAlive: true, maxSockets: 1 });
  const post = (headers, body) => new Promise((done, fail) => {
    const req = https.request({
      host: "127.0.0.1", port: desktop.port, method: "POST", path: "/mcp", agent, servername: "localhost",
      headers: {
        Authorization: `Bearer ${token}`, Accept: "application/json, text/event-stream",
        "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body), ...headers,
      },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { text += d; });
      res.on("end", () => done({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on("error", fail);
    req.setTimeout(kCallLimitMs, () => req.destroy(new Error("request timed out")));
    req.end(body);
  });
  const init = await post({}, JSON.stringify({
    jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
  }));
  const session = init.headers["mcp-session-id"];
  if (!session) throw new Error(`initialize failed: ${init.status} ${init.text}`);
  const headers = { "Mcp-Session-Id": session, "Mcp-Protocol-Version": "2025-06-18" };
  await post(headers, JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }));
  let id = 10;
  const sendRaw = async (method, params) => {
    const res = await post(headers, JSON.stringify({ jsonrpc: "2.0", id: id++, method, params }));
    return res.status === 200 ? res.text : JSON.stringify({ error: `HTTP ${res.status}` });
  };
  return {
    send: async (method, params) => JSON.parse(await sendRaw(method, params)),
    sendRaw,
    stop: () => agent.destroy(),
  };
}

// The same calls over HTTPS from a lean native client (libcurl, one kept-alive connection,
// HTTP/1.1, the same bodies and headers): what Node's own client adds is the difference.
function nativeRun(desktop, queries, scratch) {
  const file = join(scratch, "queries.json");
  writeFileSync(file, JSON.stringify(queries));
  const out = execFileSync(nativeBin, [`--port=${desktop.port}`, `--ca=${desktop.caPath}`,
    `--token-file=${desktop.tokenPath}`, `--queries=${file}`, `--runs=${runs}`, `--calls=${calls}`,
    `--warm=${warm}`], { encoding: "utf8", timeout: kCallLimitMs * 10 });
  const rows = out.trim().split("\n").map((line) => ({ ...JSON.parse(line), load: load() }));
  for (const row of rows) {
    console.log(`  native HTTPS client run ${row.run}: p50 ${row.p50_ms.toFixed(2)} ms, p95 ${row.p95_ms.toFixed(2)} ms, ` +
      `${row.answer_bytes} B an answer, ${row.found}/${calls} with hits, ${row.failures} failed (load ${row.load})`);
  }
  return { name: "zorv HTTPS ctx_retrieve, native client", rows };
}

// ---- one server measured

// The text of a tool answer, or null when it failed.
function answerText(msg) {
  if (!msg.result || msg.result.isError) return null;
  return (msg.result.content ?? []).map((c) => c.text ?? "").join("");
}

async function measure(name, client, tool, argsOf, queries, holdsSomething) {
  for (let i = 0; i < warm; i++) await client.send("tools/call", { name: tool, arguments: argsOf(queries[i % queries.length]) });
  const rows = [];
  for (let r = 0; r < runs; r++) {
    const ms = [];
    let bytes = 0, found = 0, failures = 0;
    for (let i = 0; i < calls; i++) {
      const t0 = process.hrtime.bigint();
      const msg = await client.send("tools/call", { name: tool, arguments: argsOf(queries[i % queries.length]) });
      const elapsed = Number(process.hrtime.bigint() - t0) / 1e6;
      const text = answerText(msg);
      if (text === null) { failures += 1; continue; }
      ms.push(elapsed);
      bytes += Buffer.byteLength(text);
      if (holdsSomething(text)) found += 1;
    }
    ms.sort((a, b) => a - b);
    const row = {
      run: r + 1, p50_ms: ms.length ? pct(ms, 0.5) : NaN, p95_ms: ms.length ? pct(ms, 0.95) : NaN,
      answer_bytes: ms.length ? Math.round(bytes / ms.length) : 0, found, failures, load: load(),
    };
    console.log(`  ${name} run ${row.run}: p50 ${row.p50_ms.toFixed(2)} ms, p95 ${row.p95_ms.toFixed(2)} ms, ` +
      `${row.answer_bytes} B an answer, ${found}/${calls} with hits, ${failures} failed (load ${row.load})`);
    rows.push(row);
  }
  return { name, rows };
}

// ---- the notes, as each server keeps them

function notesUnder(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith(".md")) out.push({ path: p, text: readFileSync(p, "utf8") });
    }
  };
  walk(dir);
  return out;
}

// The reference server's file: one entity a note, named by its path, its lines as observations.
function writeMemoryGraph(notes, domains, file) {
  const lines = notes.map((n) => JSON.stringify({
    type: "entity", name: relative(domains, n.path), entityType: "note",
    observations: n.text.split("\n").map((l) => l.trim()).filter(Boolean),
  }));
  writeFileSync(file, lines.join("\n") + "\n");
}

async function sizeRun(size) {
  const home = mkdtempSync(join(tmpdir(), "zorv-peers-"));
  const scratch = mkdtempSync(join(tmpdir(), "zorv-peers-others-"));
  const results = [];
  try {
    const queries = JSON.parse(execFileSync(floorBin, ["prepare", home, String(size)], { encoding: "utf8" }));
    const domains = join(home, "02_DOMAINS");
    const notes = notesUnder(domains);
    console.log(`\n${size} notes (${notes.length} files), ${queries.length} queries in turn, load ${load()}`);
    const ctxArgs = (q) => ({ query: q });
    const ctxFound = (text) => /"hits":\[\{/.test(text);

    const desktop = await startDesktop(bin, { home });
    try {
      // The tray program runs for hours before an agent calls it: its start-up work (the first
      // scan of the home) is let finish, or the first client measured shares the machine with
      // it and the next one does not.
      await settle(desktop.child.pid);
      const client = await httpsSession(desktop);
      results.push(await measure("zorv HTTPS ctx_retrieve", client, "ctx_retrieve", ctxArgs, queries, ctxFound));
      client.stop();
      if (existsSync(nativeBin)) results.push(nativeRun(desktop, queries, scratch));
      else console.log(`  native HTTPS client left out: no ${nativeBin}`);
    } finally {
      desktop.child.kill("SIGINT");
      await desktop.exited;
    }

    // The same queries through the retrieval service in process, no transport: what one
    // HTTPS client is compared with.
    const floorRows = [];
    for (let r = 0; r < runs; r++) {
      const row = JSON.parse(execFileSync(floorBin, ["run", home, "2", "1"], { encoding: "utf8" }).trim());
      floorRows.push({ run: r + 1, p50_ms: row.p50_ms, p95_ms: row.p99_ms, answer_bytes: 0, found: row.requests,
        failures: row.failures, load: load(), p99: true });
      console.log(`  in-process run ${r + 1}: p50 ${row.p50_ms.toFixed(2)} ms, p99 ${row.p99_ms.toFixed(2)} ms (load ${load()})`);
    }
    results.push({ name: "in-process retrieve_context (p99 for p95)", rows: floorRows });

    const stdio = startStdioClient(cliBin, home, "bench");
    await stdio.ready;
    results.push(await measure("zorv stdio ctx_retrieve", stdio, "ctx_retrieve", ctxArgs, queries, ctxFound));
    stdio.child.kill("SIGTERM");

    const graph = join(scratch, "memory.jsonl");
    writeMemoryGraph(notes, domains, graph);
    const memory = stdioServer(process.execPath, [memoryServer], { MEMORY_FILE_PATH: graph, HOME: scratch });
    await memory.ready;
    results.push(await measure("reference memory search_nodes", memory, "search_nodes", (q) => ({ query: q }),
      queries, (text) => { try { return JSON.parse(text).entities.length > 0; } catch { return false; } }));
    await memory.stop();

    if (existsSync(qmdBin)) {
      const qmdHome = join(scratch, "qmd");
      const qmdNotes = join(scratch, "notes");
      mkdirSync(qmdHome, { recursive: true });
      cpSync(domains, qmdNotes, { recursive: true });
      const env = {
        HOME: qmdHome, XDG_CACHE_HOME: join(qmdHome, "cache"), XDG_CONFIG_HOME: join(qmdHome, "config"),
        NO_COLOR: "1",
      };
      execFileSync(qmdBin, ["collection", "add", qmdNotes, "--name", "notes"],
        { env: { PATH: process.env.PATH, ...env }, stdio: "ignore", timeout: 600_000 });
      const qmd = stdioServer(qmdBin, ["mcp"], env);
      await qmd.ready;
      results.push(await measure("QMD query (lex, no rerank)", qmd, "query",
        (q) => ({ searches: [{ type: "lex", query: q }], rerank: false, limit: 5 }), queries,
        (text) => !/no results/i.test(text) && text.trim().length > 0));
      await qmd.stop();
    } else {
      console.log(`  QMD left out: no ${qmdBin}`);
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
    rmSync(scratch, { recursive: true, force: true });
  }
  return results;
}

async function answers(file) {
  // Chunk ids derive from the files' paths: the home is at the same place in every run, so
  // that two builds' answers compare byte for byte.
  const home = resolve(flags["answers-home"] ?? join(tmpdir(), "zorv-answers-home"));
  rmSync(home, { recursive: true, force: true });
  mkdirSync(home, { recursive: true });
  try {
    const queries = JSON.parse(execFileSync(callsBin, [`--prepare=${home}`], { encoding: "utf8" }));
    const ask = async (client) => {
      const lines = [];
      for (const q of queries) {
        lines.push(await client.sendRaw("tools/call", { name: "ctx_retrieve", arguments: { query: q } }));
      }
      return lines.join("\n") + "\n";
    };
    const desktop = await startDesktop(bin, { home });
    try {
      const client = await httpsSession(desktop);
      writeFileSync(file, await ask(client));
      client.stop();
    } finally {
      desktop.child.kill("SIGINT");
      await desktop.exited;
    }
    const stdio = startStdioClient(cliBin, home, "bench");
    await stdio.ready;
    writeFileSync(`${file}.stdio`, await ask(stdio));
    stdio.child.kill("SIGTERM");
    console.log(`${queries.length} answers written to ${file} (HTTPS) and ${file}.stdio`);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

if (flags.answers) {
  await answers(resolve(flags.answers));
} else {
  const table = [];
  for (const size of sizes) {
    for (const { name, rows } of await sizeRun(size)) {
      table.push({
        notes: size, server: name, p50_ms: spread(rows.map((r) => r.p50_ms)),
        p95_ms: spread(rows.map((r) => r.p95_ms)), answer_bytes: rows[0].p99 ? "" : rows[0].answer_bytes,
        with_hits: rows[0].p99 ? "" : `${rows[0].found}/${calls}`, failures: rows.reduce((a, r) => a + r.failures, 0),
        load: rows.map((r) => r.load.split(" ")[0]).join(", "),
      });
    }
  }
  console.log(`\n${runs} runs of ${calls} answers each; median of the runs (lowest-highest); load: 1-minute load average per run`);
  console.table(table);
}
