// The first-run wizard's engine step and its keyboard in the real window, on a fresh home: what
// each way on stores in models.json and what the top bar's model pill then says; an endpoint
// where nothing listens yet is stored as chosen and said not to answer; "~" in the folder field is the user's
// home; the focus moves into the wizard, stays there and goes back where it was when it or the
// quick search closes; step 2 in the smallest window keeps Back and Continue in sight, and a
// disabled Continue says why.
// Usage: xvfb-run -a node desktop_ui_wizard_engine.mjs <zorv-desktop> <zorv>
import http from "node:http";
import net from "node:net";
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep, waitUntil } from "./desktop_process.mjs";

const [, , bin] = process.argv;
if (!bin) {
  console.error("usage: desktop_ui_wizard_engine.mjs <zorv-desktop> <zorv>");
  process.exit(2);
}
const deadline = setTimeout(() => {
  console.error("desktop_ui_wizard_engine: timed out");
  process.exit(2);
}, 240_000);
deadline.unref();

const profile = realpathSync(mkdtempSync(join(tmpdir(), "zorv-e2e-wizard-")));
const zhome = join(profile, ".zorv");
const model = join(profile, "models", "tiny");
mkdirSync(model, { recursive: true });
writeFileSync(join(model, "model.onnx"), "x");
writeFileSync(join(model, "tokenizer.json"), "{}");

// A loopback server that answers everything; `port` 0 takes any free port.
async function listen(port = 0) {
  const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
  await new Promise((ok, no) => { server.once("error", no); server.listen(port, "127.0.0.1", ok); });
  return server;
}
// A port where nothing listens: taken, then given back.
async function closedPort() {
  const s = net.createServer();
  await new Promise((ok) => s.listen(0, "127.0.0.1", ok));
  const { port } = s.address();
  await new Promise((ok) => s.close(ok));
  return port;
}

const modelsJson = () => JSON.parse(readFileSync(join(zhome, "models.json"), "utf8"));

