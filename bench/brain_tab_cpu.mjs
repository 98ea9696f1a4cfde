// CPU share of the shown program with its web-engine helpers, per tab and graphics preset, in
// the real window on Xvfb (software OpenGL): each tab shown for a settling spell, then measured
// over a quiet one. Target: under 15 % of one core on every tab other than Brain.
// Then the Brain tab alone per preset and per screen scale (Qt's scale factor 1 and 2), as the
// window is seen (shown, behind the first-run wizard, behind another tab at rest, where only the
// rail's line shows (target: 1.5 % of one core), fully covered by another window): its
// CPU share (of one core and of the machine), the frames the view drew per second and its draw
// calls, against the presets' labels: eco "<= 2 draw calls · 12 FPS", balanced "<= 5% PC Load"
// (5 % of all the machine's cores), full neural "<= 5 draw calls"; shown, the presets' costs
// in the order of their names (eco the cheapest, full neural the dearest); no frame drawn
// behind the wizard or while covered.
//
//   tests/e2e/with_xvfb.sh node bench/brain_tab_cpu.mjs build/release/apps/desktop/zorv-desktop [seconds=10] [--brain] [--scales=1,2]
// `--brain`: the Brain tab's tables alone.
import { spawn } from "node:child_process";
import { cpus } from "node:os";
import { openDesktopPage } from "../tests/e2e/desktop_commands.mjs";
import { sleep } from "../tests/e2e/desktop_process.mjs";
import { HZ, sample } from "./proc_tree.mjs";
import { declaredTabs } from "../tests/e2e/page_tabs.mjs";

const args = process.argv.slice(2);
const brainOnly = args.includes("--brain");
const scalesArg = args.find((a) => a.startsWith("--scales="));
const scales = (scalesArg ? scalesArg.slice("--scales=".length) : "1,2").split(",").map(Number).filter((x) => x > 0);
const [bin, secondsArg] = args.filter((a) => !a.startsWith("--"));
const seconds = Number(secondsArg ?? 10);
const cores = cpus().length;
const TABS = declaredTabs();
const coreShare = (a, b) => ((b.ticks - a.ticks) / HZ / ((b.at - a.at) / 1000)) * 100;

async function open(scale) {
  const s = await openDesktopPage(bin, { extraEnv: { QTWEBENGINE_DISABLE_SANDBOX: "1", QT_SCALE_FACTOR: String(scale) } });
  const { page, invoke } = s;
  const prefs = await invoke("get_ui_prefs");
  await invoke("save_ui_prefs", { prefs: { ...prefs.r, wizard_completed: true } });
  return {
    s, page, invoke,
    tab: (t) => page.evaluate((name) => document.querySelector(`.nav-tab[data-tab="${name}"]`).click(), t),
    metrics: () => page.evaluate(() => window.zorvBrainMetrics()),
  };
}

if (!brainOnly) {
  const { s, page, invoke, tab } = await open(1);
  try {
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
  } finally {
    await s.stop();
  }
}

// The Brain tab per preset and per way the window is seen, at one screen scale.
async function brainRows(scale) {
  const { s, page, invoke, tab, metrics } = await open(scale);
  try {
    const software = await page.evaluate(() => Boolean(window.zorvHostRenderer && window.zorvHostRenderer.software));
    // After a settling spell long enough for a load cap (set every 2 s) to find its rate.
    const measure = async () => {
      await sleep(10_000);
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
      // Behind another tab at rest only the rail's line is in sight, and it holds still.
      await tab("settings");
      rows.push([preset, "behind another tab", await measure()]);
      await tab("brain");
      const other = cover();
      try {
        rows.push([preset, "covered", await measure()]);
      } finally {
        other.kill();
      }
    }
    const dpr = await page.evaluate(() => window.devicePixelRatio);
    return { software, dpr, rows };
  } finally {
    await s.stop();
  }
}

let allMet = true;
for (const scale of scales) {
  const { software, dpr, rows } = await brainRows(scale);
  console.log(`\nBrain tab, ${software ? "software" : "hardware"} renderer, scale ${scale} (device pixel ratio ${dpr}), ${cores} cores, ${seconds} s each:`);
  console.log("| preset | window | % of one core | % of the machine | frames/s | draw calls | target | met |");
  console.log("|---|---|---|---|---|---|---|---|");
  for (const [preset, how, m] of rows) {
    let target;
    let met;
    if (how === "behind another tab") {
      target = "no frame drawn, <= 1.5 % of one core";
      met = m.fps === 0 && m.core <= 1.5;
    } else if (how !== "shown") {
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
  // Shown, the cost follows the names: eco at most balanced, balanced at most full neural.
  const shown = Object.fromEntries(rows.filter(([, how]) => how === "shown").map(([p, , m]) => [p, m.core]));
  const ordered = shown.eco <= shown.balanced && shown.balanced <= shown.full_neural;
  allMet &&= ordered;
  console.log(`cost order eco <= balanced <= full neural (${shown.eco.toFixed(1)} / ${shown.balanced.toFixed(1)} / ${shown.full_neural.toFixed(1)} % of one core): ${ordered}`);
}
console.log(`targets met: ${allMet}`);
