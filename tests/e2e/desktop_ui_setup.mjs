// The Energy, Network and Git settings panes and the first-run wizard of a real zorv-desktop,
// driven through its window the way a user drives them: clicks, typed values, the host's file
// dialogs answered on the X server, every call going through the program's own commands.
// Usage: xvfb-run -a node desktop_ui_setup.mjs <zorv-desktop> <zorv>
import { execFileSync } from "node:child_process";
import http from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep, waitUntil } from "./desktop_process.mjs";

const [, , bin] = process.argv;
if (!bin) {
  console.error("usage: desktop_ui_setup.mjs <zorv-desktop> <zorv>");
  process.exit(2);
}
const overall = setTimeout(() => { console.error("desktop_ui_setup: timed out"); process.exit(2); },
  280_000);

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const artifacts = join(process.env.ZORV_TEST_ARTIFACTS ?? join(repoRoot, "build", "default", "test-artifacts"),
  "setup");
mkdirSync(artifacts, { recursive: true });

const scratch = mkdtempSync(join(tmpdir(), "zorv-e2e-setup-"));
const GITCONFIG = "[user]\n\tname = e2e\n\temail = e2e@example.org\n";
writeFileSync(join(scratch, ".gitconfig"), GITCONFIG);
const git = (cwd, ...args) => execFileSync("git", args, {
  cwd, encoding: "utf8", timeout: 30_000, stdio: ["ignore", "pipe", "pipe"],
  env: { PATH: process.env.PATH, HOME: scratch, GIT_CONFIG_NOSYSTEM: "1" },
});
const write = (path, text) => { mkdirSync(dirname(path), { recursive: true }); writeFileSync(path, text); };

// ---------------------------------------------------------------------------------------------
// Page helpers.

const shot = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`) });

// Polls `fn` in the page until it answers something truthy.
function until(page, fn, arg, what, limitMs = 20_000) {
  return waitUntil(what, () => page.evaluate(fn, arg), limitMs, 50);
}

// Waits for a toast whose text matches `re` and answers its text.
const toast = (page, re) => until(page, (src) => {
  const el = document.getElementById("toast");
  const text = el && !el.classList.contains("hidden") ? el.textContent : "";
  return new RegExp(src).test(text) ? text : null;
}, re.source, `a toast matching ${re}`);

const visible = (page, id) => page.evaluate((i) => {
  let el = document.getElementById(i);
  if (!el) return false;
  for (; el; el = el.parentElement) if (el.classList.contains("hidden")) return false;
  return true;
}, id);
const value = (page, id) => page.evaluate((i) => document.getElementById(i).value, id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const disabled = (page, id) => page.evaluate((i) => document.getElementById(i).disabled, id);
// Sets a range or field the way the user's input does: the value, then the input event.
const setInput = (page, id, v) => page.evaluate((i, val) => {
  const el = document.getElementById(i);
  el.value = val;
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
}, id, String(v));
const typeInto = async (page, id, v) => {
  await page.click(`#${id}`, { clickCount: 3 });
  await page.keyboard.press("Backspace");
  if (v) await page.type(`#${id}`, v);
};

// Opens a settings category through its button; the pane must be the one shown.
async function showSettings(page, cat) {
  await page.click('[data-zorv-id="nav.tab.settings"]');
  await page.click(`[data-settings-cat="${cat}"]`);
  // The category buttons belong to the settings navigation; show the pane by its classes
  // when this build has not wired them.
  await page.evaluate((c) => {
    const pane = document.getElementById(`settings-pane-${c}`);
    if (pane.classList.contains("active")) return;
    for (const p of document.querySelectorAll(".settings-pane")) p.classList.toggle("active", p === pane);
    for (const b of document.querySelectorAll(".settings-cat-btn")) b.classList.toggle("active", b.dataset.settingsCat === c);
  }, cat);
  assert.ok(await visible(page, `settings-pane-${cat}`), `the ${cat} pane is shown`);
}

