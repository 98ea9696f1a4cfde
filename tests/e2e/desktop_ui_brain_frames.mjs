// The 3-D brain view draws only while it is seen: counting the WebGL draw calls the page
// makes (every frame of the view draws), none are made while another tab is shown or while
// the program sleeps, and drawing comes back on the Brain tab and on waking. The sidebar's
// frame-rate line then names the measured load of the program instead of a fixed figure.
// Usage: tests/e2e/with_xvfb.sh node desktop_ui_brain_frames.mjs <zorv-desktop>
// Exit code 77 (skipped) where the page gets no WebGL2 (no X server, no software OpenGL).
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep, waitUntil } from "./desktop_process.mjs";

const [, , bin] = process.argv;
if (!process.env.DISPLAY) {
  console.log("no DISPLAY: skipped");
  process.exit(77);
}
const deadline = setTimeout(() => {
  console.error("desktop_ui_brain_frames: timed out");
  process.exit(1);
}, 170_000);

const s = await openDesktopPage(bin);
const { page, invoke } = s;
try {
  if (!await page.evaluate(() => Boolean(document.createElement("canvas").getContext("webgl2")))) {
    console.log("no WebGL2 in the page: skipped");
    process.exitCode = 77;
  } else {
    const prefs = await invoke("get_ui_prefs");
    await invoke("save_ui_prefs", { prefs: { ...prefs.r, wizard_completed: true } });
    assert.ok((await invoke("apply_graphics_preset", { preset: "balanced" })).ok);
    // Every draw call of every WebGL context of the page, counted from its first script on.
    await page.evaluateOnNewDocument(() => {
      window.__draws = 0;
      for (const proto of [WebGL2RenderingContext.prototype, WebGLRenderingContext.prototype]) {
        for (const fn of ["drawArrays", "drawElements", "drawArraysInstanced", "drawElementsInstanced"]) {
          const real = proto[fn];
          if (typeof real !== "function") continue;
          proto[fn] = function counted(...args) {
            window.__draws += 1;
            return real.apply(this, args);
          };
        }
      }
    });
    await page.reload({ waitUntil: "load" });
    const draws = () => page.evaluate(() => window.__draws);
    const drawnOver = async (ms) => {
      const before = await draws();
      await sleep(ms);
      return (await draws()) - before;
    };
    const tab = (name) => page.evaluate((t) => document.querySelector(`.nav-tab[data-tab="${t}"]`).click(), name);
    const line = () => page.evaluate(() => document.getElementById("sidebar-fps-text").textContent);

    await tab("brain");
    await waitUntil("the brain view drawing", async () => (await drawnOver(500)) > 0, 30_000);

    for (const other of ["memory", "settings", "connect", "catalog"]) {
      await tab(other);
      await sleep(300); // a frame already asked for may still come
      assert.equal(await drawnOver(1500), 0, `frames drawn behind the ${other} tab`);
    }
    // The line names the measured load, not a fixed figure.
    const shown = await waitUntil("a measured load", async () => {
      const t = await line();
      return /^0 FPS · \d+(\.\d)?% Load$/.test(t) ? t : null;
    }, 20_000);
    assert.ok(!shown.includes("<="), shown);

    await tab("brain");
    await waitUntil("drawing on the Brain tab again", async () => (await drawnOver(500)) > 0, 10_000);
    assert.match(await line(), /^\d+ FPS · (\d+(\.\d)?|--)% Load$/);

    // Sleep stops drawing on the Brain tab too; waking draws again.
    const pill = () => page.evaluate(() => document.getElementById("sleep-mode-pill").click());
    await pill();
    await waitUntil("the sleeping line", async () => (await line()).startsWith("0 FPS") || null, 10_000);
    await sleep(300);
    assert.equal(await drawnOver(1500), 0, "frames drawn while the program sleeps");
    await pill();
    await waitUntil("drawing after waking", async () => (await drawnOver(500)) > 0, 20_000);
    console.log("brain frames: ok");
  }
} finally {
  clearTimeout(deadline);
  await s.stop();
}
