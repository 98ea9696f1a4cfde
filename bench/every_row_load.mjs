// Many HTTPS clients sending the query whose words are in every memory, against one program
// on a home of committed memories: what the heaviest retrieval holds when calls overlap.
//
//   node bench/every_row_load.mjs build/default/apps/desktop/zorv-desktop --home=DIR
//        [--clients=16] [--seconds=15] [--runs=3]
//
// DIR is a home of committed memories, as `https_load.mjs --memories=N --stores=S` keeps it in
// S/memories-N. Each run starts the program afresh on it, waits until its start-up work is
// done, then runs the clients for `--seconds`, reading the program's resident and anonymous
// memory every 25 ms. Printed per run: the program at rest and at its peak, the answers and
// their latencies, and the load average beside them.
import https from "node:https";
import { existsSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { resolve } from "node:path";
import { startDesktop, sleep } from "../tests/e2e/desktop_process.mjs";
import { settle } from "./proc_tree.mjs";

const positional = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const flags = Object.fromEntries(process.argv.slice(2).filter((a) => a.startsWith("--"))
  .map((a) => { const [k, v] = a.slice(2).split("="); return [k, v ?? "1"]; }));
const bin = resolve(positional[0] ?? "build/release/apps/desktop/zorv-desktop");
if (!flags.home || !existsSync(flags.home)) throw new Error("--home=DIR: a home of committed memories");
const home = resolve(flags.home);
const clients = Number(flags.clients ?? 16);
const seconds = Number(flags.seconds ?? 15);
const runs = Math.max(1, Number(flags.runs ?? 3));

// The words every memory `https_load.mjs --memories` commits holds.
const kCommonQuery = "load note keeps rows";

const mib = (kb) => +(kb / 1024).toFixed(1);
function memoryOf(pid) {
  let status = "";
  try { status = readFileSync(`/proc/${pid}/status`, "utf8"); } catch { return null; }
  const field = (name) => Number(new RegExp(`^${name}:\\s*(\\d+)`, "m").exec(status)?.[1] ?? 0);
  return { rss_mib: mib(field("VmRSS")), anon_mib: mib(field("RssAnon")) };
}

async function oneRun(run) {
  const desktop = await startDesktop(bin, { home });
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const agent = new https.Agent({ ca: readFileSync(desktop.caPath), keepAlive: true, maxSockets: 128 });
  const request = (body, session) => new Promise((done, reject) => {
    const text = JSON.stringify(body);
    const req = https.request({
      host: "127.0.0.1", port: desktop.port, method: "POST", path: "/mcp", agent, servername: "localhost",
      headers: {
        Authorization: `Bearer ${token}`, Accept: "application/json, text/event-stream",
        "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text),
        ...(session ? { "Mcp-Session-Id": session, "Mcp-Protocol-Version": "2025-06-18" } : {}),
      },
    }, (res) => {
      let out = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { out += d; });
      res.on("end", () => done({ status: res.statusCode, headers: res.headers, text: out }));
    });
    req.on("error", reject);
    req.setTimeout(120_000, () => req.destroy(new Error("request timed out")));
    req.end(text);
  });
  const pid = desktop.child.pid;
  try {
    await settle(pid);
    const rest = memoryOf(pid);
    const sessions = await Promise.all(Array.from({ length: clients }, async () => {
      const init = await request({ jsonrpc: "2.0", id: 1, method: "initialize", params: {
        protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "every-row", version: "1" } } });
      const session = init.headers["mcp-session-id"];
      if (!session) throw new Error(`initialize failed: ${init.status} ${init.text}`);
      await request({ jsonrpc: "2.0", method: "notifications/initialized" }, session);
      return session;
    }));
    const peak = { rss_mib: 0, anon_mib: 0 };
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        const m = memoryOf(pid);
        if (m) { peak.rss_mib = Math.max(peak.rss_mib, m.rss_mib); peak.anon_mib = Math.max(peak.anon_mib, m.anon_mib); }
        await sleep(25);
      }
    })();
    const ms = [];
    let failures = 0;
    let id = 10;
    const deadline = Date.now() + seconds * 1000;
    await Promise.all(sessions.map(async (session) => {
      while (Date.now() < deadline) {
        const t0 = process.hrtime.bigint();
        const res = await request({ jsonrpc: "2.0", id: id++, method: "tools/call",
          params: { name: "ctx_retrieve", arguments: { query: kCommonQuery } } }, session);
        if (res.status === 200 && !res.text.includes('"isError":true')) ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
        else failures += 1;
      }
    }));
    sampling = false;
    await sampler;
    ms.sort((a, b) => a - b);
    const pct = (p) => ms.length ? +ms[Math.min(ms.length - 1, Math.floor(p * ms.length))].toFixed(1) : NaN;
    return { run, clients, answers: ms.length, failures, p50_ms: pct(0.5), p99_ms: pct(0.99),
      rest_anon_mib: rest.anon_mib, peak_anon_mib: peak.anon_mib, peak_rss_mib: peak.rss_mib,
      load1: +loadavg()[0].toFixed(1) };
  } finally {
    desktop.child.kill("SIGINT");
    await desktop.exited;
    agent.destroy();
  }
}

const rows = [];
for (let r = 1; r <= runs; r++) rows.push(await oneRun(r));
console.log(`${home}: ${clients} clients, "${kCommonQuery}" for ${seconds} s per run`);
console.table(rows);
