// CPU share of the shown program with its web-engine helpers, per tab and graphics preset, in
// the real window on Xvfb (software OpenGL): each tab shown for a settling spell, then measured
// over a quiet one. Target: under 15 % of one core on every tab other than Brain.
// Then the Brain tab alone per preset, as the window is seen (shown, behind the first-run
// wizard, fully covered by another window): its CPU share (of one core and of the machine),
// the frames the view drew per second and its draw calls, against the presets' labels: eco
// "<= 2 draw calls · 12 FPS", balanced "<= 5% PC Load" (5 % of all the machine's cores), and
// no frame drawn behind the wizard or while covered.
//
//   tests/e2e/with_xvfb.sh node bench/brain_tab_cpu.mjs build/release/apps/desktop/zorv-desktop [seconds=10] [--brain]
// `--brain`: the Brain tab's table alone.
import { spawn } from "node:child_process";
import { cpus } from "node:os";
import { openDesktopPage } from "../tests/e2e/desktop_commands.mjs";
import { sleep } from "../tests/e2e/desktop_process.mjs";
import { HZ, sample } from "./proc_tree.mjs";

const args = process.argv.slice(2);
const brainOnly = args.includes("--brain");
const [bin, secondsArg] = args.filter((a) => a !== "--brain");
const seconds = Number(secondsArg ?? 10);
const cores = cpus().length;
const TABS = ["brain", "connect", "memory", "catalog", "settings"];
const s = await openDesktopPage(bin, { extraEnv: { QTWEBENGINE_DISABLE_SANDBOX: "1" } });
const { page, invoke } = s;
const coreShare = (a, b) => ((b.ticks - a.ticks) / HZ / ((b.at - a.at) / 1000)) * 100;
const tab = (t) => page.evaluate((name) => document.querySelector(`.nav-tab[data-tab="${name}"]`).click(), t);
const metrics = () => page.evaluate(() => window.zorvBrainMetrics());
try {
  const prefs = await invoke("get_ui_prefs");
  await invoke("save_ui_prefs", { prefs: { ...prefs.r, wizard_completed: true } });
  if (!brainOnly) {
    const rows = [];
    for (const preset of ["off", "eco", "balanced", "full_neural"]) {
      await invoke("apply_graphics_preset", { preset });
      await page.reload({ waitUntil: "domcontentloaded", timeout: 90_000 });
      await sleep(3000);
      const row = [preset];
      for (const t of TABS) {
        await tab(t);
        await sleep(2000);
        const a = sample(s.desktop.child.pid);
        await sleep(seconds * 1000);
        const b = sample(s.desktop.child.pid);
        row.push(coreShare(a, b));
      }
      rows.push(row);
    }
    console.log(`| preset | ${TABS.join(" | ")} |  (% of one core, ${seconds} s each)`);
    console.log(`|---|${TABS.map(() => "---").join("|")}|`);
    for (const [preset, ...v] of rows) console.log(`| ${preset} | ${v.map((x) => x.toFixed(1)).join(" | ")} |`);
    const worst = Math.max(...rows.flatMap(([, , ...others]) => others));
    console.log(`target: every tab but Brain under 15 % of one core: worst ${worst.toFixed(1)} %: ${worst < 15}`);
  }

  // The Brain tab per preset and per way the window is seen.
  const software = await page.evaluate(() => Boolean(window.zorvHostRenderer && window.zorvHostRenderer.software));
  // After a settling spell long enough for balanced's load cap (set every 2 s) to find its rate.
  const measure = async () => {
    await sleep(8000);
    const [a, ma] = [sample(s.desktop.child.pid), await metrics()];
    await sleep(seconds * 1000);
    const [b, mb] = [sample(s.desktop.child.pid), await metrics()];
    const core = coreShare(a, b);
    return { core, pc: core / cores, fps: (mb.frames - ma.frames) / ((b.at - a.at) / 1000), calls: mb.drawCalls };
  };
  const cover = () => spawn("xev", ["-geometry", "6000x6000+0+0", "-name", "cover"], { stdio: "ignore" });
  const rows = [];
  for (const preset of ["eco", "balanced", "full_neural"]) {
    await invoke("apply_graphics_preset", { preset });
    await page.reload({ waitUntil: "domcontentloaded", timeout: 90_000 });
    await sleep(3000);
    await tab("brain");
    rows.push([preset, "shown", await measure()]);
    await page.evaluate(() => document.getElementById("rerun-wizard-btn").click());
    rows.push([preset, "behind the wizard", await measure()]);
    await page.evaluate(() => document.getElementById("wiz-close-btn").click());
    const other = cover();
    try {
      rows.push([preset, "covered", await measure()]);
    } finally {
      other.kill();
    }
  }
  console.log(`\nBrain tab, ${software ? "software" : "hardware"} renderer, ${cores} cores, ${seconds} s each:`);
  console.log("| preset | window | % of one core | % of the machine | frames/s | draw calls | target | met |");
  console.log("|---|---|---|---|---|---|---|---|");
  let allMet = true;
  for (const [preset, how, m] of rows) {
    let target;
    let met;
    if (how !== "shown") {
      target = "no frame drawn";
      met = m.fps === 0;
    } else if (preset === "eco") {
      target = "<= 12 FPS, <= 2 draw calls";
      met = m.fps <= 12.5 && m.calls <= 2;
    } else if (preset === "balanced") {
      target = "<= 5 % of the machine";
      met = m.pc <= 5;
    } else {
      target = "<= 5 draw calls";
      met = m.calls <= 5;
    }
    allMet &&= met;
    console.log(`| ${preset} | ${how} | ${m.core.toFixed(1)} | ${m.pc.toFixed(2)} | ${m.fps.toFixed(1)} | ${m.calls} | ${target} | ${met} |`);
  }
  console.log(`targets met: ${allMet}`);
} finally {
  await s.stop();
}
