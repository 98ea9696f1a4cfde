// The renderer's frame loop with its pause inputs, and the pointer and context events.

import { clamp } from "./space.js";
import { decayRate, lower, nowMs, presetOf, targetFrameRate } from "./rules.js";
import { applyLayerBudget } from "./scene.js";

const SOFTWARE_FRAME_LEAD_MS = 17;

// The animation-frame loop and what pauses it: disposal, a hidden window or document, sleep, a
// lost context and the preset "off". A frame draws at most at the target rate, turns the
// camera, lets the lobe energies decay, moves satellites and sparks, and reports its metrics.
export function createFrameLoop({ renderer, cam, layers, tooltip, sparks, field, view }) {
  const { doc, canvas } = view;
  const pause = {
    disposed: false,
    windowVisible: true,
    docHidden: doc ? Boolean(doc.hidden) : false,
    sleepPaused: false,
    contextLost: false,
    // The Brain tab is not the one shown.
    tabHidden: false,
    // An overlay hides the view.
    overlaid: false,
  };
  const startedAt = nowMs();
  let sleepStage = "active";
  let lastFrame = startedAt;
  let lastRender = startedAt;
  let smoothedFps = 0;
  let frameRequest = null;
  let lastDrawCalls = 0;
  let lastActiveSparks = 0;
  // Frames actually drawn since the view was made.
  let framesDrawn = 0;

  const raf = () => (typeof requestAnimationFrame === "function" ? requestAnimationFrame : null);
  const caf = () => (typeof cancelAnimationFrame === "function" ? cancelAnimationFrame : null);

  const isPaused = () => pause.disposed || !pause.windowVisible || pause.docHidden || pause.sleepPaused
    || pause.contextLost || pause.tabHidden || pause.overlaid || presetOf(view.prefs) === "off";
  // Why the view draws nothing: "sleep" and "window" stop the whole program's drawing, "tab"
  // and "off" only this view's; null while it runs.
  const pausedBy = () => {
    if (!isPaused()) return null;
    if (pause.sleepPaused) return "sleep";
    if (!pause.windowVisible || pause.docHidden) return "window";
    if (pause.tabHidden) return "tab";
    if (pause.overlaid) return "overlay";
    if (presetOf(view.prefs) === "off") return "off";
    return "other";
  };

  const metrics = () => ({
    drawCalls: lastDrawCalls,
    fps: isPaused() ? 0 : Math.round(smoothedFps),
    activeParticles: lastActiveSparks,
    paused: isPaused(),
    pausedBy: pausedBy(),
    frames: framesDrawn,
    preset: view.prefs.graphics_preset,
    software: view.software,
    targetFps: targetFrameRate(view.prefs, sleepStage, view.software, view.loadFpsCap),
  });

  const report = () => {
    if (!view.onMetrics) return;
    try {
      view.onMetrics(metrics());
    } catch (err) {
      console.error(err);
    }
  };

  function renderFrame(now) {
    if (isPaused()) {
      lastDrawCalls = 0;
      lastActiveSparks = 0;
      return;
    }
    const { prefs, lobeEnergy, lobeAlert } = view;
    const active = view.satellites.some((s) => s && (lower(s.state) === "calling" || lower(s.state) === "blocked"))
      || lobeEnergy.some((e) => e > 0.08)
      || now - view.lastActivity < 4000;
    const target = targetFrameRate(prefs, sleepStage, view.software, view.loadFpsCap);
    const minInterval = target >= 120 ? 0 : 1000 / target;
    if (minInterval > 0 && now - lastRender < minInterval) return;

    const dt = clamp((now - lastFrame) / 1000, 0.001, 0.25);
    const sinceRender = now - lastRender;
    lastFrame = now;
    lastRender = now;
    if (sinceRender > 0) {
      const sample = 1000 / sinceRender;
      smoothedFps = smoothedFps === 0 ? sample : 0.8 * smoothedFps + 0.2 * sample;
    }
    if (!view.pointer.dragging) {
      cam.orbit.yaw += dt * (active ? 0.16 : 0.07);
      cam.place();
    }
    const rate = decayRate(prefs);
    for (let i = 0; i < 4; i++) {
      lobeEnergy[i] = Math.max(0, lobeEnergy[i] - 0.35 * rate * dt);
      lobeAlert[i] = Math.max(0, lobeAlert[i] - 0.45 * rate * dt);
    }
    const t = now / 1000;
    layers.shellMat.uniforms.uTime.value = t;
    layers.satMat.uniforms.uTime.value = t;
    layers.coreMat.uniforms.uTime.value = t;
    layers.coreMat.uniforms.uEnergy.value = clamp(0.45 * (lobeEnergy[0] + lobeEnergy[1] + lobeEnergy[2] + lobeEnergy[3]), 0.12, 1);

    field.move(dt);
    lastActiveSparks = sparks.advance(dt);
    applyLayerBudget(layers, view);

    renderer.render(layers.scene, cam.camera);
    framesDrawn += 1;
    const calls = renderer.info && renderer.info.render ? Number(renderer.info.render.calls) : 0;
    lastDrawCalls = Number.isFinite(calls) ? calls : 0;

    if (canvas && (view.hoveredIndex >= 0 || tooltip.shown())) {
      const w = canvas.clientWidth || canvas.width || 900;
      const h = canvas.clientHeight || canvas.height || 600;
      tooltip.update(w, h, isPaused());
    }
    report();
  }

  function tick(ts) {
    frameRequest = null;
    if (isPaused()) return;
    try {
      renderFrame(typeof ts === "number" ? ts : nowMs());
    } catch (err) {
      console.error("[Brain3D] renderFrame error:", err);
    }
    requestNext(true);
  }

  // On a software rasteriser every animation frame the page asks for is one the compositor
  // makes, drawn or not: the time to the next due frame is waited out on a timer instead, and
  // the frame asked for when it is nearly due.
  let frameTimer = null;
  function waitBeforeNext() {
    if (!view.software || typeof setTimeout !== "function") return 0;
    const target = targetFrameRate(view.prefs, sleepStage, true, view.loadFpsCap);
    const minInterval = target >= 120 ? 0 : 1000 / target;
    return minInterval - (nowMs() - lastRender) - SOFTWARE_FRAME_LEAD_MS;
  }

  function requestNext(afterFrame) {
    const request = raf();
    if (isPaused() || frameRequest !== null || frameTimer !== null || !request) return;
    const wait = afterFrame ? waitBeforeNext() : 0;
    if (wait <= 0) {
      frameRequest = request(tick);
      return;
    }
    frameTimer = setTimeout(() => {
      frameTimer = null;
      const again = raf();
      if (!isPaused() && frameRequest === null && again) frameRequest = again(tick);
    }, wait);
  }

  function startLoop() {
    requestNext(false);
  }

  function stopLoop() {
    if (frameTimer !== null) {
      clearTimeout(frameTimer);
      frameTimer = null;
    }
    if (frameRequest !== null) {
      const cancel = caf();
      if (cancel) cancel(frameRequest);
      frameRequest = null;
    }
    lastDrawCalls = 0;
    lastActiveSparks = 0;
    report();
  }

  // After any pause input changed: stop, or resume with the next frame due at once.
  function pauseInputChanged() {
    if (isPaused()) {
      stopLoop();
      tooltip.hide();
      return;
    }
    const now = nowMs();
    lastFrame = now;
    lastRender = now - 1000;
    // The next frame is due now, not when a timer set for the old pace ends.
    if (frameTimer !== null) {
      clearTimeout(frameTimer);
      frameTimer = null;
    }
    startLoop();
  }

  function handleVisibilityChange() {
    pause.docHidden = doc ? Boolean(doc.hidden) : false;
    pauseInputChanged();
  }

  return {
    pause,
    setSleepStage: (stage) => {
      sleepStage = stage;
    },
    metrics,
    renderFrame,
    stopLoop,
    pauseInputChanged,
    handleVisibilityChange,
  };
}

