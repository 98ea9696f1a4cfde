// The hidden program at rest: wake-ups per second (context switches of every thread of the
// program and of its web-engine helpers, from /proc/<pid>/task/*/status) and its CPU share
// (utime + stime of the same processes) over a quiet spell, against the targets: under 6
// wake-ups a second and under 0.3 % of one core. No DevTools client is attached: the engine
// keeps a page it is being inspected through running. The window is hidden from the start, as a
// start in the tray (`--hidden-tray`) has it.
//
//   node bench/idle_hidden.mjs build/release/apps/desktop/zorv-desktop [seconds=60]
//   with DISPLAY set (e.g. tests/e2e/with_xvfb.sh node bench/idle_hidden.mjs ...) the window
//   belongs to that X server; otherwise the program runs offscreen.
import { rmSync } from "node:fs";
import { startDesktop, sleep } from "../tests/e2e/desktop_process.mjs";
import { HZ, sample } from "./proc_tree.mjs";

const [, , bin, secondsArg] = process.argv;
const seconds = Number(secondsArg ?? 60);
const display = process.env.DISPLAY;
const extraEnv = display
  ? { DISPLAY: display, QT_QPA_PLATFORM: "xcb", ...(process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {}) }
  : {};

const d = await startDesktop(bin, { extraEnv });
try {
  // Start-up work (layout, first scan, page load) settles first, then the window's page has
  // long been frozen.
  await sleep(15_000);
  const a = sample(d.child.pid);
  await sleep(seconds * 1000);
  const b = sample(d.child.pid);
  const wall = (b.at - a.at) / 1000;
  const byThread = new Map();
  let total = 0;
  for (const [key, after] of b.switches) {
    const delta = after - (a.switches.get(key) ?? 0);
    total += delta;
    const name = key.split(" ").slice(1).join(" ");
    byThread.set(name, (byThread.get(name) ?? 0) + delta);
  }
  const cpu = ((b.ticks - a.ticks) / HZ / wall) * 100;
  console.log(`hidden program over ${wall.toFixed(1)} s (${display ? "Xvfb" : "offscreen"}): `
    + `${(total / wall).toFixed(2)} wake-ups/s, ${cpu.toFixed(3)} % of one core`);
  console.log("| thread | wake-ups/s |");
  console.log("|---|---|");
  for (const [name, n] of [...byThread].sort((x, y) => y[1] - x[1]).slice(0, 10)) {
    if (n > 0) console.log(`| ${name} | ${(n / wall).toFixed(2)} |`);
  }
  console.log(`targets: wake-ups ${(total / wall).toFixed(2)} < 6: ${total / wall < 6}; `
    + `CPU ${cpu.toFixed(3)} % < 0.3 %: ${cpu < 0.3}`);
} finally {
  d.child.kill("SIGINT");
  await Promise.race([d.exited, sleep(30_000)]);
  rmSync(d.home, { recursive: true, force: true });
}
