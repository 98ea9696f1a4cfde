// The brain view's frame cost in the real window on Xvfb (software OpenGL): per preset at 0, 48
// and 192 satellites, the animation-frame interval p50/p95 and the time inside renderFrame,
// beside a bare one-mesh three.js scene on the same canvas; then the JS heap and the GPU object
// counts after 500 and 5,000 frames at 192 satellites under "full_neural".
//
//   xvfb-run -a -s "-screen 0 1280x800x24" node bench/brain_frame.mjs build/release/apps/desktop/zorv-desktop
import { openDesktopPage } from "../tests/e2e/desktop_commands.mjs";

const s = await openDesktopPage(process.argv[2], { extraEnv: { QTWEBENGINE_DISABLE_SANDBOX: "1" } });
const { page } = s;
try {
  // The page's own modules, a second canvas over the page and a bare scene on it; frames are
  // driven from here, one per animation frame, in pieces short enough for one DevTools call.
  // The renderers' own loops get no animation frames (the page's view included), so each
  // frame draws exactly what is measured.
  await page.evaluate(async () => {
    const realRaf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = () => 1;
    window.cancelAnimationFrame = () => {};
    const THREE = await import(new URL("./vendor/three.module.js", location.href).href);
    const { createBrainRenderer } = await import(new URL("./brain3d.js", location.href).href);
    const canvas = document.createElement("canvas");
    canvas.style.cssText = "position:fixed;left:0;top:0;width:900px;height:600px;z-index:99999";
    document.body.append(canvas);
    const gl = new THREE.WebGLRenderer({ canvas, antialias: true, alpha: true, powerPreference: "low-power" });
    gl.setSize(900, 600, false);
    const bareScene = new THREE.Scene();
    const bareCamera = new THREE.PerspectiveCamera(42, 1.5, 0.1, 40);
    bareCamera.position.set(0, 0, 4.65);
    bareScene.add(new THREE.Mesh(new THREE.IcosahedronGeometry(1, 3), new THREE.MeshBasicMaterial({ color: 0x88cc44 })));
    const brain = createBrainRenderer({ THREE, canvas, rendererOverride: gl });
    brain.resize(900, 600);
    const snapshot = (n) => ({
      satellites: Array.from({ length: n }, (_, i) => ({
        id: `sat-${i}`, display_name: `sat ${i}`, kind: ["agent", "project", "skill", "mcp"][i % 4],
        state: i % 5 === 0 ? "calling" : "online", lobe_id: i % 4, hud_label: "", call_count: i,
      })),
      lobe_pulses: [1, 0.5, 0.2, 0.8], lobe_alerts: [0, 0, 0, 0],
    });
    const raf = () => new Promise((r) => realRaf(r));
    const pct = (list, q) => {
      const sorted = [...list].sort((a, b) => a - b);
      return Number(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(3));
    };
    // Runs `frames` frames of `what` ("bare" or the brain at n satellites, a snapshot every 15).
    async function run(what, n, frames) {
      const intervals = [];
      const inside = [];
      let prev = await raf();
      let k = 0;
      for (let i = 0; i < frames; i++) {
        const ts = await raf();
        intervals.push(ts - prev);
        prev = ts;
        const t0 = performance.now();
        if (what === "bare") {
          gl.render(bareScene, bareCamera);
        } else {
          if (++k % 15 === 0) brain.updateTelemetry(snapshot(n));
          brain.renderFrame(ts);
        }
        inside.push(performance.now() - t0);
      }
      return { frame_p50: pct(intervals, 0.5), frame_p95: pct(intervals, 0.95), render_p95: pct(inside, 0.95) };
    }
    window.__brainBench = {
      run,
      prefs(preset, n) {
        brain.applyPrefs({ graphics_preset: preset, draw_call_budget: 6, particle_cap: 300, active_fps_limit: 144 });
        brain.updateTelemetry(snapshot(n));
      },
      heap: () => (performance.memory ? performance.memory.usedJSHeapSize : 0),
      gpu: () => JSON.stringify(gl.info.memory),
    };
  });
  const bare = await page.evaluate(() => window.__brainBench.run("bare", 0, 300));
  const rows = [];
  for (const preset of ["eco", "balanced", "full_neural"]) {
    for (const n of [0, 48, 192]) {
      await page.evaluate((p, k) => window.__brainBench.prefs(p, k), preset, n);
      rows.push([`${preset} / ${n}`, await page.evaluate((k) => window.__brainBench.run("brain", k, 300), n)]);
    }
  }
  await page.evaluate(() => window.__brainBench.prefs("full_neural", 192));
  await page.evaluate(() => window.__brainBench.run("brain", 192, 500));
  const heap500 = await page.evaluate(() => window.__brainBench.heap());
  const gpu500 = await page.evaluate(() => window.__brainBench.gpu());
  for (let i = 0; i < 9; i++) await page.evaluate(() => window.__brainBench.run("brain", 192, 500));
  const heap5000 = await page.evaluate(() => window.__brainBench.heap());
  const gpu5000 = await page.evaluate(() => window.__brainBench.gpu());

  console.log(`bare one-mesh scene: frame p50 ${bare.frame_p50} ms, p95 ${bare.frame_p95} ms, render p95 ${bare.render_p95} ms`);
  console.log("| preset / satellites | frame p50 ms | frame p95 ms | renderFrame p95 ms |");
  console.log("|---|---|---|---|");
  for (const [k, v] of rows) console.log(`| ${k} | ${v.frame_p50} | ${v.frame_p95} | ${v.render_p95} |`);
  const growth = heap500 ? (heap5000 / heap500 - 1) * 100 : 0;
  console.log(`JS heap: ${heap500} B after 500 frames, ${heap5000} B after 5,000 (${growth.toFixed(1)} %)`);
  console.log(`GPU objects: ${gpu500} after 500 frames, ${gpu5000} after 5,000`);
  const full = rows.find(([k]) => k === "full_neural / 192")[1];
  console.log(`targets at 192 / full_neural: frame p95 ${full.frame_p95} <= ${(1.5 * bare.frame_p95).toFixed(3)}: ${full.frame_p95 <= 1.5 * bare.frame_p95}; `
    + `renderFrame p95 ${full.render_p95} < ${(1000 / 120 / 4).toFixed(3)}: ${full.render_p95 < 1000 / 120 / 4}; heap growth ${growth.toFixed(1)} % < 5 %: ${growth < 5}`);
} finally {
  await s.stop();
}