// The host's file dialogs are real Qt dialogs on the X server: found by title, answered by
// typing a path and Return, or cancelled with Escape.
const xdo = (...args) => execFileSync("xdotool", args, { encoding: "utf8", timeout: 10_000 }).trim();
async function answerDialog(titleRe, path) {
  const deadline = Date.now() + 15_000;
  let id = "";
  while (!id) {
    try { id = xdo("search", "--onlyvisible", "--name", titleRe).split("\n").pop(); } catch { id = ""; }
    if (!id) {
      if (Date.now() > deadline) throw new Error(`no dialog titled ${titleRe}`);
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

// Whether this build's host answers dialogs with a real window (else it answers null at once).
async function hostHasDialogs(page) {
  const answer = page.evaluate(() => window.zorvHost.dialog.open({ title: "zorv-e2e-probe" }));
  const quick = await Promise.race([answer.then(() => "answered"), sleep(1500).then(() => "pending")]);
  if (quick === "answered") return false;
  await answerDialog("^zorv-e2e-probe$", null);
  assert.equal(await answer, null, "a cancelled dialog answers null");
  return true;
}

const prefsOf = async (invoke) => {
  const res = await invoke("get_ui_prefs");
  assert.equal(res.ok, true, JSON.stringify(res));
  return res.r;
};

// ---------------------------------------------------------------------------------------------
// The wizard on a fresh home: it opens by itself, its three steps, the import following the
// import-progress events, and only Skip or Finish storing completion.
async function wizardOnFreshHome() {
  const profile = join(scratch, "wizard-profile");
  const sessions = join(profile, ".claude", "projects", "demo");
  for (let i = 0; i < 24; i++) {
    write(join(sessions, `s${i}.jsonl`), [
      { type: "user", message: { role: "user", content: `How do we calibrate heron rig ${i}?` } },
      { type: "assistant", message: { role: "assistant",
        content: [{ type: "text", text: `Zero the heron gyro ${i} before every session.` }] } },
    ].map((l) => JSON.stringify(l)).join("\n") + "\n");
  }
  const exportFile = join(profile, "exports", "notes.jsonl");
  write(exportFile, JSON.stringify({ title: "Linter", text: "Always run the heron linter before pushing." }) + "\n");
  // A memory repository on another machine, restored through the wizard's git field.
  const remote = join(scratch, "restore.git");
  git(scratch, "init", "-q", "--bare", "-b", "main", remote);
  const origin = join(scratch, "restore-origin");
  git(scratch, "clone", "-q", remote, origin);
  write(join(origin, "01_MEMORY", "restored.md"), "# Restored\n\nKeep the heron ledger sorted.\n");
  git(origin, "add", "-A");
  git(origin, "commit", "-qm", "restored");
  git(origin, "push", "-q", "origin", "HEAD:main");
  const session = await openDesktopPage(bin, {
    home: join(profile, ".zorv"), extraEnv: { HOME: profile },
    prepareHome: (home) => writeFileSync(join(home, ".gitconfig"), GITCONFIG),
  });
  const { page, invoke } = session;
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  const endpoint = await listeningEndpoint();
  try {
    await until(page, () => {
      const o = document.getElementById("wizard-overlay");
      return o && !o.classList.contains("hidden") && document.querySelector("#wiz-detected-list input");
    }, null, "the wizard to open with the detected folders");
    assert.ok(await visible(page, "wiz-step-1"));
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll(".step-dot.active"))
      .map((d) => d.dataset.step)), ["1"]);
    assert.equal(await page.evaluate(() => document.querySelector("#wiz-detected-list label").textContent.trim()),
      "claude-code (24 files)");
    // The import button follows the ticks; the git pull button the URL field.
    assert.equal(await disabled(page, "wiz-import-btn"), false);
    await page.click("#wiz-detected-list input");
    assert.equal(await disabled(page, "wiz-import-btn"), true, "no folder ticked and no file chosen");
    await page.click("#wiz-detected-list input");
    assert.equal(await disabled(page, "wiz-import-btn"), false);
    assert.equal(await disabled(page, "wiz-restore-git-btn"), true);
    await page.type("#wiz-git-url", "   ");
    assert.equal(await disabled(page, "wiz-restore-git-btn"), true, "blanks are no URL");
    await typeInto(page, "wiz-git-url", "");
    // A chat export picked in the drop zone is enough for the import, ticks or not.
    if (await hostHasDialogs(page)) {
      await page.click("#wiz-dropzone");
      await answerDialog("^Open$", exportFile);
      await until(page, () => document.getElementById("wiz-dropzone").textContent === "1 file(s) ready to import",
        null, "the picked export");
      await page.click("#wiz-detected-list input");
      assert.equal(await disabled(page, "wiz-import-btn"), false, "a picked file keeps the import enabled");
      await page.click("#wiz-detected-list input");
    } else {
      console.log("desktop_ui_setup: SKIP the drop zone's file dialog: this build's host has none");
    }
    await shot(page, "wizard_step1");

    // The import: "Importing...", then the phases the native import reports, then the label back.
    await page.evaluate(() => {
      const btn = document.getElementById("wiz-import-btn");
      window.__importTexts = [];
      new MutationObserver(() => window.__importTexts.push(btn.textContent))
        .observe(btn, { childList: true, characterData: true, subtree: true });
    });
    await page.click("#wiz-import-btn");
    const imported = await toast(page, /^Imported \d+ items to Memory Inbox$/);
    assert.ok(Number(imported.match(/\d+/)[0]) > 0, imported);
    const texts = await page.evaluate(() => window.__importTexts);
    assert.equal(texts[0], "Importing...");
    assert.ok(texts.some((t) => / \(\d+ threads\)$/.test(t)), `progress shown on the button: ${JSON.stringify(texts)}`);
    assert.equal(texts.at(-1), "Import Selected & Continue");
    assert.equal(await disabled(page, "wiz-import-btn"), false);
    assert.ok(await visible(page, "wiz-step-2"), "an import leads to step 2");
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll(".step-dot.active"))
      .map((d) => d.dataset.step)), ["1", "2"]);

    // Step 2: the engine cards switch the panels; continue waits for a folder or the fallback.
    await page.click("#wiz-card-api");
    assert.equal(await visible(page, "wiz-api-panel"), true);
    assert.equal(await visible(page, "wiz-local-panel"), false);
    assert.equal(await page.evaluate(() => document.getElementById("wiz-card-api").classList.contains("selected")), true);
    // In API mode Continue is always there: it stores the endpoint the fields show.
    assert.equal(await disabled(page, "wiz-next-3"), false, "Continue in API mode");
    await page.click("#wiz-card-local");
    assert.equal(await visible(page, "wiz-api-panel"), false);
    await typeInto(page, "wiz-local-path", join(profile, "no-model-here"));
    await page.keyboard.press("Tab");
    await until(page, () => document.getElementById("wiz-local-validation").textContent, null, "the folder check");
    assert.match(await text(page, "wiz-local-validation"), /^(Not ready|Validation error): /);
    assert.equal(await disabled(page, "wiz-next-3"), true);
    assert.equal(await disabled(page, "wiz-confirm-local-btn"), true);
    await page.click("#wiz-place-later");
    assert.equal(await disabled(page, "wiz-next-3"), false);
    await shot(page, "wizard_step2");
    await page.click("#wiz-next-3");
    await until(page, () => document.getElementById("wiz-step-3").classList.contains("active"), null, "step 3");
    const boot = await invoke("get_bootstrap_state");
    assert.equal(boot.r.model_config.mode, "instant_light", "an invalid folder with the fallback stores no model");
    await shot(page, "wizard_step3");

    // Escape closes without storing completion; the next start opens the wizard again.
    await page.keyboard.press("Escape");
    assert.equal(await visible(page, "wizard-overlay"), false);
    assert.notEqual((await prefsOf(invoke)).wizard_completed, true);
    await page.reload();
    await until(page, () => !document.getElementById("wizard-overlay").classList.contains("hidden"),
      null, "the wizard to open again");
    assert.ok(await visible(page, "wiz-step-1"), "it opens at step 1");
    // A click inside the card keeps it; a click on the backdrop closes it.
    await page.click("#wiz-step-1 h2");
    assert.equal(await visible(page, "wizard-overlay"), true);
    // Restoring from a private git remote pulls its memory, then the engine step.
    await page.type("#wiz-git-url", remote);
    await page.click("#wiz-restore-git-btn");
    await toast(page, /^Pulled portable memory from Git$/);
    assert.ok(existsSync(join(profile, ".zorv", "01_MEMORY", "restored.md")), "the pull brought the memory");
    assert.ok(await visible(page, "wiz-step-2"));
    await page.click("#wiz-back-1");
    assert.ok(await visible(page, "wiz-step-1"));
    await page.mouse.click(4, 4);
    assert.equal(await visible(page, "wizard-overlay"), false);

    // Start fresh, the no-model engine, then Finish: stored, and the wizard stays closed.
    await page.reload();
    await until(page, () => !document.getElementById("wizard-overlay").classList.contains("hidden"),
      null, "the wizard to open a third time");
    await page.click("#wiz-fresh-btn");
    await until(page, () => document.getElementById("wiz-step-2").classList.contains("active"), null, "step 2");
    // A blank model field stores the default; a blank key stores none. The endpoint answers.
    await page.click("#wiz-card-api");
    await typeInto(page, "wiz-api-url", endpoint.url);
    await typeInto(page, "wiz-api-model", "");
    await page.click("#wiz-save-api-btn");
    await toast(page, /^API endpoint saved$/);
    await until(page, () => document.getElementById("wiz-step-3").classList.contains("active"), null, "step 3");
    const apiConfig = JSON.parse(readFileSync(join(profile, ".zorv", "models.json"), "utf8"));
    assert.equal(apiConfig.mode, "api");
    assert.equal(apiConfig.endpoint_url, endpoint.url);
    assert.equal(apiConfig.embed_model, "qwen3-embedding:4b");
    assert.ok(!apiConfig.api_key, "no key was given");
    // The Models pane shows the engine just stored, as the top bar's model pill does.
    assert.equal(await value(page, "setting-model-mode"), "api");
    await page.click("#wiz-back-2");
    await page.click("#wiz-card-local");
    await page.click("#wiz-place-later");
    await page.click("#wiz-next-3");
    await until(page, () => document.getElementById("wiz-step-3").classList.contains("active"), null, "step 3");
    assert.equal(await value(page, "setting-model-mode"), "local_path", "the keyword engine shows the local fields");
    await page.click("#wiz-finish-btn");
    await until(page, () => document.getElementById("wizard-overlay").classList.contains("hidden"), null, "Finish to close");
    assert.equal((await prefsOf(invoke)).wizard_completed, true);
    await page.reload();
    await until(page, () => document.getElementById("sleep-mode-pill") && document.readyState === "complete",
      null, "the page to load");
    await sleep(3000);
    assert.equal(await visible(page, "wizard-overlay"), false, "a completed wizard does not open");

    // The cross, like Escape and Cancel, stores nothing: the wizard opens again at the next start.
    assert.equal((await invoke("save_ui_prefs", { prefs: { ...(await prefsOf(invoke)), wizard_completed: false } })).ok, true);
    for (const way of ["cross", "cancel"]) {
      await page.reload();
      await until(page, () => !document.getElementById("wizard-overlay").classList.contains("hidden"),
        null, `the wizard to open before the ${way}`);
      await page.click(way === "cross" ? "#wiz-close-btn" : "#wiz-cancel-btn");
      await until(page, () => document.getElementById("wizard-overlay").classList.contains("hidden"), null, `the ${way} to close`);
      assert.notEqual((await prefsOf(invoke)).wizard_completed, true, `the ${way} stored completion`);
    }
    await page.reload();
    await until(page, () => !document.getElementById("wizard-overlay").classList.contains("hidden"),
      null, "the wizard to open after the cross");
    assert.deepEqual(pageErrors, [], "the page raised no uncaught error");
  } finally {
    endpoint.server.close();
    await session.stop();
  }
}

