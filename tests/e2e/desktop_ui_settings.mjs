// The Settings panes "General & Startup", "Memory & Projects" and "AI Models & Storage" in the
// real window: the theme cycle, start-up, health check and tidy-up; a scan of fixture git
// repositories followed by the HUD (pause, resume, stop, a full run), the memory scope form and
// the projects table (a privacy change, a refused one, memorize, filter); the installed test
// ONNX model (a refused delete question, activation), the engine mode switch and its save; the
// catalog cards, with a download to its end and one cancelled from a loopback fake model hub.
// Everything goes through the page's own controls and the real commands.
//   xvfb-run -a node tests/e2e/desktop_ui_settings.mjs <zorv-desktop> <zorv>
// The fake hub speaks HTTPS, as the program demands of a mirror; the program runs in a private
// mount namespace (`unshare`) whose CA bundle trusts it. Without user namespaces the download
// cases are skipped, loudly.
import { execFile, execFileSync, spawn, spawnSync } from "node:child_process";
import https from "node:https";
import {
  cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep, waitUntil } from "./desktop_process.mjs";
import { systemBundle, trustedLoopbackCert } from "./loopback_tls.mjs";

const [, , bin] = process.argv;
if (!bin) {
  console.error("usage: desktop_ui_settings.mjs <zorv-desktop> <zorv>");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);

const deadline = setTimeout(() => {
  console.error("desktop_ui_settings: timed out");
  process.exit(2);
}, 290_000);
deadline.unref();

const artifacts = process.env.ZORV_TEST_ARTIFACTS || join(here, "../../build/default/test-artifacts");
mkdirSync(artifacts, { recursive: true });

const user = mkdtempSync(join(tmpdir(), "zorv-e2e-settings-"));
const zhome = join(user, ".zorv");
const reposRoot = join(user, "src");
const HOSTILE = "<img src=x onerror=window.__zorvXss=1>";
// More than one repository, so that a scan held at its first one has another to pause before.
const REPOS = [...Array.from({ length: 12 }, (_, i) => `svc-${i}`), HOSTILE];

for (const name of REPOS) {
  const repo = join(reposRoot, name);
  mkdirSync(join(repo, "src"), { recursive: true });
  const git = (...args) => execFileSync("git", ["-C", repo, "-c", "user.name=t",
    "-c", "user.email=t@example.com", ...args], { stdio: "ignore", timeout: 30_000 });
  git("init", "-q", "-b", "main");
  writeFileSync(join(repo, "README.md"), `# ${name}\nA fixture service.\n`);
  writeFileSync(join(repo, "src", "main.rs"), "fn main() {}\n");
  writeFileSync(join(repo, "Cargo.toml"), `[package]\nname = "svc"\nversion = "0.1.0"\n`);
  git("add", "-A");
  git("commit", "-q", "-m", "init");
}


// --- The fake model hub: any repository lists a read-me, a weight and a config file; the
// weight of a repository named "slow" trickles so that its download can be cancelled.
const WEIGHT_BYTES = 3_000_000;
const { key: hubKey, cert: hubCert, bundle, canUnshare } = trustedLoopbackCert(user);
let slowRepo = "";
const openStreams = new Set();
const hub = https.createServer({ key: readFileSync(hubKey), cert: readFileSync(hubCert) }, (req, res) => {
  const url = new URL(req.url, "https://127.0.0.1");
  if (/^\/api\/models\/.+\/tree\/main$/.test(url.pathname)) {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify([
      { type: "file", path: "README.md", size: 12 },
      { type: "file", path: "model-Q4_K_M.gguf", size: WEIGHT_BYTES },
      { type: "file", path: "model.onnx", size: WEIGHT_BYTES },
      { type: "file", path: "tokenizer.json", size: 2 },
      { type: "file", path: "config.json", size: 2 },
    ]));
    return;
  }
  const file = url.pathname.match(/^\/(.+)\/resolve\/main\/(.+)$/);
  if (!file) { res.writeHead(404); res.end(); return; }
  const size = file[2].endsWith(".gguf") || file[2].endsWith(".onnx") ? WEIGHT_BYTES : 2;
  res.writeHead(200, { "content-length": String(size) });
  if (req.method === "HEAD") { res.end(); return; }
  const slow = slowRepo !== "" && decodeURIComponent(file[1]).startsWith(slowRepo);
  const piece = slow ? 8 * 1024 : 64 * 1024;
  let sent = 0;
  openStreams.add(res);
  const timer = setInterval(() => {
    const n = Math.min(piece, size - sent);
    if (n <= 0 || res.destroyed) { clearInterval(timer); openStreams.delete(res); res.end(); return; }
    res.write(Buffer.alloc(n, 0x61));
    sent += n;
  }, slow ? 200 : 25);
  res.on("close", () => { clearInterval(timer); openStreams.delete(res); });
});
await new Promise((resolve) => hub.listen(0, "127.0.0.1", resolve));
const mirror = `https://127.0.0.1:${hub.address().port}`;

