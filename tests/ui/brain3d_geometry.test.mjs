// The brain's shape and motion: mesh, anchor pools, hashes, ring placement and drift.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as THREE from "../../third_party/three/build/three.module.js";
import {
  buildBrainGeometry, extractCortexAnchors, pickCortexNeuronAnchor, LOBE_ANCHORS, hashSeed,
  computeOrbitalPosition, createDriftState, stepDriftState, evalCubicBezier, rotateAroundAxis,
  makeRandomOrbitParams, computeRandomOrbitState, nextSeededRand, MAX_ORBIT_ELEVATION,
} from "../../apps/desktop/ui/brain3d.js";

const near = (actual, expected, eps = 1e-6, what = "") => {
  for (let i = 0; i < expected.length; i++) {
    assert.ok(Math.abs(actual[i] - expected[i]) <= eps, `${what}[${i}]: ${actual[i]} vs ${expected[i]}`);
  }
};
const len = (v) => Math.hypot(v[0], v[1], v[2]);

test("the brain is one mesh of 1,945 vertices and 3,544 triangles with lobes 0-3 and cortex pools 200/682/262/684", () => {
  const geo = buildBrainGeometry(THREE);
  assert.equal(geo.attributes.position.count, 1945);
  assert.equal(geo.index.count / 3, 3544);
  assert.equal(geo.attributes.normal.count, 1945);
  const rid = geo.attributes.aRegionId;
  const seen = new Set();
  for (let i = 0; i < rid.count; i++) seen.add(rid.getX(i));
  assert.deepEqual([...seen].sort(), [0, 1, 2, 3]);
  // The brainstem is appended last: its 9 x 11 vertices belong to lobe 2.
  for (let i = 1945 - 99; i < 1945; i++) assert.equal(rid.getX(i), 2);
  assert.deepEqual(extractCortexAnchors(geo).map((p) => p.length), [200, 682, 262, 684]);

  const bare = new THREE.BufferGeometry();
  bare.setAttribute("position", geo.attributes.position);
  assert.deepEqual(extractCortexAnchors(bare), [[], [], [], []]);
});

test("anchor picks are stable per key, copies, and fall back to the lobe anchor", () => {
  const pools = extractCortexAnchors(buildBrainGeometry(THREE));
  const a = pickCortexNeuronAnchor(pools, 1, "agent:claude");
  assert.deepEqual(pickCortexNeuronAnchor(pools, 1, "agent:claude"), a);
  a[0] = 99;
  assert.notEqual(pickCortexNeuronAnchor(pools, 1, "agent:claude")[0], 99, "the pool's own point is never handed out");

  const empty = [pools[0], pools[1], pools[2], []];
  const fallback = pickCortexNeuronAnchor(empty, 3, "x");
  assert.deepEqual(fallback, [0.72, 0.24, -0.64]);
  fallback[0] = 5;
  assert.deepEqual([...LOBE_ANCHORS[3]], [0.72, 0.24, -0.64]);
  // A region id that is not a number counts as lobe 0; one out of range is clamped.
  assert.deepEqual(pickCortexNeuronAnchor([[], [], [], []], "nope", "k"), [...LOBE_ANCHORS[0]]);
  assert.deepEqual(pickCortexNeuronAnchor([[], [], [], []], 9, "k"), [...LOBE_ANCHORS[3]]);
});

test("hashSeed and ring placement match their worked examples", () => {
  for (const [text, salt, want] of [["abc", 0, 0.10266], ["abc", 419, 0.38562], ["", 0, 0.50434], [undefined, 0, 0.50434]]) {
    assert.ok(Math.abs(hashSeed(text, salt) - want) < 5e-6, `${text}/${salt}: ${hashSeed(text, salt)}`);
  }
  assert.equal(hashSeed(42), hashSeed("42"));
  near(computeOrbitalPosition(0, 4, 0, 0), [0, 0, -1.85], 1e-9, "ring 0");
  near(computeOrbitalPosition(0, 2, 1, 0), [2.95, 0.42, 0], 1e-9, "ring 1");
  near(computeOrbitalPosition(0, 0), [0, 0, -1.85], 1e-9, "empty ring");
});

test("drift steps clamp their frame time and are reproducible from the id", () => {
  const a = createDriftState("agent:a", [2, 0, 0], 3);
  const b = createDriftState("agent:a", [2, 0, 0], 3);
  const c = createDriftState("agent:a", [2, 0, 0], 3);
  assert.deepEqual(a, b);
  stepDriftState(a, 0.5);
  stepDriftState(b, 0.12);
  assert.deepEqual(a, b, "0.5 s counts as 0.12 s");
  const d = createDriftState("agent:a", [2, 0, 0], 3);
  stepDriftState(c);
  stepDriftState(d, 0.016);
  assert.deepEqual(c, d, "a missing frame time counts as 0.016 s");
});

