// The soak test's pinger, on a thread of its own so that the load the test itself generates
// (encrypting a 65 MiB body, building deep documents) cannot delay a ping on the client side.
// workerData: url, token, ca, untilMs, everyMs. Posts, when done, each ping's start and end on
// the clock every thread of the test shares (performance.timeOrigin + performance.now()) and
// whether it was answered, and the failures.
import https from "node:https";
import { parentPort, workerData } from "node:worker_threads";

const { url, token, ca, untilMs, everyMs } = workerData;
const agent = new https.Agent({ ca, keepAlive: true, maxSockets: 1 });

function post(body, session) {
  return new Promise((resolve) => {
    const data = JSON.stringify(body);
    const req = https.request(url, {
      method: "POST", agent, timeout: 10_000,
      headers: {
        Authorization: `Bearer ${token}`, "Content-Type": "application/json",
        Accept: "application/json, text/event-stream", "Content-Length": Buffer.byteLength(data),
        ...(session ? { "Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-06-18" } : {}),
      },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => { text += d; });
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", (e) => resolve({ status: 0, text: e.message }));
    req.end(data);
  });
}

const init = await post({
  jsonrpc: "2.0", id: 0, method: "initialize",
  params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "pinger", version: "1" } },
});
const session = init.headers?.["mcp-session-id"];
await post({ jsonrpc: "2.0", method: "notifications/initialized" }, session);

const pings = [];
const failures = [];
let id = 1;
const now = () => performance.timeOrigin + performance.now();
while (Date.now() < untilMs) {
  const start = now();
  const r = await post({ jsonrpc: "2.0", id: id++, method: "ping" }, session);
  const ok = r.status === 200 && r.text.includes('"result"');
  pings.push({ start, end: now(), ok });
  if (!ok) failures.push(`${r.status} ${r.text.slice(0, 120)}`);
  await new Promise((done) => setTimeout(done, everyMs));
}
agent.destroy();
parentPort.postMessage({ pings, failures });
