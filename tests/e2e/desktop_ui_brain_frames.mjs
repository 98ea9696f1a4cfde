// The 3-D brain view draws only while it is seen: counting the frames the view itself draws
// (the counter its frame rate is measured from) and the WebGL draw calls the page makes, none
// are made while another tab is shown, while the window is minimised or hidden, or while the
// program sleeps, behind the first-run wizard or while another window covers the whole window,
// and drawing comes back on the Brain tab, with the window shown again and on waking. On Mesa's
// software rasteriser the page is told so and eco keeps to its 12 frames per second. The window is closed as a user closes it, with the window manager's close: with no
// tray it is minimised, with a tray host on the X server hidden; the bridge's focus command
// brings it back. The sidebar's frame-rate line then names the measured load of the program
// instead of a fixed figure, and that figure follows the load measured from outside, here and on
// a 2732x1536 screen at scale 2. A DevTools
// client is attached, so the engine never freezes the page here: what is counted is the view's
// own drawing.
// Usage: tests/e2e/with_xvfb.sh node desktop_ui_brain_frames.mjs <zorv-desktop>
// Exit code 77 (skipped) where the page gets no WebGL2 (no X server, no software OpenGL).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { cpus } from "node:os";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep, waitUntil } from "./desktop_process.mjs";
import { machineShare, treeReading } from "./process_tree.mjs";
import { startXSession } from "./x_session.mjs";
import { sendWmClose, uiBridgeCommand, wmCloseHelper } from "./window_actions.mjs";

const [, , bin] = process.argv;
if (!process.env.DISPLAY) {
  console.log("no DISPLAY: skipped");
  process.exit(77);
}
const deadline = setTimeout(() => {
  console.error("desktop_ui_brain_frames: timed out");
  process.exit(1);
}, 270_000);

// The line's load figure follows the program's load: each measurement the page gets ends one of
// the program's own sampling spans (one every 2 s), and the figure then shown is within 0.8
// points of the load of the program and its helpers, measured from outside over its last two
// spans. A measurement that reached the page late (its span and the one before it not 2 s apart
// as the page got them, as while the page is busy) says nothing of the span it came at, and is
// left out.
async function railFollowsLoad(page, pid, where) {
  await page.evaluate(async () => {
    window.__loads = [];
    await window.zorvHost.event.listen("zorv://process-load", () => window.__loads.push({
      at: Date.now(), shown: document.getElementById("sidebar-fps-text").textContent,
    }));
  });
  const readings = [];
  const onTime = (a, b) => Math.abs(b.at - a.at - 2000) <= 250;
  const compare = async () => {
    const loads = (await page.evaluate(() => window.__loads)).filter((l) => l.at > readings[0].at);
    const pairs = [];
    for (let i = 2; i < loads.length; i++) {
      if (!onTime(loads[i - 2], loads[i - 1]) || !onTime(loads[i - 1], loads[i])) continue;
      const outside = machineShare(readings, loads[i - 2].at, loads[i].at, cpus().length);
      const shown = /(\d+(?:\.\d)?)% PC Load$/.exec(loads[i].shown);
      if (outside !== null && shown) pairs.push({ line: loads[i].shown, shown: Number(shown[1]), outside });
    }
    return { loads, pairs };
  };
  let result;
  for (const until = Date.now() + 60_000; Date.now() < until; await sleep(50)) {
    readings.push(treeReading(pid));
    if (readings.length % 40 === 0 && (result = await compare()).pairs.length >= 5) break;
  }
  result = await compare();
  for (const { line, shown, outside } of result.pairs) {
    assert.ok(Math.abs(shown - outside) <= 0.8,
      `${where}: the line reads "${line}" over a load of ${outside.toFixed(2)} % of the machine`);
  }
  assert.ok(result.pairs.length >= 3, `${where}: ${result.pairs.length} load figures compared: ${JSON.stringify(result.loads)}`);
}

