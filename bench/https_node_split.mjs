// Where Node's own HTTPS client spends one `ctx_retrieve` on a running zorv-desktop, on a home
// of generated notes (`retrieval_floor prepare`, `--notes`, default 1,000): each call through
// `https.request` on one kept-alive connection and one session, as `peers_small_home.mjs` makes
// it, timed from the call's start to the request handed to the socket (`finish`), the response's
// head parsed, its first and last body byte, and `JSON.parse` done; with the client process's
// CPU a call (mean) and the TLS records' plaintext reads the socket gave the HTTP parser, and
// the same for an MCP `ping` on the same connection. Per run (`--runs`, default 3) of `--calls`
// calls (default 300) the p50 of each span and the load average; the program is measured once
// its start-up work is done, as in `peers_small_home.mjs`.
//
//   node bench/https_node_split.mjs build/release/apps/desktop/zorv-desktop [--notes=1000]
//        [--floor=path/to/retrieval_floor] [--runs=3] [--calls=300] [--warm=20]
import https from "node:https";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { startDesktop } from "../tests/e2e/desktop_process.mjs";
import { settle } from "./proc_tree.mjs";

const positional = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const flags = Object.fromEntries(process.argv.slice(2).filter((a) => a.startsWith("--"))
  .map((a) => { const i = a.indexOf("="); return i < 0 ? [a.slice(2), "1"] : [a.slice(2, i), a.slice(i + 1)]; }));
const bin = resolve(positional[0] ?? "build/release/apps/desktop/zorv-desktop");
const floorBin = resolve(flags.floor ?? join(dirname(bin), "..", "..", "bench", "retrieval_floor"));
const notes = Number(flags.notes ?? 1000);
const runs = Math.max(1, Number(flags.runs ?? 3));
const calls = Math.max(1, Number(flags.calls ?? 300));
const warm = Number(flags.warm ?? 20);
const kCallLimitMs = 60_000;

const load = () => loadavg().map((l) => l.toFixed(2)).join(" ");
const p50 = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
const now = () => Number(process.hrtime.bigint()) / 1e6;

const home = mkdtempSync(join(tmpdir(), "zorv-node-split-"));
const queries = JSON.parse(execFileSync(floorBin, ["prepare", home, String(notes)], { encoding: "utf8" }));
const desktop = await startDesktop(bin, { home });
try {
  await settle(desktop.child.pid);
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const agent = new https.Agent({ ca: readFileSync(desktop.caPath), keepAlive: true, maxSockets: 1 });
  // One POST, its spans in ms from its start.
  const post = (headers, body) => new Promise((done, fail) => {
    const t = { start: now() };
    const cpu0 = process.cpuUsage();
    let reads = 0;
    const req = https.request({
      host: "127.0.0.1", port: desktop.port, method: "POST", path: "/mcp", agent, servername: "localhost",
      headers: {
        Authorization: `Bearer ${token}`, Accept: "application/json, text/event-stream",
        "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body), ...headers,
      },
    }, (res) => {
      t.head = now();
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { if (t.first === undefined) t.first = now(); text += d; });
      res.on("end", () => {
        t.last = now();
        const parsed = text ? JSON.parse(text) : null;
        t.parsed = now();
        const cpu = process.cpuUsage(cpu0);
        t.cpu = (cpu.user + cpu.system) / 1000;
        req.socket?.removeListener("data", onRead);
        done({ status: res.statusCode, headers: res.headers, text, parsed, t, reads });
      });
    });
    const onRead = () => { reads += 1; };
    req.on("socket", (s) => s.on("data", onRead));
    req.on("finish", () => { t.written = now(); });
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
  const call = (method, params) => post(headers, JSON.stringify({ jsonrpc: "2.0", id: id++, method, params }));
  const retrieve = (i) => call("tools/call", { name: "ctx_retrieve", arguments: { query: queries[i % queries.length] } });
  const ping = () => call("ping", {});
  for (let i = 0; i < warm; i++) { await retrieve(i); await ping(); }

  const spans = (list) => {
    const of = (f) => p50(list.map(f)).toFixed(3);
    return `written ${of((r) => r.t.written - r.t.start)}, head ${of((r) => r.t.head - r.t.start)}, ` +
      `first byte ${of((r) => r.t.first - r.t.start)}, last byte ${of((r) => r.t.last - r.t.start)}, ` +
      `parsed ${of((r) => r.t.parsed - r.t.start)} ms; client CPU ${mean(list.map((r) => r.t.cpu)).toFixed(3)} ms a call, ` +
      `${of((r) => r.reads)} reads, ` +
      `${Math.round(p50(list.map((r) => Buffer.byteLength(r.text))))} B`;
  };
  console.log(`${notes} notes, ${calls} calls a run, p50 of each span from the call's start`);
  for (let r = 0; r < runs; r++) {
    const rets = [];
    const pings = [];
    for (let i = 0; i < calls; i++) {
      const a = await retrieve(i);
      if (a.status !== 200 || !a.parsed.result) throw new Error(`call failed: ${a.status} ${a.text.slice(0, 200)}`);
      rets.push(a);
      pings.push(await ping());
    }
    console.log(`run ${r + 1} (load ${load()})`);
    console.log(`  ctx_retrieve: ${spans(rets)}`);
    console.log(`  ping:         ${spans(pings)}`);
  }
  agent.destroy();
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  rmSync(home, { recursive: true, force: true });
}
