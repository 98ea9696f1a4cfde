// Idle connections cannot starve a real zorv-desktop: thousands of connections that never send
// a request, to the UI bridge port (no token needed) and to the MCP port, are closed by the
// program (beyond each listener's bound at once, the rest within a few seconds), the program's
// open descriptors stay bounded, it does not spin (its CPU time over a window stays low), and
// /health keeps answering while they are held.
// Usage: node desktop_idle_connections.mjs <zorv-desktop>
import { readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { request } from "node:https";
import { createConnection } from "node:net";
import assert from "node:assert/strict";
import { freePort, sleep, startDesktop, waitUntil } from "./desktop_process.mjs";

const [, , desktopBin] = process.argv;
const bridgePort = await freePort();
const desktop = await startDesktop(desktopBin, {
  extraEnv: { ZORV_UI_BRIDGE_PORT: String(bridgePort) },
});

const sockets = (pid) => readdirSync(`/proc/${pid}/fd`).filter((fd) => {
  try { return readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith("socket:"); } catch { return false; }
}).length;
// User plus system CPU time of the process, in clock ticks (100 a second here).
const cpuTicks = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(fields[11]) + Number(fields[12]);
};

function health() {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const req = request({
      host: "127.0.0.1", port: desktop.port, path: "/health", method: "GET",
      ca: readFileSync(desktop.caPath), agent: false, timeout: 5000,
    }, (res) => {
      let body = "";
      res.on("data", (d) => { body += d; });
      res.on("end", () => resolve({ status: res.statusCode, body, ms: Date.now() - started }));
    });
    req.on("timeout", () => req.destroy(new Error("/health timed out")));
    req.on("error", reject);
    req.end();
  });
}

// Opens `n` connections that send nothing; each counts itself once the program closes it.
async function openIdle(port, n) {
  const held = [];
  let closed = 0;
  for (let i = 0; i < n; i += 200) {
    await Promise.all(Array.from({ length: Math.min(200, n - i) }, () => new Promise((resolve) => {
      const s = createConnection({ host: "127.0.0.1", port });
      s.on("connect", resolve);
      s.on("error", resolve);
      s.on("close", () => { closed += 1; });
      s.on("data", () => {});
      held.push(s);
    })));
  }
  return { held, closed: () => closed };
}

try {
  await desktop.waitForOutput("UI bridge listening");
  const pid = desktop.child.pid;
  assert.equal((await health()).status, 200);
  const baseline = sockets(pid);

  const count = 3000;
  const bridge = await openIdle(bridgePort, count);
  const mcp = await openIdle(desktop.port, count);
  // Each listener keeps a few hundred at most, whatever comes.
  await waitUntil(() => `the excess closed (bridge ${bridge.closed()}, mcp ${mcp.closed()})`,
    () => bridge.closed() >= count - 300 && mcp.closed() >= count - 1100, 20_000);
  assert.ok(sockets(pid) < baseline + 1400, `${sockets(pid)} sockets held`);
  const answered = await health();
  assert.equal(answered.status, 200);
  assert.match(answered.body, /"status":\s*"ok"/);

  // No spin while they are held: a second of wall time costs a small part of a second of CPU.
  const before = cpuTicks(pid);
  await sleep(2000);
  const spent = cpuTicks(pid) - before;
  assert.ok(spent < 60, `${spent} ticks of CPU in 2 s with idle connections held`);

  // The bridge closes connections that never send a request within a few seconds.
  await waitUntil(() => `every idle bridge connection closed (${bridge.closed()})`,
    () => bridge.closed() === count, 15_000);
  assert.equal((await health()).status, 200);
  for (const s of [...bridge.held, ...mcp.held]) s.destroy();
  console.log("desktop_idle_connections: ok");
} finally {
  desktop.child.kill("SIGKILL");
  rmSync(desktop.home, { recursive: true, force: true });
}
