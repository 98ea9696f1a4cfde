// The 3-D view's preferences, budget and pacing: pure rules the renderer applies.

import { MAX_SATELLITES, PRESET_CAP, clamp } from "./space.js";

export const DEFAULT_PREFS = Object.freeze({
  theme: "soft_light",
  graphics_preset: "balanced",
  draw_call_budget: 5,
  particle_cap: 120,
  active_fps_limit: 60,
  idle_fps_limit: 12,
  show_offline_nodes: true,
  enable_lobe_glow: true,
  enable_fibers: true,
  enable_sparks: true,
});

export const presetOf = (prefs) => (prefs && prefs.graphics_preset) || "balanced";

// Which of the six layers a frame may draw under the preset and the draw-call budget.
export function computeLayerPlan(prefs) {
  const preset = presetOf(prefs);
  const cap = Object.prototype.hasOwnProperty.call(PRESET_CAP, preset) ? PRESET_CAP[preset] : 5;
  const asked = Number(prefs.draw_call_budget);
  const budget = preset === "off" ? 0 : clamp(prefs.draw_call_budget === null || prefs.draw_call_budget === undefined || Number.isNaN(asked) ? cap : asked, 2, cap);
  const plan = { budget, wireframe: false, satellites: false, shell: false, fibers: false, sparks: false, core: false };
  if (budget === 0) return plan;
  plan.wireframe = true;
  plan.satellites = true;
  let remaining = budget - 2;
  if (remaining > 0 && prefs.enable_lobe_glow && preset !== "eco") {
    plan.shell = true;
    remaining--;
  }
  if (remaining > 0 && prefs.enable_fibers) {
    plan.fibers = true;
    remaining--;
  }
  if (remaining > 0 && prefs.enable_sparks && Number(prefs.particle_cap) > 0) {
    plan.sparks = true;
    remaining--;
  }
  if (remaining > 0 && preset === "full_neural") plan.core = true;
  return plan;
}

// What a software rasteriser (no GPU driver: the processor fills every pixel) carries under
// each preset: at most `fps` frames per second, into a drawing buffer of at most `pixelRatio`
// device pixels per CSS pixel, without multisampling, and, where `pcLoadPct` is set, at most
// that share of the whole machine (all its cores) for the program. There a frame costs about
// the same under every preset (the whole window goes through the rasteriser), so the frame
// rate is the cost: the load budgets keep Eco the cheapest and Balanced within its "<= 5% PC
// Load" at any screen scale. A preset outside the list counts as "balanced".
export const SOFTWARE_CAPS = Object.freeze({
  eco: Object.freeze({ fps: 12, pixelRatio: 0.5, pcLoadPct: 2.5 }),
  balanced: Object.freeze({ fps: 20, pixelRatio: 0.5, pcLoadPct: 5 }),
  full_neural: Object.freeze({ fps: 30, pixelRatio: 0.75, pcLoadPct: null }),
});

const softwareCapsOf = (prefs) => SOFTWARE_CAPS[presetOf(prefs)] || SOFTWARE_CAPS.balanced;

// Frames per second the loop aims at; 120 or more means every animation frame. `loadCap`, when
// set, is the rate the program's measured load allows (loadLimitedFrameRate).
export function targetFrameRate(prefs, sleepStage, software = false, loadCap = null) {
  let target;
  if (sleepStage === "light_sleep") target = clamp(Math.min(Number(prefs.idle_fps_limit) || 20, 24), 10, 30);
  else if (presetOf(prefs) === "eco") target = 12;
  else target = clamp(Number(prefs.active_fps_limit) || 120, 30, 144);
  if (software) target = Math.min(target, softwareCapsOf(prefs).fps);
  return Number(loadCap) >= 1 ? Math.min(target, Number(loadCap)) : target;
}

// The frame rate that keeps the program's load within a budget, both in percent of one core,
// from the rate drawn now and the load measured at it: cut in proportion when over, raised a
// frame at a time when well under, never above `maxFps` nor below 1.
export function loadLimitedFrameRate(currentFps, measuredPct, budgetPct, maxFps) {
  const fps = clamp(Math.round(Number(currentFps) || maxFps), 1, maxFps);
  const load = Number(measuredPct);
  if (!Number.isFinite(load) || !(budgetPct > 0)) return fps;
  if (load > budgetPct) return clamp(Math.floor((fps * budgetPct) / load), 1, maxFps);
  if (load < 0.6 * budgetPct) return Math.min(maxFps, fps + 1);
  return fps;
}

// Device pixels per CSS pixel of the drawing buffer: the screen's, at most 1.5, and on a
// software rasteriser at most the preset's cap.
export function drawingPixelRatio(devicePixelRatio, prefs, software = false) {
  const dpr = Number(devicePixelRatio) > 0 ? Number(devicePixelRatio) : 1;
  const ratio = Math.min(dpr, 1.5);
  return software ? Math.min(ratio, softwareCapsOf(prefs).pixelRatio) : ratio;
}

export const decayRate = (prefs) => (presetOf(prefs) === "full_neural" ? 1.15 : 1.75);

export const lower = (v) => (v === null || v === undefined ? "" : String(v).toLowerCase());

function priorityOf(sat) {
  const st = lower(sat.state);
  if (st === "calling" || st === "blocked") return 0;
  const kind = lower(sat.kind);
  if (kind === "agent") return 1;
  if (kind === "project") return 2;
  if (kind === "mcp") return 3;
  return 4;
}

function passesFilter(sat, filter) {
  if (filter === "all") return true;
  if (filter === "active") {
    const st = lower(sat.state);
    return st === "calling" || st === "online" || st === "blocked";
  }
  return lower(sat.kind) === filter;
}

// The satellites a rebuild shows, in instance order: calling and blocked first, then agents,
// projects, MCP servers and the rest, cut to the instance capacity.
export function selectVisibleSatellites(satellites, filter = "all", showOffline = true) {
  const f = lower(filter) || "all";
  const list = Array.isArray(satellites) ? satellites : [];
  const kept = [];
  for (const sat of list) {
    if (!sat || typeof sat !== "object") continue;
    if (!passesFilter(sat, f)) continue;
    if (!showOffline && lower(sat.state) === "offline") continue;
    kept.push(sat);
  }
  return kept
    .map((sat, i) => ({ sat, i, p: priorityOf(sat) }))
    .sort((a, b) => a.p - b.p || a.i - b.i)
    .slice(0, MAX_SATELLITES)
    .map((e) => e.sat);
}

// The hover text of one satellite.
export function tooltipText(sat) {
  const name = String(sat.display_name || sat.id || "");
  if (lower(sat.kind) === "project" && sat.hud_label) return `${name} · ${sat.hud_label}`;
  const state = String(sat.state || "offline").toUpperCase();
  const calls = Number(sat.call_count) || 0;
  return calls !== 0 ? `${name} · ${state} · ${calls} calls` : `${name} · ${state}`;
}

export const nowMs = () => (typeof performance !== "undefined" && performance.now ? performance.now() : Date.now());
