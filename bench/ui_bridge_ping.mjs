// The real page's answer time: GET /ipc/health on a running zorv-desktop (hidden, offscreen)
// sends one ping through the bridge, the blocking pool and the page. Reports p50/p95/max of
// 200 sequential checks.
//
//   node bench/ui_bridge_ping.mjs build/release/apps/desktop/zorv-desktop
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { startDesktop } from "../tests/e2e/desktop_process.mjs";

const desktop = await startDesktop(resolve(process.argv[2]));
try {
  await desktop.waitForOutput("UI bridge listening");
  const session = JSON.parse(readFileSync(join(desktop.home, "ui-bridge.json"), "utf8"));
  const url = `http://127.0.0.1:${session.port}/ipc/health`;
  const headers = { Authorization: `Bearer ${session.token}` };
  for (let i = 0; i < 20; i++) await (await fetch(url, { headers })).json();  // warm-up
  const times = [];
  for (let i = 0; i < 200; i++) {
    const t0 = performance.now();
    const body = await (await fetch(url, { headers })).json();
    times.push(performance.now() - t0);
    if (!body.ok) throw new Error(`ping failed: ${JSON.stringify(body)}`);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(2);
  console.log(`page ping via /ipc/health: p50 ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${at(1)} ms`);
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
}
