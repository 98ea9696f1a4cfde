// Window commands of a real zorv-desktop, called through its page the way the page's own code
// calls them (`zorvHost.core.invoke`), with the page's `zorv://` events recorded as the page receives
// them. Run under Xvfb (`xvfb-run -a node <script> <zorv-desktop>`): with DISPLAY set the
// window is shown on that X server, else the program runs offscreen.
import { rmSync } from "node:fs";
import { freePort, sleep, startDesktop } from "./desktop_process.mjs";
import { connectBrowser } from "./desktop_page.mjs";

const PAGE_URL = "webui://localhost/index.html";

// Starts the program (options as startDesktop's; `shown` false keeps it hidden in the tray)
// and answers {desktop, page, invoke, events, waitForEvent, stop}. `invoke(name, args)` gives
// {ok: true, r} or {ok: false, e}; `events(name)` the payloads of `name` received so far.
export async function openDesktopPage(bin, { extraEnv = {}, shown = true, ...options } = {}) {
  const debugPort = await freePort();
  const display = process.env.DISPLAY;
  const env = {
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    ...(display ? { DISPLAY: display, QT_QPA_PLATFORM: "xcb" } : {}),
    ...(display && process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {}),
    ...extraEnv,
  };
  const desktop = await startDesktop(bin, {
    ...options, extraEnv: env, args: options.args ?? (shown ? [] : ["--hidden-tray"]),
  });
  let browser;
  try {
    browser = await connectBrowser(debugPort);
    const target = await browser.waitForTarget((t) => t.url() === PAGE_URL, { timeout: 60_000 });
    const page = await target.page();
    const invoke = (name, args = {}) => page.evaluate((n, a) => window.zorvHost.core.invoke(n, a).then(
      (r) => ({ ok: true, r }), (e) => ({ ok: false, e })), name, args);
    // The channel may still be connecting right after load: wait for its first answer.
    let first;
    for (let i = 0; i < 80 && !first; i++) {
      first = await invoke("get_ui_prefs").catch(() => undefined);
      if (!first) await sleep(250);
    }
    if (!first) throw new Error("the page's channel never answered");
    // Every event the page receives is recorded, whatever its name.
    await page.evaluate(() => {
      if (window.__e2eEvents) return;
      window.__e2eEvents = [];
      window.__e2eListen = (name) => window.zorvHost.event.listen(
        name, (evt) => window.__e2eEvents.push({ name, payload: evt.payload }));
    });
    const listened = new Set();
    const listen = async (name) => {
      if (listened.has(name)) return;
      listened.add(name);
      await page.evaluate((n) => window.__e2eListen(n), name);
    };
    const events = async (name) => {
      await listen(name);
      return page.evaluate((n) => window.__e2eEvents.filter((e) => e.name === n).map((e) => e.payload), name);
    };
    // Resolves with the first payload of `name` for which `pred` holds.
    const waitForEvent = async (name, pred = () => true, limitMs = 30_000) => {
      await listen(name);
      const until = Date.now() + limitMs;
      for (;;) {
        const hit = (await events(name)).find(pred);
        if (hit !== undefined) return hit;
        if (Date.now() > until) throw new Error(`no matching ${name} event in ${limitMs} ms`);
        await sleep(100);
      }
    };
    const stop = async ({ keepHome = false } = {}) => {
      browser.disconnect();
      desktop.child.kill("SIGINT");
      const ended = await Promise.race([desktop.exited, sleep(30_000).then(() => null)]);
      if (!ended) desktop.child.kill("SIGKILL");
      if (!keepHome) rmSync(desktop.home, { recursive: true, force: true });
      return ended;
    };
    return { desktop, page, invoke, listen, events, waitForEvent, stop };
  } catch (e) {
    if (browser) browser.disconnect();
    desktop.child.kill("SIGKILL");
    throw new Error(`${e.stack ?? e}\n${desktop.output()}`);
  }
}
