// The Brain tab's 3-D view: a translucent four-lobe brain, its wireframe, a synaptic core,
// the satellites (agents, projects, skills, MCP servers) drifting around it, fibers from the
// cortex to the active ones and sparks running along those fibers.
//
// The module imports nothing: the page hands in the three.js namespace, so tests can run the
// same code in Node with their own renderer and document. Six layers, one draw call each at
// most, every GPU buffer sized once at creation: a frame rewrites contents and draw ranges only.

export const MAX_SATELLITES = 192;
export const MAX_FIBER_EDGES = 192;
export const MAX_SPARK_RING = 300;
export const BEZIER_SEGMENTS = 14;
export const SATELLITE_RADIUS = 0.044;
export const PRESET_CAP = Object.freeze({ off: 0, eco: 2, balanced: 5, full_neural: 6 });

export const DRIFT_R_MIN = 1.5;
export const DRIFT_R_MAX = 2.95;
const DRIFT_FLOOR = 1.44;

// One fallback cortex point per lobe, for a pool that has no points.
export const LOBE_ANCHORS = Object.freeze([
  Object.freeze([-0.58, 0.34, 0.68]),
  Object.freeze([-0.86, -0.22, 0.05]),
  Object.freeze([0.58, 0.34, 0.68]),
  Object.freeze([0.72, 0.24, -0.64]),
]);

const FIBER_VERTICES = MAX_FIBER_EDGES * BEZIER_SEGMENTS * 2;

// ---------------------------------------------------------------------------------------------
// Small maths on [x, y, z] arrays.

export function clamp(v, lo, hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

const len3 = (v) => Math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);

function normalize3(v) {
  const l = len3(v);
  if (l > 0) {
    v[0] /= l;
    v[1] /= l;
    v[2] /= l;
  }
  return v;
}

// 32-bit FNV-1a over the UTF-16 code units of the value's text, the salt mixed into the offset
// basis; a number from 0 to 1 inclusive.
export function hashSeed(strOrNum, salt = 0) {
  let h = (2166136261 ^ salt) >>> 0;
  const text = strOrNum === null || strOrNum === undefined ? "" : String(strOrNum);
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h / 4294967295;
}

// Mulberry32 over the record's `rng`, which it advances; a number in [0, 1).
export function nextSeededRand(state) {
  state.rng = (state.rng + 0x6d2b79f5) | 0;
  let t = state.rng;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}

function unitFromZPhi(z, phi) {
  const r = Math.sqrt(Math.max(0, 1 - z * z));
  return normalize3([r * Math.cos(phi), z, r * Math.sin(phi)]);
}

export function randomUnitSphere(state) {
  const z = 2 * nextSeededRand(state) - 1;
  const phi = 2 * Math.PI * nextSeededRand(state);
  return unitFromZPhi(z, phi);
}

// Rodrigues' rotation of v about the unit axis k.
export function rotateAroundAxis(vec, axis, angle) {
  const c = Math.cos(angle);
  const s = Math.sin(angle);
  const [kx, ky, kz] = axis;
  const [vx, vy, vz] = vec;
  const dot = kx * vx + ky * vy + kz * vz;
  const cx = ky * vz - kz * vy;
  const cy = kz * vx - kx * vz;
  const cz = kx * vy - ky * vx;
  return [
    vx * c + cx * s + kx * dot * (1 - c),
    vy * c + cy * s + ky * dot * (1 - c),
    vz * c + cz * s + kz * dot * (1 - c),
  ];
}

function bezierInto(out, p0, p1, p2, p3, t) {
  const u = 1 - t;
  const b0 = u * u * u;
  const b1 = 3 * u * u * t;
  const b2 = 3 * u * t * t;
  const b3 = t * t * t;
  out[0] = b0 * p0[0] + b1 * p1[0] + b2 * p2[0] + b3 * p3[0];
  out[1] = b0 * p0[1] + b1 * p1[1] + b2 * p2[1] + b3 * p3[1];
  out[2] = b0 * p0[2] + b1 * p1[2] + b2 * p2[2] + b3 * p3[2];
  return out;
}

export function evalCubicBezier(p0, p1, p2, p3, t) {
  return bezierInto([0, 0, 0], p0, p1, p2, p3, t);
}

// ---------------------------------------------------------------------------------------------
// Geometry.

function pushEllipsoid(pos, region, index, lobe, [cx, cy, cz], [rx, ry, rz], uSeg, vSeg, folia) {
  const base = pos.length / 3;
  for (let iv = 0; iv <= vSeg; iv++) {
    const phi = (Math.PI * iv) / vSeg;
    for (let iu = 0; iu <= uSeg; iu++) {
      const theta = (2 * Math.PI * iu) / uSeg;
      const lx = Math.cos(theta) * Math.sin(phi);
      const ly = Math.cos(phi);
      const lz = Math.sin(theta) * Math.sin(phi);
      const w = folia ? 1 + 0.04 * Math.sin(18 * ly) : 1;
      pos.push(cx + lx * rx * w, cy + ly * ry * w, cz + lz * rz * w);
      region.push(lobe);
    }
  }
  const stride = uSeg + 1;
  for (let iv = 0; iv < vSeg; iv++) {
    for (let iu = 0; iu < uSeg; iu++) {
      const a = base + stride * iv + iu;
      const b = a + 1;
      const c = a + stride;
      const d = c + 1;
      index.push(a, c, b, b, c, d);
    }
  }
}

