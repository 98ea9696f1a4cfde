// The window around the page, in the real program: the DevTools endpoint only on loopback; the
// page offscreen loading without an uncaught error, its security policy refusing inline code,
// and the window staying on its own origin; then, shown on the test's X server, the host's
// file dialogs and confirm() answered with xdotool, window.close() refused, and a file dragged
// onto the window from another program landing in the memory inbox.
// Usage: xvfb-run -a node desktop_ui_native.mjs <zorv-desktop> <zorv>
import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";
import { freePort, portOpen, sleep, startDesktop, waitUntil } from "./desktop_process.mjs";

const [, , bin] = process.argv;
const PAGE_URL = "webui://localhost/index.html";
const artifacts = process.env.ZORV_TEST_ARTIFACTS ?? join(process.cwd(), "build/default/test-artifacts");
const run = promisify(execFile);
const work = realpathSync(mkdtempSync(join(tmpdir(), "zorv-e2e-native-")));
const children = [];
let sessions = [];

const watchdog = setTimeout(() => {
  console.error("desktop_ui_native: time limit reached");
  for (const s of sessions) s.desktop.child.kill("SIGKILL");
  for (const c of children) c.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
  process.exit(1);
}, 280_000);

// Past the first-run wizard: dropped files then go to the inbox, not to the wizard's list.
const prepareHome = (home) =>
  writeFileSync(join(home, "ui_prefs.json"), JSON.stringify({ wizard_completed: true }));

const step = (what) => console.log(`desktop_ui_native: ${what}`);

function until(what, probe, limitMs = 15_000) {
  return waitUntil(what, probe, limitMs);
}

async function devtoolsRefusedOffLoopback() {
  const port = await freePort();
  const desktop = await startDesktop(bin, {
    extraEnv: { QTWEBENGINE_REMOTE_DEBUGGING: `0.0.0.0:${port}` },
  });
  try {
    await desktop.waitForOutput("Remote debugging refused");
    // The page has loaded by the time the tray and the bridge are up; the port stays shut.
    await desktop.waitForOutput("UI bridge listening");
    await sleep(1500);
    assert.equal(await portOpen(port), false, "no DevTools endpoint off loopback");
  } finally {
    desktop.child.kill("SIGINT");
    await Promise.race([desktop.exited, sleep(30_000)]);
    desktop.child.kill("SIGKILL");
    rmSync(desktop.home, { recursive: true, force: true });
  }
}

// Inline script and handler refused with a report, inline styles and data: images allowed.
async function checkPolicy(page) {
  const seen = await page.evaluate(() => new Promise((resolve) => {
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.head.appendChild(script);
    const button = document.createElement("button");
    button.setAttribute("onclick", "window.__handlerRan = true");
    document.body.appendChild(button);
    button.click();
    button.remove();
    const styled = document.createElement("div");
    styled.setAttribute("style", "margin-left: 7px");
    document.body.appendChild(styled);
    const margin = getComputedStyle(styled).marginLeft;
    styled.remove();
    const img = new Image();
    const done = (dataImage) => setTimeout(() => resolve({
      inline: window.__inlineRan === true, handler: window.__handlerRan === true,
      margin, dataImage, violations,
    }), 200);
    img.onload = () => done(true);
    img.onerror = () => done(false);
    img.src = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  }));
  assert.equal(seen.inline, false, "an inline script ran");
  assert.equal(seen.handler, false, "an inline handler ran");
  assert.ok(seen.violations.includes("script-src-elem"), JSON.stringify(seen.violations));
  assert.ok(seen.violations.includes("script-src-attr"), JSON.stringify(seen.violations));
  assert.equal(seen.margin, "7px");
  assert.equal(seen.dataImage, true);
}