test("the drift shell pushes back outside and inside, and the floor holds at 1.44", () => {
  const floor = createDriftState("x", [1, 0, 0]);
  stepDriftState(floor, 0.016);
  assert.ok(len(floor.pos) >= 1.44 - 1e-9);

  // Outside the shell, moving outward: after the pull the radial speed is reflected to -0.5x.
  const out = createDriftState("y", [4, 0, 0]);
  out.vel = [0.3, 0.2, 0];
  out.dirTarget = [0.6, 0.8, 0];
  out.retargetIn = 10;
  const dt = 0.05;
  const k = 1.45 * dt;
  const steered = [0.3 + (0.6 * out.speed - 0.3) * k, 0.2 + (0.8 * out.speed - 0.2) * k, 0];
  const pulled = steered[0] - (4 - 2.95) * 2.1 * dt;
  stepDriftState(out, dt);
  near(out.vel, [-0.5 * pulled, steered[1], 0], 1e-9, "outer vel");
  assert.ok(out.dirTarget[0] < 0, "the wander direction turns inward");

  // Inside the shell, moving inward at s: it leaves moving outward at 0.6|s|.
  const inner = createDriftState("z", [1.46, 0, 0]);
  inner.vel = [-0.4, 0, 0];
  inner.dirTarget = [-1, 0, 0];
  inner.retargetIn = 10;
  const s = -0.4 + (-inner.speed + 0.4) * k + (1.5 - 1.46) * 2.4 * dt;
  stepDriftState(inner, dt);
  near(inner.vel, [0.6 * Math.abs(s), 0, 0], 1e-9, "inner vel");
});

test("a drift seed hashing to 0 uses 1337 x (index + 1)", () => {
  // FNV-1a ends in (h XOR c) x prime, which is 0 when the last code unit equals the hash of
  // the text before it: find a prefix whose hash fits in one code unit and append that unit.
  const salt = 911 + 53 * 2;
  let key = null;
  for (let n = 0; key === null; n++) {
    const prefix = `k${n}`;
    const h = Math.round(hashSeed(prefix, salt) * 4294967295);
    if (h < 65536) key = prefix + String.fromCharCode(h);
  }
  assert.equal(hashSeed(key, salt), 0);
  const drift = createDriftState(key, [2, 0, 0], 2);
  const reference = { rng: 1337 * 3 };
  const z = 2 * nextSeededRand(reference) - 1;
  assert.ok(Math.abs(drift.dirTarget[1] - z) < 1e-12, "the generator starts from 1337 x 3");
});

test("Bezier end points, rotation and random orbits keep their invariants", () => {
  const p0 = [0, 0, 0];
  const p3 = [1, 2, 3];
  near(evalCubicBezier(p0, [1, 0, 0], [0, 1, 0], p3, 0), p0);
  near(evalCubicBezier(p0, [1, 0, 0], [0, 1, 0], p3, 1), p3);
  near(rotateAroundAxis([1, 0, 0], [0, 0, 1], Math.PI / 2), [0, 1, 0], 1e-12);
  const orbit = makeRandomOrbitParams("mcp:git", 2);
  assert.ok(Math.abs(len(orbit.axis) - 1) < 1e-9 && Math.abs(len(orbit.precessAxis) - 1) < 1e-9);
  for (const t of [0, 1.3, 20]) {
    const p = computeRandomOrbitState([1.85, 0, 0], orbit, t);
    const r = len(p);
    assert.ok(r >= 1.55 - 1e-9 && r <= 1.85 * (1 + orbit.radiusAmp) + 1e-9, `radius ${r}`);
  }
});

test("orbits stay in a band around the equator, clear of the view's top and bottom overlays", () => {
  let highest = 0;
  for (const id of ["claude-code", "mcp:git", "proj:heron", "skill:lint"]) {
    const orbit = makeRandomOrbitParams(id, 3);
    for (const base of [[0, 1.85, 0], [1.3, -1.3, 0], [0, 0, -2.1]]) {
      for (let t = 0; t < 120; t += 0.7) {
        const p = computeRandomOrbitState(base, orbit, t);
        const r = len(p);
        assert.ok(r >= 1.55 - 1e-9, `radius ${r}`);
        assert.ok(Math.abs(p[1]) / r <= MAX_ORBIT_ELEVATION + 1e-9, `${id} at ${t}s: elevation ${p[1] / r}`);
        highest = Math.max(highest, Math.abs(p[1]) / r);
      }
    }
  }
  assert.ok(highest > MAX_ORBIT_ELEVATION - 0.05, "the band is used up to its edge");
});