const sql = (query) => execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(zhome, "shared.db"), query],
  { encoding: "utf8", timeout: 30_000 }).trim();

const ok = (res, what) => {
  assert.ok(res.ok, `${what}: ${res.e}`);
  return res.r;
};

function until(pred, what, limitMs = 30_000) {
  return waitUntil(what, pred, limitMs);
}

// Holds the write lock of the home's shared database, as another program writing it would, until
// the answered function is called: a scan stores every repository it walks there, so until then
// it cannot end, and a pause sent meanwhile always finds it running.
async function holdSharedDbWrites() {
  const child = spawn("sqlite3", ["-bail", "-cmd", ".timeout 10000", join(zhome, "shared.db")],
    { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(code ?? signal)));
  child.stdin.write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
  let out = "";
  await Promise.race([
    new Promise((resolve) => child.stdout.on("data", (b) => { out += b; if (out.includes("held")) resolve(); })),
    exited.then((code) => { throw new Error(`the shared database's write lock was not taken (${code})`); }),
  ]);
  return async () => {
    child.stdin.end("COMMIT;\n");
    const code = await Promise.race([exited, sleep(10_000).then(() => "no exit")]);
    if (code !== 0) {
      child.kill("SIGKILL");
      throw new Error(`the shared database's write lock ended badly (${code})`);
    }
  };
}


// Answers a host file dialog found by its title: types the path and Return, or Escape for null.
async function answerDialog(titleRe, path) {
  const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8", timeout: 10_000 }).trim();
  const id = await until(() => {
    try {
      return xdotool("search", "--onlyvisible", "--name", titleRe).split("\n").pop() || null;
    } catch (_) {
      return null;
    }
  }, `a dialog titled ${titleRe}`, 15_000);
  await sleep(300);
  xdotool("windowfocus", "--sync", id);
  if (path === null) {
    xdotool("key", "Escape");
  } else {
    xdotool("key", "ctrl+a");
    xdotool("type", "--delay", "8", path);
    xdotool("key", "Return");
  }
  // Gone before the caller goes on: a next dialog of the same title must not be mistaken for
  // this one while it is still closing on a loaded machine.
  await until(() => {
    try {
      return !xdotool("search", "--onlyvisible", "--name", titleRe).split("\n").includes(id);
    } catch (_) {
      return true;
    }
  }, `the dialog titled ${titleRe} to close`, 15_000);
}

// Answers the window's JavaScript confirm dialog with a key (Escape refuses, Return accepts).
async function answerConfirm(key) {
  const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8", timeout: 10_000 }).trim();
  const id = await until(() => {
    try {
      return xdotool("search", "--onlyvisible", "--name", "^Javascript Confirm").split("\n")[0] || null;
    } catch (_) {
      return null;
    }
  }, "the confirm dialog", 15_000);
  xdotool("windowfocus", "--sync", id);
  xdotool("key", "--clearmodifiers", key);
  await until(() => {
    try {
      return xdotool("search", "--onlyvisible", "--name", "^Javascript Confirm") === "" ? true : null;
    } catch (_) {
      return true;
    }
  }, "the confirm dialog to close", 10_000);
}

