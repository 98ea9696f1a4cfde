// CPU share of the shown program with its web-engine helpers, per tab and graphics preset, in
// the real window on Xvfb (software OpenGL): each tab shown for a settling spell, then measured
// over a quiet one. Target: under 15 % of one core on every tab other than Brain.
//
//   tests/e2e/with_xvfb.sh node bench/brain_tab_cpu.mjs build/release/apps/desktop/zorv-desktop [seconds=10]
import { openDesktopPage } from "../tests/e2e/desktop_commands.mjs";
import { sleep } from "../tests/e2e/desktop_process.mjs";
import { HZ, sample } from "./proc_tree.mjs";

const [, , bin, secondsArg] = process.argv;
const seconds = Number(secondsArg ?? 10);
const TABS = ["brain", "connect", "memory", "catalog", "settings"];
const s = await openDesktopPage(bin, { extraEnv: { QTWEBENGINE_DISABLE_SANDBOX: "1" } });
const { page, invoke } = s;
try {
  const prefs = await invoke("get_ui_prefs");
  await invoke("save_ui_prefs", { prefs: { ...prefs.r, wizard_completed: true } });
  const rows = [];
  for (const preset of ["off", "eco", "balanced", "full_neural"]) {
    await invoke("apply_graphics_preset", { preset });
    await page.reload({ waitUntil: "domcontentloaded", timeout: 90_000 });
    await sleep(3000);
    const row = [preset];
    for (const tab of TABS) {
      await page.evaluate((t) => document.querySelector(`.nav-tab[data-tab="${t}"]`).click(), tab);
      await sleep(2000);
      const a = sample(s.desktop.child.pid);
      await sleep(seconds * 1000);
      const b = sample(s.desktop.child.pid);
      row.push(((b.ticks - a.ticks) / HZ / ((b.at - a.at) / 1000)) * 100);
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
