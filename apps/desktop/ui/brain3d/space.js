// The 3-D view's space: its sizes, small maths on [x, y, z] arrays, the brain's geometry and
// where satellites stand and drift.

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

export const FIBER_VERTICES = MAX_FIBER_EDGES * BEZIER_SEGMENTS * 2;

// ---------------------------------------------------------------------------------------------
// Small maths on [x, y, z] arrays.

export function clamp(v, lo, hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

export const len3 = (v) => Math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);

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

export function bezierInto(out, p0, p1, p2, p3, t) {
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

export function lobeOf(regionId) {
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
