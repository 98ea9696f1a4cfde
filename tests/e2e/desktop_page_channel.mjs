// Drives the page of a real zorv-desktop (offscreen, hidden in the tray, temporary home)
// through Qt's DevTools endpoint (its channel, and its timers while hidden), then stops it
// with SIGINT.
// Usage: node desktop_page_channel.mjs <zorv-desktop>
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { freePort, startDesktop } from "./desktop_process.mjs";
import { checkHiddenPageTimers, checkPageChannel } from "./desktop_page.mjs";

const [, , bin] = process.argv;
const debugPort = await freePort();
const desktop = await startDesktop(bin, {
  extraEnv: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}` },
});
try {
  await checkPageChannel(debugPort);
  await checkHiddenPageTimers(debugPort);
  desktop.child.kill("SIGINT");
  const { code, signal } = await desktop.exited;
  assert.equal(signal, null);
  assert.equal(code, 0);
  console.log("page channel: ok");
} catch (e) {
  desktop.child.kill("SIGKILL");
  console.error(e);
  console.error(desktop.output());
  process.exitCode = 1;
} finally {
  rmSync(desktop.home, { recursive: true, force: true });
}