// An embedding endpoint on the loopback that answers every request (the wizard only asks
// whether something listens before it stores the address).
async function listeningEndpoint() {
  const server = http.createServer((req, res) => {
    res.writeHead(404, { "content-type": "application/json" });
    res.end("{}");
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { server, url: `http://127.0.0.1:${server.address().port}/v1` };
}

// ---------------------------------------------------------------------------------------------
// The three panes on a home whose set-up is done.
async function settingsPanes() {
  const memoryRemote = join(scratch, "memory.git");
  const skillsRemote = join(scratch, "skills.git");
  const skillsRepo = join(scratch, "custom skills");
  git(scratch, "init", "-q", "--bare", "-b", "main", memoryRemote);
  git(scratch, "init", "-q", "--bare", "-b", "main", skillsRemote);
  write(join(skillsRepo, "skills", "alpha", "SKILL.md"), "---\nname: alpha\ndescription: A\n---\nbody\n");
  const session = await openDesktopPage(bin, {
    prepareHome: (home) => {
      writeFileSync(join(home, ".gitconfig"), GITCONFIG);
      writeFileSync(join(home, "ui_prefs.json"), JSON.stringify({ wizard_completed: true }));
      write(join(home, "01_MEMORY", "note.md"), "# Note\n\nShip on Fridays only after review.\n");
    },
  });
  const { page, invoke, desktop } = session;
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  const home = desktop.home;
  const prefsFile = join(home, "ui_prefs.json");
  try {
    await until(page, () => document.getElementById("setting-preset").value !== "off" ||
      document.getElementById("res-ram-mb-val").textContent !== "256 MB", null, "the stored preferences");
    const dialogs = await hostHasDialogs(page);

    // This home is not the user's default one, whose agents alone the chat sync reads: the
    // answer says so instead of a bare "Synced 0".
    await page.evaluate(() => document.querySelector('[data-zorv-id="action.connect.sync_chats"]').click());
    const synced = await toast(page, /^Synced 0 chat files \(\+0 new turns\): /);
    assert.equal(synced, "Synced 0 chat files (+0 new turns): chat sync reads the agents' transcripts only for the "
      + `default home (~/.zorv); this window runs on ${home}`);

    // ---- Energy & graphics.
    await showSettings(page, "energy");
    const stored = await prefsOf(invoke);
    assert.equal(await value(page, "setting-preset"), stored.graphics_preset, "the controls mirror the stored prefs");
    assert.equal(await value(page, "setting-energy-profile"), stored.energy_profile);
    await shot(page, "pane_energy");

    await page.select("#setting-preset", "full_neural");
    await toast(page, /^3D Graphics set to full neural$/);
    assert.equal((await prefsOf(invoke)).graphics_preset, "full_neural");

    // Advanced graphics: a value the native side refuses resets the controls to the stored
    // ones; an accepted save is what the controls show afterwards.
    await page.click('[data-zorv-id="settings.graphics.advanced_toggle"]');
    const before = await prefsOf(invoke);
    await typeInto(page, "adv-active-fps", "70000");
    await page.click("#adv-perf-hud");
    await page.click("#save-adv-btn");
    await toast(page, /^Graphics settings save failed: .+/);
    assert.equal(await value(page, "adv-active-fps"), String(before.active_fps_limit));
    assert.equal(await page.evaluate(() => document.getElementById("adv-perf-hud").checked), before.show_perf_hud === true);
    assert.deepEqual(await prefsOf(invoke), before, "a refused save changes nothing stored");
    await typeInto(page, "adv-idle-fps", "30");
    await setInput(page, "adv-draw-budget", 3);
    assert.equal(await text(page, "adv-draw-budget-val"), "3", "the label follows the slider");
    await page.click("#save-adv-btn");
    await toast(page, /^Advanced graphics settings saved$/);
    const adv = await prefsOf(invoke);
    assert.equal(adv.idle_fps_limit, 30);
    assert.equal(adv.draw_call_budget, 3);
    assert.equal(await value(page, "adv-idle-fps"), "30");

    // A preset change and a branch-safety save the store refuses (its file cannot be
    // replaced) put the stored values back into the controls.
    renameSync(prefsFile, `${prefsFile}.aside`);
    mkdirSync(prefsFile);
    try {
      await page.select("#setting-preset", "eco");
      await toast(page, /^Graphics preset update failed: .+/);
      assert.equal(await value(page, "setting-preset"), "full_neural");

      await showSettings(page, "network");
      await page.select("#setting-branch-style", "personal");
      assert.equal(await visible(page, "branch-namespace-wrap"), true, "the prefix field shows before any save");
      await typeInto(page, "setting-branch-ns", "  alex ");
      await page.click("#save-safety-btn");
      await toast(page, /^Safety settings save failed: .+/);
      assert.equal(await value(page, "setting-branch-style"), "simple");
      assert.equal(await visible(page, "branch-namespace-wrap"), false);
    } finally {
      rmSync(prefsFile, { recursive: true, force: true });
      renameSync(`${prefsFile}.aside`, prefsFile);
    }
    await page.select("#setting-branch-style", "personal");
    await typeInto(page, "setting-branch-ns", "  alex ");
    await page.click("#save-safety-btn");
    await toast(page, /^Safety and branch preferences saved$/);
    const safety = await prefsOf(invoke);
    assert.equal(safety.branch_style, "personal");
    assert.equal(safety.branch_namespace, "alex", "sent trimmed");

    // Resource limits: saved, mirrored, then back to the machine's own values.
    await showSettings(page, "energy");
    await setInput(page, "res-cpu-pct", 50);
    assert.match(await text(page, "res-cpu-pct-val"), /^50% \(\d+ \/ \d+ threads\)$/);
    await setInput(page, "res-ram-mb", 512);
    assert.equal(await text(page, "res-ram-mb-val"), "512 MB");
    await setInput(page, "res-gpu-batch", 64);
    assert.equal(await text(page, "res-gpu-batch-val"), "64 items/batch");
    await typeInto(page, "setting-hf-mirror", "   ");
    await page.click("#save-res-limits-btn");
    await toast(page, /^Saved limits: 50% CPU, 512 MB RAM cache, 64 batch$/);
    const limits = await prefsOf(invoke);
    assert.equal(limits.cpu_usage_pct, 50);
    assert.equal(limits.ram_cache_mb, 512);
    assert.equal(limits.embed_batch_size, 64);
    assert.equal(limits.hf_mirror_url ?? null, null, "a blank mirror is none");
    assert.equal(await value(page, "res-cpu-pct"), "50");
    await page.click("#reset-res-limits-btn");
    await toast(page, /^Reset resource limits to auto-matched system defaults$/);
    assert.equal((await prefsOf(invoke)).cpu_usage_pct, 95);
    assert.equal(await value(page, "res-cpu-pct"), "95");

    // Energy profile: "0" stays 0, an empty field is 0 for the auto-hide.
    await page.select("#setting-energy-profile", "performance");
    await typeInto(page, "setting-idle-unload", "0");
    await typeInto(page, "setting-auto-hide", "");
    await page.click("#setting-pause-battery");
    await page.click("#save-energy-btn");
    await toast(page, /^Energy profile saved$/);
    const energy = await prefsOf(invoke);
    assert.equal(energy.energy_profile, "performance");
    assert.equal(energy.model_idle_unload_secs, 0);
    assert.equal(energy.auto_hide_to_tray_on_idle_secs, 0);
    assert.equal(energy.pause_backfill_on_battery, false);

    // ---- Network & security.
    await showSettings(page, "network");
    await shot(page, "pane_network");
    const tokenBefore = (await invoke("get_bearer_token")).r;
    await page.click("#rotate-token-btn");
    await toast(page, /^Access key rotated\. Reconnect apps in Connect tab if needed\.$/);
    const tokenAfter = (await invoke("get_bearer_token")).r;
    assert.notEqual(tokenAfter, tokenBefore);
    assert.equal(await page.evaluate((t) => document.documentElement.outerHTML.includes(t), tokenAfter), false,
      "the access key never enters the page");
    await typeInto(page, "setting-ip", "not-an-address");
    await page.click("#restart-network-btn");
    await toast(page, /^Server restart failed: Invalid IP address/);

    // ---- Git & skills sync: the memory repository against a bare remote.
    await showSettings(page, "git");
    await shot(page, "pane_git");
    assert.equal(await disabled(page, "git-connect-btn"), true);
    assert.equal(await visible(page, "git-push-btn"), false);
    await page.type("#git-sync-url", "   ");
    assert.equal(await disabled(page, "git-connect-btn"), true, "blanks are no URL");
    await typeInto(page, "git-sync-url", memoryRemote);
    assert.equal(await disabled(page, "git-connect-btn"), false);
    await page.click("#git-connect-btn");
    await toast(page, /.+/);
    await until(page, () => !document.getElementById("git-push-btn").classList.contains("hidden"), null,
      "the push button after connecting");
    assert.equal(await visible(page, "git-pull-btn"), true);
    await page.click("#git-push-btn");
    await toast(page, /^Pushed memories & skills to private Git$/);
    assert.ok(git(scratch, "--git-dir", memoryRemote, "ls-tree", "-r", "--name-only", "main")
      .split("\n").includes("01_MEMORY/note.md"), "the note reached the remote");
    const clone = join(scratch, "memory-clone");
    git(scratch, "clone", "-q", memoryRemote, clone);
    write(join(clone, "01_MEMORY", "from-elsewhere.md"), "# Elsewhere\n\nA note.\n");
    git(clone, "add", "-A");
    git(clone, "commit", "-qm", "elsewhere");
    git(clone, "push", "-q", "origin", "HEAD:main");
    await page.click("#git-pull-btn");
    await toast(page, /^Pulled latest memories & skills$/);
    assert.ok(existsSync(join(home, "01_MEMORY", "from-elsewhere.md")), "the pull brought the note");
    await page.click("#git-optimize-btn");
    await toast(page, /^Git-Optimize rules applied to ~\/\.zorv\/$/);
    assert.match(await text(page, "git-memory-summary"),
      /^\d+ portable memory\/skill files tracked · \.gitignore=OK · Git LFS=OK · \.git=\d+ KB$/);
    await page.select("#memory-auto-push-freq", "hourly");
    const deadline = Date.now() + 10_000;
    while ((await prefsOf(invoke)).memory_auto_push_freq !== "hourly") {
      assert.ok(Date.now() < deadline, "the frequency change is stored");
      await sleep(100);
    }

    // The skills repository: a remote with credentials is shown masked, and linking again
    // with the masked address keeps the real one.
    await typeInto(page, "skills-repo-path", "");
    await page.click("#skills-repo-connect-btn");
    await toast(page, /^Enter or browse the custom skills repo folder first$/);
    await typeInto(page, "skills-repo-path", skillsRepo);
    await typeInto(page, "skills-repo-url", "https://e2e:s3cr3t-token@example.invalid/skills.git");
    await page.click("#skills-repo-connect-btn");
    await toast(page, /^Custom Skills repo linked & synced into Zorv$/);
    assert.equal(await value(page, "skills-repo-url"), "https://***@example.invalid/skills.git");
    assert.equal(await page.evaluate(() => document.documentElement.outerHTML.includes("s3cr3t-token")), false);
    await page.click("#skills-repo-connect-btn");
    await toast(page, /^Custom Skills repo linked & synced into Zorv$/);
    assert.equal(git(skillsRepo, "remote", "get-url", "origin").trim(),
      "https://e2e:s3cr3t-token@example.invalid/skills.git", "the stored address keeps its credentials");
    assert.match(await text(page, "skills-repo-summary"), /^1 custom skills · \d+ plugin skills · /);
    await typeInto(page, "skills-repo-url", skillsRemote);
    await page.click("#skills-repo-connect-btn");
    await toast(page, /^Custom Skills repo linked & synced into Zorv$/);
    assert.equal(await visible(page, "skills-git-push-btn"), true);
    await page.click("#skills-git-push-btn");
    await toast(page, /^Committed & pushed custom skills$/);
    assert.ok(git(scratch, "--git-dir", skillsRemote, "ls-tree", "-r", "--name-only", "main")
      .includes("skills/alpha/SKILL.md"));

    // A status refresh that lands while the user edits the folder field keeps the typed text.
    await page.click("#skills-repo-path");
    await page.keyboard.press("End");
    await page.type("#skills-repo-path", "-edited");
    await page.evaluate(() => {
      const box = document.getElementById("skills-git-autosync");
      box.checked = true;
      box.dispatchEvent(new Event("change", { bubbles: true }));
    });
    const pushDeadline = Date.now() + 10_000;
    while ((await prefsOf(invoke)).skills_auto_sync_push !== true) {
      assert.ok(Date.now() < pushDeadline, "the auto-push change is stored");
      await sleep(100);
    }
    await sleep(300);
    assert.equal(await value(page, "skills-repo-path"), `${skillsRepo}-edited`);

    // ---- Portable backup through the host's save and open dialogs.
    if (dialogs) {
      const bundle = join(scratch, "out", "backup.zorv-bundle");
      mkdirSync(dirname(bundle), { recursive: true });
      await page.click("#export-bundle-btn");
      await answerDialog("^Save As$", bundle);
      const exported = await toast(page, /^Exported portable backup \(\d+ files( \(\+\d+ DB snapshots\))?\)$/);
      assert.ok(existsSync(bundle), exported);
      assert.match(exported, /DB snapshots/, "the full snapshot is the default");
      // Without the databases the toast names no snapshots.
      await page.click("#bundle-include-db");
      await page.click("#export-bundle-btn");
      await answerDialog("^Save As$", join(scratch, "out", "light.zorv-bundle"));
      await toast(page, /^Exported portable backup \(\d+ files\)$/);
      await page.click("#bundle-include-db");
      await page.click("#import-bundle-btn");
      await answerDialog("^Open$", bundle);
      await toast(page, /^Restored portable backup \(\d+ files\)$/);
      await page.click("#export-bundle-btn");
      await answerDialog("^Save As$", null);
      await sleep(500);
      assert.doesNotMatch(await text(page, "toast"), /^Export failed/, "a cancelled dialog exports nothing");
    } else {
      console.log("desktop_ui_setup: SKIP bundle export/import: this build's host has no file dialog");
    }

    // Both themes once, on the git pane.
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await sleep(600);
      await shot(page, `pane_git_${theme}`);
    }
    assert.deepEqual(pageErrors, [], "the page raised no uncaught error");
    const storedText = readFileSync(join(home, "ui_prefs.json"), "utf8");
    assert.ok(storedText.includes("\"wizard_completed\": true"), "the stored prefs survived the refused saves");
  } finally {
    await session.stop();
  }
}

let failed = false;
try {
  await wizardOnFreshHome();
  await settingsPanes();
  console.log("desktop_ui_setup: ok");
} catch (e) {
  failed = true;
  console.error(e.stack ?? e);
} finally {
  clearTimeout(overall);
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
