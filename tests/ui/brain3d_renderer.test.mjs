// The brain renderer driven frame by frame: a counting renderer stands in for WebGL, a small
// document and canvas carry the events, and the clock is the test's own.
import { test, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import * as THREE from "../../third_party/three/build/three.module.js";
import { createBrainRenderer, drawingPixelRatio, loadLimitedFrameRate, selectVisibleSatellites, targetFrameRate, tooltipText, computeLayerPlan } from "../../apps/desktop/ui/brain3d.js";

// --- fixtures --------------------------------------------------------------------------------

const clock = { t: 10_000 };
const realNow = performance.now;
beforeEach(() => {
  clock.t = 10_000;
  performance.now = () => clock.t;
});
afterEach(() => {
  performance.now = realNow;
  delete globalThis.requestAnimationFrame;
  delete globalThis.cancelAnimationFrame;
});

// Counts one draw per visible object that has something to draw, as WebGL would.
function countingRenderer() {
  return {
    info: { render: { calls: 0 } },
    disposed: false,
    sizes: [],
    render(scene) {
      let calls = 0;
      scene.traverse((o) => {
        if (o === scene || !o.visible) return;
        if (o.isInstancedMesh && o.count === 0) return;
        if (o.geometry && o.geometry.drawRange.count === 0) return;
        calls++;
      });
      this.info.render.calls = calls;
    },
    setSize(w, h, updateStyle) { this.sizes.push([w, h, updateStyle]); },
    dispose() { this.disposed = true; },
  };
}

function eventTarget(extra = {}) {
  const handlers = new Map();
  return {
    ...extra,
    handlers,
    addEventListener(type, fn) { handlers.set(type, fn); },
    removeEventListener(type, fn) { if (handlers.get(type) === fn) handlers.delete(type); },
    fire(type, evt = {}) { const fn = handlers.get(type); if (fn) fn(evt); },
  };
}

function fakeElement() {
  const attrs = {};
  return { style: {}, textContent: "", attrs, setAttribute(k, v) { attrs[k] = String(v); } };
}

function setup(prefs = {}, extra = {}) {
  const doc = eventTarget({ hidden: false });
  const canvas = eventTarget({
    clientWidth: 900, clientHeight: 600, width: 900, height: 600, style: {},
    getBoundingClientRect: () => ({ left: 0, top: 0, width: 900, height: 600 }),
  });
  const children = [];
  const hud = { ownerDocument: { createElement: () => fakeElement() }, appendChild: (el) => children.push(el), children };
  const gl = countingRenderer();
  const metrics = [];
  const picked = [];
  const brain = createBrainRenderer({
    THREE, canvas, hudOverlay: hud, rendererOverride: gl, docOverride: doc,
    onMetrics: (m) => metrics.push(m), onSelectSatellite: (s) => picked.push(s), ...extra,
  });
  brain.applyPrefs(prefs);
  const frame = (stepMs = 100) => {
    clock.t += stepMs;
    brain.renderFrame(clock.t);
    return brain.getMetrics();
  };
  const layer = (name) => brain.getScene().getObjectByName(name);
  return { brain, doc, canvas, hud, gl, metrics, picked, frame, layer };
}

const agent = (id, state, more = {}) => ({ id, display_name: id, kind: "agent", state, lobe_id: 0, hud_label: "", call_count: 0, ...more });
const THREE_AGENTS = [agent("a", "calling"), agent("b", "online"), agent("c", "offline")];

// --- budget ------------------------------------------------------------------------------------

test("draw calls stay within each preset's budget", () => {
  const cases = [
    [{ graphics_preset: "off", draw_call_budget: 0 }, 0, 0, true],
    [{ graphics_preset: "eco", draw_call_budget: 2, particle_cap: 0 }, 1, 2, false],
    [{ graphics_preset: "balanced", draw_call_budget: 5, particle_cap: 120 }, 3, 5, false],
    [{ graphics_preset: "full_neural", draw_call_budget: 6, particle_cap: 300 }, 5, 6, false],
    [{ graphics_preset: "balanced", draw_call_budget: 0 }, 2, 2, false],
    [{ graphics_preset: "full_neural", draw_call_budget: 9 }, 6, 6, false],
    [{ graphics_preset: "ultra", draw_call_budget: 9 }, 5, 5, false],
  ];
  for (const [prefs, lo, hi, paused] of cases) {
    const { brain, frame } = setup(prefs);
    brain.updateTelemetry({ satellites: THREE_AGENTS });
    const m = frame();
    assert.equal(m.paused, paused, JSON.stringify(prefs));
    assert.ok(m.drawCalls >= lo && m.drawCalls <= hi, `${JSON.stringify(prefs)}: ${m.drawCalls} draw calls`);
  }
  // With no spark slot the budget's last call reaches the core.
  const { brain, frame, layer } = setup({ graphics_preset: "full_neural", draw_call_budget: 6, particle_cap: 0 });
  brain.updateTelemetry({ satellites: THREE_AGENTS });
  assert.equal(frame().drawCalls, 5);
  assert.equal(layer("synaptic_core").visible, true);
  assert.equal(layer("neural_sparks").visible, false);
  assert.deepEqual(
    computeLayerPlan({ graphics_preset: "eco", draw_call_budget: 6, enable_lobe_glow: true, enable_fibers: true }),
    { budget: 2, wireframe: true, satellites: true, shell: false, fibers: false, sparks: false, core: false },
  );
});

test("an empty view issues no satellite or fiber draw", () => {
  const { frame, layer } = setup({ graphics_preset: "full_neural", draw_call_budget: 6 });
  const m = frame();
  assert.equal(layer("satellites_instanced").visible, false);
  assert.equal(layer("bezier_fibers").visible, false);
  assert.equal(m.drawCalls, 4, "wireframe, shell, sparks and core");
});

// --- pacing ------------------------------------------------------------------------------------

test("the frame-rate target follows the sleep stage, the preset and the limits", () => {
  const cases = [
    [{ idle_fps_limit: 60 }, "light_sleep", 24],
    [{ idle_fps_limit: 5 }, "light_sleep", 10],
    [{ idle_fps_limit: 0 }, "light_sleep", 20],
    [{ active_fps_limit: 20 }, "active", 30],
    [{ active_fps_limit: 144 }, "active", 144],
    [{ active_fps_limit: 200 }, "active", 144],
    [{ active_fps_limit: 0 }, "deep_sleep", 120],
    [{ graphics_preset: "eco", active_fps_limit: 144 }, "active", 12],
  ];
  for (const [prefs, stage, want] of cases) assert.equal(targetFrameRate(prefs, stage), want, JSON.stringify([prefs, stage]));
});

test("on a software rasteriser each preset's frame rate and resolution are capped", () => {
  const cases = [
    // preset, active limit, stage, frames per second, pixel ratio at a device ratio of 2 and 1
    ["eco", 144, "active", 12, 0.5, 0.5],
    ["balanced", 120, "active", 20, 0.5, 0.5],
    ["balanced", 30, "light_sleep", 20, 0.5, 0.5],
    ["full_neural", 144, "active", 30, 0.75, 0.75],
    ["full_neural", 144, "light_sleep", 20, 0.75, 0.75],
    ["unknown", 144, "active", 20, 0.5, 0.5],
  ];
  for (const [preset, limit, stage, fps, hiDpi, loDpi] of cases) {
    const prefs = { graphics_preset: preset, active_fps_limit: limit, idle_fps_limit: 20 };
    const where = JSON.stringify([preset, limit, stage]);
    assert.equal(targetFrameRate(prefs, stage, true), fps, where);
    assert.equal(drawingPixelRatio(2, prefs, true), hiDpi, where);
    assert.equal(drawingPixelRatio(1, prefs, true), loDpi, where);
  }
  // With a GPU: the screen's ratio, at most 1.5.
  assert.equal(drawingPixelRatio(2, { graphics_preset: "eco" }, false), 1.5);
  assert.equal(drawingPixelRatio(undefined, { graphics_preset: "eco" }, false), 1);
});

test("the load cap cuts the frame rate in proportion when over budget and raises it slowly", () => {
  const cases = [
    // drawn fps, measured % of one core, budget, maximum, next cap
    [20, 180, 80, 20, 8],
    [8, 75, 80, 20, 8],
    [8, 30, 80, 20, 9],
    [20, 30, 80, 20, 20],
    [20, 1000, 20, 20, 1],
    [5, NaN, 80, 20, 5],
    [null, 180, 80, 20, 8],
  ];
  for (const [fps, load, budget, max, want] of cases) {
    assert.equal(loadLimitedFrameRate(fps, load, budget, max), want, JSON.stringify([fps, load, budget]));
  }
  // The cap lowers the loop's target, never raises it.
  assert.equal(targetFrameRate({ graphics_preset: "balanced" }, "active", true, 8), 8);
  assert.equal(targetFrameRate({ graphics_preset: "balanced" }, "active", true, 50), 20);
  const { brain, metrics, frame } = setup({ graphics_preset: "balanced", active_fps_limit: 120 }, { softwareRenderer: true });
  brain.setFrameRateCap(4);
  frame(0);
  const drawn = metrics.length;
  frame(200);
  assert.equal(metrics.length, drawn, "200 ms after a frame at 4 fps is skipped");
  frame(60);
  assert.equal(metrics.length, drawn + 1);
  assert.equal(brain.getMetrics().targetFps, 4);
  brain.dispose();
});

test("on a software rasteriser the loop waits out the gap between frames on a timer", async () => {
  const requests = [];
  globalThis.requestAnimationFrame = (fn) => { requests.push(fn); return requests.length; };
  globalThis.cancelAnimationFrame = () => {};
  const { brain, metrics } = setup({ graphics_preset: "eco" }, { softwareRenderer: true });
  assert.equal(requests.length, 1);
  // A drawn frame asks for no animation frame until the next one is nearly due (12 fps).
  requests[0](clock.t);
  const drawn = metrics.length;
  assert.equal(requests.length, 1, "no animation frame asked for at once");
  await new Promise((r) => setTimeout(r, 120));
  assert.equal(requests.length, 2, "asked for once the gap has passed");
  assert.equal(metrics.length, drawn);
  // Paused while waiting: nothing is asked for after the gap.
  clock.t += 100;
  requests[1](clock.t);
  brain.setWindowVisible(false);
  await new Promise((r) => setTimeout(r, 120));
  assert.equal(requests.length, 2);
  brain.setWindowVisible(true);
  assert.equal(requests.length, 3, "resuming asks for a frame at once");
  brain.dispose();
});

test("frames closer than the target interval are skipped; 120 fps or more draws every frame", () => {
  const { brain, metrics, frame } = setup({ active_fps_limit: 30 });
  frame(0);
  const drawn = metrics.length;
  frame(20);
  assert.equal(metrics.length, drawn, "20 ms after a frame at 30 fps is skipped");
  frame(14);
  assert.equal(metrics.length, drawn + 1, "34 ms after it is drawn");

  brain.setSleepStage("light_sleep", false);
  frame(0);
  const sleeping = metrics.length;
  frame(1000 / 24 - 1);
  assert.equal(metrics.length, sleeping, "light sleep at idle 12 draws at most 12 per second");
  frame(1000 / 12);
  assert.equal(metrics.length, sleeping + 1);

  brain.setSleepStage("active", false);
  brain.applyPrefs({ active_fps_limit: 200 });
  const before = metrics.length;
  for (let i = 0; i < 5; i++) frame(1);
  assert.equal(metrics.length, before + 5);
});

// --- pause and resume ----------------------------------------------------------------------

test("hidden document, hidden window, sleep and preset off pause at once and resume on the next frame", () => {
  const requests = [];
  const cancelled = [];
  globalThis.requestAnimationFrame = (fn) => { requests.push(fn); return requests.length; };
  globalThis.cancelAnimationFrame = (id) => cancelled.push(id);
  const { brain, doc, frame, metrics } = setup({});
  brain.updateTelemetry({ satellites: THREE_AGENTS });
  assert.equal(requests.length, 1, "a new renderer asks for one frame");

  const pauses = [
    [() => { doc.hidden = true; doc.fire("visibilitychange"); }, () => { doc.hidden = false; doc.fire("visibilitychange"); }],
    [() => brain.setWindowVisible(false), () => brain.setWindowVisible(true)],
    [() => brain.setSleepPaused(true), () => brain.setSleepPaused(false)],
    [() => brain.setSleepStage("deep_sleep", true), () => brain.setSleepStage("active", false)],
    [() => brain.applyPrefs({ graphics_preset: "off" }), () => brain.applyPrefs({ graphics_preset: "balanced" })],
    [() => brain.setOverlayShown(true), () => brain.setOverlayShown(false)],
  ];
  for (const [pauseIt, resumeIt] of pauses) {
    frame();
    pauseIt();
    const stopped = metrics.at(-1);
    assert.equal(stopped.paused, true);
    assert.equal(stopped.drawCalls, 0);
    assert.equal(stopped.fps, 0);
    const count = metrics.length;
    const asked = requests.length;
    const m = frame();
    assert.equal(m.paused, true);
    assert.equal(m.drawCalls, 0);
    assert.equal(metrics.length, count, "a paused frame reports nothing");
    assert.ok(cancelled.length > 0);
    resumeIt();
    assert.equal(requests.length, asked + 1, "resuming asks for one frame");
    const resumed = frame(1);
    assert.equal(resumed.paused, false);
    assert.ok(resumed.drawCalls >= 1 && resumed.drawCalls <= 6);
  }
  // A pending request is never doubled.
  const asked = requests.length;
  brain.setWindowVisible(true);
  brain.applyPrefs({});
  assert.equal(requests.length, asked);
  // Callbacks draw and ask for the next frame; while paused they do neither.
  requests.at(-1)(clock.t + 50);
  assert.equal(requests.length, asked + 1);
  brain.setWindowVisible(false);
  const n = metrics.length;
  requests.at(-1)(clock.t + 100);
  assert.equal(requests.length, asked + 1);
  assert.equal(metrics.length, n);
});

test("a lost WebGL context stops drawing until it is restored", () => {
  const { brain, canvas, frame } = setup({});
  brain.updateTelemetry({ satellites: THREE_AGENTS });
  assert.ok(frame().drawCalls > 0);
  let prevented = false;
  canvas.fire("webglcontextlost", { preventDefault: () => { prevented = true; } });
  assert.ok(prevented, "the default is prevented so the context can come back");
  assert.equal(frame().drawCalls, 0);
  assert.equal(brain.getMetrics().paused, true);
  canvas.fire("webglcontextrestored");
  assert.ok(frame(1).drawCalls > 0);
});

test("disposal releases geometries, materials and the renderer and ends drawing for good", () => {
  const { brain, doc, gl, frame } = setup({});
  const disposed = [];
  brain.getScene().traverse((o) => {
    if (o.geometry) o.geometry.addEventListener("dispose", () => disposed.push("g"));
    if (o.material) o.material.addEventListener("dispose", () => disposed.push("m"));
  });
  brain.dispose();
  assert.equal(disposed.filter((d) => d === "g").length, 6);
  assert.equal(disposed.filter((d) => d === "m").length, 6);
  assert.equal(gl.disposed, true);
  assert.equal(doc.handlers.has("visibilitychange"), false);
  brain.setWindowVisible(true);
  assert.equal(frame().paused, true);
});

test("without WebGL the renderer is inert and reports paused", () => {
  const metrics = [];
  const canvas = eventTarget({ getContext: () => null, style: {} });
  const brain = createBrainRenderer({ THREE, canvas, onMetrics: (m) => metrics.push(m) });
  assert.equal(brain.webglAvailable, false);
  for (const call of ["applyPrefs", "updateTelemetry", "setFilter", "setWindowVisible", "setSleepStage", "resize", "renderFrame", "dispose"]) {
    brain[call]({ satellites: [] });
  }
  assert.equal(brain.getMetrics().paused, true);
  assert.ok(metrics.length > 0 && metrics.every((m) => m.paused && m.drawCalls === 0));
});

// --- satellites, bursts, fibers ------------------------------------------------------------

test("250 satellites are cut to 192 in priority order", () => {
  const sats = [];
  for (let i = 0; i < 80; i++) sats.push({ id: `skill:${i}`, kind: "skill", state: "online" });
  for (let i = 0; i < 60; i++) sats.push({ id: `mcp:${i}`, kind: "mcp", state: "online" });
  for (let i = 0; i < 50; i++) sats.push({ id: `proj:${i}`, kind: "project", state: "offline" });
  for (let i = 0; i < 59; i++) sats.push({ id: `agent${i}`, kind: "agent", state: "online" });
  sats.push({ id: "skill:hot", kind: "skill", state: "calling" });
  const shown = selectVisibleSatellites(sats);
  assert.equal(shown.length, 192);
  assert.equal(shown[0].id, "skill:hot");
  assert.deepEqual(shown.slice(1, 60).map((s) => s.kind), Array(59).fill("agent"));
  assert.deepEqual(shown.slice(60, 110).map((s) => s.kind), Array(50).fill("project"));
  assert.deepEqual(shown.slice(110, 170).map((s) => s.kind), Array(60).fill("mcp"));
  assert.equal(shown.slice(170).length, 22);
  assert.equal(shown[170].id, "skill:0", "the sort is stable");

  const { brain, layer } = setup({});
  brain.updateTelemetry({ satellites: sats });
  assert.equal(layer("satellites_instanced").count, 192);
});

test("filters and the offline switch choose the visible satellites", () => {
  const sats = [agent("a", "online"), agent("b", "offline"), { id: "m", kind: "MCP", state: "online" }, null, "junk"];
  const ids = (list) => list.map((s) => s.id);
  assert.deepEqual(ids(selectVisibleSatellites(sats, "Agent")), ["a", "b"]);
  assert.deepEqual(ids(selectVisibleSatellites(sats, "mcp")), ["m"]);
  assert.deepEqual(ids(selectVisibleSatellites(sats, "active", true)), ["a", "m"]);
  assert.deepEqual(ids(selectVisibleSatellites(sats, "all", false)), ["a", "m"]);
  assert.deepEqual(ids(selectVisibleSatellites(sats, "")), ["a", "b", "m"]);
});

test("bursts put 6 sparks per snapshot on a calling satellite, in ring order", () => {
  const { brain, frame, layer } = setup({ particle_cap: 120 });
  brain.updateTelemetry({ satellites: [agent("a", "calling"), agent("b", "online")] });
  assert.equal(frame(0).activeParticles, 6);
  const alpha = layer("neural_sparks").geometry.attributes.aAlpha.array;
  const dt = 0.001;
  [0.75, 0.93, 1.11, 1.29, 0.75, 0.93].forEach((speed, i) => {
    assert.ok(Math.abs(alpha[i] - Math.sin(Math.PI * (i / 24 + dt * speed))) < 1e-6, `spark ${i}`);
  });
  assert.equal(alpha[6], 0);
  brain.updateTelemetry({ satellites: [agent("a", "calling")] });
  assert.equal(frame(20).activeParticles, 12);

  const capped = setup({ particle_cap: 500 });
  for (let i = 0; i < 60; i++) capped.brain.updateTelemetry({ satellites: [agent("a", "calling")] });
  assert.equal(capped.frame(0).activeParticles, 300, "the ring holds at most 300");
  const none = setup({ particle_cap: 0 });
  none.brain.updateTelemetry({ satellites: [agent("a", "calling")] });
  assert.equal(none.frame(0).activeParticles, 0);
});

test("a satellite keeps its place across snapshots and its fiber fades out in about 0.45 s", () => {
  const { brain, frame, layer } = setup({});
  const sats = layer("satellites_instanced");
  const fibers = layer("bezier_fibers");
  const where = () => {
    const m = new THREE.Matrix4();
    sats.getMatrixAt(0, m);
    return new THREE.Vector3().setFromMatrixPosition(m);
  };
  brain.updateTelemetry({ satellites: [agent("a", "calling")] });
  for (let i = 0; i < 5; i++) frame(50);
  assert.equal(fibers.geometry.drawRange.count, 28);
  const before = where();
  brain.updateTelemetry({ satellites: [agent("a", "online"), agent("z", "offline")] });
  assert.ok(where().distanceTo(before) < 1e-6, "the rebuild puts it where it was");
  frame(400);
  assert.ok(fibers.geometry.drawRange.count > 0, "still fading after 0.25 s (one clamped frame)");
  frame(100);
  frame(100);
  assert.equal(fibers.geometry.drawRange.count, 0, "gone after 0.45 s");
  assert.equal(fibers.visible, false);
});

test("lobe energies only rise with snapshots and decay to 0 in 1.63 s (balanced) or 2.48 s (full)", () => {
  const { brain } = setup({});
  const energy = () => brain.getScene().getObjectByName("brain_shell").material.uniforms.uLobeEnergy.value;
  brain.updateTelemetry({ lobe_pulses: [0.5, 0.8, 0, 0] });
  brain.updateTelemetry({ lobe_pulses: [0.9, 0.4, null, "x"], lobe_alerts: [1, 0, 0, 0] });
  assert.deepEqual(energy(), [0.9, 0.8, 0, 0]);

  for (const [preset, zeroAfter] of [["balanced", 1.63], ["full_neural", 2.48]]) {
    const { brain: b, frame: f } = setup({ graphics_preset: preset, draw_call_budget: 6, active_fps_limit: 144 });
    const e = () => b.getScene().getObjectByName("brain_shell").material.uniforms.uLobeEnergy.value[0];
    b.updateTelemetry({ lobe_pulses: [1, 0, 0, 0] });
    let t = 0;
    while (e() > 0 && t < 5) {
      f(10);
      t += 0.01;
    }
    assert.ok(Math.abs(t - zeroAfter) < 0.02, `${preset}: reached 0 after ${t.toFixed(3)} s`);
  }
});

test("frames rewrite buffers sized at creation and never allocate new ones", () => {
  const { brain, frame, layer } = setup({ graphics_preset: "full_neural", draw_call_budget: 6, particle_cap: 300 });
  const arrays = () => ["satellites_instanced", "bezier_fibers", "neural_sparks"].flatMap((n) => {
    const o = layer(n);
    const attrs = Object.values(o.geometry.attributes).map((a) => a.array);
    return o.isInstancedMesh ? [...attrs, o.instanceMatrix.array] : attrs;
  });
  const first = arrays();
  const sats = Array.from({ length: 250 }, (_, i) => agent(`a${i}`, i % 3 ? "online" : "calling"));
  for (let i = 0; i < 20; i++) {
    brain.updateTelemetry({ satellites: sats });
    frame(16);
  }
  const after = arrays();
  assert.equal(after.length, first.length);
  after.forEach((a, i) => assert.equal(a, first[i]));
  assert.equal(layer("bezier_fibers").geometry.attributes.position.count, 5376);
  assert.equal(layer("neural_sparks").geometry.attributes.position.count, 300);
  assert.equal(layer("satellites_instanced").instanceMatrix.count, 192);
});

// --- pointer, picking, tooltip -------------------------------------------------------------

test("a click picks within 14 px, a drag does not, and empty space clears the selection", () => {
  const { brain, canvas, picked, frame } = setup({});
  brain.updateTelemetry({ satellites: [agent("solo", "online", { call_count: 3 })] });
  frame();
  const box = brain.getSatelliteRect("solo");
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const click = (x, y, moves = []) => {
    canvas.fire("pointerdown", { clientX: x, clientY: y });
    let px = x;
    let py = y;
    for (const [dx, dy] of moves) {
      px += dx;
      py += dy;
      canvas.fire("pointermove", { clientX: px, clientY: py });
    }
    canvas.fire("pointerup", { clientX: px, clientY: py });
  };
  click(cx, cy, [[3, 0], [-3, 0]]);
  assert.equal(picked.length, 1, "moves of 3 px still make a click");
  assert.equal(picked[0].id, "solo");
  click(cx + 13, cy);
  assert.equal(picked.length, 2, "13 px away is picked by the screen-distance fallback");
  click(cx, cy, [[4, 0], [-4, 0]]);
  assert.equal(picked.length, 2, "one move of 4 px is a drag");
  click(cx + 15, cy);
  assert.equal(picked.length, 2, "15 px away is empty space");
});

test("hovering shows the tooltip text; zoom and pitch stop at their limits", () => {
  const { brain, canvas, hud, frame } = setup({});
  brain.updateTelemetry({ satellites: [agent("solo", "online", { call_count: 3 })] });
  frame();
  const box = brain.getSatelliteRect("solo");
  canvas.fire("pointermove", { clientX: box.x + box.width / 2, clientY: box.y + box.height / 2 });
  assert.equal(canvas.style.cursor, "pointer");
  frame();
  const tip = hud.children[0];
  assert.equal(tip.id, "brain-hover-tooltip");
  assert.equal(tip.className, "brain-hover-tooltip");
  assert.equal(tip.textContent, "solo · ONLINE · 3 calls");
  assert.equal(tip.style.display, "inline-flex");
  assert.equal(tip.attrs["data-state"], "online");
  assert.match(tip.style.transform, /^translate3d\(\d+px, \d+px, 0\)$/);
  canvas.fire("pointerleave");
  assert.equal(tip.style.display, "none");

  const rect = () => brain.getSatelliteRect("solo");
  for (let i = 0; i < 50; i++) canvas.fire("wheel", { deltaY: -1000, preventDefault() {} });
  const nearest = rect().width;
  for (let i = 0; i < 50; i++) canvas.fire("wheel", { deltaY: 1000, preventDefault() {} });
  const farthest = rect().width;
  canvas.fire("wheel", { deltaY: 1000, preventDefault() {} });
  assert.equal(rect().width, farthest, "radius stops at 8.0");
  assert.ok(Math.abs(nearest / Math.max(farthest, 1e-9) - 1) > 0.5);

  const cases = [
    [{ id: "p", display_name: "Repo", kind: "project", state: "offline", hud_label: "main · 3 files" }, "Repo · main · 3 files"],
    [{ id: "x", kind: "agent", state: "online", call_count: 3 }, "x · ONLINE · 3 calls"],
    [{ id: "x", display_name: "Codex", kind: "agent", state: "calling", call_count: 0 }, "Codex · CALLING"],
    [{ id: "y", kind: "skill" }, "y · OFFLINE"],
  ];
  for (const [sat, want] of cases) assert.equal(tooltipText(sat), want);
});