// The same on a large screen at Qt's scale factor 2, where the frames cost more and their
// measurements scatter more: the balanced view, shown on the Brain tab.
async function railFollowsLoadAtScale2() {
  const x = await startXSession({ width: 2732, height: 1536 });
  let s2;
  try {
    s2 = await openDesktopPage(bin, {
      extraEnv: { DISPLAY: x.env.DISPLAY, QT_QPA_PLATFORM: "xcb", QT_SCALE_FACTOR: "2" },
    });
    const prefs = await s2.invoke("get_ui_prefs");
    await s2.invoke("save_ui_prefs", { prefs: { ...prefs.r, wizard_completed: true } });
    assert.ok((await s2.invoke("apply_graphics_preset", { preset: "balanced" })).ok);
    await s2.page.reload({ waitUntil: "load" });
    await waitUntil("the page started", () => s2.page.evaluate(() => document.documentElement.dataset.startedUp === "true"), 60_000);
    await s2.page.evaluate(() => document.querySelector('.nav-tab[data-tab="brain"]').click());
    const frames = () => s2.page.evaluate(() => window.zorvBrainMetrics().frames);
    const first = await frames();
    await waitUntil("the balanced view drawing at scale 2", async () => (await frames()) > first, 30_000);
    await railFollowsLoad(s2.page, s2.desktop.child.pid, "2732x1536 at scale 2");
  } finally {
    if (s2) await s2.stop();
    await x.stop();
  }
}

