// A portable backup restored through the first-run wizard of the real window, then a restart:
// the bundle comes from a home that used an API engine (with a vision model), a dark theme, the
// Full Neural preset and the log drawer docked below. At once and after the restart, the engine
// in force (the top bar's pill), the page (theme, preset) and the settings files agree with the
// restored settings database: models.json says what the models_config row says, ui_prefs.json
// what the ui_prefs row says. The restore's toast names the engine it put in force, since it is
// not the one this home had. The drawer moves at once; the wizard's next step shows the restored
// endpoint and going on keeps it; after the restart the Models pane shows it and saves it as is.
// Usage: tests/e2e/with_xvfb.sh node desktop_ui_restore.mjs <zorv-desktop> <zorv>
import net from "node:net";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep, waitUntil } from "./desktop_process.mjs";

const [, , bin] = process.argv;
if (!bin) {
  console.error("usage: desktop_ui_restore.mjs <zorv-desktop> <zorv>");
  process.exit(2);
}
const deadline = setTimeout(() => {
  console.error("desktop_ui_restore: timed out");
  process.exit(2);
}, 280_000);
deadline.unref();

const scratch = realpathSync(mkdtempSync(join(tmpdir(), "zorv-e2e-restore-")));
const source = join(scratch, "source", ".zorv");
const target = join(scratch, "target", ".zorv");
const bundle = join(scratch, "backup.zorv-bundle");

// A port where nothing listens: the restored endpoint is one this machine never reached.
async function closedPort() {
  const s = net.createServer();
  await new Promise((ok) => s.listen(0, "127.0.0.1", ok));
  const { port } = s.address();
  await new Promise((ok) => s.close(ok));
  return port;
}

const xdo = (...args) => execFileSync("xdotool", args, { encoding: "utf8", timeout: 10_000 }).trim();
// The host's file dialogs are real Qt dialogs on the X server: found by title, answered by
// typing a path and Return, or cancelled with Escape.
async function answerDialog(titleRe, path) {
  const limit = Date.now() + 15_000;
  let id = "";
  while (!id) {
    try { id = xdo("search", "--onlyvisible", "--name", titleRe).split("\n").pop(); } catch { id = ""; }
    if (!id) {
      if (Date.now() > limit) throw new Error(`no dialog titled ${titleRe}`);
      await sleep(150);
    }
  }
  await sleep(300);
  xdo("windowfocus", "--sync", id);
  if (path === null) {
    xdo("key", "Escape");
    return;
  }
  xdo("key", "ctrl+a");
  xdo("type", "--delay", "8", path);
  xdo("key", "Return");
}

const readJson = (file) => JSON.parse(readFileSync(file, "utf8"));
const row = (home, key) => JSON.parse(execFileSync("sqlite3", ["-readonly", join(home, "shared.db"),
  `SELECT value_json FROM app_settings WHERE key = '${key}'`], { encoding: "utf8", timeout: 10_000 }));
// Both copies of each record, and what the page shows.
async function agreement(page, home) {
  const models = readJson(join(home, "models.json"));
  assert.deepEqual(row(home, "models_config"), models, "models.json mirrors the models_config row");
  const prefs = readJson(join(home, "ui_prefs.json"));
  assert.deepEqual(row(home, "ui_prefs"), prefs, "ui_prefs.json mirrors the ui_prefs row");
  const shown = await page.evaluate(() => ({
    theme: document.documentElement.getAttribute("data-theme"),
    preset: document.getElementById("setting-preset").value,
  }));
  return { models, prefs, shown };
}
const pill = (page) => page.$eval("#active-model-text", (el) => el.textContent);
const values = (page, ids) => page.evaluate((list) => list.map((id) => document.getElementById(id).value), ids);
// What an engine is, of the stored model configuration.
const engineOf = (m) => ({ mode: m.mode, endpoint_url: m.endpoint_url, embed_model: m.embed_model,
  vision_model: m.vision_model ?? null, rerank_model: m.rerank_model ?? null, provider_hint: m.provider_hint });