// The whole brain (two folded hemispheres, the cerebellum halves and the brainstem) as one
// indexed mesh, so that the shell stays one draw; `aRegionId` carries the lobe of each vertex.
export function buildBrainGeometry(THREE) {
  const pos = [];
  const region = [];
  const index = [];
  const ROWS = 26;
  const COLS = 31;
  for (const s of [-1, 1]) {
    const base = pos.length / 3;
    for (let iv = 0; iv < ROWS; iv++) {
      const phi = (Math.PI * iv) / (ROWS - 1);
      for (let iu = 0; iu < COLS; iu++) {
        const theta = (Math.PI * iu) / (COLS - 1);
        const lx = Math.sin(theta) * Math.sin(phi);
        const ly = Math.cos(phi);
        const lz = Math.cos(theta) * Math.sin(phi);
        const fold = 0.045 * Math.sin(9.5 * lz + 6.0 * ly) * Math.cos(7.0 * lx)
          + 0.025 * Math.sin(14.0 * ly - 10.0 * lz);
        let x = s * (0.11 + 0.86 * Math.abs(lx)) * (1 + 0.55 * fold);
        let y = 0.88 * ly * (1 + fold);
        const z = 1.18 * lz * (1 + 0.75 * fold);
        if (z > 0.2) x *= 0.92 + 0.08 * (1 - z / 1.25);
        if (y < -0.15 && Math.abs(z) < 0.65) {
          x += 0.1 * s;
          y -= 0.06;
        }
        if (z < -0.45 && y < -0.2) y += 0.12;
        const front = z >= 0.08 && y >= -0.25;
        region.push(s < 0 ? (front ? 0 : 1) : front ? 2 : 3);
        pos.push(x, y, z);
      }
    }
    for (let iv = 0; iv < ROWS - 1; iv++) {
      for (let iu = 0; iu < COLS - 1; iu++) {
        const a = base + COLS * iv + iu;
        const b = a + 1;
        const c = a + COLS;
        const d = c + 1;
        if (s > 0) index.push(a, c, b, b, c, d);
        else index.push(a, b, c, b, d, c);
      }
    }
  }
  pushEllipsoid(pos, region, index, 1, [-0.26, -0.58, -0.46], [0.36, 0.25, 0.32], 12, 8, true);
  pushEllipsoid(pos, region, index, 3, [0.26, -0.58, -0.46], [0.36, 0.25, 0.32], 12, 8, true);
  pushEllipsoid(pos, region, index, 2, [0, -0.84, -0.14], [0.16, 0.36, 0.18], 10, 8, false);

  const geo = new THREE.BufferGeometry();
  geo.setAttribute("position", new THREE.BufferAttribute(new Float32Array(pos), 3));
  geo.setAttribute("aRegionId", new THREE.BufferAttribute(new Float32Array(region), 1));
  geo.setIndex(new THREE.BufferAttribute(new Uint16Array(index), 1));
  geo.computeVertexNormals();
  return geo;
}

// The outer cortex vertices of each lobe, where fibers start; the inner fissure is left out.
export function extractCortexAnchors(brainGeo) {
  const pools = [[], [], [], []];
  const attrs = brainGeo && brainGeo.attributes;
  const position = attrs && attrs.position;
  const rid = attrs && attrs.aRegionId;
  if (!position || !rid) return pools;
  for (let i = 0; i < position.count; i++) {
    const x = position.getX(i);
    const y = position.getY(i);
    const z = position.getZ(i);
    if (Math.sqrt(x * x + y * y + z * z) < 0.72) continue;
    pools[clamp(Math.round(rid.getX(i)), 0, 3)].push([x, y, z]);
  }
  return pools;
}

function lobeOf(regionId) {
  const n = Number(regionId);
  return Number.isFinite(n) ? clamp(Math.round(n), 0, 3) : 0;
}

export function pickCortexNeuronAnchor(cortexPools, regionId, seedKey) {
  const rid = lobeOf(regionId);
  const pool = Array.isArray(cortexPools) ? cortexPools[rid] : null;
  if (pool && pool.length > 0) {
    const at = Math.floor(hashSeed(seedKey, 419 + 37 * rid) * pool.length) % pool.length;
    return pool[at].slice();
  }
  return LOBE_ANCHORS[rid].slice();
}

// First placement: agents on the inner ring, everything else on the outer one.
export function computeOrbitalPosition(indexInRing, totalInRing, ringIndex = 0, seedIndex = 0) {
  const n = Math.max(totalInRing, 1);
  const inner = ringIndex === 0;
  const radius = inner ? 1.85 : 2.95;
  const phase = inner ? -Math.PI / 2 : -Math.PI / 2 + Math.PI / n;
  const angle = (2 * Math.PI * indexInRing) / n + phase;
  const y = inner ? 0.24 * Math.sin(2 * angle + 0.5 * seedIndex) : 0.42 * Math.cos(3 * angle + 0.7 * seedIndex);
  return [radius * Math.cos(angle), y, radius * Math.sin(angle)];
}

export function createDriftState(idOrSeed, initialPos, index = 0) {
  let rng = Math.floor(hashSeed(idOrSeed, 911 + 53 * index) * 2147483647);
  if (rng === 0) rng = 1337 * (index + 1);
  const drift = {
    rng: rng | 0,
    pos: [Number(initialPos[0]) || 0, Number(initialPos[1]) || 0, Number(initialPos[2]) || 0],
    vel: [0, 0, 0],
    dirTarget: [0, 0, 1],
    speed: 0.26 + 0.18 * hashSeed(idOrSeed, 607 + 19 * index),
    retargetIn: 0.8 + 2.2 * hashSeed(idOrSeed, 733 + 29 * index),
  };
  drift.dirTarget = randomUnitSphere(drift);
  drift.vel = [drift.dirTarget[0] * drift.speed, drift.dirTarget[1] * drift.speed, drift.dirTarget[2] * drift.speed];
  return drift;
}

