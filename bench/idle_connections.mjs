// Answer times of a running zorv-desktop while local processes hold idle connections to its UI
// bridge port (no token needed): holder processes keep `--connections` (default 20,000)
// connections open that never send a byte, opening a new one whenever the program closes one.
// Reports /health over HTTPS and the bridge's /ipc/health (p50, p95, max of 50 each), the
// program's open sockets and its CPU share while they are held, and how many connections the
// holders had to reopen. With `--reopen=0` each connection is opened once, as a one-off flood
// does, and the answer times are taken while the program sheds them.
//
//   node bench/idle_connections.mjs build/release/apps/desktop/zorv-desktop [--connections=20000]
//     [--seconds=20] [--reopen=0]
import { fork } from "node:child_process";
import { readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { request } from "node:https";
import { createConnection } from "node:net";
import { resolve } from "node:path";

const option = (name, fallback) => {
  const arg = process.argv.find((a) => a.startsWith(`--${name}=`));
  return arg ? Number(arg.split("=")[1]) : fallback;
};

if (process.argv[2] === "--hold") {
  // Holder: keeps `n` idle connections to `port`, reporting how many it holds and reopened.
  const port = Number(process.argv[3]);
  const n = Number(process.argv[4]);
  const reopen = process.argv[5] !== "0";
  let open = 0;
  let reopened = 0;
  let stopping = false;
  const one = () => {
    const s = createConnection({ host: "127.0.0.1", port });
    let connected = false;
    s.on("connect", () => { connected = true; open += 1; });
    s.on("data", () => {});
    s.on("error", () => {});
    s.on("close", () => {
      if (connected) open -= 1;
      if (stopping || !reopen) return;
      reopened += 1;
      setTimeout(one, 10);
    });
  };
  for (let i = 0; i < n; i++) {
    one();
    if (i % 500 === 499) await new Promise((r) => setTimeout(r, 20));
  }
  setInterval(() => process.send({ open, reopened }), 500);
  process.on("message", () => { stopping = true; process.exit(0); });
} else {
  const { startDesktop, freePort, sleep } = await import("../tests/e2e/desktop_process.mjs");
  const total = option("connections", 20000);
  const seconds = option("seconds", 20);
  const bridgePort = await freePort();
  const desktop = await startDesktop(resolve(process.argv[2]), {
    extraEnv: { ZORV_UI_BRIDGE_PORT: String(bridgePort) },
  });
  const pid = desktop.child.pid;
  const sockets = () => readdirSync(`/proc/${pid}/fd`).filter((fd) => {
    try { return readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith("socket:"); } catch { return false; }
  }).length;
  const ticks = () => {
    const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(f[11]) + Number(f[12]);
  };
  const ca = readFileSync(desktop.caPath);
  const health = () => new Promise((done) => {
    const t0 = performance.now();
    const req = request({ host: "127.0.0.1", port: desktop.port, path: "/health", ca, agent: false,
      timeout: 10_000 }, (res) => { res.resume(); res.on("end", () => done(performance.now() - t0)); });
    req.on("timeout", () => req.destroy());
    req.on("error", () => done(Infinity));
    req.end();
  });
  const bridgeHealth = async (token) => {
    const t0 = performance.now();
    try {
      await (await fetch(`http://127.0.0.1:${bridgePort}/ipc/health`,
        { headers: { Authorization: `Bearer ${token}` }, signal: AbortSignal.timeout(10_000) })).text();
      return performance.now() - t0;
    } catch { return Infinity; }
  };
  const summary = (times) => {
    times.sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
    return `p50 ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${at(1)} ms`;
  };
  const holders = [];
  try {
    await desktop.waitForOutput("UI bridge listening");
    const token = JSON.parse(readFileSync(`${desktop.home}/ui-bridge.json`, "utf8")).token;
    const quiet = [];
    for (let i = 0; i < 50; i++) quiet.push(await health());
    console.log(`quiet: /health ${summary(quiet)}; ${sockets()} sockets`);
    // Each holder stays well inside its own descriptor limit.
    const per = 9000;
    const states = [];
    for (let i = 0; i < Math.ceil(total / per); i++) {
      const child = fork(process.argv[1], ["--hold", String(bridgePort),
        String(Math.min(per, total - i * per)), String(option("reopen", 1))]);
      states.push({ open: 0, reopened: 0 });
      child.on("message", (m) => { states[i] = m; });
      holders.push(child);
    }
    await sleep(option("reopen", 1) ? 5000 : 500);
    const before = ticks();
    const started = Date.now();
    const mcp = [];
    const bridge = [];
    let maxSockets = 0;
    while (Date.now() - started < seconds * 1000 || mcp.length < 50) {
      mcp.push(await health());
      bridge.push(await bridgeHealth(token));
      maxSockets = Math.max(maxSockets, sockets());
      await sleep(100);
    }
    const cpu = (ticks() - before) / ((Date.now() - started) / 10);
    const held = states.reduce((a, s) => a + s.open, 0);
    const reopened = states.reduce((a, s) => a + s.reopened, 0);
    console.log(`${total} idle connections ${option("reopen", 1) ? "kept up" : "opened once"} ` +
      `(${held} open at the last count, ` +
      `${reopened} reopened after the program closed them)`);
    console.log(`/health over HTTPS: ${summary(mcp)}`);
    console.log(`bridge /ipc/health: ${summary(bridge)}`);
    console.log(`program: at most ${maxSockets} sockets, CPU ${(cpu * 100).toFixed(1)} % of one core`);
  } finally {
    for (const h of holders) h.kill("SIGKILL");
    desktop.child.kill("SIGKILL");
    rmSync(desktop.home, { recursive: true, force: true });
  }
}
