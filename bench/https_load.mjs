// Load from a second process on loopback against a real zorv-desktop: requests per second and
// latency percentiles for GET /health and for the ctx_retrieve tool over MCP, at 1, 4, 16 and
// 64 concurrent clients, on a home of 10,000 generated developer notes. In the same run, once
// the program has ended, the floor: the same queries on the same home through the retrieval
// service in-process (`bench/retrieval_floor`), on 1 and 16 threads. Each run is bounded in
// time and in request count.
//
//   node bench/https_load.mjs build/release/apps/desktop/zorv-desktop [retrieval_floor] [notes]
import https from "node:https";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { startDesktop } from "../tests/e2e/desktop_process.mjs";

const kConcurrency = [1, 4, 16, 64];
const kFloorThreads = [1, 16];
const kRunMs = 3000;
const kMaxRequestsPerRun = 20000;

const bin = resolve(process.argv[2] ?? "build/release/apps/desktop/zorv-desktop");
const floorBin = resolve(process.argv[3] ?? join(dirname(bin), "..", "..", "bench", "retrieval_floor"));
const notes = process.argv[4] ?? "10000";
const home = mkdtempSync(join(tmpdir(), "zorv-load-"));
const queries = JSON.parse(execFileSync(floorBin, ["prepare", home, notes], { encoding: "utf8" }));
const desktop = await startDesktop(bin, { home });
const token = readFileSync(desktop.tokenPath, "utf8").trim();
const agent = new https.Agent({
  ca: readFileSync(desktop.caPath), keepAlive: true, maxSockets: 128,
});

function request(method, path, { headers = {}, body } = {}) {
  return new Promise((resolveReq, reject) => {
    const req = https.request({
      host: "127.0.0.1", port: desktop.port, method, path, agent, servername: "localhost",
      headers: body === undefined ? headers
        : { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body), ...headers },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { text += d; });
      res.on("end", () => resolveReq({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on("error", reject);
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
async function openSession() {
  const init = await request("POST", "/mcp", {
    headers: mcpHeaders(), body: JSON.stringify({
      jsonrpc: "2.0", id: 1, method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } },
    }),
  });
  const session = init.headers["mcp-session-id"];
  if (!session) throw new Error(`initialize failed: ${init.status} ${init.text}`);
  await request("POST", "/mcp", {
    headers: mcpHeaders(session),
    body: JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }),
  });
  return session;
}

let nextId = 10;
// Each client sends the queries in turn, starting at its own, as the floor's threads do.
const callRetrieve = (session, query) => request("POST", "/mcp", {
  headers: mcpHeaders(session), body: JSON.stringify({
    jsonrpc: "2.0", id: nextId++, method: "tools/call",
    params: { name: "ctx_retrieve", arguments: { query } },
  }),
});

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
      const ok = res.status === 200 && !res.text.includes('"isError":true') && !res.text.includes('"error"');
      if (ok) latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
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

const rows = [];
try {
  for (const clients of kConcurrency) {
    rows.push(await run("GET /health", clients, async () => () => request("GET", "/health")));
  }
  for (const clients of kConcurrency) {
    rows.push(await run("ctx_retrieve", clients, async (i) => {
      const session = await openSession();
      let n = i;
      return () => callRetrieve(session, queries[n++ % queries.length]);
    }));
  }
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  agent.destroy();
}
try {
  const floor = execFileSync(floorBin, ["run", home, String(kRunMs / 1000), ...kFloorThreads.map(String)],
    { encoding: "utf8" });
  for (const line of floor.split("\n")) if (line.trim()) rows.push(JSON.parse(line));
} finally {
  rmSync(home, { recursive: true, force: true });
}
console.table(rows);
const rate = (endpoint, clients) => rows.find((r) => r.endpoint === endpoint && r.clients === clients);
const https1 = rate("ctx_retrieve", 1), https16 = rate("ctx_retrieve", 16), https64 = rate("ctx_retrieve", 64);
const floor1 = rate("in-process retrieve_context", 1), floor16 = rate("in-process retrieve_context", 16);
if (https1 && floor1 && https16 && floor16 && https64) {
  console.log(`1 client p50 ${https1.p50_ms} ms against the floor's ${floor1.p50_ms} ms ` +
    `(target: at most ${(1.5 * floor1.p50_ms + 3).toFixed(2)} ms)`);
  console.log(`16 clients ${https16.rps}/s: ${(https16.rps / https1.rps).toFixed(1)}x one client, ` +
    `${Math.round(100 * https16.rps / floor16.rps)} % of the floor's 16 threads (${floor16.rps}/s); ` +
    `64 clients ${https64.rps}/s`);
}