// Free wander inside the shell DRIFT_R_MIN..DRIFT_R_MAX, turning toward a new random direction
// every few seconds and pushed back when it leaves; never closer than the hard floor.
export function stepDriftState(drift, dtSec) {
  const dt = clamp(Number(dtSec) || 0.016, 0.001, 0.12);
  const { pos, vel } = drift;
  drift.retargetIn -= dt;
  if (drift.retargetIn <= 0) {
    drift.dirTarget = randomUnitSphere(drift);
    drift.retargetIn = 1.6 + 2.8 * nextSeededRand(drift);
  }
  const k = clamp(1.45 * dt, 0.01, 0.35);
  const dir = drift.dirTarget;
  for (let i = 0; i < 3; i++) vel[i] += (dir[i] * drift.speed - vel[i]) * k;

  const r = len3(pos) || 1;
  const n = [pos[0] / r, pos[1] / r, pos[2] / r];
  if (r < DRIFT_R_MIN) {
    const pull = (DRIFT_R_MIN - r) * 2.4 * dt;
    for (let i = 0; i < 3; i++) vel[i] += n[i] * pull;
    const vn = vel[0] * n[0] + vel[1] * n[1] + vel[2] * n[2];
    if (vn < 0) for (let i = 0; i < 3; i++) vel[i] -= 1.6 * vn * n[i];
    drift.dirTarget = normalize3([dir[0] + 0.9 * n[0], dir[1] + 0.9 * n[1], dir[2] + 0.9 * n[2]]);
  } else if (r > DRIFT_R_MAX) {
    const pull = (r - DRIFT_R_MAX) * 2.1 * dt;
    for (let i = 0; i < 3; i++) vel[i] -= n[i] * pull;
    const vn = vel[0] * n[0] + vel[1] * n[1] + vel[2] * n[2];
    if (vn > 0) for (let i = 0; i < 3; i++) vel[i] -= 1.5 * vn * n[i];
    drift.dirTarget = normalize3([dir[0] - 0.9 * n[0], dir[1] - 0.9 * n[1], dir[2] - 0.9 * n[2]]);
  }
  for (let i = 0; i < 3; i++) pos[i] += vel[i] * dt;
  const after = len3(pos);
  if (after < DRIFT_FLOOR) {
    const f = DRIFT_FLOOR / (after || 1);
    for (let i = 0; i < 3; i++) pos[i] *= f;
  }
  return pos;
}

export function makeRandomOrbitParams(idOrSeed, index = 0) {
  const u1 = hashSeed(idOrSeed, 17 + 31 * index);
  const u2 = hashSeed(idOrSeed, 73 + 59 * index);
  const u3 = hashSeed(idOrSeed, 137 + 97 * index);
  const u4 = hashSeed(idOrSeed, 211 + 131 * index);
  const u5 = hashSeed(idOrSeed, 307 + 173 * index);
  const speed = 0.14 + 0.22 * u3;
  const precessSpeed = 0.045 + 0.075 * u4;
  return {
    axis: unitFromZPhi(2 * u1 - 1, 2 * Math.PI * u2),
    precessAxis: unitFromZPhi(2 * u3 - 1, 2 * Math.PI * u4),
    speed: u5 < 0.5 ? -speed : speed,
    precessSpeed: u1 < 0.5 ? -precessSpeed : precessSpeed,
    phase0: 2 * Math.PI * (u1 + u2 + u5),
    radiusAmp: 0.06 + 0.08 * u5,
    radiusFreq: 0.35 + 0.45 * u2,
  };
}

// The sine of the highest elevation an orbit reaches: above it a satellite would drift under the
// filter pills at the top of the view or the ticker at its bottom.
export const MAX_ORBIT_ELEVATION = 0.5;

export function computeRandomOrbitState(basePos, orbit, tSec) {
  const axis = normalize3(rotateAroundAxis(orbit.axis, orbit.precessAxis, tSec * orbit.precessSpeed));
  const p = rotateAroundAxis(basePos, axis, tSec * orbit.speed + orbit.phase0);
  const baseR = len3(basePos) || 1.85;
  const target = Math.max(1.55, baseR * (1 + orbit.radiusAmp * Math.sin(tSec * orbit.radiusFreq + orbit.phase0)));
  const l = len3(p) || 1;
  let [x, y, z] = [p[0] / l, p[1] / l, p[2] / l];
  if (Math.abs(y) > MAX_ORBIT_ELEVATION) {
    // Down to the band's edge on the same meridian, radius kept.
    const keep = Math.sqrt(1 - MAX_ORBIT_ELEVATION * MAX_ORBIT_ELEVATION);
    const h = Math.hypot(x, z);
    [x, z] = h > 1e-9 ? [(x / h) * keep, (z / h) * keep] : [keep, 0];
    y = Math.sign(y) * MAX_ORBIT_ELEVATION;
  }
  return [x * target, y * target, z * target];
}

// ---------------------------------------------------------------------------------------------
// Preferences, budget and pacing: pure rules the renderer applies.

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

const presetOf = (prefs) => (prefs && prefs.graphics_preset) || "balanced";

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

const lower = (v) => (v === null || v === undefined ? "" : String(v).toLowerCase());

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

// ---------------------------------------------------------------------------------------------
// Palettes and shaders.

const PALETTES = {
  dark: {
    shellBase: [0.035, 0.055, 0.045],
    shellFresnel: [0.64, 0.9, 0.21],
    shellAlert: [0.94, 0.27, 0.27],
    wire: 0xa3e635,
    wireOpacity: 0.3,
    core: [0.64, 0.9, 0.21],
    calling: [0.76, 0.98, 0.23],
    online: [0.64, 0.9, 0.21],
    offline: [0.39, 0.45, 0.55],
    blocked: [0.94, 0.27, 0.27],
    idleFiber: [0.22, 0.42, 0.14],
  },
  light: {
    shellBase: [0.82, 0.9, 0.84],
    shellFresnel: [0.77, 0.31, 0.0],
    shellAlert: [0.86, 0.22, 0.18],
    wire: 0x0e4d14,
    wireOpacity: 0.28,
    core: [0.77, 0.31, 0.0],
    calling: [0.77, 0.31, 0.0],
    online: [0.05, 0.3, 0.08],
    offline: [0.46, 0.52, 0.47],
    blocked: [0.86, 0.22, 0.18],
    idleFiber: [0.22, 0.45, 0.28],
  },
};
const PROJECT_ONLINE = [0.64, 0.9, 0.21];
const SKILL_ONLINE = [0.22, 0.74, 0.97];

export const paletteFor = (theme) => (theme === "dark" || theme === "neon_dark" ? PALETTES.dark : PALETTES.light);

const SHELL_VERTEX = `
attribute float aRegionId;
varying vec3 vNormal;
varying vec3 vViewPos;
varying float vRegion;
void main() {
  vec4 mv = modelViewMatrix * vec4(position, 1.0);
  vNormal = normalize(normalMatrix * normal);
  vViewPos = mv.xyz;
  vRegion = aRegionId;
  gl_Position = projectionMatrix * mv;
}`;

