// The Brain tab's 3-D view: a translucent four-lobe brain, its wireframe, a synaptic core,
// the satellites (agents, projects, skills, MCP servers) drifting around it, fibers from the
// cortex to the active ones and sparks running along those fibers.
//
// The modules (this one and its parts in `brain3d/`) import nothing else: the page hands in the
// three.js namespace, so tests can run the same code in Node with their own renderer and
// document. Six layers, one draw call each at most, every GPU buffer sized once at creation: a
// frame rewrites contents and draw ranges only.

import { buildBrainGeometry, extractCortexAnchors } from "./brain3d/space.js";
import { DEFAULT_PREFS, computeLayerPlan, lower, nowMs, presetOf } from "./brain3d/rules.js";
import { paletteFor } from "./brain3d/look.js";
import { applyLayerBudget, applyPalette, applyPixelRatio, createCamera, createLayers, createSparkRing, createSurface, createTooltip } from "./brain3d/scene.js";
import { createSatelliteField, createScreenPicker } from "./brain3d/satellites.js";
import { attachPointerInput, createFrameLoop } from "./brain3d/frame_loop.js";

export { MAX_SATELLITES, MAX_FIBER_EDGES, MAX_SPARK_RING, BEZIER_SEGMENTS, SATELLITE_RADIUS, PRESET_CAP, DRIFT_R_MIN, DRIFT_R_MAX, LOBE_ANCHORS, clamp, hashSeed, nextSeededRand, randomUnitSphere, rotateAroundAxis, evalCubicBezier, buildBrainGeometry, extractCortexAnchors, pickCortexNeuronAnchor, computeOrbitalPosition, createDriftState, stepDriftState, makeRandomOrbitParams, MAX_ORBIT_ELEVATION, computeRandomOrbitState } from "./brain3d/space.js";
export { DEFAULT_PREFS, computeLayerPlan, SOFTWARE_CAPS, targetFrameRate, loadLimitedFrameRate, drawingPixelRatio, decayRate, selectVisibleSatellites, tooltipText } from "./brain3d/rules.js";
export { paletteFor } from "./brain3d/look.js";

// ---------------------------------------------------------------------------------------------
// The renderer.

const pausedMetrics = (prefs) => ({ drawCalls: 0, fps: 0, activeParticles: 0, paused: true, preset: presetOf(prefs) });

// What the page gets when no WebGL context can be made: every call is harmless, the metrics say
// paused, and `webglAvailable` tells the page to show its 2-D view instead.
function createInertRenderer(options) {
  const prefs = { ...DEFAULT_PREFS };
  const report = () => {
    if (typeof options.onMetrics !== "function") return;
    try {
      options.onMetrics(pausedMetrics(prefs));
    } catch (err) {
      console.error(err);
    }
  };
  const noop = () => {};
  report();
  return {
    webglAvailable: false,
    applyPrefs(next) {
      if (next && typeof next === "object") Object.assign(prefs, next);
      report();
    },
    updateTelemetry: noop,
    setFilter: noop,
    setSelectedSatellite: noop,
    setWindowVisible: report,
    setSleepPaused: report,
    setSleepStage: report,
    handleVisibilityChange: report,
    renderFrame: noop,
    resize: noop,
    getMetrics: () => pausedMetrics(prefs),
    getSatelliteRect: () => null,
    dispose: noop,
    getScene: () => null,
  };
}

export function createBrainRenderer(options = {}) {
  try {
    return buildRenderer(options);
  } catch (err) {
    console.warn("[Brain3D] 3-D view unavailable:", err && err.message ? err.message : err);
    return createInertRenderer(options);
  }
}