const theme = (page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
const until = (fn, what, limitMs = 30_000) => waitUntil(what, fn, limitMs, 100);
// The restored model named, by the API, whatever state it is in yet.
const restoredPill = /^embed-restored · API · /;

let d;
try {
  // The source home: an API engine, dark theme, Full Neural; its bundle with the databases.
  const endpoint = `http://127.0.0.1:${await closedPort()}/v1`;
  d = await openDesktopPage(bin, { home: source, extraEnv: { HOME: join(scratch, "source") } });
  const set = await d.invoke("set_model_config", { input: {
    mode: "api", endpoint_url: endpoint, api_key: null, embed_model: "embed-restored", rerank_model: null,
    vision_model: "vision-restored", provider_hint: "auto", embed_path: null, rerank_path: null, compute_mode: null } });
  assert.ok(set.ok, JSON.stringify(set));
  const docked = await d.invoke("save_ui_session_cmd", { session: { active_tab: "brain", memory_subtab: "lessons",
    settings_category: "general", brain_filter: "all", selected_satellite_id: null, log_drawer_mode: "bottom",
    log_drawer_open: true, updated_at: "" } });
  assert.ok(docked.ok, JSON.stringify(docked));
  assert.ok((await d.invoke("apply_graphics_preset", { preset: "full_neural" })).ok);
  const prefs = (await d.invoke("get_ui_prefs")).r;
  const saved = await d.invoke("save_ui_prefs", { prefs: { ...prefs, theme: "neon_dark" } });
  assert.ok(saved.ok, JSON.stringify(saved));
  const sourceTheme = saved.r.theme;
  const exported = await d.invoke("export_bundle", { outputPath: bundle, passphrase: null, includeDb: true,
    pq2fa: false, pqKeyPath: null });
  assert.ok(exported.ok, JSON.stringify(exported));
  await d.stop();
  d = null;

  // The target home starts fresh (keyword mode), and restores through the wizard.
  d = await openDesktopPage(bin, { home: target, extraEnv: { HOME: join(scratch, "target") } });
  let { page } = d;
  await until(() => page.$eval("#wizard-overlay", (el) => !el.classList.contains("hidden")), "the wizard");
  await until(async () => (await pill(page)).endsWith("(instant_light)"), "the keyword pill before the restore");
  const probe = page.evaluate(() => window.zorvHost.dialog.open({ title: "zorv-e2e-probe" }));
  const quick = await Promise.race([probe.then(() => "answered"), sleep(1500).then(() => "pending")]);
  if (quick === "answered") {
    console.log("desktop_ui_restore: SKIP: this build's host has no file dialog");
  } else {
    await answerDialog("^zorv-e2e-probe$", null);
    await probe;
    await page.click("#wiz-restore-bundle-btn");
    await answerDialog("^Open$", bundle);
    const said = await until(async () => {
      const t = await page.$eval("#toast", (el) => el.textContent);
      return /^Restored portable backup/.test(t) ? t : null;
    }, "the restore's toast");
    assert.equal(said.replace(/\(\d+ files\)/, "(N files)"),
      `Restored portable backup (N files); AI engine now API embed-restored at ${endpoint}`);
    await until(async () => restoredPill.test(await pill(page)), "the restored engine in the pill");
    await until(async () => (await theme(page)) === "dark", "the restored theme");
    const now = await agreement(page, target);
    assert.equal(now.models.mode, "api");
    assert.equal(now.models.endpoint_url, endpoint);
    assert.equal(now.models.embed_model, "embed-restored");
    assert.equal(now.prefs.theme, sourceTheme);
    assert.equal(now.prefs.graphics_preset, "full_neural");
    assert.equal(now.shown.preset, "full_neural");
    assert.ok(await page.$eval("#wiz-step-2", (el) => el.classList.contains("active")), "the wizard goes on to step 2");
    assert.ok(await page.$eval('.wiz-mode-card[data-mode="api"]', (el) => el.classList.contains("selected")),
      "step 2 shows the restored engine");
    // Its fields name the restored endpoint and model, not the defaults; so does the Models pane.
    assert.deepEqual(await values(page, ["wiz-api-url", "wiz-api-model", "wiz-api-key"]), [endpoint, "embed-restored", ""]);
    assert.deepEqual(await values(page, ["setting-model-mode", "model-api-url", "model-api-name", "model-api-vision-name"]),
      ["api", endpoint, "embed-restored", "vision-restored"]);
    // The restored window layout applies at once, as theme and preset do: the drawer docked below.
    await until(() => page.$eval("#workspace-wrap", (el) => el.classList.contains("dock-bottom")), "the drawer docked below");
    // Going on stores the engine the step shows: the restored one, its vision model included.
    await page.click("#wiz-next-3");
    await until(() => page.$eval("#wiz-step-3", (el) => el.classList.contains("active")), "step 3");
    assert.deepEqual(engineOf(readJson(join(target, "models.json"))), engineOf(now.models), "Continue kept the restore");
    assert.equal(now.models.vision_model, "vision-restored");
    assert.ok(restoredPill.test(await pill(page)), await pill(page));

    // The next start has what the restore showed.
    await d.stop({ keepHome: true });
    d = await openDesktopPage(bin, { home: target, extraEnv: { HOME: join(scratch, "target") } });
    page = d.page;
    await until(async () => restoredPill.test(await pill(page)), "the restored engine after the restart");
    await until(async () => (await theme(page)) === "dark", "the restored theme after the restart");
    const after = await agreement(page, target);
    assert.deepEqual(engineOf(after.models), engineOf(now.models));
    assert.equal(after.prefs.theme, sourceTheme);
    assert.equal(after.shown.preset, "full_neural");
    // The wizard opens again (no way out of it stored completion) at the engine in force; the
    // Models pane shows that engine, and saving it unchanged is accepted and changes nothing.
    await until(() => page.$eval("#wizard-overlay", (el) => !el.classList.contains("hidden")), "the wizard again");
    assert.deepEqual(await values(page, ["wiz-api-url", "wiz-api-model"]), [endpoint, "embed-restored"]);
    await page.click("#wiz-close-btn");
    await page.click('[data-zorv-id="nav.tab.settings"]');
    await page.click('[data-zorv-id="settings.cat.models"]');
    assert.deepEqual(await values(page, ["setting-model-mode", "model-api-url", "model-api-name", "model-api-vision-name"]),
      ["api", endpoint, "embed-restored", "vision-restored"]);
    assert.ok(await page.$eval("#model-api-fields", (el) => !el.classList.contains("hidden")), "the API fields shown");
    await page.click('[data-zorv-id="action.settings.save_model"]');
    await until(async () => (await page.$eval("#toast", (el) => el.textContent)) === "AI engine settings saved",
      "the save's toast");
    assert.deepEqual(engineOf(readJson(join(target, "models.json"))), engineOf(now.models), "the save kept the engine");
  }
  console.log("desktop_ui_restore: ok");
} catch (e) {
  console.error(e.stack ?? e);
  if (d) console.error(d.desktop.output().slice(-4000));
  process.exitCode = 1;
} finally {
  if (d) await d.stop();
  rmSync(scratch, { recursive: true, force: true });
}
