// The page of a running zorv-desktop, driven with puppeteer-core through Qt's DevTools
// endpoint (QTWEBENGINE_REMOTE_DEBUGGING): window commands called from the page the way the
// page's own code calls them, with their answers and their error texts.
import assert from "node:assert/strict";
import puppeteer from "puppeteer-core";
import { sleep } from "./desktop_process.mjs";

const PAGE_URL = "webui://localhost/index.html";

// Resolves once the endpoint answers (Qt opens it with the first page).
export async function connectBrowser(debugPort, limitMs = 60_000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      return await puppeteer.connect({
        browserURL: `http://127.0.0.1:${debugPort}`, defaultViewport: null,
      });
    } catch (e) {
      if (Date.now() > deadline) throw new Error(`no DevTools endpoint on ${debugPort}: ${e}`);
      await sleep(250);
    }
  }
}

// Calls `zorvHost.core.invoke(name, args)` in the page: {ok: true, r: result} or {ok: false, e: error}.
function invoke(page, name, args) {
  return page.evaluate((n, a) => window.zorvHost.core.invoke(n, a).then(
    (r) => ({ ok: true, r }), (e) => ({ ok: false, e })), name, args);
}

// The page's first answer to `name`: the channel may still be connecting right after load.
async function firstAnswer(page, name, args, limitMs = 60_000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const answer = await invoke(page, name, args).catch(() => undefined);
    if (answer || Date.now() > deadline) return answer;
    await sleep(250);
  }
}

async function mainPage(browser) {
  const target = await browser.waitForTarget((t) => t.url() === PAGE_URL, { timeout: 60_000 });
  return target.page();
}

// Returns once the page has loaded, its channel answers and its start-up has ended. A command
// the program sends the page before then is lost with nobody to receive it, or waits behind the
// start-up's own work (on a busy machine longer than the bridge's limit), which a test timing
// the page's answers must not count against the page. Start-up has ended when the page says so
// and then runs its timers on time for a second: the first frames of its views are drawn.
export async function waitForPageChannel(debugPort, limitMs = 90_000) {
  const browser = await connectBrowser(debugPort);
  try {
    const page = await mainPage(browser);
    const answer = await firstAnswer(page, "get_ui_prefs", {});
    assert.ok(answer?.ok, `the page's channel never answered: ${JSON.stringify(answer)}`);
    await page.waitForFunction(() => document.documentElement.dataset.startedUp === "true",
      { timeout: limitMs, polling: 100 });
    const quiet = await page.evaluate((limit) => new Promise((resolve) => {
      const end = performance.now() + limit;
      let since = performance.now();
      let last = since;
      const tick = () => {
        const now = performance.now();
        if (now - last > 250) since = now;
        last = now;
        if (now - since >= 1000) resolve(true);
        else if (now > end) resolve(false);
        else setTimeout(tick, 50);
      };
      setTimeout(tick, 50);
    }), limitMs);
    assert.ok(quiet, `the page never ran its timers on time for a second within ${limitMs} ms`);
  } finally {
    browser.disconnect();
  }
}

// A command's JSON answer, an unknown command, a missing and an ill-typed argument, and the
// answer to a UI-bridge request nobody waits for.
export async function checkPageChannel(debugPort) {
  const browser = await connectBrowser(debugPort);
  try {
    const page = await mainPage(browser);
    assert.deepEqual(await firstAnswer(page, "list_projects", {}, 10_000), { ok: true, r: [] });
    assert.deepEqual(await invoke(page, "set_Theme", { theme: "dark" }),
      { ok: false, e: "Command set_Theme not found" });
    assert.deepEqual(await invoke(page, "ui_bridge_reply", {}),
      { ok: false, e: "command ui_bridge_reply missing required key response" });
    assert.deepEqual(await invoke(page, "ui_bridge_reply", { response: 5 }), {
      ok: false,
      e: "invalid args `response` for command `ui_bridge_reply`: invalid type: integer `5`, expected struct UiResponse",
    });
    assert.deepEqual(
      await invoke(page, "ui_bridge_reply", { response: { request_id: "nobody", ok: true } }),
      { ok: true, r: null });
    // Arguments that are not an object are refused, not read as no arguments.
    assert.deepEqual(await invoke(page, "list_projects", [1]), {
      ok: false,
      e: "invalid args for command `list_projects`: invalid type: sequence, expected a map",
    });
  } finally {
    browser.disconnect();
  }
}

// A hidden window's page keeps its timers: a 20 ms interval ticks at its own pace, where a
// throttled background page gets at most one tick a second. The gaps between ticks tell the two
// apart: a busy machine delays a running page's ticks and thins them out, but whenever the page
// gets to run its ticks come 20 ms apart, which a throttled page's never do.
export async function checkHiddenPageTimers(debugPort) {
  const browser = await connectBrowser(debugPort);
  try {
    const target = await browser.waitForTarget((t) => t.url() === PAGE_URL, { timeout: 60_000 });
    const page = await target.page();
    const run = await page.evaluate(() => new Promise((resolve) => {
      const at = [];
      const id = setInterval(() => { at.push(performance.now()); }, 20);
      setTimeout(() => {
        clearInterval(id);
        const gaps = at.slice(1).map((t, i) => t - at[i]);
        resolve({ ticks: at.length, shortGaps: gaps.filter((g) => g < 200).length,
          hidden: document.visibilityState });
      }, 2000);
    }));
    assert.equal(run.hidden, "hidden", "the window must be hidden for this check to mean anything");
    assert.ok(run.shortGaps >= 5,
      `a hidden page's 20 ms timer ran ${run.ticks} times in 2 s, ${run.shortGaps} of them within 200 ms of the last`);
  } finally {
    browser.disconnect();
  }
}