const SHELL_FRAGMENT = `
uniform vec3 uBaseColor;
uniform vec3 uFresnelColor;
uniform vec3 uAlertColor;
uniform float uLobeEnergy[4];
uniform float uLobeAlert[4];
uniform float uTime;
varying vec3 vNormal;
varying vec3 vViewPos;
varying float vRegion;
void main() {
  int lobe = int(clamp(floor(vRegion + 0.5), 0.0, 3.0));
  float e = uLobeEnergy[0];
  float a = uLobeAlert[0];
  if (lobe == 1) { e = uLobeEnergy[1]; a = uLobeAlert[1]; }
  else if (lobe == 2) { e = uLobeEnergy[2]; a = uLobeAlert[2]; }
  else if (lobe == 3) { e = uLobeEnergy[3]; a = uLobeAlert[3]; }
  vec3 n = normalize(vNormal);
  vec3 v = normalize(-vViewPos);
  float fresnel = pow(1.0 - max(dot(n, v), 0.0), 2.4);
  float pulse = 1.0 + 0.25 * sin(6.0 * uTime) * e;
  vec3 color = mix(uBaseColor, uFresnelColor * pulse, clamp(0.9 * fresnel + 0.72 * e, 0.0, 1.0));
  color = mix(color, uAlertColor, clamp(0.88 * a, 0.0, 1.0));
  float alpha = clamp(0.05 + 0.26 * fresnel + 0.22 * e + 0.22 * a, 0.04, 0.56);
  gl_FragColor = vec4(color, alpha);
}`;

const SATELLITE_VERTEX = `
attribute vec3 aInstColor;
attribute float aInstOpacity;
attribute float aInstPulse;
varying vec3 vColor;
varying float vOpacity;
varying float vPulse;
varying vec3 vNormal;
void main() {
  vec3 p = position * (1.0 + 0.28 * aInstPulse);
  mat4 inst = mat4(1.0);
#ifdef USE_INSTANCING
  inst = instanceMatrix;
#endif
  vNormal = normalize(normalMatrix * mat3(inst) * normal);
  vColor = aInstColor;
  vOpacity = aInstOpacity;
  vPulse = aInstPulse;
  gl_Position = projectionMatrix * modelViewMatrix * inst * vec4(p, 1.0);
}`;

const SATELLITE_FRAGMENT = `
uniform float uTime;
varying vec3 vColor;
varying float vOpacity;
varying float vPulse;
varying vec3 vNormal;
void main() {
  vec3 n = normalize(vNormal);
  vec3 color = vColor * (0.65 + 0.35 * abs(n.z)) * (1.0 + 0.35 * vPulse * sin(7.5 * uTime));
  gl_FragColor = vec4(color, vOpacity);
}`;

