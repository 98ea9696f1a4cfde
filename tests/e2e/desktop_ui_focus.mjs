// The keyboard's place in the real window, with real key events: a control reached by Tab keeps
// the focus and its ring while a real agent's calls redraw its list (the Brain tab's 2-D cards,
// the Connect tab's harness rows), and Enter then acts on it; every Tab stop of the wizard's model
// step is fully in view above the step's footer; texts cut with an ellipsis carry their whole
// text as their tooltip without waiting for the pointer (the Catalog's KPI lines and inspector
// title).
// Usage: tests/e2e/with_xvfb.sh node desktop_ui_focus.mjs <zorv-desktop>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep, waitUntil } from "./desktop_process.mjs";

const [, , bin] = process.argv;
if (!bin) {
  console.error("usage: desktop_ui_focus.mjs <zorv-desktop>");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const deadline = setTimeout(() => {
  console.error("desktop_ui_focus: timed out");
  process.exit(2);
}, 280_000);
deadline.unref();

const user = realpathSync(mkdtempSync(join(tmpdir(), "zorv-e2e-focus-")));
const home = join(user, ".zorv");
function prepareHome(h) {
  mkdirSync(h, { recursive: true });
  // The 2-D view: its cards are controls the keyboard reaches.
  writeFileSync(join(h, "ui_prefs.json"), JSON.stringify({ wizard_completed: true, graphics_preset: "off" }));
}

let d;
let agent;
let calling = false;
let calls = Promise.resolve();
try {
  d = await openDesktopPage(bin, { home, prepareHome, extraEnv: { HOME: user } });
  const { page } = d;
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  const until = (what, fn, ms = 60_000) => waitUntil(what, fn, ms, 100);
  const zid = (id) => `[data-zorv-id="${id}"]`;
  const shown = (id) => page.$eval(`#${id}`, (el) => !el.classList.contains("hidden"));
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    return { id: el.getAttribute("data-zorv-id") || el.id, fresh: !el.__e2eOld, ring: el.matches(":focus-visible") };
  });
  const tabTo = async (id, max = 120) => {
    for (let i = 0; i < max; i++) {
      await page.keyboard.press("Tab");
      const f = await focused();
      if (f && f.id === id) return f;
    }
    throw new Error(`Tab never reached ${id}`);
  };
  // Marks the node now shown under `selector`; resolves once a redraw replaced it.
  const redrawOf = async (selector, what) => {
    await page.$eval(selector, (el) => { el.__e2eOld = true; });
    await until(what, () => page.evaluate((s) => {
      const el = document.querySelector(s);
      return Boolean(el && !el.__e2eOld);
    }, selector));
  };

  await until("start-up", () => page.evaluate(() =>
    document.getElementById("brain-presence-summary").textContent.includes("Calling")));

  // A real agent over MCP keeps calling: each call sends a telemetry snapshot, which redraws.
  const token = readFileSync(d.desktop.tokenPath, "utf8").trim();
  agent = spawn(process.execPath, [join(here, "brain_agent_client.mjs")], {
    env: { PATH: process.env.PATH, HOME: d.desktop.home, NODE_EXTRA_CA_CERTS: d.desktop.caPath,
      ZORV_MCP_URL: d.desktop.mcpUrl, ZORV_TOKEN: token },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const answers = [];
  createInterface({ input: agent.stdout }).on("line", (l) => answers.push(JSON.parse(l)));
  let sent = 0;
  const call = (name, args) => {
    agent.stdin.write(`${JSON.stringify({ name, arguments: args })}\n`);
    const at = ++sent;
    return until(`the answer to ${name}`, async () => answers[at] ?? null);
  };
  await until("the agent's session", async () => answers[0] ?? null);
  calling = true;
  calls = (async () => {
    while (calling) {
      await call("ctx_retrieve", { query: "where does the keyboard's place go" });
      await sleep(300);
    }
  })();

  // --- Brain, 2-D view: the agent's card keeps the focus across the snapshots' redraws.
  const sat = await until("the agent's satellite", async () => {
    const snap = await d.invoke("get_telemetry_snapshot");
    return snap.ok && snap.r.satellites.find((x) => x.kind === "agent" && x.last_event_type === "ctx_retrieve");
  });
  const card = `brain.2d.card.${sat.id}`;
  await until("its 2-D card", () => page.$(zid(card)));
  await page.focus(zid("nav.tab.brain"));
  await tabTo(card);
  for (let i = 0; i < 3; i++) {
    await redrawOf(zid(card), "the cards redrawn by the agent's calls");
    assert.deepEqual(await focused(), { id: card, fresh: true, ring: true }, "the redrawn card has the focus");
  }
  await page.keyboard.press("Enter");
  await until("the inspect drawer by Enter", () => shown("inspect-drawer"));
  assert.equal(await page.$eval("#inspect-title", (el) => el.textContent), sat.display_name);
  await page.keyboard.press("Escape");
  await page.click(zid("brain.drawer.close")).catch(() => {});

  // --- Connect: a harness button keeps the focus while the agent's calls redraw the rows, and
  // Enter wires the harness (the rows drawn again by the answer keep it too).
  await page.click(zid("nav.tab.connect"));
  const toggle = await until("the harness rows", () => page.evaluate(() => {
    const b = document.querySelector('#harness-list [data-zorv-id^="harness.toggle."]');
    return b ? b.getAttribute("data-zorv-id") : null;
  }));
  const label = () => page.$eval(zid(toggle), (el) => el.textContent);
  const before = await label();
  await page.focus(zid("nav.tab.connect"));
  await tabTo(toggle);
  for (let i = 0; i < 3; i++) {
    await redrawOf(zid(toggle), "the harness rows redrawn by the agent's calls");
    assert.deepEqual(await focused(), { id: toggle, fresh: true, ring: true }, "the redrawn button has the focus");
  }
  await page.keyboard.press("Enter");
  await until("the harness switched by Enter", async () => (await label()) !== before);
  assert.equal((await focused())?.id, toggle, "the focus stays on the switched harness");
  calling = false;
  await calls;

  // --- Cut texts carry their whole text as the tooltip, at this size and in a narrow window.
  await page.click(zid("nav.tab.catalog"));
  const CUTS = ".catalog-shell .kpi-sub, #catalog-inspector-title";
  const cutTexts = () => page.evaluate((sel) => [...document.querySelectorAll(sel)].map((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const cs = getComputedStyle(el);
    const inner = el.getBoundingClientRect().width - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)
      - parseFloat(cs.borderLeftWidth) - parseFloat(cs.borderRightWidth);
    const cut = range.getBoundingClientRect().width > inner + 0.01 || el.scrollWidth > el.clientWidth;
    return { id: el.id || el.className, cut, text: el.textContent.trim(), title: el.getAttribute("title") };
  }), CUTS);
  const tooltipsRight = async () => (await cutTexts()).every((t) => (t.cut ? t.title === t.text : t.title === null));
  await until("the tooltips of the cut texts", tooltipsRight, 10_000).catch(() => {});
  const wide = await cutTexts();
  assert.ok(await tooltipsRight(), JSON.stringify(wide));
  // The narrowest window the program allows cuts more; the tooltips follow without the pointer.
  await page.setViewport({ width: 960, height: 640 });
  await until("the tooltips of the cut texts after a resize", tooltipsRight, 10_000).catch(() => {});
  const all = await cutTexts();
  assert.ok(await tooltipsRight(), JSON.stringify(all));
  assert.ok([...wide, ...all].some((t) => t.cut), `nothing was cut: ${JSON.stringify(all)}`);
  await (await page.createCDPSession()).send("Emulation.clearDeviceMetricsOverride");

  // --- The wizard's model step: every Tab stop is fully in view above its footer.
  await page.click(zid("nav.tab.settings"));
  await page.click(zid("settings.cat.general"));
  await page.click(zid("action.settings.rerun_wizard"));
  await until("the wizard", () => shown("wizard-overlay"));
  await page.focus(zid("wizard.step1.fresh"));
  await page.keyboard.press("Enter");
  await until("the model step with its model cards", () => page.evaluate(() =>
    document.getElementById("wiz-step-2").classList.contains("active")
    && document.querySelector("#wiz-suggestions-box .copy-path-btn")));
  await page.focus(zid("wizard.close"));
  const problems = [];
  const stops = new Set();
  for (let i = 0; i < 120; i++) {
    await page.keyboard.press("Tab");
    // The scroll that brings a stop into view lands by the next frame.
    const at = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
      const el = document.activeElement;
      const card = document.querySelector(".wizard-card").getBoundingClientRect();
      const footer = document.querySelector("#wiz-step-2 > .wiz-footer");
      const r = el.getBoundingClientRect();
      const bottom = footer.contains(el) ? card.bottom : footer.getBoundingClientRect().top;
      resolve({
        id: el.getAttribute("data-zorv-id") || `${el.className}:${el.textContent.trim().slice(0, 30)}`,
        key: [...document.querySelectorAll("*")].indexOf(el),
        inView: r.top >= card.top - 0.5 && r.bottom <= bottom + 0.5,
      });
    }))));
    if (stops.has(at.key)) break;
    stops.add(at.key);
    if (!at.inView) problems.push(at.id);
  }
  assert.ok(stops.size > 10, `only ${stops.size} Tab stops in the model step`);
  assert.deepEqual(problems, [], `Tab stops under the footer or out of view: ${problems.join(", ")}`);
  await page.keyboard.press("Escape");

  assert.deepEqual(pageErrors, [], "the page raised no uncaught error");
  console.log("desktop_ui_focus: ok");
} catch (e) {
  console.error(e.stack ?? e);
  if (d) console.error(d.desktop.output().slice(-4000));
  process.exitCode = 1;
} finally {
  calling = false;
  if (agent) agent.stdin.end();
  await Promise.race([calls.catch(() => {}), sleep(10_000)]);
  if (agent) agent.kill();
  if (d) await d.stop();
  rmSync(user, { recursive: true, force: true });
}
