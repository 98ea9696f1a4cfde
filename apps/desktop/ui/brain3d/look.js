// The 3-D view's palettes and shaders.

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
export const PROJECT_ONLINE = [0.64, 0.9, 0.21];
export const SKILL_ONLINE = [0.22, 0.74, 0.97];

export const paletteFor = (theme) => (theme === "dark" || theme === "neon_dark" ? PALETTES.dark : PALETTES.light);

export const SHELL_VERTEX = `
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

export const SHELL_FRAGMENT = `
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

export const SATELLITE_VERTEX = `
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

export const SATELLITE_FRAGMENT = `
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

export const FIBER_VERTEX = `
attribute vec3 aColor;
attribute float aAlpha;
varying vec3 vColor;
varying float vAlpha;
void main() {
  vColor = aColor;
  vAlpha = aAlpha;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;

export const FIBER_FRAGMENT = `
varying vec3 vColor;
varying float vAlpha;
void main() {
  if (vAlpha <= 0.01) discard;
  gl_FragColor = vec4(vColor, vAlpha);
}`;

export const SPARK_VERTEX = `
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

export const SPARK_FRAGMENT = `
varying vec3 vColor;
varying float vAlpha;
void main() {
  float d = length(gl_PointCoord - vec2(0.5));
  if (d > 0.5 || vAlpha <= 0.01) discard;
  gl_FragColor = vec4(vColor, smoothstep(0.5, 0.05, d) * vAlpha);
}`;

export const CORE_VERTEX = `
varying vec3 vNormal;
void main() {
  vNormal = normalize(normalMatrix * normal);
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;

export const CORE_FRAGMENT = `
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
