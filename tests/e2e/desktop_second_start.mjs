// One window per home: a second zorv-desktop started on the home of a running one hands over
// to it (the running window is shown and raised), says so and exits 0; a second one started
// hidden (as the autostart entry does) leaves the running window as it is and is refused.
// The first program runs on a private X server with no tray host ("System tray is
// unavailable"), its window hidden at start.
// Usage: tests/e2e/with_xvfb.sh node desktop_second_start.mjs <zorv-desktop>
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { freePort, secondStart, sleep, startDesktop, waitUntil } from "./desktop_process.mjs";
import { connectBrowser } from "./desktop_page.mjs";

const [, , bin] = process.argv;
if (!process.env.DISPLAY) {
  console.log("no DISPLAY: skipped");
  process.exit(77);
}
const xEnv = {
  DISPLAY: process.env.DISPLAY, QT_QPA_PLATFORM: "xcb",
  ...(process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {}),
};
const debugPort = await freePort();
const first = await startDesktop(bin, {
  args: ["--hidden-tray"],
  extraEnv: { ...xEnv, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}` },
});


let browser;
try {
  await first.waitForOutput("UI bridge listening");
  assert.match(first.output(), /System tray is unavailable/);
  browser = await connectBrowser(debugPort);
  const target = await browser.waitForTarget((t) => t.url() === "webui://localhost/index.html", { timeout: 60_000 });
  const page = await target.page();
  const visibility = () => page.evaluate(() => document.visibilityState);
  await waitUntil("the hidden page", async () => (await visibility()) === "hidden", 20_000);

  const pid = first.child.pid;
  const hidden = await secondStart(bin, first, xEnv, ["--hidden-tray"]);
  assert.equal(hidden.code, 101, JSON.stringify(hidden));
  assert.equal(hidden.stderr, `Zorv is already running on this home (pid ${pid})\n`);
  await sleep(1000);
  assert.equal(await visibility(), "hidden", "a hidden second start shows nothing");

  const handed = await secondStart(bin, first, xEnv);
  assert.equal(handed.code, 0, JSON.stringify(handed));
  assert.ok(handed.stdout.includes(
    `Zorv is already running on this home (pid ${pid}): its window was brought to the front\n`),
  handed.stdout);
  await waitUntil("the first window shown", async () => (await visibility()) === "visible", 20_000);
  // The first program runs on, its window shown; the second left no process behind.
  assert.equal(first.child.exitCode, null);
  console.log("second start: ok");
} catch (e) {
  console.error(e);
  console.error(first.output());
  process.exitCode = 1;
} finally {
  if (browser) browser.disconnect();
  first.child.kill("SIGINT");
  const ended = await Promise.race([first.exited, sleep(30_000).then(() => null)]);
  if (!ended) first.child.kill("SIGKILL");
  rmSync(first.home, { recursive: true, force: true });
}