let d;
const servers = [];
try {
  d = await openDesktopPage(bin, { home: zhome, extraEnv: { HOME: profile } });
  const { page } = d;
  const until = (fn, what, limitMs = 20_000) => waitUntil(what, fn, limitMs, 50);
  const shown = (sel) => page.$eval(sel, (el) => el.classList.contains("active") || !el.classList.contains("hidden"));
  const focusedId = () => page.evaluate(() => document.activeElement && document.activeElement.id);
  const focusInside = (sel) => page.evaluate((s) => document.querySelector(s).contains(document.activeElement), sel);
  const pill = () => page.$eval("#active-model-text", (el) => el.textContent);
  const toast = (re) => until(async () => {
    const t = await page.$eval("#toast", (el) => el.textContent);
    return re.test(t) ? t : null;
  }, `a toast matching ${re}`);
  const clearToast = () => page.$eval("#toast", (el) => { el.textContent = ""; });
  const typeInto = async (id, v) => {
    await page.click(`#${id}`, { clickCount: 3 });
    await page.keyboard.press("Backspace");
    if (v) await page.type(`#${id}`, v);
  };
  const step = (n) => until(() => page.$eval(`#wiz-step-${n}`, (el) => el.classList.contains("active")), `step ${n}`);

  // The first start opens the wizard with the focus in it; Tab and Shift+Tab stay inside.
  await until(() => page.$eval("#wizard-overlay", (el) => !el.classList.contains("hidden")), "the wizard");
  await until(() => focusInside("#wizard-overlay"), "the focus in the wizard");
  for (const key of [...Array(40).fill("Tab"), ...Array(8).fill("Shift+Tab")]) {
    if (key === "Shift+Tab") {
      await page.keyboard.down("Shift");
      await page.keyboard.press("Tab");
      await page.keyboard.up("Shift");
    } else {
      await page.keyboard.press("Tab");
    }
    assert.ok(await focusInside("#wizard-overlay"), `focus left the wizard on ${key}: ${await focusedId()}`);
  }
  await page.click("#wiz-fresh-btn");
  await step(2);
  assert.ok(await focusInside("#wiz-step-2"), "the focus follows into step 2");

  // Step 2 in the smallest window: Back and Continue in sight, and why Continue waits.
  await page.setViewport({ width: 960, height: 640 });
  const footer = await page.evaluate(() => {
    const card = document.querySelector(".wizard-card").getBoundingClientRect();
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const inSight = (r) => r.top >= Math.max(0, card.top) - 1 && r.bottom <= Math.min(innerHeight, card.bottom) + 1;
    return { back: inSight(box("wiz-back-1")), next: inSight(box("wiz-next-3")),
      disabled: document.getElementById("wiz-next-3").disabled,
      reason: document.getElementById("wiz-next-reason").textContent };
  });
  assert.deepEqual({ ...footer, reason: undefined },
    { back: true, next: true, disabled: true, reason: undefined }, JSON.stringify(footer));
  assert.match(footer.reason, /Skip neural download/);
  await page.setViewport({ width: 1220, height: 780 });

  // "~" names the user's home; with "Skip neural download" ticked, Continue stores keyword
  // mode even though the typed folder checks out.
  await typeInto("wiz-local-path", "~/models/tiny");
  await page.keyboard.press("Tab");
  await until(async () => (await page.$eval("#wiz-local-validation", (el) => el.textContent)).startsWith("Ready: "),
    "the folder check");
  await page.click("#wiz-place-later");
  await page.click("#wiz-next-3");
  await step(3);
  assert.equal(modelsJson().mode, "instant_light");
  await until(async () => (await pill()).endsWith("(instant_light)"), "the keyword pill");

  // "Use Selected Model" stores the folder, with "~" made the user's home.
  await page.click("#wiz-back-2");
  await page.click("#wiz-place-later");
  await clearToast();
  await page.click("#wiz-confirm-local-btn");
  await toast(/^Selected local model activated$/);
  assert.equal(modelsJson().mode, "local_path");
  assert.equal(modelsJson().embed_path, model);
  await until(async () => /^tiny · .*\(local_path\)$/.test(await pill()), "the local pill");

  // Nothing listens yet: Enter in the endpoint field stores it as chosen and goes on to step 3;
  // afterwards the check says, without holding anything back, that it does not answer yet.
  await page.click("#wiz-back-2");
  await page.click("#wiz-card-api");
  const dead = `http://127.0.0.1:${await closedPort()}/v1`;
  await typeInto("wiz-api-url", dead);
  await clearToast();
  await page.keyboard.press("Enter");
  await step(3);
  assert.equal(modelsJson().mode, "api", "an endpoint that does not answer yet is stored");
  assert.equal(modelsJson().endpoint_url, dead);
  await toast(/^API endpoint saved; it does not answer yet: /);
  assert.ok((await page.$eval("#wiz-api-check", (el) => el.textContent)).startsWith(`Saved; ${dead} does not answer yet: `));
  await until(async () => /\(api\)$/.test(await pill()), "the API pill for the silent endpoint");

  // Continue in API mode stores the API set-up as the fields read, like the save button.
  await page.click("#wiz-back-2");
  assert.equal(await page.$eval("#wiz-next-3", (el) => el.disabled), false);
  await typeInto("wiz-api-model", "embed-continued");
  assert.equal(await page.$eval("#wiz-api-check", (el) => el.textContent), "", "an edit clears the note");
  await page.click("#wiz-next-3");
  await step(3);
  assert.equal(modelsJson().embed_model, "embed-continued");

  // One that answers: Enter in the model field saves it, and the pill shows it at once.
  const live = await listen();
  servers.push(live);
  const url = `http://127.0.0.1:${live.address().port}/v1`;
  await page.click("#wiz-back-2");
  await typeInto("wiz-api-url", url);
  await typeInto("wiz-api-model", "embed-small");
  await clearToast();
  await page.keyboard.press("Enter");
  await toast(/^API endpoint saved$/);
  await step(3);
  assert.equal(modelsJson().mode, "api");
  assert.equal(modelsJson().endpoint_url, url);
  assert.equal(modelsJson().embed_model, "embed-small");
  await until(async () => /^embed-small · API · .*\(api\)$/.test(await pill()), "the API pill");
  // One that answers gets no note, however long the check takes.
  await sleep(1500);
  assert.equal(await page.$eval("#toast", (el) => el.textContent), "API endpoint saved");
  assert.equal(await page.$eval("#wiz-api-check", (el) => el.textContent), "");

  // The blank endpoint stands for the default address, which is checked like any other.
  const onDefault = await listen(11434).catch(() => null);
  if (onDefault) {
    servers.push(onDefault);
    await page.click("#wiz-back-2");
    await typeInto("wiz-api-url", "");
    await clearToast();
    await page.click("#wiz-save-api-btn");
    await toast(/^API endpoint saved$/);
    assert.equal(modelsJson().endpoint_url, "http://127.0.0.1:11434/v1");
  } else {
    console.log("desktop_ui_wizard_engine: SKIP the default endpoint: port 11434 is taken here");
  }

  // Escape closes the wizard; the quick search and the wizard opened from a button give the
  // focus back to that button.
  await page.keyboard.press("Escape");
  await until(() => page.$eval("#wizard-overlay", (el) => el.classList.contains("hidden")), "the closed wizard");
  await page.click("#quick-search-btn");
  assert.equal(await focusedId(), "quick-search-input");
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press("Tab");
    assert.ok(await focusInside("#global-quick-search-overlay"), "the focus stays in the quick search");
  }
  await page.keyboard.press("Escape");
  assert.equal(await focusedId(), "quick-search-btn");
  await page.click('[data-zorv-id="nav.tab.settings"]');
  await page.click('[data-zorv-id="settings.cat.general"]');
  await page.click("#rerun-wizard-btn");
  await until(() => focusInside("#wizard-overlay"), "the focus in the re-opened wizard");
  await page.keyboard.press("Escape");
  assert.equal(await focusedId(), "rerun-wizard-btn");
  console.log("desktop_ui_wizard_engine: ok");
} catch (e) {
  console.error(e.stack ?? e);
  if (d) console.error(d.desktop.output().slice(-4000));
  process.exitCode = 1;
} finally {
  for (const s of servers) s.close();
  if (d) await d.stop();
  rmSync(profile, { recursive: true, force: true });
}