// The renderer is built in steps, one function each: the drawing surface, the camera, the six
// layers, the hover tooltip, the spark ring, the satellites with their fibers, where satellites
// stand on screen, the frame loop with its pause inputs, and the pointer and context events.
// `buildRenderer` runs them in that order and returns the page's handle. What several steps
// read and write while the view runs lives in one record, `view`.
function buildRenderer(options) {
  const THREE = options.THREE;
  if (!THREE) throw new Error("three.js namespace missing");
  const view = createViewState(options);
  const renderer = createSurface(THREE, options, view);
  const cam = createCamera(THREE);
  const brainGeo = buildBrainGeometry(THREE);
  const layers = createLayers(THREE, brainGeo, view);
  const tooltip = createTooltip(view);
  const sparks = createSparkRing(layers, view);
  const field = createSatelliteField(THREE, extractCortexAnchors(brainGeo), layers, sparks, tooltip, view);
  const screen = createScreenPicker(THREE, cam, layers, view);
  const loop = createFrameLoop({ renderer, cam, layers, tooltip, sparks, field, view });

  // New preferences, a restored context and the first frame all go through the same three steps.
  const refresh = () => {
    applyPixelRatio(renderer, view);
    applyPalette(layers, view);
    field.rebuild(false);
    applyLayerBudget(layers, view);
    loop.pauseInputChanged();
  };

  const { doc, canvas } = view;
  if (doc && typeof doc.addEventListener === "function") doc.addEventListener("visibilitychange", loop.handleVisibilityChange);
  if (canvas && typeof canvas.addEventListener === "function") {
    canvas.addEventListener("webglcontextlost", (e) => {
      if (e && typeof e.preventDefault === "function") e.preventDefault();
      loop.pause.contextLost = true;
      loop.stopLoop();
      tooltip.hide();
    });
    canvas.addEventListener("webglcontextrestored", () => {
      loop.pause.contextLost = false;
      refresh();
    });
    attachPointerInput(canvas, cam, layers, screen, tooltip, view);
  }

  refresh();

  return {
    webglAvailable: true,
    applyPrefs(nextPrefs) {
      if (nextPrefs && typeof nextPrefs === "object") Object.assign(view.prefs, nextPrefs);
      refresh();
    },
    updateTelemetry(snapshot) {
      if (!snapshot || typeof snapshot !== "object") return;
      view.satellites = Array.isArray(snapshot.satellites) ? snapshot.satellites : [];
      for (const [source, target] of [[snapshot.lobe_pulses, view.lobeEnergy], [snapshot.lobe_alerts, view.lobeAlert]]) {
        if (!Array.isArray(source)) continue;
        for (let i = 0; i < 4; i++) {
          const v = Number(source[i]);
          target[i] = Math.max(target[i], Number.isFinite(v) ? v : 0);
        }
      }
      view.lastActivity = nowMs();
      field.rebuild(true);
    },
    setFilter(next) {
      view.filter = lower(next) || "all";
      field.rebuild(false);
      view.lastActivity = nowMs();
    },
    setSelectedSatellite(satId) {
      view.selectedId = satId === undefined || satId === null || satId === "" ? null : String(satId);
    },
    setWindowVisible(visible) {
      loop.pause.windowVisible = Boolean(visible);
      loop.pauseInputChanged();
    },
    // Whether the Brain tab is the one shown.
    setTabShown(shown) {
      loop.pause.tabHidden = !shown;
      loop.pauseInputChanged();
    },
    // The frame rate the program's measured load allows (none: the preset's alone).
    setFrameRateCap(fps) {
      view.loadFpsCap = Number(fps) >= 1 ? Number(fps) : null;
    },
    // Whether an overlay that hides the view (the first-run wizard, a modal) is shown.
    setOverlayShown(shown) {
      loop.pause.overlaid = Boolean(shown);
      loop.pauseInputChanged();
    },
    setSleepPaused(paused) {
      loop.pause.sleepPaused = Boolean(paused);
      loop.pauseInputChanged();
    },
    setSleepStage(stage, paused) {
      loop.setSleepStage(stage || "active");
      loop.pause.sleepPaused = Boolean(paused);
      loop.pauseInputChanged();
    },
    handleVisibilityChange: loop.handleVisibilityChange,
    renderFrame: loop.renderFrame,
    resize(width, height) {
      if (!width || !height) return;
      cam.camera.aspect = width / height;
      cam.camera.updateProjectionMatrix();
      renderer.setSize(width, height, false);
    },
    getMetrics: loop.metrics,
    getSatelliteRect: screen.satelliteRect,
    dispose() {
      loop.pause.disposed = true;
      loop.stopLoop();
      tooltip.hide();
      if (doc && typeof doc.removeEventListener === "function") doc.removeEventListener("visibilitychange", loop.handleVisibilityChange);
      for (const g of layers.geometries) g.dispose();
      for (const m of layers.materials) m.dispose();
      if (typeof renderer.dispose === "function") renderer.dispose();
    },
    getScene: () => layers.scene,
  };
}

// What the steps share: the page's inputs, the preferences with the palette and the layer plan
// made from them, the lobe energies the shaders read, the last snapshot's satellites and the
// arcs of the shown ones, the filter, the selection and hover, and the pointer.
function createViewState(options) {
  const prefs = { ...DEFAULT_PREFS };
  return {
    canvas: options.canvas || null,
    hudOverlay: options.hudOverlay || null,
    doc: options.docOverride || (typeof document !== "undefined" ? document : null),
    onSelectSatellite: typeof options.onSelectSatellite === "function" ? options.onSelectSatellite : null,
    onMetrics: typeof options.onMetrics === "function" ? options.onMetrics : null,
    // The page's drawing is done by a software rasteriser (the host says so).
    software: Boolean(options.softwareRenderer),
    loadFpsCap: null,
    prefs,
    palette: paletteFor(prefs.theme),
    plan: computeLayerPlan(prefs),
    lobeEnergy: [0, 0, 0, 0],
    lobeAlert: [0, 0, 0, 0],
    satellites: [],
    arcs: [],
    filter: "all",
    selectedId: null,
    hoveredIndex: -1,
    fiberVertexCount: 0,
    lastActivity: nowMs(),
    pointer: { dragging: false, moved: false, lastX: 0, lastY: 0, hoverX: 0, hoverY: 0 },
  };
}