let d;
try {
  const tinyModels = join(user, "test-models");
  await run("/usr/bin/python3", [join(here, "../../zorv-core/tests/fixtures/make_tiny_bert.py"), tinyModels],
    { timeout: 60_000 });
  const prepareHome = (home) => {
    writeFileSync(join(home, "ui_prefs.json"),
      JSON.stringify({ wizard_completed: true, theme: "system", hf_mirror_url: mirror }));
    // Keyword search at start, so that the models folder holds one model and nothing is active.
    writeFileSync(join(home, "models.json"), JSON.stringify({ mode: "instant_light" }));
    cpSync(join(tinyModels, "session"), join(home, "models", "embed", "tiny-bert"), { recursive: true });
    // A folder whose path names it a vision model, whatever kind the inventory gives it.
    cpSync(join(tinyModels, "packed"), join(home, "models", "embed", "tiny-Vision-probe"), { recursive: true });
  };
  const launch = canUnshare
    ? {
      bin: "/usr/bin/unshare",
      args: ["-rm", "--", "/bin/sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
        bundle, systemBundle, bin],
    }
    : { bin, args: undefined };
  d = await openDesktopPage(launch.bin, { home: zhome, args: launch.args, extraEnv: { HOME: user }, prepareHome });
  const { page, invoke } = d;
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  const tinyPath = join(zhome, "models", "embed", "tiny-bert");

  const text = (id) => page.$eval(`#${id}`, (el) => el.textContent);
  const shown = (sel) => page.$eval(sel, (el) => !el.closest(".hidden"));
  const byZid = (zid) => `[data-zorv-id="${zid}"]`;
  let lastToast = "";
  const toast = async (pred, what) => until(async () => {
    const t = await page.$eval("#toast", (el) => (el.classList.contains("hidden") ? "" : el.textContent));
    if (t) lastToast = t;
    return pred(t) ? t : null;
  }, () => `toast ${what} (last shown: ${JSON.stringify(lastToast)})`);
  const clearToast = () => page.$eval("#toast", (el) => { el.textContent = ""; el.classList.add("hidden"); });
  const shot = (name) => page.screenshot({ path: join(artifacts, `settings_${name}.png`) });

  // Start-up has filled the model pane once the installed-models summary is drawn.
  await until(() => text("installed-models-summary").then((t) => /^\d+ folders/.test(t)), "start-up");

  // A reload starts the page over; the driver's event recorder is put back as it was made.
  const reloadPage = async () => {
    await page.reload();
    await until(() => text("installed-models-summary").then((t) => /^\d+ folders/.test(t)).catch(() => false),
      "the reloaded page");
    await page.evaluate(() => {
      window.__e2eEvents = [];
      window.__e2eListen = (name) => window.zorvHost.event.listen(
        name, (evt) => window.__e2eEvents.push({ name, payload: evt.payload }));
    });
  };

  // A category button shows its pane.
  async function showPane(cat) {
    await page.click(byZid(`settings.cat.${cat}`));
    await until(() => page.$eval(`#settings-pane-${cat}`, (el) => el.classList.contains("active")), `the ${cat} pane`);
  }

  // Memory scope: only the fixture repositories, slowly enough to pause before the first one.
  ok(await invoke("save_memory_scope_config_cmd", {
    config: { scan_fixed_drives_auto: false, custom_roots: [reposRoot], hardware_pct: 10 },
  }), "scope");
  await page.click(byZid("nav.tab.settings"));

  // --- General & Startup
  await showPane("general");
  assert.equal(await page.$eval("#setting-theme", (el) => el.value), "system");
  const startup = ok(await invoke("get_bootstrap_state"), "bootstrap").startup_status;
  assert.equal(await text("startup-cmd-note"), `${startup.platform}: ${startup.target_command}`);
  // The switch says whether the autostart entry exists (none yet), not the stored preference
  // (true by default), also after a preferences save hands the page the preferences again.
  assert.equal(startup.enabled, false);
  const startupTicked = () => page.$eval("#setting-startup-enabled", (el) => el.checked);
  assert.equal(await startupTicked(), false, "launch at startup shown ticked without an entry");
  await page.click(byZid("settings.startup.hidden_tray"));
  await page.click(byZid("action.settings.save_startup"));
  await toast((t) => t === "Startup configuration saved", "startup saved");
  assert.equal(await page.$eval("#setting-startup-tray", (el) => el.checked),
    ok(await invoke("get_ui_prefs"), "prefs").start_hidden_in_tray);

  // Health check and tidy-up write their line; the health line is the report's.
  await page.click(byZid("action.settings.health_check"));
  const report = ok(await invoke("run_health_check"), "health");
  const healthLine = `${report.healthy ? "Healthy" : "Attention needed"} · SQLite ${report.sqlite_version} · ${report.notes.join(" · ")}`;
  await until(() => text("maintenance-output").then((t) => t === healthLine), `health line ${healthLine}`);
  await page.click(byZid("action.settings.tidy_memory"));
  await until(() => text("maintenance-output").then((t) => /^Tidied \d+ skills and \d+ duplicate entries\.$/.test(t)),
    "tidy line");
  await shot("general");

  // --- The theme cycle: the page shows each step before the native side answers it.
  const osTheme = await page.evaluate(() => (matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light"));
  for (const [next, attr] of [["light", "light"], ["dark", "dark"], ["system", osTheme], ["light", "light"]]) {
    const seenAtOnce = await page.evaluate(() => {
      document.getElementById("quick-theme-btn").click();
      return document.documentElement.getAttribute("data-theme");
    });
    assert.equal(seenAtOnce, attr, `theme ${next} shown at once`);
    await until(async () => ok(await invoke("get_ui_prefs"), "prefs").theme === next
      && (await page.$eval("#setting-theme", (el) => el.value)) === next, `stored theme ${next}`);
  }
  await page.select("#setting-theme", "dark");
  await until(async () => ok(await invoke("get_ui_prefs"), "prefs").theme === "dark", "theme select");
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
  assert.equal(await startupTicked(), false, "a preferences save ticks launch at startup");

  // --- AI Models & Storage
  await showPane("models");
  const rowSel = byZid("settings.models.installed_list");
  await until(() => page.$$eval(`${rowSel} .stack-item`, (rows) => rows.some((r) => r.textContent.includes("tiny-bert"))),
    "the test model listed");
  assert.match(await text("installed-models-summary"), /^2 folders · .+ on disk · Active: /);
  const rowOf = (name) => page.$$eval(`${rowSel} .stack-item`, (rows, n) =>
    (rows.find((r) => r.querySelector("strong").textContent === n) || { textContent: "" }).textContent, name);
  const rowText = await rowOf("tiny-bert");
  assert.match(rowText, /READY/);
  assert.ok(rowText.includes(tinyPath), rowText);
  assert.ok(await page.$(byZid("settings.models.activate.tiny-bert")));
  assert.equal(await page.$(byZid("settings.models.deactivate.tiny-bert")), null);

  // A refused delete question deletes nothing. `confirm()` is the window's own dialog: it is
  // found by its title on the X server and answered with a key.
  await page.evaluate((sel) => setTimeout(() => document.querySelector(sel).click(), 0),
    byZid("settings.models.delete.tiny-bert"));
  await answerConfirm("Escape");
  await sleep(500);
  assert.ok(existsSync(tinyPath), "the refused deletion kept the folder");
  assert.ok(ok(await invoke("list_installed_models_cmd"), "installed").models.some((m) => m.path === tinyPath));
  assert.ok(await page.$(byZid("settings.models.delete.tiny-bert")), "the row stays");

  // Activation from the row, then back to keyword search.
  await page.click(byZid("settings.models.activate.tiny-bert"));
  await toast((t) => t === "Activated tiny-bert", "activated");
  assert.equal(ok(await invoke("list_installed_models_cmd"), "installed").active_model_name, "tiny-bert");
  assert.match(await rowOf("tiny-bert"), /ACTIVE/);
  assert.ok(await page.$(byZid("settings.models.unload.tiny-bert")));
  await page.click(byZid("settings.models.deactivate.tiny-bert"));
  await toast((t) => t === "Switched to 0 GB Keyword FTS5 mode", "deactivated");
  assert.equal(ok(await invoke("list_installed_models_cmd"), "installed").active_mode, "instant_light");

  // Browse puts the folder picked in the host's folder dialog into the field; a cancelled
  // dialog leaves the field alone.
  await page.$eval("#model-local-path", (el) => { el.value = "unchanged"; });
  await page.click(byZid("settings.models.browse"));
  await answerDialog("^Select Local Model Folder$", null);
  await sleep(500);
  assert.equal(await page.$eval("#model-local-path", (el) => el.value), "unchanged");
  await page.click(byZid("settings.models.browse"));
  await answerDialog("^Select Local Model Folder$", tinyPath);
  await until(() => page.$eval("#model-local-path", (el, want) => el.value === want, tinyPath), "the picked folder");

  // The vision folder is switched by the vision commands: the text engine stays as it is.
  const visionPath = join(zhome, "models", "embed", "tiny-Vision-probe");
  await page.click(byZid("settings.models.activate.tiny-Vision-probe"));
  await toast((t) => t === "Activated tiny-Vision-probe", "vision activated");
  let config = ok(await invoke("get_bootstrap_state"), "bootstrap").model_config;
  assert.deepEqual([config.vision_path, config.mode], [visionPath, "instant_light"], JSON.stringify(config));
  assert.match(await rowOf("tiny-Vision-probe"), /ACTIVE/);
  assert.equal(await page.$(byZid("settings.models.unload.tiny-Vision-probe")), null);
  await page.click(byZid("settings.models.deactivate.tiny-Vision-probe"));
  await toast((t) => t === "Vision model deactivated", "vision deactivated");
  config = ok(await invoke("get_bootstrap_state"), "bootstrap").model_config;
  assert.equal(config.vision_path, null, JSON.stringify(config));
  assert.match(await rowOf("tiny-Vision-probe"), /READY/);

  // The engine mode: the segment and the hidden mirror select move together.
  const modeView = () => page.evaluate(() => ({
    select: document.getElementById("setting-model-mode").value,
    active: [...document.querySelectorAll(".model-mode-seg [data-engine-mode].active")].map((b) => b.dataset.engineMode),
    api: !document.getElementById("model-api-fields").classList.contains("hidden"),
    local: !document.getElementById("model-local-fields").classList.contains("hidden"),
  }));
  await page.click(byZid("settings.models.mode_api"));
  assert.deepEqual(await modeView(), { select: "api", active: ["api"], api: true, local: false });
  await page.select("#setting-model-mode", "local_path");
  assert.deepEqual(await modeView(), { select: "local_path", active: ["local_path"], api: false, local: true });
  await page.select("#setting-model-mode", "api");
  assert.deepEqual(await modeView(), { select: "api", active: ["api"], api: true, local: false });
  assert.equal(await page.$eval("#model-api-key", (el) => el.type === "password" && el.value === ""), true);

  // Saving the API mode stores blank fields as absent, not as empty texts.
  await page.type("#model-api-url", "  http://127.0.0.1:9/v1  ");
  await page.type("#model-api-name", "embed-small");
  const secret = "zorv-e2e-secret-key-7731";
  await page.type("#model-api-key", secret);
  await clearToast();
  await page.click(byZid("action.settings.save_model"));
  await toast((t) => t === "AI engine settings saved", "engine saved");
  const apiConfig = ok(await invoke("get_bootstrap_state"), "bootstrap").model_config;
  assert.equal(apiConfig.mode, "api", JSON.stringify(apiConfig));
  assert.equal(apiConfig.endpoint_url, "http://127.0.0.1:9/v1", JSON.stringify(apiConfig));
  assert.equal(apiConfig.embed_model, "embed-small", JSON.stringify(apiConfig));
  assert.ok(!apiConfig.vision_model, JSON.stringify(apiConfig));

  // The stored key never comes back into the page: after a reload the field is empty and no
  // element or value holds the key; the stored mode shows the API fields.
  await reloadPage();
  await page.click(byZid("nav.tab.settings"));
  await showPane("models");
  const leaked = await page.evaluate((key) => document.documentElement.outerHTML.includes(key)
    || [...document.querySelectorAll("input, textarea, select")].some((el) => String(el.value).includes(key)), secret);
  assert.equal(leaked, false);
  assert.equal(await page.$eval("#model-api-key", (el) => el.value), "");
  assert.deepEqual(await modeView(), { select: "api", active: ["api"], api: true, local: false });
  assert.ok(!JSON.stringify(ok(await invoke("get_bootstrap_state"), "bootstrap")).includes(secret));

  // The catalog cards: each list within its limit, one download and one power button per card.
  const lists = await page.evaluate(() => Object.fromEntries(
    ["download-suggestions", "vision-suggestions", "rerank-suggestions"].map((id) => [id,
      [...document.getElementById(id).querySelectorAll(".model-preset-card")].map((c) => ({
        id: c.dataset.modelId,
        download: Boolean(c.querySelector(`.download-preset-btn[data-zorv-id="settings.models.download.${c.dataset.modelId}"]`)),
        power: Boolean(c.querySelector(`.power-toggle-btn[data-zorv-id="settings.models.power.${c.dataset.modelId}"]`)),
        powerHidden: c.querySelector(".power-toggle-btn").classList.contains("hidden"),
      }))])));
  assert.ok(lists["download-suggestions"].length > 0 && lists["download-suggestions"].length <= 6, JSON.stringify(lists));
  assert.ok(lists["vision-suggestions"].length <= 3 && lists["rerank-suggestions"].length <= 2, JSON.stringify(lists));
  for (const card of Object.values(lists).flat()) {
    assert.ok(card.download && card.power && card.powerHidden, JSON.stringify(card));
  }
  // Choosing a card fills the folder field with its target folder and shows the local fields.
  await page.click("#download-suggestions .model-preset-card .model-card-head strong");
  const chosen = await page.evaluate(() => {
    const card = document.querySelector("#download-suggestions .model-preset-card");
    return {
      selected: card.classList.contains("selected"),
      dir: card.querySelector(".model-target-dir").textContent,
      field: document.getElementById("model-local-path").value,
      mode: document.getElementById("setting-model-mode").value,
    };
  });
  assert.ok(chosen.selected && chosen.dir !== "" && chosen.field === chosen.dir && chosen.mode === "local_path",
    JSON.stringify(chosen));

  // The format control: two pills only for an entry with a GGUF repository that also has ONNX
  // weights; an id ending in "-GGUF" without an ONNX repository gets the one chip.
  const formatOf = (id) => page.evaluate((mid) => {
    const card = [...document.querySelectorAll(".model-preset-card")].find((c) => c.dataset.modelId === mid);
    if (!card) return null;
    const pills = [...card.querySelectorAll(".format-pill")];
    return {
      pills: pills.map((p) => `${p.dataset.fmt}${p.classList.contains("active") ? "*" : ""}`),
      chip: pills.length ? null : card.querySelector(".model-card-controls .badge").textContent,
      repo: card.querySelector(".hf-repo-code").textContent,
      size: card.querySelector(".model-size-badge").textContent,
      sizeTitle: card.querySelector(".model-size-badge").title,
    };
  }, id);
  const qwen = "Qwen/Qwen3-Embedding-0.6B";
  for (const [id, pills, chip] of [
    [qwen, ["gguf*", "onnx"], null],
    ["google/embeddinggemma-300m", [], "GGUF Q4"],
    ["BAAI/bge-m3", [], "ONNX Q4"],
    ["ggml-org/SmolVLM2-500M-Video-Instruct-GGUF", [], "GGUF Q4"],
  ]) {
    const f = await formatOf(id);
    assert.ok(f, `a card for ${id}`);
    assert.deepEqual([f.pills, f.chip], [pills, chip], `${id}: ${JSON.stringify(f)}`);
  }
  assert.equal((await formatOf(qwen)).repo, "Qwen/Qwen3-Embedding-0.6B-GGUF");
  if (canUnshare) {
    // Choosing ONNX shows the entry's own repository and the size the hub's listing gives.
    await page.evaluate((mid) => [...document.querySelectorAll(".model-preset-card")]
      .find((c) => c.dataset.modelId === mid).querySelector('.format-pill[data-fmt="onnx"]').click(), qwen);
    const onnx = await until(async () => { const f = await formatOf(qwen); return f.sizeTitle ? f : null; }, "the probed size");
    assert.deepEqual(onnx, { pills: ["gguf", "onnx*"], chip: null, repo: qwen, size: "2 MB",
      sizeTitle: "model.onnx (3 files)" }, JSON.stringify(onnx));
    await page.evaluate((mid) => [...document.querySelectorAll(".model-preset-card")]
      .find((c) => c.dataset.modelId === mid).querySelector('.format-pill[data-fmt="gguf"]').click(), qwen);
    await until(async () => (await formatOf(qwen)).sizeTitle.startsWith("model-Q4_K_M.gguf"), "the GGUF probe");
  }

  // A download from a card: progress on the card, then the card of an installed model.
  if (!canUnshare) {
    console.log("SKIP the card downloads: no user namespaces to trust the fake hub");
  } else {
    const cardIds = lists["download-suggestions"].map((c) => c.id);
    assert.ok(cardIds.length >= 2, JSON.stringify(cardIds));
    const [fastId, slowId] = cardIds;
    slowRepo = slowId;
    const cardState = (id) => page.evaluate((mid) => {
      const card = [...document.querySelectorAll("#download-suggestions .model-preset-card")]
        .find((c) => c.dataset.modelId === mid);
      if (!card) return null;
      const q = (sel) => card.querySelector(sel);
      return {
        text: q(".dl-progress-text").textContent,
        width: q(".dl-progress-fill").style.width,
        progress: !q(".dl-progress-wrap").classList.contains("hidden"),
        cancel: !q(".dl-cancel-btn").classList.contains("hidden"),
        download: !q(".download-preset-btn").classList.contains("hidden"),
        downloadDisabled: q(".download-preset-btn").disabled,
        power: q(".power-toggle-btn").classList.contains("hidden") ? null : q(".power-toggle-btn").textContent,
      };
    }, id);
    const downloadBtn = (id) => byZid(`settings.models.download.${id}`);
    await clearToast();
    await page.click(downloadBtn(fastId));
    const running = await until(async () => {
      const c = await cardState(fastId);
      return c && c.text.startsWith("Downloading ") ? c : null;
    }, "a running download on the card");
    assert.ok(running.cancel && running.downloadDisabled, JSON.stringify(running));
    assert.match(running.text, / · \d+% · .+ · \d+ conn$/);
    await toast((t) => t.startsWith("Downloaded "), "download finished");
    const finished = await until(async () => {
      const c = await cardState(fastId);
      return c && c.text.startsWith("Completed (") && !c.download ? c : null;
    }, "the finished card");
    assert.equal(finished.width, "100%");
    assert.equal(finished.cancel, false);
    assert.ok(finished.power !== null, JSON.stringify(finished));
    assert.ok(ok(await invoke("list_installed_models_cmd"), "installed").models.length >= 3);

    // A download cancelled from its card.
    await page.click(downloadBtn(slowId));
    await until(async () => {
      const c = await cardState(slowId);
      return c && c.text.startsWith("Downloading ") && c.cancel ? c : null;
    }, "the slow download running");
    await page.evaluate((mid) => [...document.querySelectorAll("#download-suggestions .model-preset-card")]
      .find((c) => c.dataset.modelId === mid).querySelector(".dl-cancel-btn").click(), slowId);
    await toast((t) => t === "Download cancelled", "download cancelled");
    const cancelled = await cardState(slowId);
    assert.deepEqual([cancelled.text, cancelled.cancel, cancelled.downloadDisabled],
      ["Download cancelled", false, false], JSON.stringify(cancelled));
  }
  // Accepted, the same question deletes the folder.
  await clearToast();
  await page.evaluate((sel) => setTimeout(() => document.querySelector(sel).click(), 0),
    byZid("settings.models.delete.tiny-bert"));
  await answerConfirm("Return");
  await toast((t) => t === "Deleted tiny-bert", "deleted");
  assert.ok(!existsSync(tinyPath), "the accepted deletion removed the folder");
  assert.equal(await page.$(byZid("settings.models.delete.tiny-bert")), null);

  await shot("models");
  await page.evaluate(() => { document.querySelector(".rerank-section").open = true; });
  await shot("models_reranker");

  // --- Memory & Projects
  await showPane("projects");
  await until(() => page.$eval("#scope-hw-pct-val", (el) => el.textContent === "10%"), "the stored scope");
  assert.equal(await page.$eval("#scope-fixed-drives", (el) => el.checked), false);
  assert.equal(await page.$eval("#scope-hw-pct", (el) => el.value), "10");
  assert.equal(await shown("#idx-pause-btn"), false);
  assert.equal(await shown("#idx-stop-btn"), false);
  assert.equal(await page.$eval("#settings-projects-tbody", (el) => el.textContent),
    "No Git repositories cataloged yet. Click \"Scan PC\".");

  const hud = () => page.evaluate(() => ({
    phase: document.getElementById("idx-progress-phase").textContent,
    repos: document.getElementById("idx-stat-repos").textContent,
    width: document.getElementById("idx-progress-fill").style.width,
    scan: !document.getElementById("idx-scan-btn").classList.contains("hidden"),
    pause: !document.getElementById("idx-pause-btn").classList.contains("hidden"),
    stop: !document.getElementById("idx-stop-btn").classList.contains("hidden"),
    pauseTitle: document.getElementById("idx-pause-btn").title,
  }));

  // Starts a scan and pauses it from the HUD while the shared database's lock holds it at its
  // first repository; the lock goes once the HUD shows the pause. The page's own buttons, in one
  // evaluation, so that the hold lasts a few commands however slow the machine is.
  const startAndPauseHeldScan = async () => {
    const release = await holdSharedDbWrites();
    try {
      await page.evaluate(async (scanSel, pauseSel) => {
        const btn = (id) => document.getElementById(id);
        const shown = (id) => !btn(id).classList.contains("hidden");
        const wait = async (pred, what) => {
          for (const end = Date.now() + 20_000; !pred();) {
            if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
            await new Promise((r) => setTimeout(r, 10));
          }
        };
        document.querySelector(scanSel).click();
        await wait(() => !shown("idx-scan-btn") && shown("idx-pause-btn") && shown("idx-stop-btn"), "the running HUD");
        document.querySelector(pauseSel).click();
        await wait(() => btn("idx-pause-btn").title === "Resume scan", "the paused HUD");
      }, byZid("settings.projects.scan_now"), byZid("settings.projects.pause"));
    } finally {
      await release();
    }
  };

  // A scan paused on its way, then stopped.
  await startAndPauseHeldScan();
  const total = REPOS.length;
  // While paused, the ticker keeps sending the record: the HUD shows its counts.
  const paused = await until(async () => {
    const h = await hud();
    return /^Paused \(\d+\/\d+\)/.test(h.phase) && h.pauseTitle === "Resume scan" ? h : null;
  }, "the paused HUD");
  const [, doneSoFar] = paused.phase.match(/^Paused \((\d+)\//);
  assert.equal(paused.repos, `${doneSoFar} / ${total}`, JSON.stringify(paused));
  await d.waitForEvent("zorv://indexing-progress", (p) => p.active && p.paused && p.phase === paused.phase);
  await shot("projects_paused");
  await page.click(byZid("settings.projects.stop"));
  await toast((t) => t.startsWith("Stopped ("), "the closing phase of the stopped scan");
  const stopped = await until(async () => { const h = await hud(); return h.scan && !h.pause && !h.stop ? h : null; },
    "the idle HUD");
  assert.match(stopped.phase, /^Stopped \(/);

  // A full run, paused and resumed on the way: the table fills when it ends.
  await clearToast();
  await startAndPauseHeldScan();
  await until(async () => { const h = await hud(); return /^Paused \(\d+\/\d+\)/.test(h.phase) ? h : null; },
    "the scan paused again");
  await page.click(byZid("settings.projects.pause"));
  await until(async () => { const h = await hud(); return h.pauseTitle === "Pause scan" || h.scan; }, "resumed");
  await toast((t) => t.startsWith(`Indexed ${total} repo(s)`), "the closing phase of the full scan");
  const endHud = await until(async () => { const h = await hud(); return h.scan ? h : null; }, "the ended HUD");
  assert.equal(endHud.repos, `${total} / ${total}`);
  assert.equal(endHud.width, "100%");
  const rows = async () => page.$$eval("#settings-projects-tbody tr", (trs) => trs.map((tr) => ({
    name: tr.querySelector("strong") ? tr.querySelector("strong").textContent : "",
    cells: tr.children.length,
  })));
  await until(async () => (await rows()).length === total, "the projects table");
  assert.ok((await rows()).every((r) => r.cells === 6));
  // A repository whose name is markup shows as text.
  assert.ok((await rows()).some((r) => r.name === HOSTILE));
  assert.equal(await page.$$eval("#settings-projects-tbody img", (imgs) => imgs.length), 0);
  assert.equal(await page.evaluate(() => window.__zorvXss), undefined);
  await shot("projects");

  const catalog = ok(await invoke("list_catalog_projects_cmd"), "catalog");
  const svc1 = catalog.find((p) => p.display_name === "svc-1");
  const svc2 = catalog.find((p) => p.display_name === "svc-2");
  assert.ok(svc1 && svc2, JSON.stringify(catalog.map((p) => p.display_name)));
  const catalogRow = async (p) => ok(await invoke("list_catalog_projects_cmd"), "catalog")
    .find((row) => row.project_id === p.project_id);
  const privacy = (p) => byZid(`settings.projects.privacy.${p.project_id}`);

  // A privacy change is stored; one the catalog refuses puts the select back.
  await clearToast();
  await page.select(privacy(svc1), "work");
  await toast((t) => t === "svc-1: privacy=work", "privacy changed");
  assert.equal((await catalogRow(svc1)).privacy_tier, "work_locked");
  sql(`DELETE FROM project_git_catalog WHERE project_id = '${svc2.project_id.replace(/'/g, "''")}'`);
  await page.select(privacy(svc2), "work");
  await toast((t) => t.startsWith("Privacy change failed: "), "privacy refused");
  assert.equal(await page.$eval(privacy(svc2), (el) => el.value), "personal");

  // Memorize.
  await page.click(byZid(`settings.projects.toggle.${svc1.project_id}`));
  await toast((t) => t === "svc-1: memorize=false", "memorize");
  assert.equal((await catalogRow(svc1)).memorize_enabled, false);

  // Saving the scope keeps what the form does not show.
  await page.click(byZid("settings.projects.mem_ast"));
  await page.$eval("#scope-hw-pct", (el) => { el.value = "50"; el.dispatchEvent(new Event("input", { bubbles: true })); });
  assert.equal(await text("scope-hw-pct-val"), "50%");
  await page.click(byZid("settings.projects.save_scope"));
  await toast((t) => t === "Memory Scope saved", "scope saved");
  const scope = ok(await invoke("get_memory_scope_config_cmd"), "scope");
  assert.equal(scope.memorize_code_ast, false);
  assert.equal(scope.hardware_pct, 50);
  assert.deepEqual(scope.custom_roots, [reposRoot]);
  assert.equal(scope.scan_fixed_drives_auto, false);

  // The filter lists again on every input.
  await page.type("#settings-projects-search", "svc-5");
  await until(async () => { const r = await rows(); return r.length === 1 && r[0].name === "svc-5"; }, "the filtered table");

  // The missing-models banner of a restored bundle: Re-Download stops at the first failure and
  // keeps the banner; Dismiss hides it; a list that downloads whole clears it.
  if (canUnshare) {
    const pending = (hints) => {
      sql(`INSERT INTO app_settings (key, value_json, updated_at) VALUES ('pending_model_redownload', `
        + `'${JSON.stringify(hints).replace(/'/g, "''")}', '2026-01-01T00:00:00Z') `
        + "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json");
    };
    const hint = (id, name) => ({ id, display_name: name, kind: "embed", download_url: "" });
    const banner = () => page.$eval("#missing-models-banner", (el) => !el.classList.contains("hidden"));
    pending([hint("BAAI/bge-small-en-v1.5", "BGE Small"), hint("no-such/model", "Gone"),
      hint("BAAI/bge-m3", "BGE M3")]);
    await reloadPage();
    // The banner is drawn from the start-up state, which may land after the models summary.
    await until(banner, "the missing-models banner");
    assert.match(await text("missing-models-desc"), /^Missing on this PC: BGE Small, Gone, BGE M3\. /);
    await page.click(byZid("action.models.redownload_missing"));
    await toast((t) => t === "Model re-download failed: Unknown model preset 'no-such/model'", "the re-download failure");
    assert.equal(await banner(), true);
    assert.equal(await page.$eval("#redownload-models-btn", (el) => el.disabled), false);
    const names = ok(await invoke("list_installed_models_cmd"), "installed").models.map((m) => m.name);
    assert.ok(names.includes("bge-small-en-v1.5") && !names.includes("bge-m3"), JSON.stringify(names));
    await page.click(byZid("action.models.dismiss_redownload"));
    await until(async () => !(await banner()), "the dismissed banner");
    assert.deepEqual(ok(await invoke("get_bootstrap_state"), "bootstrap").pending_model_redownload, []);

    pending([hint("BAAI/bge-m3", "BGE M3")]);
    await reloadPage();
    await clearToast();
    await page.click(byZid("action.models.redownload_missing"));
    await toast((t) => t === "Re-downloaded open-source model(s) cleanly", "the re-download");
    assert.equal(await banner(), false);
    assert.deepEqual(ok(await invoke("get_bootstrap_state"), "bootstrap").pending_model_redownload, []);
    assert.ok(ok(await invoke("list_installed_models_cmd"), "installed").models.some((m) => m.name === "bge-m3"));
    await showPane("projects");
  }

  // Both themes once.
  await page.select("#setting-theme", "light");
  await until(async () => ok(await invoke("get_ui_prefs"), "prefs").theme === "light", "light theme");
  await shot("projects_light");
  await showPane("models");
  await shot("models_light");

  assert.deepEqual(pageErrors, []);
  console.log("desktop_ui_settings: ok");
} catch (e) {
  console.error(e.stack ?? e);
  if (d) console.error(d.desktop.output().slice(-4000));
  process.exitCode = 1;
} finally {
  for (const stream of openStreams) stream.destroy();
  hub.closeAllConnections?.();
  hub.close();
  if (d) await d.stop();
  rmSync(user, { recursive: true, force: true });
  clearTimeout(deadline);
}