const FIBER_VERTEX = `
attribute vec3 aColor;
attribute float aAlpha;
varying vec3 vColor;
varying float vAlpha;
void main() {
  vColor = aColor;
  vAlpha = aAlpha;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;

const FIBER_FRAGMENT = `
varying vec3 vColor;
varying float vAlpha;
void main() {
  if (vAlpha <= 0.01) discard;
  gl_FragColor = vec4(vColor, vAlpha);
}`;

const SPARK_VERTEX = `
attribute vec3 aColor;
attribute float aAlpha;
varying vec3 vColor;
varying float vAlpha;
void main() {
  vec4 mv = modelViewMatrix * vec4(position, 1.0);
  vColor = aColor;
  vAlpha = aAlpha;
  gl_PointSize = clamp(28.0 / max(-mv.z, 0.5), 4.0, 11.0);
  gl_Position = projectionMatrix * mv;
}`;

const SPARK_FRAGMENT = `
varying vec3 vColor;
varying float vAlpha;
void main() {
  float d = length(gl_PointCoord - vec2(0.5));
  if (d > 0.5 || vAlpha <= 0.01) discard;
  gl_FragColor = vec4(vColor, smoothstep(0.5, 0.05, d) * vAlpha);
}`;

const CORE_VERTEX = `
varying vec3 vNormal;
void main() {
  vNormal = normalize(normalMatrix * normal);
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;

const CORE_FRAGMENT = `
uniform vec3 uCoreColor;
uniform float uEnergy;
uniform float uTime;
varying vec3 vNormal;
void main() {
  vec3 n = normalize(vNormal);
  float shimmer = 0.65 + 0.35 * sin(4.5 * uTime + 4.0 * n.y);
  vec3 color = uCoreColor * (0.9 + 0.6 * uEnergy);
  float alpha = clamp((0.28 + 0.55 * uEnergy) * shimmer, 0.15, 0.85);
  gl_FragColor = vec4(color, alpha);
}`;

// ---------------------------------------------------------------------------------------------
// The renderer.

const nowMs = () => (typeof performance !== "undefined" && performance.now ? performance.now() : Date.now());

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

// The WebGL drawing surface (or the test's stand-in), at most 1.5 device pixels per CSS pixel;
// a software rasteriser gets no multisampling, which would multiply the pixels it fills.
function createSurface(THREE, options, view) {
  const renderer = options.rendererOverride
    || new THREE.WebGLRenderer({
      canvas: options.canvas || null, antialias: !view.software, alpha: true, powerPreference: "low-power",
    });
  applyPixelRatio(renderer, view);
  return renderer;
}

function applyPixelRatio(renderer, view) {
  if (typeof renderer.setPixelRatio !== "function") return;
  const dpr = typeof window !== "undefined" ? window.devicePixelRatio : 1;
  const ratio = drawingPixelRatio(dpr, view.prefs, view.software);
  const current = typeof renderer.getPixelRatio === "function" ? renderer.getPixelRatio() : null;
  if (current !== ratio) renderer.setPixelRatio(ratio);
}

// The camera on its orbit round the origin; `place` moves it to the orbit's current point.
function createCamera(THREE) {
  const camera = new THREE.PerspectiveCamera(42, 1.5, 0.1, 40);
  const orbit = { radius: 4.65, yaw: 0.35, pitch: 0.24 };
  const place = () => {
    camera.position.set(
      orbit.radius * Math.sin(orbit.yaw) * Math.cos(orbit.pitch),
      orbit.radius * Math.sin(orbit.pitch),
      orbit.radius * Math.cos(orbit.yaw) * Math.cos(orbit.pitch),
    );
    camera.lookAt(0, 0, 0);
    camera.updateMatrixWorld();
  };
  place();
  return { camera, orbit, place };
}

const shaderMaterial = (THREE, uniforms, vertexShader, fragmentShader) => new THREE.ShaderMaterial({
  uniforms, vertexShader, fragmentShader, transparent: true, depthWrite: false,
});

// A geometry of `count` points whose position, colour and alpha the frames rewrite in place:
// sized once, drawn from nothing until a frame sets its range.
function dynamicPoints(THREE, count) {
  const geo = new THREE.BufferGeometry();
  const pos = new THREE.BufferAttribute(new Float32Array(count * 3), 3);
  const color = new THREE.BufferAttribute(new Float32Array(count * 3), 3);
  const alpha = new THREE.BufferAttribute(new Float32Array(count), 1);
  for (const a of [pos, color, alpha]) a.setUsage(THREE.DynamicDrawUsage);
  geo.setAttribute("position", pos);
  geo.setAttribute("aColor", color);
  geo.setAttribute("aAlpha", alpha);
  geo.setDrawRange(0, 0);
  return { geo, pos, color, alpha };
}

// The scene with its six layers: the shell, its wireframe, the synaptic core, the instanced
// satellites, the Bezier fibers and the sparks. Every buffer is sized here, once.
function createLayers(THREE, brainGeo, view) {
  const scene = new THREE.Scene();
  const { palette } = view;
  const shellMat = shaderMaterial(THREE, {
    uBaseColor: { value: new THREE.Vector3() },
    uFresnelColor: { value: new THREE.Vector3() },
    uAlertColor: { value: new THREE.Vector3() },
    uLobeEnergy: { value: view.lobeEnergy },
    uLobeAlert: { value: view.lobeAlert },
    uTime: { value: 0 },
  }, SHELL_VERTEX, SHELL_FRAGMENT);
  const shell = new THREE.Mesh(brainGeo, shellMat);
  shell.name = "brain_shell";

  const wireGeo = new THREE.EdgesGeometry(brainGeo, 14);
  const wireMat = new THREE.LineBasicMaterial({ color: palette.wire, transparent: true, opacity: palette.wireOpacity, depthWrite: false });
  const wireframe = new THREE.LineSegments(wireGeo, wireMat);
  wireframe.name = "brain_wireframe";

  const coreGeo = new THREE.IcosahedronGeometry(0.28, 2);
  const coreMat = shaderMaterial(THREE, {
    uCoreColor: { value: new THREE.Vector3() },
    uEnergy: { value: 0.2 },
    uTime: { value: 0 },
  }, CORE_VERTEX, CORE_FRAGMENT);
  const core = new THREE.Mesh(coreGeo, coreMat);
  core.name = "synaptic_core";

  const satGeo = new THREE.IcosahedronGeometry(SATELLITE_RADIUS, 1);
  const instColor = new THREE.InstancedBufferAttribute(new Float32Array(MAX_SATELLITES * 3), 3);
  const instOpacity = new THREE.InstancedBufferAttribute(new Float32Array(MAX_SATELLITES), 1);
  const instPulse = new THREE.InstancedBufferAttribute(new Float32Array(MAX_SATELLITES), 1);
  for (const a of [instColor, instOpacity, instPulse]) a.setUsage(THREE.DynamicDrawUsage);
  satGeo.setAttribute("aInstColor", instColor);
  satGeo.setAttribute("aInstOpacity", instOpacity);
  satGeo.setAttribute("aInstPulse", instPulse);
  const satMat = shaderMaterial(THREE, { uTime: { value: 0 } }, SATELLITE_VERTEX, SATELLITE_FRAGMENT);
  const satMesh = new THREE.InstancedMesh(satGeo, satMat, MAX_SATELLITES);
  satMesh.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
  satMesh.count = 0;
  satMesh.name = "satellites_instanced";

  const fiber = dynamicPoints(THREE, FIBER_VERTICES);
  const fiberMat = shaderMaterial(THREE, {}, FIBER_VERTEX, FIBER_FRAGMENT);
  const fibers = new THREE.LineSegments(fiber.geo, fiberMat);
  fibers.name = "bezier_fibers";

  const spark = dynamicPoints(THREE, MAX_SPARK_RING);
  const sparkMat = shaderMaterial(THREE, {}, SPARK_VERTEX, SPARK_FRAGMENT);
  const sparks = new THREE.Points(spark.geo, sparkMat);
  sparks.name = "neural_sparks";

  // The moving layers' bounds change every frame; culling them by a stale sphere would drop them.
  for (const obj of [shell, wireframe, core, satMesh, fibers, sparks]) {
    obj.frustumCulled = false;
    scene.add(obj);
  }
  return {
    scene, shell, shellMat, wireframe, wireMat, core, coreMat,
    satMesh, satMat, instColor, instOpacity, instPulse,
    fibers, fiber, sparks, spark,
    geometries: [brainGeo, wireGeo, coreGeo, satGeo, fiber.geo, spark.geo],
    materials: [shellMat, wireMat, coreMat, satMat, fiberMat, sparkMat],
  };
}

// Only the part of a buffer a frame wrote goes to the GPU.
function markWritten(attr, items) {
  attr.clearUpdateRanges();
  if (items <= 0) return;
  attr.addUpdateRange(0, items * attr.itemSize);
  attr.needsUpdate = true;
}

// The palette of the preferences' theme onto the shell, wireframe and core.
function applyPalette(layers, view) {
  const palette = paletteFor(view.prefs.theme);
  view.palette = palette;
  layers.shellMat.uniforms.uBaseColor.value.fromArray(palette.shellBase);
  layers.shellMat.uniforms.uFresnelColor.value.fromArray(palette.shellFresnel);
  layers.shellMat.uniforms.uAlertColor.value.fromArray(palette.shellAlert);
  layers.wireMat.color.setHex(palette.wire);
  layers.wireMat.opacity = palette.wireOpacity;
  layers.coreMat.uniforms.uCoreColor.value.fromArray(palette.core);
}

// A layer the plan shows but that holds nothing stays invisible, so it costs no draw call.
function applyLayerBudget(layers, view) {
  const plan = computeLayerPlan(view.prefs);
  view.plan = plan;
  layers.wireframe.visible = plan.wireframe;
  layers.satMesh.visible = plan.satellites && layers.satMesh.count > 0;
  layers.shell.visible = plan.shell;
  layers.fibers.visible = plan.fibers && view.fiberVertexCount > 0;
  layers.sparks.visible = plan.sparks;
  layers.core.visible = plan.core;
}

// The hover tooltip in the HUD overlay, made with the first satellites.
function createTooltip(view) {
  let el = null;
  const hide = () => {
    if (el) el.style.display = "none";
  };
  return {
    hide,
    shown: () => Boolean(el && el.style.display !== "none"),
    ensure() {
      const { hudOverlay } = view;
      if (el || !hudOverlay) return;
      const owner = hudOverlay.ownerDocument || view.doc;
      if (!owner || typeof owner.createElement !== "function") return;
      el = owner.createElement("div");
      el.id = "brain-hover-tooltip";
      el.className = "brain-hover-tooltip";
      el.style.display = "none";
      hudOverlay.appendChild(el);
    },
    // Shows the hovered satellite's text beside the pointer, kept inside the canvas.
    update(width, height, paused) {
      if (!el) return;
      const { arcs, hoveredIndex, pointer } = view;
      if (presetOf(view.prefs) === "off" || paused || hoveredIndex < 0 || hoveredIndex >= arcs.length) {
        hide();
        return;
      }
      const sat = arcs[hoveredIndex].sat;
      el.textContent = tooltipText(sat);
      const x = Math.round(clamp(pointer.hoverX + 14, 12, Math.max(12, width - 220)));
      const y = Math.round(clamp(pointer.hoverY - 12, 12, Math.max(12, height - 42)));
      el.style.transform = `translate3d(${x}px, ${y}px, 0)`;
      el.style.display = "inline-flex";
      el.setAttribute("data-state", String(sat.state || "offline"));
    },
  };
}

// The sparks: a ring of MAX_SPARK_RING slots, of which the preferences' particle cap is used.
// A burst takes the next slots in ring order; each spark runs along its satellite's fiber.
function createSparkRing(layers, view) {
  const ring = Array.from({ length: MAX_SPARK_RING }, () => ({ active: false, satIndex: 0, t: 0, speed: 0, color: [0, 0, 0] }));
  let cursor = 0;
  const at = [0, 0, 0];
  const ringSize = () => clamp(Math.floor(Number(view.prefs.particle_cap) || 0), 0, MAX_SPARK_RING);

  return {
    burst(arcIndex, count, blocked) {
      const size = ringSize();
      if (size === 0 || !view.prefs.enable_sparks) return;
      const color = blocked ? view.palette.blocked : view.palette.calling;
      for (let i = 0; i < count; i++) {
        if (cursor >= size) cursor = 0;
        const spark = ring[cursor];
        cursor = (cursor + 1) % size;
        spark.active = true;
        spark.satIndex = arcIndex;
        spark.t = (0.25 * i) / count;
        spark.speed = 0.75 + 0.18 * (i % 4);
        spark.color[0] = color[0];
        spark.color[1] = color[1];
        spark.color[2] = color[2];
      }
    },
    // Moves every live spark on by `dt` seconds; answers how many are drawn.
    advance(dt) {
      const size = ringSize();
      const { geo, pos, color, alpha } = layers.spark;
      if (!view.plan.sparks || size === 0) {
        geo.setDrawRange(0, 0);
        return 0;
      }
      const pa = pos.array;
      const ca = color.array;
      const aa = alpha.array;
      const { arcs } = view;
      let active = 0;
      for (let slot = 0; slot < size; slot++) {
        const s = ring[slot];
        aa[slot] = 0;
        if (!s.active || s.satIndex >= arcs.length) continue;
        const arc = arcs[s.satIndex];
        if (arc.stateCode === 0) {
          s.active = false;
          continue;
        }
        s.t += dt * s.speed;
        if (s.t >= 1) {
          if (arc.stateCode >= 2) {
            s.t = 0;
          } else {
            s.active = false;
            continue;
          }
        }
        bezierInto(at, arc.p0, arc.p1, arc.p2, arc.pos, s.t);
        pa[slot * 3] = at[0];
        pa[slot * 3 + 1] = at[1];
        pa[slot * 3 + 2] = at[2];
        ca[slot * 3] = s.color[0];
        ca[slot * 3 + 1] = s.color[1];
        ca[slot * 3 + 2] = s.color[2];
        aa[slot] = Math.sin(Math.PI * s.t);
        active++;
      }
      for (const attr of [pos, color, alpha]) markWritten(attr, size);
      geo.setDrawRange(0, size);
      return active;
    },
  };
}

// How a satellite of this kind and state is drawn: instance colour, opacity, pulse, the energy
// its fiber carries and its state code (0 offline, 1 online, 2 calling, 3 blocked).
function satelliteLook(kind, st, palette) {
  if (st === "calling") return [palette.calling, 0.98, 1.0, 1.0, 2];
  if (st === "blocked") return [palette.blocked, 0.98, 1.0, 1.0, 3];
  if (st === "online" && kind === "project") return [PROJECT_ONLINE, 0.92, 0.14, 0.3, 1];
  if (st === "online" && kind === "skill") return [SKILL_ONLINE, 0.88, 0.12, 0.28, 1];
  if (st === "online") return [palette.online, 0.9, 0.15, 0.35, 1];
  return [palette.offline, kind === "project" ? 0.82 : 0.56, 0, 0, 0];
}

function satelliteScale(kind, st) {
  const calling = st === "calling";
  if (kind === "project") return calling ? 0.92 : 0.72;
  if (kind === "skill") return calling ? 1.18 : 0.88;
  return calling || st === "blocked" ? 1.25 : st === "online" ? 1.0 : 0.85;
}

// The shown satellites as arcs: each with its drifting position (kept across snapshots by its
// id), its cortex anchor and the Bezier fiber between them, which fades in while the satellite
// is active (calling, blocked, hovered or selected) and out otherwise.
function createSatelliteField(THREE, pools, layers, sparks, tooltip, view) {
  const driftCache = new Map();
  const fiberAlphaCache = new Map();
  const scratchMatrix = new THREE.Matrix4();
  const bezA = [0, 0, 0];
  const bezB = [0, 0, 0];
  const { satMesh, instColor, instOpacity, instPulse } = layers;

  const isActivated = (arc, i) => arc.stateCode >= 2 || i === view.hoveredIndex
    || (view.selectedId !== null && arc.sat.id !== undefined && arc.sat.id !== null && String(arc.sat.id) === view.selectedId);

  function writeInstance(i, pos, scale) {
    scratchMatrix.makeScale(scale, scale, scale);
    scratchMatrix.setPosition(pos[0], pos[1], pos[2]);
    satMesh.setMatrixAt(i, scratchMatrix);
  }

  function writeFibers() {
    const { pos: fiberPos, color: fiberColor, alpha: fiberAlpha, geo } = layers.fiber;
    const pa = fiberPos.array;
    const ca = fiberColor.array;
    const aa = fiberAlpha.array;
    const { palette } = view;
    let v = 0;
    for (const arc of view.arcs) {
      if (arc.fiberAlpha <= 0.01 || v + BEZIER_SEGMENTS * 2 > FIBER_VERTICES) continue;
      const { p0, p1, p2, pos } = arc;
      const l0 = len3(p0) || 1;
      for (let k = 0; k < 3; k++) {
        p1[k] = p0[k] + (0.42 * p0[k]) / l0 + 0.12 * (pos[k] - p0[k]);
        p2[k] = 0.8 * pos[k] + 0.2 * p0[k];
      }
      let color;
      let base;
      switch (arc.stateCode) {
        case 3: [color, base] = [palette.blocked, 0.92]; break;
        case 2: [color, base] = [palette.calling, 0.78 + 0.2 * arc.energy]; break;
        case 1: [color, base] = [palette.online, 0.72]; break;
        default: [color, base] = [palette.idleFiber, 0.58]; break;
      }
      const alpha = clamp(base * arc.fiberAlpha, 0, 0.96);
      bezierInto(bezA, p0, p1, p2, pos, 0);
      for (let s = 1; s <= BEZIER_SEGMENTS; s++) {
        bezierInto(bezB, p0, p1, p2, pos, s / BEZIER_SEGMENTS);
        for (const pt of [bezA, bezB]) {
          pa[v * 3] = pt[0];
          pa[v * 3 + 1] = pt[1];
          pa[v * 3 + 2] = pt[2];
          ca[v * 3] = color[0];
          ca[v * 3 + 1] = color[1];
          ca[v * 3 + 2] = color[2];
          aa[v] = alpha;
          v++;
        }
        bezA[0] = bezB[0];
        bezA[1] = bezB[1];
        bezA[2] = bezB[2];
      }
    }
    view.fiberVertexCount = v;
    for (const attr of [fiberPos, fiberColor, fiberAlpha]) markWritten(attr, v);
    geo.setDrawRange(0, v);
  }

  // Lays the shown satellites out again from the last snapshot; a new snapshot (`withBursts`)
  // also fires a burst of sparks on each calling or blocked one.
  function rebuild(withBursts) {
    const { palette } = view;
    const visible = selectVisibleSatellites(view.satellites, view.filter, Boolean(view.prefs.show_offline_nodes));
    const ringTotals = [0, 0];
    for (const sat of visible) ringTotals[lower(sat.kind) === "agent" ? 0 : 1]++;
    const ringSeen = [0, 0];
    const next = [];
    for (let i = 0; i < visible.length; i++) {
      const sat = visible[i];
      const kind = lower(sat.kind);
      const st = lower(sat.state);
      const ring = kind === "agent" ? 0 : 1;
      const basePos = computeOrbitalPosition(ringSeen[ring]++, ringTotals[ring], ring, i);
      const lobeId = lobeOf(sat.lobe_id ?? 0);
      const hasId = sat.id !== undefined && sat.id !== null && sat.id !== "";
      const satKey = hasId ? String(sat.id) : `sat-${i}`;
      const p0 = pickCortexNeuronAnchor(pools, lobeId, satKey);
      let drift = driftCache.get(satKey);
      if (!drift) {
        drift = createDriftState(satKey, basePos, i);
        driftCache.set(satKey, drift);
      }
      const p3 = drift.pos.slice();
      const l0 = len3(p0) || 1;
      const p1 = [p0[0] + (0.45 * p0[0]) / l0, p0[1] + (0.45 * p0[1]) / l0, p0[2] + (0.45 * p0[2]) / l0];
      const p2 = [0.82 * p3[0] + 0.18 * p0[0], 0.82 * p3[1] + 0.18 * p0[1], 0.82 * p3[2] + 0.18 * p0[2]];
      const scale = satelliteScale(kind, st);
      const [color, opacity, pulse, energy, stateCode] = satelliteLook(kind, st, palette);

      writeInstance(i, p3, scale);
      instColor.setXYZ(i, color[0], color[1], color[2]);
      instOpacity.setX(i, opacity);
      instPulse.setX(i, pulse);
      if (withBursts && stateCode >= 2) sparks.burst(i, 6, stateCode === 3);

      const arc = { p0, p1, p2, p3, pos: p3.slice(), lobeId, stateCode, energy, sat, satKey, basePos, scale, drift, fiberAlpha: 0 };
      arc.fiberAlpha = isActivated(arc, i) ? 1 : fiberAlphaCache.get(satKey) ?? 0;
      next.push(arc);
    }
    view.arcs = next;
    satMesh.count = next.length;
    for (const attr of [satMesh.instanceMatrix, instColor, instOpacity, instPulse]) markWritten(attr, next.length);
    writeFibers();
    tooltip.ensure();
  }

  // One frame's step of `dt` seconds: drift, fiber fades, and neighbours pushed apart.
  function move(dt) {
    const { arcs } = view;
    if (arcs.length === 0 || satMesh.count === 0) return;
    for (let i = 0; i < arcs.length; i++) {
      const arc = arcs[i];
      const p = stepDriftState(arc.drift, dt);
      arc.pos[0] = p[0];
      arc.pos[1] = p[1];
      arc.pos[2] = p[2];
      arc.fiberAlpha = isActivated(arc, i) ? Math.min(1, arc.fiberAlpha + 4.5 * dt) : Math.max(0, arc.fiberAlpha - 2.2 * dt);
      fiberAlphaCache.set(arc.satKey, arc.fiberAlpha);
    }
    // Neighbours closer than 0.3 push each other apart; the push acts on the next step.
    for (let i = 0; i < arcs.length; i++) {
      const a = arcs[i].drift;
      for (let j = i + 1; j < arcs.length; j++) {
        const b = arcs[j].drift;
        const dx = b.pos[0] - a.pos[0];
        const dy = b.pos[1] - a.pos[1];
        const dz = b.pos[2] - a.pos[2];
        const d2 = dx * dx + dy * dy + dz * dz;
        if (d2 <= 1e-8 || d2 >= 0.09) continue;
        const d = Math.sqrt(d2);
        const push = ((0.3 - d) / 0.3) * 0.55 * dt;
        const fx = (push * dx) / d;
        const fy = (push * dy) / d;
        const fz = (push * dz) / d;
        a.vel[0] -= fx;
        a.vel[1] -= fy;
        a.vel[2] -= fz;
        b.vel[0] += fx;
        b.vel[1] += fy;
        b.vel[2] += fz;
      }
    }
    for (let i = 0; i < arcs.length; i++) {
      const arc = arcs[i];
      writeInstance(i, arc.pos, i === view.hoveredIndex ? arc.scale * 1.35 : arc.scale);
    }
    markWritten(satMesh.instanceMatrix, arcs.length);
    if (view.plan.fibers) writeFibers();
  }

  return { rebuild, move };
}

// Where the shown satellites stand on the canvas: the one under a point (the ray's instanced
// hit, else the nearest within 14 px) and the box round one of them.
function createScreenPicker(THREE, cam, layers, view) {
  const { camera } = cam;
  const { satMesh } = layers;
  const scratchVec = new THREE.Vector3();
  const scratchNdc = new THREE.Vector2();
  const raycaster = typeof THREE.Raycaster === "function" ? new THREE.Raycaster() : null;
  const hits = [];

  return {
    // The index of the arc under (x, y) of a w x h canvas, or -1.
    pick(x, y, w, h) {
      const { arcs } = view;
      if (arcs.length === 0 || !(w > 0) || !(h > 0)) return -1;
      if (raycaster && satMesh.count > 0) {
        scratchNdc.set((2 * x) / w - 1, 1 - (2 * y) / h);
        raycaster.setFromCamera(scratchNdc, camera);
        satMesh.computeBoundingSphere();
        hits.length = 0;
        raycaster.intersectObject(satMesh, false, hits);
        const hit = hits.find((hh) => typeof hh.instanceId === "number" && hh.instanceId < arcs.length);
        hits.length = 0;
        if (hit) return hit.instanceId;
      }
      let best = -1;
      let bestD2 = 196;
      for (let i = 0; i < arcs.length; i++) {
        const p = arcs[i].pos;
        scratchVec.set(p[0], p[1], p[2]).project(camera);
        if (scratchVec.z < -1 || scratchVec.z > 1) continue;
        const sx = ((scratchVec.x + 1) / 2) * w;
        const sy = ((1 - scratchVec.y) / 2) * h;
        const d2 = (sx - x) * (sx - x) + (sy - y) * (sy - y);
        if (d2 < bestD2) {
          bestD2 = d2;
          best = i;
        }
      }
      return best;
    },
    // The on-screen box of a shown satellite, relative to the canvas, or null.
    satelliteRect(satId) {
      const { canvas, arcs } = view;
      if (!canvas || satId === undefined || satId === null) return null;
      const idx = arcs.findIndex((a) => a.sat.id !== undefined && a.sat.id !== null && String(a.sat.id) === String(satId));
      if (idx < 0) return null;
      const w = canvas.clientWidth || canvas.width || 0;
      const h = canvas.clientHeight || canvas.height || 0;
      if (!(w > 0) || !(h > 0)) return null;
      const p = arcs[idx].pos;
      scratchVec.set(p[0], p[1], p[2]);
      const distance = scratchVec.distanceTo(camera.position);
      scratchVec.project(camera);
      if (scratchVec.z < -1 || scratchVec.z > 1) return null;
      const sx = ((scratchVec.x + 1) / 2) * w;
      const sy = ((1 - scratchVec.y) / 2) * h;
      // An orbit takes a satellite off the view now and then: it has no box on the screen.
      if (sx < 0 || sx > w || sy < 0 || sy > h) return null;
      const worldR = SATELLITE_RADIUS * arcs[idx].scale * 1.35;
      const r = Math.max(6, (worldR / (distance * Math.tan((camera.fov * Math.PI) / 360))) * (h / 2));
      return { x: sx - r, y: sy - r, width: 2 * r, height: 2 * r };
    },
  };
}

// How long before a due frame a software rasteriser's loop asks for it: one animation frame at
// 60 Hz, so that the frame lands on time.
const SOFTWARE_FRAME_LEAD_MS = 17;

// The animation-frame loop and what pauses it: disposal, a hidden window or document, sleep, a
// lost context and the preset "off". A frame draws at most at the target rate, turns the
// camera, lets the lobe energies decay, moves satellites and sparks, and reports its metrics.
function createFrameLoop({ renderer, cam, layers, tooltip, sparks, field, view }) {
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
function attachPointerInput(canvas, cam, layers, screen, tooltip, view) {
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