// Dragging turns the camera, the wheel zooms, hovering shows the tooltip and a click (a press
// and release that moved at most 3 px) selects the satellite under it or clears the selection.
export function attachPointerInput(canvas, cam, layers, screen, tooltip, view) {
  const { pointer } = view;
  const canvasBox = () => (typeof canvas.getBoundingClientRect === "function" ? canvas.getBoundingClientRect() : null);
  const hasSatellites = () => layers.satMesh.count > 0;

  canvas.addEventListener("pointerdown", (e) => {
    pointer.dragging = true;
    pointer.moved = false;
    pointer.lastX = e.clientX;
    pointer.lastY = e.clientY;
  });
  canvas.addEventListener("pointermove", (e) => {
    if (pointer.dragging) {
      const dx = e.clientX - pointer.lastX;
      const dy = e.clientY - pointer.lastY;
      if (Math.sqrt(dx * dx + dy * dy) > 3) pointer.moved = true;
      cam.orbit.yaw -= 0.008 * dx;
      cam.orbit.pitch = clamp(cam.orbit.pitch + 0.006 * dy, -0.95, 0.95);
      pointer.lastX = e.clientX;
      pointer.lastY = e.clientY;
      view.hoveredIndex = -1;
      cam.place();
      return;
    }
    if (!hasSatellites()) return;
    const box = canvasBox();
    if (!box || !(box.width > 0) || !(box.height > 0)) return;
    pointer.hoverX = e.clientX - box.left;
    pointer.hoverY = e.clientY - box.top;
    view.hoveredIndex = screen.pick(pointer.hoverX, pointer.hoverY, box.width, box.height);
    canvas.style.cursor = view.hoveredIndex >= 0 ? "pointer" : "grab";
  });
  canvas.addEventListener("pointerup", (e) => {
    const click = pointer.dragging && !pointer.moved;
    pointer.dragging = false;
    if (!click || !hasSatellites()) return;
    const box = canvasBox();
    if (!box) return;
    const idx = screen.pick(e.clientX - box.left, e.clientY - box.top, box.width, box.height);
    if (idx < 0) {
      view.selectedId = null;
      return;
    }
    const sat = view.arcs[idx].sat;
    view.selectedId = sat.id !== undefined && sat.id !== null && sat.id !== "" ? String(sat.id) : null;
    if (view.onSelectSatellite) view.onSelectSatellite(sat);
  });
  canvas.addEventListener("pointerleave", () => {
    pointer.dragging = false;
    view.hoveredIndex = -1;
    tooltip.hide();
  });
  canvas.addEventListener("wheel", (e) => {
    if (typeof e.preventDefault === "function") e.preventDefault();
    cam.orbit.radius = clamp(cam.orbit.radius + 0.0025 * (Number(e.deltaY) || 0), 2.8, 8.0);
    cam.place();
  }, { passive: false });
}