const s = await openDesktopPage(bin);
const { page, invoke } = s;
try {
  if (!await page.evaluate(() => Boolean(document.createElement("canvas").getContext("webgl2")))) {
    console.log("no WebGL2 in the page: skipped");
    process.exitCode = 77;
  } else {
    // Mesa's software rasteriser, as on every machine without a GPU driver: the page is told so,
    // and a fresh home starts with the preset it carries within its label.
    const renderer = await page.evaluate(() => {
      const gl = document.createElement("canvas").getContext("webgl2");
      const info = gl && gl.getExtension("WEBGL_debug_renderer_info");
      return info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : "";
    });
    const softwareGl = /llvmpipe|softpipe/i.test(renderer);
    const prefs = await invoke("get_ui_prefs");
    if (softwareGl) {
      assert.equal(await page.evaluate(() => window.zorvHostRenderer && window.zorvHostRenderer.software), true,
        `the page was not told of the software renderer (${renderer})`);
      assert.equal(prefs.r.graphics_preset, "eco", "the first-run preset on a software renderer");
    }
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
    const frames = () => page.evaluate(() => window.zorvBrainMetrics().frames);
    const pausedBy = () => page.evaluate(() => window.zorvBrainMetrics().pausedBy);
    // The frames the view drew and the draw calls the page made over `ms`.
    const drawnOver = async (ms) => {
      const [f0, d0] = [await frames(), await draws()];
      await sleep(ms);
      return { frames: (await frames()) - f0, draws: (await draws()) - d0 };
    };
    const drawing = async () => (await drawnOver(500)).frames > 0;
    const nothingDrawn = async (ms, why) => {
      await sleep(300); // a frame already asked for may still come
      assert.deepEqual(await drawnOver(ms), { frames: 0, draws: 0 }, why);
    };
    const tab = (name) => page.evaluate((t) => document.querySelector(`.nav-tab[data-tab="${t}"]`).click(), name);
    const line = () => page.evaluate(() => document.getElementById("sidebar-fps-text").textContent);

    await tab("brain");
    await waitUntil("the brain view drawing", drawing, 30_000);

    for (const other of ["memory", "settings", "connect", "catalog"]) {
      await tab(other);
      await nothingDrawn(1500, `frames drawn behind the ${other} tab`);
    }
    // The line names the measured load, not a fixed figure.
    const shown = await waitUntil("a measured load", async () => {
      const t = await line();
      return /^0 FPS · \d+(\.\d)?% PC Load$/.test(t) ? t : null;
    }, 20_000);
    assert.ok(!shown.includes("<="), shown);

    await tab("brain");
    await waitUntil("drawing on the Brain tab again", drawing, 10_000);
    assert.match(await line(), /^\d+ FPS · (\d+(\.\d)?|--)% PC Load$/);

    // Behind the first-run wizard, which covers the whole window, nothing is drawn.
    await page.evaluate(() => document.getElementById("rerun-wizard-btn").click());
    await waitUntil("the view paused by the wizard", async () => (await pausedBy()) === "overlay", 10_000);
    await nothingDrawn(1500, "frames drawn behind the wizard");
    await page.evaluate(() => document.getElementById("wiz-close-btn").click());
    await waitUntil("drawing after the wizard closed", drawing, 10_000);

    // Another window over the whole of ours (no compositor here, so X tells the window it is
    // covered): the page is hidden and draws nothing until the other window goes.
    const cover = spawn("xev", ["-geometry", "6000x6000+0+0", "-name", "cover"], {
      env: { PATH: process.env.PATH, DISPLAY: process.env.DISPLAY,
        ...(process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {}) },
      stdio: "ignore",
    });
    try {
      await waitUntil("the covered page hidden", async () =>
        (await page.evaluate(() => document.visibilityState)) === "hidden", 20_000);
      await waitUntil("the view paused by the covered window", async () => (await pausedBy()) === "window", 10_000);
      await nothingDrawn(2000, "frames drawn while the window is covered");
    } finally {
      cover.kill();
    }
    await waitUntil("drawing once uncovered", drawing, 20_000);

    // On the software rasteriser eco keeps to 12 frames per second (the frame counter of the
    // view over 3 s, with a frame of slack).
    if (softwareGl) {
      assert.ok((await invoke("apply_graphics_preset", { preset: "eco" })).ok);
      await page.reload({ waitUntil: "load" });
      await waitUntil("the eco view drawing", drawing, 30_000);
      const eco = await drawnOver(3000);
      assert.ok(eco.frames <= 12 * 3 + 1, `eco drew ${eco.frames} frames in 3 s`);
      assert.equal(await page.evaluate(() => window.zorvBrainMetrics().preset), "eco");
      assert.ok((await invoke("apply_graphics_preset", { preset: "balanced" })).ok);
      await page.reload({ waitUntil: "load" });
      await waitUntil("the balanced view drawing", drawing, 30_000);
    } else {
      console.log(`renderer ${renderer}: not software, its caps are not counted`);
    }

    await railFollowsLoad(page, s.desktop.child.pid, "1280x800 at scale 1");

    // Closed without a tray, the window is minimised; closed with a tray host on the X server,
    // hidden. Neither draws; the bridge's focus command shows the window and drawing resumes.
    const helper = wmCloseHelper(bin);
    const xEnv = { PATH: process.env.PATH, DISPLAY: process.env.DISPLAY,
      ...(process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {}) };
    const windowState = async () => {
      const r = await uiBridgeCommand(s.desktop.home, { action: "get_state" });
      return r.ok ? r.state.window : null;
    };
    const closeUnseen = async (how, want) => {
      await sendWmClose(helper, s.desktop.child.pid, xEnv);
      await waitUntil(`the ${how} window`, async () => {
        const w = await windowState();
        return w && w.visible === false && w.minimized === want.minimized;
      }, 20_000);
      await waitUntil(`the view paused by the ${how} window`, async () => (await pausedBy()) === "window", 10_000);
      await nothingDrawn(3000, `frames drawn while the window is ${how}`);
      assert.ok((await uiBridgeCommand(s.desktop.home, { action: "focus_window" })).ok);
      await waitUntil(`drawing after the ${how} window was shown`, drawing, 20_000);
    };
    if (!helper) {
      console.log("zorv-wm-close was not built: the closed window is not counted");
    } else {
      await closeUnseen("minimised", { minimized: true });
      const tray = spawnSync("sh", ["-c", "command -v trayer"]).status === 0
        ? spawn("trayer", ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"],
          { env: xEnv, stdio: "ignore" })
        : null;
      if (!tray) {
        console.log("trayer is not installed: the window hidden to the tray is not counted");
      } else {
        try {
          await waitUntil("the tray host", () =>
            spawnSync("xdotool", ["search", "--classname", "^panel$"], { env: xEnv }).status === 0, 20_000, 200);
          await closeUnseen("hidden", { minimized: false });
        } finally {
          tray.kill();
        }
      }
    }

    // Sleep stops drawing on the Brain tab too; waking draws again.
    const pill = () => page.evaluate(() => document.getElementById("sleep-mode-pill").click());
    await pill();
    await waitUntil("the sleeping line", async () => (await line()).startsWith("0 FPS") || null, 10_000);
    assert.equal(await pausedBy(), "sleep");
    await nothingDrawn(3000, "frames drawn while the program sleeps");
    await pill();
    await waitUntil("drawing after waking", drawing, 20_000);
    await railFollowsLoadAtScale2();
    console.log("brain frames: ok");
  }
} finally {
  clearTimeout(deadline);
  await s.stop();
}