// Other origins never load in the window, and the page opens no window of its own.
async function checkOrigin(page, invoke) {
  const pagesBefore = (await page.browser().targets()).filter((t) => t.type() === "page").length;
  for (const url of ["https://example.com/", "file:///etc/passwd", "http://127.0.0.1:1/"]) {
    await page.evaluate((u) => { window.location.href = u; }, url);
    await sleep(700);
    assert.equal(page.url(), PAGE_URL, `navigated to ${url}`);
    assert.equal(await page.evaluate(() => window.location.origin), "webui://localhost");
  }
  // As a script runs it, without a user's click: puppeteer's evaluate lends one, which lasts
  // a few seconds, so this waits for it to lapse and evaluates without one.
  const cdp = await page.target().createCDPSession();
  const script = (expression) => cdp.send("Runtime.evaluate", {
    expression, userGesture: false, returnByValue: true, timeout: 10_000,
  });
  await until("the lent click to lapse", async () =>
    (await script("navigator.userActivation.isActive")).result.value === false, 10_000);
  const { result } = await cdp.send("Runtime.evaluate", {
    expression: `JSON.stringify([window.open("https://example.com/", "_blank"),
      window.open("./index.html")].map((w) => w === null))`,
    userGesture: false, returnByValue: true, timeout: 10_000,
  });
  await cdp.detach();
  assert.deepEqual(JSON.parse(result.value), [true, true]);
  await sleep(500);
  const pagesAfter = (await page.browser().targets()).filter((t) => t.type() === "page").length;
  assert.equal(pagesAfter, pagesBefore);
  // The page keeps its channel through all of it.
  assert.equal((await invoke("get_ui_prefs")).ok, true);
}

async function offscreenPage() {
  const ctx = await openDesktopPage(bin, {
    shown: false, prepareHome, extraEnv: { DISPLAY: "", QT_QPA_PLATFORM: "offscreen" },
  });
  sessions.push(ctx);
  try {
    const errors = [];
    ctx.page.on("pageerror", (e) => errors.push(String(e && e.stack ? e.stack : e)));
    await ctx.page.reload({ waitUntil: "load", timeout: 30_000 });
    // Start-up runs its bootstrap and subscriptions after load.
    await until("the page's channel after reload",
      async () => (await ctx.invoke("get_ui_prefs").catch(() => ({}))).ok);
    await sleep(3000);
    assert.deepEqual(errors, [], "uncaught errors in the offscreen page");
    step("checkPolicy");
    await checkPolicy(ctx.page);
    step("checkOrigin");
    await checkOrigin(ctx.page, ctx.invoke);
  } finally {
    await ctx.stop();
  }
}

// --- the shown window, driven through the X server
const xdo = async (...args) => (await run("xdotool", args, { timeout: 10_000 })).stdout.trim();
const visibleWindows = async (name) => {
  try {
    return (await xdo("search", "--onlyvisible", "--name", name)).split("\n").filter(Boolean);
  } catch {
    return [];  // xdotool exits 1 when nothing matches
  }
};

// Calls the host's file dialog from the page (the call resolves once the dialog is answered),
// waits for the dialog by its title, sends the keys and answers the call's outcome.
async function answerDialog(page, kind, options, { type, key }) {
  await page.evaluate((k, o) => {
    window.__answer = undefined;
    window.zorvHost.dialog[k](o).then(
      (r) => { window.__answer = { ok: true, r }; },
      (e) => { window.__answer = { ok: false, e: String(e) }; });
  }, kind, options);
  const [win] = await until(`the dialog "${options.title}"`, async () => {
    const found = await visibleWindows(options.title);
    return found.length ? found : null;
  });
  await xdo("windowfocus", "--sync", win).catch(() => xdo("windowfocus", win));
  await sleep(300);
  if (type) {
    await xdo("key", "ctrl+a");
    await xdo("type", "--delay", "15", type);
    await sleep(400);
  }
  await xdo("key", key);
  // A completion list open over the name field takes the first Return.
  const answer = async () => page.evaluate(() => window.__answer);
  for (let i = 0; i < 3; i++) {
    const got = await until("the dialog's answer", answer, 3000).catch(() => undefined);
    if (got) return got;
    if ((await visibleWindows(options.title)).length) await xdo("key", key);
  }
  return until("the dialog's answer", answer, 5000);
}

