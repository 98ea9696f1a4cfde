// The renderer's drawing surface, camera, six layers, hover tooltip and spark ring.

import { FIBER_VERTICES, MAX_SATELLITES, MAX_SPARK_RING, SATELLITE_RADIUS, bezierInto, clamp } from "./space.js";
import { computeLayerPlan, drawingPixelRatio, presetOf, tooltipText } from "./rules.js";
import { CORE_FRAGMENT, CORE_VERTEX, FIBER_FRAGMENT, FIBER_VERTEX, SATELLITE_FRAGMENT, SATELLITE_VERTEX, SHELL_FRAGMENT, SHELL_VERTEX, SPARK_FRAGMENT, SPARK_VERTEX, paletteFor } from "./look.js";

// The WebGL drawing surface (or the test's stand-in), at most 1.5 device pixels per CSS pixel;
// a software rasteriser gets no multisampling, which would multiply the pixels it fills.
export function createSurface(THREE, options, view) {
  const renderer = options.rendererOverride
    || new THREE.WebGLRenderer({
      canvas: options.canvas || null, antialias: !view.software, alpha: true, powerPreference: "low-power",
    });
  applyPixelRatio(renderer, view);
  return renderer;
}

export function applyPixelRatio(renderer, view) {
  if (typeof renderer.setPixelRatio !== "function") return;
  const dpr = typeof window !== "undefined" ? window.devicePixelRatio : 1;
  const ratio = drawingPixelRatio(dpr, view.prefs, view.software);
  const current = typeof renderer.getPixelRatio === "function" ? renderer.getPixelRatio() : null;
  if (current !== ratio) renderer.setPixelRatio(ratio);
}

// The camera on its orbit round the origin; `place` moves it to the orbit's current point.
export function createCamera(THREE) {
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
export function createLayers(THREE, brainGeo, view) {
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
export function markWritten(attr, items) {
  attr.clearUpdateRanges();
  if (items <= 0) return;
  attr.addUpdateRange(0, items * attr.itemSize);
  attr.needsUpdate = true;
}

// The palette of the preferences' theme onto the shell, wireframe and core.
export function applyPalette(layers, view) {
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
export function applyLayerBudget(layers, view) {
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
export function createTooltip(view) {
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
export function createSparkRing(layers, view) {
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
