// The rail's load figure ("N% PC Load" under the Brain tab's frame rate) against the program's
// load measured from outside over the program's own sampling spans: the shown window on the
// Brain tab, one graphics preset, on an Xvfb screen of the given size at Qt's scale factor. The
// program's tree (with its web-engine helpers) is read from /proc every 50 ms; each load event
// the page receives closes one of the program's spans, and the outside measurement over the
// same span (ticks interpolated at both ends) is set beside what the program measured and beside
// the figure the line then shows (which follows the last two measurements). Printed: per scale,
// the events, the mean and the worst difference of each (target: the shown figure within 0.8
// points of the outside measurement of its two spans).
//
//   node bench/rail_load.mjs build/release/apps/desktop/zorv-desktop [seconds=40] [--preset=balanced] [--scales=1,2]
import { cpus } from "node:os";
import { openDesktopPage } from "../tests/e2e/desktop_commands.mjs";
import { sleep, waitUntil } from "../tests/e2e/desktop_process.mjs";
import { machineShare, treeReading } from "../tests/e2e/process_tree.mjs";
import { startXSession } from "../tests/e2e/x_session.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const a = args.find((x) => x.startsWith(`--${name}=`));
  return a ? a.slice(name.length + 3) : fallback;
};
const [bin, secondsArg] = args.filter((a) => !a.startsWith("--"));
const seconds = Number(secondsArg ?? 40);
const preset = option("preset", "balanced");
const scales = option("scales", "1,2").split(",").map(Number).filter((x) => x > 0);
const cores = cpus().length;

const share = (readings, from, to) => machineShare(readings, from, to, cores);

async function onScale(scale) {
  const [width, height] = scale === 1 ? [1366, 768] : [2732, 1536];
  const x = await startXSession({ width, height, wm: true });
  const s = await openDesktopPage(bin, {
    extraEnv: { DISPLAY: x.env.DISPLAY, QT_QPA_PLATFORM: "xcb", QT_SCALE_FACTOR: String(scale), QTWEBENGINE_DISABLE_SANDBOX: "1" },
  });
  try {
    const { page, invoke } = s;
    const prefs = await invoke("get_ui_prefs");
    await invoke("save_ui_prefs", { prefs: { ...prefs.r, wizard_completed: true } });
    await invoke("apply_graphics_preset", { preset });
    await page.reload({ waitUntil: "domcontentloaded", timeout: 90_000 });
    await waitUntil("the page's start-up", () => page.evaluate(() => document.documentElement.dataset.startedUp === "true"), 90_000);
    await page.evaluate(() => document.querySelector('.nav-tab[data-tab="brain"]').click());
    await page.evaluate(() => {
      window.__loads = [];
      window.zorvHost.event.listen("zorv://process-load", (evt) => {
        // Called after the panel's own listener: the line as it is drawn from this measurement.
        window.__loads.push({
          at: Date.now(), pct: Number(evt.payload.cpu_pct),
          shown: document.getElementById("sidebar-fps-text").textContent,
        });
      });
    });
    const readings = [];
    const pid = s.desktop.child.pid;
    const end = Date.now() + (seconds + 12) * 1000;
    while (Date.now() < end) {
      readings.push(treeReading(pid));
      await sleep(50);
    }
    const loads = await page.evaluate(() => window.__loads);
    const settled = loads.filter((l) => l.at >= readings[0].at + 10_000);
    const rows = [];
    for (let i = 2; i < settled.length; i++) {
      const [p2, p1, now] = [settled[i - 2], settled[i - 1], settled[i]];
      const outside = share(readings, p1.at, now.at);
      const outsideTwo = share(readings, p2.at, now.at);
      const m = /([\d.]+)% PC Load/.exec(now.shown);
      if (outside === null || outsideTwo === null || !m) continue;
      rows.push({ own: now.pct / cores, outside, shown: Number(m[1]), outsideTwo, span: now.at - p1.at });
    }
    const stat = (f) => {
      const d = rows.map(f);
      return { mean: d.reduce((a, b) => a + b, 0) / d.length, worst: d.reduce((a, b) => (Math.abs(b) > Math.abs(a) ? b : a), 0) };
    };
    const own = stat((r) => r.own - r.outside);
    const shown = stat((r) => r.shown - r.outsideTwo);
    const level = rows.reduce((a, r) => a + r.outsideTwo, 0) / rows.length;
    const dpr = await page.evaluate(() => window.devicePixelRatio);
    console.log(`scale ${scale} (${width}x${height}, device pixel ratio ${dpr}), ${preset}, ${cores} cores: ${rows.length} measurements, `
      + `load ${level.toFixed(2)} % of the machine from outside; the program's own measurement minus outside: mean ${own.mean.toFixed(2)}, `
      + `worst ${own.worst.toFixed(2)} points; the shown figure minus outside over its two spans: mean ${shown.mean.toFixed(2)}, worst ${shown.worst.toFixed(2)} points `
      + `(target within 0.8: ${Math.abs(shown.worst) <= 0.8})`);
    if (args.includes("--rows")) for (const r of rows) console.log(JSON.stringify(r));
    return Math.abs(shown.worst) <= 0.8;
  } finally {
    await s.stop();
    await x.stop();
  }
}

let met = true;
for (const scale of scales) met = (await onScale(scale)) && met;
console.log(`targets met: ${met}`);