async function checkDialogs(page, home) {
  const folder = join(work, "picked folder");
  const exports = join(work, "exports");
  mkdirSync(folder, { recursive: true });
  mkdirSync(exports, { recursive: true });
  writeFileSync(join(exports, "one.md"), "# one\n");
  writeFileSync(join(exports, "two.md"), "# two\n");

  const dir = await answerDialog(page, "open", { directory: true, title: "zorv-e2e-dir" },
    { type: folder, key: "Return" });
  assert.deepEqual(dir, { ok: true, r: folder });

  const many = await answerDialog(page, "open", {
    multiple: true, title: "zorv-e2e-many", defaultPath: exports,
    filters: [{ name: "Markdown", extensions: ["md"] }],
  }, { type: '"one.md" "two.md"', key: "Return" });
  assert.equal(many.ok, true, JSON.stringify(many));
  assert.deepEqual([...many.r].sort(), [join(exports, "one.md"), join(exports, "two.md")]);

  // The suggested name is taken as it stands.
  const saved = await answerDialog(page, "save", {
    title: "zorv-e2e-save", defaultPath: join(exports, "backup.zorv"),
    filters: [{ name: "Zorv backup", extensions: ["zorv"] }],
  }, { key: "Return" });
  assert.deepEqual(saved, { ok: true, r: join(exports, "backup.zorv") });
  // A bare suggested name, as the backup's save asks, is offered in the home folder.
  const bare = await answerDialog(page, "save", {
    title: "zorv-e2e-bare", defaultPath: "zorv-backup.zorv-bundle",
    filters: [{ name: "Zorv Bundle", extensions: ["zorv-bundle"] }],
  }, { key: "Return" });
  assert.deepEqual(bare, { ok: true, r: join(home, "zorv-backup.zorv-bundle") });

  // Without a suggested path a dialog opens in the user's home, not in the program's folder: a
  // bare folder name typed there is the home's folder of that name.
  mkdirSync(join(home, "picked-in-home"), { recursive: true });
  const inHome = await answerDialog(page, "open", { directory: true, title: "zorv-e2e-home" },
    { type: "picked-in-home", key: "Return" });
  assert.deepEqual(inHome, { ok: true, r: join(home, "picked-in-home") });

  const cancelled = await answerDialog(page, "open", { title: "zorv-e2e-cancel" },
    { key: "Escape" });
  assert.deepEqual(cancelled, { ok: true, r: null });
}

// confirm() is the engine's own modal dialog; the script waits for its answer.
async function checkConfirm(page, mainWindows) {
  for (const [key, want] of [["Escape", false], ["Return", true]]) {
    await page.evaluate(() => {
      window.__answer = undefined;
      setTimeout(() => { window.__answer = { r: window.confirm("Delete the e2e model?") }; }, 0);
    });
    const [win] = await until("the confirm dialog", async () => {
      const found = (await visibleWindows(".")).filter((w) => !mainWindows.includes(w));
      return found.length ? found : null;
    });
    await xdo("windowfocus", win).catch(() => {});
    await sleep(300);
    await xdo("key", key);
    const got = await until("confirm's answer", () => page.evaluate(() => window.__answer), 10_000);
    assert.equal(got.r, want, `confirm answered with ${key}`);
  }
}

