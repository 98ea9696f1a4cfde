// Load from a second process on loopback against a real zorv-desktop: requests per second and
// latency percentiles for GET /health and for the ctx_retrieve tool over MCP, at 1, 16 and 64
// concurrent clients. Each run is bounded in time and in request count.
//
//   node bench/https_load.mjs build/release/apps/desktop/zorv-desktop   (or build/default/...)
import https from "node:https";
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { startDesktop } from "../tests/e2e/desktop_process.mjs";

const kConcurrency = [1, 16, 64];
const kRunMs = 3000;
const kMaxRequestsPerRun = 20000;

const bin = resolve(process.argv[2] ?? "build/default/apps/desktop/zorv-desktop");
const desktop = await startDesktop(bin);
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
const callRetrieve = (session) => request("POST", "/mcp", {
  headers: mcpHeaders(session), body: JSON.stringify({
    jsonrpc: "2.0", id: nextId++, method: "tools/call",
    params: { name: "ctx_retrieve", arguments: { query: "how do we handle database migrations" } },
  }),
});

async function run(label, clients, makeClient) {
  const latencies = [];
  let failures = 0;
  const deadline = Date.now() + kRunMs;
  const workers = await Promise.all(Array.from({ length: clients }, makeClient));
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
  // A memory file so retrieval has something to find.
  mkdirSync(join(desktop.home, "01_MEMORY"), { recursive: true });
  writeFileSync(join(desktop.home, "01_MEMORY", "decisions.md"),
    "# Decisions\n\n## Database migrations\nMigrations run inside one transaction and are checked with PRAGMA table_info.\n");
  for (const clients of kConcurrency) {
    rows.push(await run("GET /health", clients, async () => () => request("GET", "/health")));
  }
  for (const clients of kConcurrency) {
    rows.push(await run("ctx_retrieve", clients, async () => {
      const session = await openSession();
      return () => callRetrieve(session);
    }));
  }
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  agent.destroy();
}
console.table(rows);
