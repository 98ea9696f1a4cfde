// The renderer's satellites with their fibers, and where they stand on screen.

import { BEZIER_SEGMENTS, FIBER_VERTICES, SATELLITE_RADIUS, bezierInto, clamp, computeOrbitalPosition, createDriftState, len3, lobeOf, pickCortexNeuronAnchor, stepDriftState } from "./space.js";
import { lower, selectVisibleSatellites } from "./rules.js";
import { PROJECT_ONLINE, SKILL_ONLINE } from "./look.js";
import { markWritten } from "./scene.js";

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
export function createSatelliteField(THREE, pools, layers, sparks, tooltip, view) {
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
export function createScreenPicker(THREE, cam, layers, view) {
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
