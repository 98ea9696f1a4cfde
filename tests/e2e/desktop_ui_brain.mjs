// The Brain tab in the real program. Offscreen (no WebGL) the tab falls back to its 2-D view
// without an uncaught error. On Xvfb the program finds the software OpenGL by itself and the
// page gets WebGL2: the canvas draws, each preset keeps to its draw-call cap, a real agent's
// ctx_retrieve turns its satellite "calling" with a fiber and sparks, ui_highlight_node rings
// it, a click on it opens the drawer with its name, and drawing survives a lost context.
// Usage: xvfb-run -a node desktop_ui_brain.mjs <zorv-desktop> [<zorv>]
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep } from "./desktop_process.mjs";

const [, , bin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.ZORV_TEST_ARTIFACTS ?? join(here, "..", "..", "build", "default", "test-artifacts");
mkdirSync(artifacts, { recursive: true });
// Nothing below may wait for ever: the whole run has a deadline.
const deadline = setTimeout(() => {
  console.error("desktop_ui_brain: timed out");
  process.exit(1);
}, 280_000);

async function until(what, probe, limitMs = 20_000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    last = await probe().catch((e) => ({ error: String(e) }));
    if (last && !last.error) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last)}`);
    await sleep(150);
  }
}

const webgl2 = (page) => page.evaluate(() => Boolean(document.createElement("canvas").getContext("webgl2")));
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains("hidden"), id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// Reloads the page (start-up reads the stored preferences again) and records uncaught errors.
async function reload(page, errors) {
  page.removeAllListeners("pageerror");
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.reload({ waitUntil: "load" });
  await until("the page's start-up", () => page.evaluate(() => (
    document.getElementById("brain-presence-summary").textContent.includes("Calling") ? true : null)));
}

// The badge: "{drawCalls} calls · {fps} FPS · {sparks} sparks".
async function badge(page) {
  const t = await text(page, "perf-hud-text");
  const m = /^(\d+) calls · (\d+) FPS · (\d+) sparks$/.exec(t);
  return m ? { calls: Number(m[1]), fps: Number(m[2]), sparks: Number(m[3]) } : null;
}

async function storePrefs(s, changes) {
  const prefs = await s.invoke("get_ui_prefs");
  assert.ok(prefs.ok, JSON.stringify(prefs));
  const saved = await s.invoke("save_ui_prefs", { prefs: { ...prefs.r, ...changes } });
  assert.ok(saved.ok, JSON.stringify(saved));
}

// --- Offscreen: no WebGL, the 2-D view, no uncaught error --------------------------------------
{
  const s = await openDesktopPage(bin, { extraEnv: { QT_QPA_PLATFORM: "offscreen" }, shown: false });
  try {
    const errors = [];
    await storePrefs(s, { wizard_completed: true });
    await reload(s.page, errors);
    const has3d = await webgl2(s.page);
    assert.equal(await hidden(s.page, "brain-2d-view"), has3d, "the 2-D view stands in for a missing WebGL");
    assert.equal(await hidden(s.page, "brain-canvas"), !has3d);
    await s.page.evaluate(() => document.querySelector('[data-tab="brain"]').click());
    await sleep(500);
    assert.deepEqual(errors, []);
    // Out of sight the program freezes the page (refused here, the DevTools being open) and
    // then deals with the hidden view's frames; with an X display beside the offscreen window
    // the engine draws through OpenGL, and the program must still be running after that.
    await s.desktop.waitForOutput("failed to transition from Active to Frozen", 60_000);
    await sleep(500);
    assert.equal(s.desktop.child.exitCode, null, `the program ended:\n${s.desktop.output()}`);
    assert.ok((await s.invoke("get_ui_prefs")).ok);
  } finally {
    await s.stop();
  }
}

if (!process.env.DISPLAY) {
  console.log("desktop_ui_brain: no X display, the WebGL part is skipped");
  clearTimeout(deadline);
  process.exit(0);
}

// --- Xvfb: the real 3-D view -------------------------------------------------------------------
const s = await openDesktopPage(bin, { extraEnv: { QTWEBENGINE_DISABLE_SANDBOX: "1" } });
let agent = null;
try {
  const { page } = s;
  const errors = [];
  assert.ok(await webgl2(page), `WebGL2 under Xvfb:\n${s.desktop.output()}`);
  assert.match(s.desktop.output(), /WebGL allowed with --ignore-gpu-blocklist/);
  // Balanced with its effects on (a fresh home on this software renderer starts with eco's off).
  assert.ok((await s.invoke("apply_graphics_preset", { preset: "balanced" })).ok);
  await storePrefs(s, { wizard_completed: true, show_perf_hud: true, graphics_preset: "balanced", draw_call_budget: 5, theme: "dark" });
  await reload(page, errors);
  assert.equal(await hidden(page, "brain-canvas"), false);

  // The canvas draws: read back inside an animation frame, right after the view's own frame.
  const share = await until("pixels on the canvas", async () => {
    const v = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
      const c = document.getElementById("brain-canvas");
      const copy = document.createElement("canvas");
      copy.width = c.width;
      copy.height = c.height;
      const ctx = copy.getContext("2d");
      ctx.drawImage(c, 0, 0);
      const px = ctx.getImageData(0, 0, copy.width, copy.height).data;
      let drawn = 0;
      for (let i = 3; i < px.length; i += 4) if (px[i] > 8) drawn++;
      resolve(drawn / (px.length / 4));
    })));
    return v > 0.02 ? v : null;
  });
  assert.ok(share > 0.02, `share of drawn pixels ${share}`);
  await page.screenshot({ path: join(artifacts, "brain_3d.png") });

  // A real agent over MCP: its ctx_retrieve calls make its satellite "calling".
  const token = readFileSync(s.desktop.tokenPath, "utf8").trim();
  agent = spawn(process.execPath, [join(here, "brain_agent_client.mjs")], {
    env: { PATH: process.env.PATH, HOME: s.desktop.home, NODE_EXTRA_CA_CERTS: s.desktop.caPath,
           ZORV_MCP_URL: s.desktop.mcpUrl, ZORV_TOKEN: token },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const answers = [];
  createInterface({ input: agent.stdout }).on("line", (l) => answers.push(JSON.parse(l)));
  // The agent answers its calls in order, after its "ready" line.
  let sent = 0;
  const send = (name, args) => {
    agent.stdin.write(`${JSON.stringify({ name, arguments: args })}\n`);
    return ++sent;
  };
  const call = (name, args) => {
    const at = send(name, args);
    return until(`the answer to ${name}`, async () => answers[at] ?? null, 30_000);
  };
  await until("the agent's session", async () => answers[0] ?? null, 30_000);
  let calling = true;
  const keepCalling = (async () => {
    while (calling) {
      await call("ctx_retrieve", { query: "how does the brain view draw" });
      await sleep(600);
    }
  })();

  const sat = await until("a calling agent satellite", async () => {
    const snap = await s.invoke("get_telemetry_snapshot");
    return snap.ok && snap.r.satellites.find((x) => x.kind === "agent" && x.state === "calling"
      && x.last_event_type === "ctx_retrieve");
  });
  // Balanced with budget 5: wireframe, satellites, shell, fibers and sparks. The fifth call is
  // there only when a fiber has vertices; sparks run along it.
  const lit = await until("its fiber and sparks", async () => {
    const b = await badge(page);
    return b && b.calls === 5 && b.sparks > 0 ? b : null;
  });
  assert.ok(lit.calls <= 5);

  // ui_highlight_node rings the satellite: a small box inside the canvas, not the canvas.
  const canvasBoxNow = () => page.evaluate(() => {
    const r = document.getElementById("brain-canvas").getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  });
  const ringOf = () => page.evaluate(() => {
    const ring = document.querySelector(".zorv-agent-highlight-ring");
    if (!ring) return null;
    const px = (v) => Number.parseFloat(v);
    return { left: px(ring.style.left), top: px(ring.style.top), width: px(ring.style.width),
             height: px(ring.style.height), opacity: ring.style.opacity };
  });
  let clicked = false;
  let framed = 0;
  const offView = [];
  // Satellites wander a shell round the brain with no bound on their height: from the
  // camera's own place one above or below the brain is off the view at every turn, and it
  // comes back only as fast as the frames move it, which on a busy machine are few. So the
  // test looks for it as a user would: zoomed all the way out, from a fixed set of views
  // (up and down, four sides) that together show the whole shell, each held still by a drag
  // that stays pressed while the satellite is highlighted and clicked.
  await page.evaluate(() => {
    const canvas = document.getElementById("brain-canvas");
    canvas.dispatchEvent(new WheelEvent("wheel", { deltaY: 4000, bubbles: true, cancelable: true }));
  });
  const views = [];
  for (const side of [0, 1, 2, 3]) for (const pitch of [0.5, -0.5]) views.push({ side, pitch });
  const holdView = (turn, pitch) => page.evaluate((t, p) => {
    const canvas = document.getElementById("brain-canvas");
    const c = canvas.getBoundingClientRect();
    const x = c.left + 10;
    const y = c.top + 10;
    const press = { bubbles: true, pointerId: 1, isPrimary: true, button: 0, buttons: 1 };
    const move = (dx, dy) => canvas.dispatchEvent(new PointerEvent("pointermove",
      { ...press, clientX: x + dx, clientY: y + dy }));
    // Pitch: first down to its floor (-0.95), then up to the one wanted, 0.006 per pixel.
    canvas.dispatchEvent(new PointerEvent("pointerdown", { ...press, clientX: x, clientY: y }));
    move(0, -1000);
    canvas.dispatchEvent(new PointerEvent("pointerdown", { ...press, clientX: x, clientY: y }));
    move(0, (p + 0.95) / 0.006);
    // A quarter turn round the brain to the next side, 0.008 per pixel; the press is held.
    if (t) {
      canvas.dispatchEvent(new PointerEvent("pointerdown", { ...press, clientX: x, clientY: y }));
      move(-(Math.PI / 2) / 0.008, 0);
    }
  }, turn, pitch);
  for (let attempt = 0; attempt < 2 * views.length && !clicked; attempt++) {
    const view = views[attempt % views.length];
    await holdView(attempt > 0 && view.pitch === views[0].pitch, view.pitch);
    // The ring is read and the satellite clicked in the page the moment the highlight has
    // drawn the ring, before the view draws another frame: the camera turns and the satellites
    // orbit between frames, so a click after more round trips could miss what was ringed. The
    // ring of the previous attempt is put out first, so the one waited for is this highlight's.
    await page.evaluate(() => {
      const old = document.querySelector(".zorv-agent-highlight-ring");
      if (old) old.style.opacity = "0";
      window.__ringClick = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          const ring = document.querySelector(".zorv-agent-highlight-ring");
          if (!ring || ring.style.opacity !== "1") return;
          observer.disconnect();
          const px = (v) => Number.parseFloat(v);
          const box = { left: px(ring.style.left), top: px(ring.style.top), width: px(ring.style.width),
                        height: px(ring.style.height) };
          const canvas = document.getElementById("brain-canvas");
          const c = canvas.getBoundingClientRect();
          const canvasBox = { x: c.left, y: c.top, width: c.width, height: c.height };
          const cx = box.left + box.width / 2;
          const cy = box.top + box.height / 2;
          // The highlight opened the drawer; it is closed before anything is clicked.
          document.getElementById("close-inspect-btn").click();
          const drawer = document.getElementById("inspect-drawer");
          const closed = drawer.classList.contains("hidden");
          const onCanvas = cx >= c.left && cx <= c.right && cy >= c.top && cy <= c.bottom;
          let opened = false;
          if (box.width < 120 && box.height < 120 && onCanvas) {
            // A press and release in place on the satellite: the view's own click.
            const at = { clientX: cx, clientY: cy, bubbles: true, pointerId: 1, isPrimary: true };
            canvas.dispatchEvent(new PointerEvent("pointerdown", { ...at, button: 0, buttons: 1 }));
            canvas.dispatchEvent(new PointerEvent("pointerup", { ...at, button: 0, buttons: 0 }));
            opened = !drawer.classList.contains("hidden");
          }
          resolve({ ring: box, canvasBox, closed, onCanvas, opened });
        });
        observer.observe(document.body, { subtree: true, childList: true, attributes: true,
                                          attributeFilter: ["style"] });
      });
      return true;
    });
    send("ui_highlight_node", { node_id: sat.id, label: "Agent: Inspecting" });
    const seen = await page.evaluate(() => Promise.race([window.__ringClick,
      new Promise((resolve) => setTimeout(() => resolve(null), 20_000))]));
    assert.ok(seen, "no ring within 20 s of ui_highlight_node");
    const { ring, canvasBox } = seen;
    assert.ok(seen.closed, "the inspect drawer stays open after its close button");
    if (!(ring.width < 120 && ring.height < 120 && seen.onCanvas)) {
      // The satellite is off this view: the ring frames the canvas.
      assert.ok(ring.width >= 120 && ring.height >= 120,
        `a ring that frames no satellite frames the canvas: ${JSON.stringify({ ring, canvasBox })}`);
      offView.push(ring);
      continue;
    }
    framed += 1;
    clicked = seen.opened;
  }
  assert.ok(framed > 0, `the ring framed the satellite at least once: ${JSON.stringify(offView)}`);
  assert.ok(clicked, "a click on the satellite opens the drawer");
  assert.equal(await text(page, "inspect-title"), sat.display_name);
  // The drawer opens below the filter pills, which stay clickable.
  const overlap = await page.evaluate(() => {
    const d = document.getElementById("inspect-drawer").getBoundingClientRect();
    return [...document.querySelectorAll("#brain-filter-bar .filter-pill")].filter((p) => {
      const r = p.getBoundingClientRect();
      return r.right > d.left && r.left < d.right && r.bottom > d.top && r.top < d.bottom;
    }).map((p) => p.textContent);
  });
  assert.deepEqual(overlap, [], "the inspect drawer covers filter pills");
  await page.screenshot({ path: join(artifacts, "brain_3d_drawer.png") });
  // A node the snapshot lacks opens nothing; the ring falls back to the whole view.
  await page.evaluate(() => document.getElementById("close-inspect-btn").click());
  await call("ui_highlight_node", { node_id: "no-such-node" });
  const wide = await ringOf();
  const canvasBox = await canvasBoxNow();
  assert.equal(await hidden(page, "inspect-drawer"), true);
  assert.ok(Math.abs(wide.width - (canvasBox.width + 6)) < 2 && Math.abs(wide.height - (canvasBox.height + 6)) < 2,
    `the ring frames the canvas: ${JSON.stringify(wide)}`);

  calling = false;
  await keepCalling;

  // The switch moved the engine's switches into its variable: the window's runtime report
  // still finds the background switches there.
  const uiState = await call("ui_get_state", {});
  assert.equal(uiState.result.state.window.webview_args_present, true, JSON.stringify(uiState));
  assert.equal(uiState.result.state.window.background_throttling_disabled, true);

  // Each preset keeps to its cap; "off" shows the 2-D view and stops drawing.
  for (const [preset, cap] of [["eco", 2], ["full_neural", 6], ["balanced", 5]]) {
    const applied = await s.invoke("apply_graphics_preset", { preset });
    assert.ok(applied.ok, JSON.stringify(applied));
    await reload(page, errors);
    const seen = [];
    for (let i = 0; i < 8; i++) {
      const b = await until(`the ${preset} badge`, () => badge(page));
      seen.push(b.calls);
      await sleep(120);
    }
    assert.ok(seen.every((c) => c >= 1 && c <= cap), `${preset}: draw calls ${seen}`);
  }
  // Switched off from Settings, the 2-D view draws its cards at once from the last snapshot.
  await page.evaluate(() => document.getElementById("brain-2d-grid").replaceChildren());
  await page.select("#setting-preset", "off");
  await until("the 2-D cards without a reload", () => page.evaluate(() =>
    !document.getElementById("brain-2d-view").classList.contains("hidden")
    && document.querySelectorAll("#brain-2d-grid .sat-2d-card").length > 0) || null);
  assert.ok((await s.invoke("apply_graphics_preset", { preset: "off" })).ok);
  await reload(page, errors);
  assert.equal(await hidden(page, "brain-2d-view"), false);
  assert.equal(await hidden(page, "brain-canvas"), true);
  assert.equal(await hidden(page, "perf-hud-badge"), true);
  await until("the paused line", async () => (await text(page, "sidebar-fps-text")) === "0 FPS · Tray 0% GPU" || null);
  const cards = await page.evaluate(() => [...document.querySelectorAll("#brain-2d-grid .sat-2d-card")].map((c) => c.getAttribute("data-zorv-id")));
  assert.ok(cards.includes(`brain.2d.card.${sat.id}`), JSON.stringify(cards));
  // Chips as wide as their text; Recent Activity filled from the start-up snapshot; scrolled to
  // its end, the view's last row stands clear above the ticker.
  const layout2d = await page.evaluate(() => {
    const view = document.getElementById("brain-2d-view");
    view.scrollTop = view.scrollHeight;
    const feedCard = document.querySelector(".brain-2d-feed-card").getBoundingClientRect();
    return {
      chips: [...document.querySelectorAll("#brain-2d-grid .sat-2d-card")].map((c) =>
        [c.querySelector(".state-chip").getBoundingClientRect().width, c.getBoundingClientRect().width]),
      feed: document.querySelectorAll("#brain-2d-feed li").length,
      lastBottom: feedCard.bottom,
      tickerTop: document.querySelector(".brain-ticker-bar").getBoundingClientRect().top,
    };
  });
  assert.ok(layout2d.chips.every(([chip, card]) => chip < card / 2), JSON.stringify(layout2d.chips));
  assert.ok(layout2d.feed > 0, "Recent Activity is empty");
  assert.ok(layout2d.lastBottom <= layout2d.tickerTop, JSON.stringify(layout2d));
  await page.screenshot({ path: join(artifacts, "brain_2d.png") });
  // By keyboard: a card is a button; Enter opens its agent's drawer, which takes the focus.
  await page.evaluate(() => document.getElementById("close-inspect-btn").click());
  await page.focus(`[data-zorv-id="brain.2d.card.${sat.id}"]`);
  await page.keyboard.press("Enter");
  await until("the drawer by Enter", async () => (!(await hidden(page, "inspect-drawer"))
    && (await text(page, "inspect-title")) === sat.display_name) || null);
  assert.equal(await page.evaluate(() => document.activeElement.id), "close-inspect-btn");
  assert.equal(await page.$eval(`[data-zorv-id="brain.2d.card.${sat.id}"]`, (el) => el.getAttribute("role")), "button");

  // Drawing survives a lost context and its restore.
  assert.ok((await s.invoke("apply_graphics_preset", { preset: "balanced" })).ok);
  await reload(page, errors);
  await until("drawing", async () => ((await badge(page)) || {}).calls > 0 || null);
  await page.evaluate(() => {
    window.__lose = document.getElementById("brain-canvas").getContext("webgl2").getExtension("WEBGL_lose_context");
    window.__lose.loseContext();
  });
  await until("the paused line after the loss", async () => (await text(page, "sidebar-fps-text")).startsWith("0 FPS") || null);
  await page.evaluate(() => window.__lose.restoreContext());
  await until("drawing after the restore", async () => {
    const b = await badge(page);
    return b && !(await hidden(page, "perf-hud-badge")) && b.calls > 0 ? b : null;
  });

  // Deep sleep from the top bar's pill stops drawing: the paused line names it and the badge
  // hides even though it is switched on; waking draws again.
  await page.evaluate(() => document.getElementById("sleep-mode-pill").click());
  await until("the deep-sleep line", async () => (await text(page, "sidebar-fps-text")) === "0 FPS · Deep Sleep (0% GPU)" || null);
  assert.equal(await hidden(page, "perf-hud-badge"), true);
  await page.evaluate(() => document.getElementById("sleep-mode-pill").click());
  await until("drawing after waking", async () => {
    const b = await badge(page);
    return b && !(await hidden(page, "perf-hud-badge")) && b.calls > 0 ? b : null;
  });

  // Both themes, for the record.
  await storePrefs(s, { theme: "light" });
  await reload(page, errors);
  await sleep(600);
  await page.screenshot({ path: join(artifacts, "brain_3d_light.png") });
  assert.deepEqual(errors, []);
} finally {
  if (agent) {
    agent.stdin.end();
    agent.kill("SIGTERM");
  }
  await s.stop();
}
clearTimeout(deadline);
console.log("desktop_ui_brain: ok");