// A file dragged from another program's window onto the page: the page imports it.
async function checkDrop(ctx) {
  const helper = join(dirname(bin), "tests", "zorv-drag-source");
  assert.ok(existsSync(helper), `${helper} is built with zorv-desktop`);
  const notes = join(work, "dropped notes.jsonl");
  writeFileSync(notes, JSON.stringify({ title: "Dropped", text: "Dropped files reach the inbox." }) + "\n");
  const before = (await ctx.invoke("list_memory_inbox")).r.length;
  await ctx.listen("zorv://file-drop");
  const source = spawn(helper, [notes], {
    env: { PATH: process.env.PATH, DISPLAY: process.env.DISPLAY, XAUTHORITY: process.env.XAUTHORITY ?? "",
      QT_QPA_PLATFORM: "xcb", HOME: work },
    stdio: ["ignore", "pipe", "pipe"],
  });
  children.push(source);
  let out = "";
  source.stdout.on("data", (d) => { out += d; });
  source.stderr.on("data", (d) => { out += d; });
  const ended = new Promise((resolve) => source.on("exit", resolve));
  try {
    await until("the drag source", async () => out.includes("ready"));
    await xdo("mousemove", "60", "60");
    await sleep(300);
    await xdo("mousedown", "1");
    await sleep(300);
    for (const [x, y] of [[150, 150], [300, 250], [500, 350], [640, 400], [650, 410]]) {
      await xdo("mousemove", String(x), String(y));
      await sleep(150);
    }
    await sleep(300);
    await xdo("mouseup", "1");
    await until("the drag's end", async () => out.includes("dropped"), 10_000);
    assert.ok(out.includes("dropped on a target"), out);
    assert.deepEqual(await until("the file-drop event", async () => (await ctx.events("zorv://file-drop"))[0]),
      { paths: [notes] });
    const cards = await until("the dropped file in the inbox", async () => {
      const now = (await ctx.invoke("list_memory_inbox")).r;
      return now.length > before ? now : null;
    }, 20_000).catch(async (e) => {
      const toast = await ctx.page.evaluate(() => document.getElementById("toast")?.textContent);
      throw new Error(`${e.message}; the page says "${toast}"`);
    });
    assert.ok(JSON.stringify(cards).includes("Dropped files reach the inbox."), JSON.stringify(cards));
    await until("the page's toast", () => ctx.page.evaluate(
      () => /^Imported \d+ items to Memory Inbox$/.test(document.getElementById("toast")?.textContent ?? "")), 10_000);
  } finally {
    source.kill("SIGKILL");
    await Promise.race([ended, sleep(5000)]);
  }
}

async function shownWindow() {
  if (!process.env.DISPLAY) {
    console.log("desktop_ui_native: no X display, the shown-window checks are skipped");
    return;
  }
  const ctx = await openDesktopPage(bin, { prepareHome });
  sessions.push(ctx);
  try {
    const mainWindows = await until("the shown main window", async () => {
      const found = await visibleWindows("^Zorv$");
      return found.length ? found : null;
    });
    mkdirSync(artifacts, { recursive: true });
    await ctx.page.screenshot({ path: join(artifacts, "desktop_ui_native.png") });

    step("checkDialogs");
    await checkDialogs(ctx.page, ctx.desktop.home);
    step("checkConfirm");
    await checkConfirm(ctx.page, mainWindows);

    // The page cannot close (nor hide) its own window.
    await ctx.page.evaluate(() => window.close());
    await sleep(800);
    assert.deepEqual(await visibleWindows("^Zorv$"), mainWindows);
    assert.equal(await ctx.page.evaluate(() => document.visibilityState), "visible");

    step("checkDrop");
    await checkDrop(ctx);
  } finally {
    await ctx.stop();
  }
}

try {
  step("DevTools off loopback");
  await devtoolsRefusedOffLoopback();
  step("offscreen page");
  await offscreenPage();
  step("shown window");
  await shownWindow();
  console.log("desktop_ui_native: ok");
} catch (e) {
  console.error(e);
  for (const s of sessions) console.error(s.desktop.output());
  process.exitCode = 1;
} finally {
  for (const s of sessions) s.desktop.child.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
  clearTimeout(watchdog);
}
