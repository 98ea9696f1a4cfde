// Closing the window where no tray could bring it back: the program runs on a private X
// server with no tray host ("System tray is unavailable") and gets the close a window manager
// sends for a click on the close button. It keeps running with its window minimised (still
// mapped on the X server, not hidden and not gone), says how to bring it back, and the UI
// bridge's focus command and a second start each bring the window back.
// Usage: tests/e2e/with_xvfb.sh node desktop_trayless_close.mjs <zorv-desktop>
// Exit code 77 (skipped) without an X display or the close helper.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { sleep, startDesktop, waitUntil } from "./desktop_process.mjs";
import { sendWmClose, uiBridgeCommand, wmCloseHelper } from "./window_actions.mjs";

const [, , bin] = process.argv;
const helper = wmCloseHelper(bin);
if (!process.env.DISPLAY || !helper) {
  console.log(process.env.DISPLAY ? "zorv-wm-close was not built: skipped" : "no DISPLAY: skipped");
  process.exit(77);
}
const xEnv = {
  DISPLAY: process.env.DISPLAY, QT_QPA_PLATFORM: "xcb",
  ...(process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {}),
};
const CLOSED =
  "No system tray: the closed window was minimised; start zorv-desktop again to bring it back, "
  + "or choose Quit Zorv to end the program";

const first = await startDesktop(bin, { args: [], extraEnv: xEnv });

const bridge = (action) => uiBridgeCommand(first.home, { action });
// The window as the bridge reports it; null while the page cannot answer yet.
const windowState = async () => {
  const r = await bridge("get_state");
  return r.ok ? r.state.window : null;
};
const mapState = (id) => new Promise((resolve) => {
  execFile("xwininfo", ["-id", id], { env: xEnv, timeout: 10_000 }, (err, stdout) =>
    resolve(err ? "gone" : (/Map State: (\w+)/.exec(stdout) ?? [, "unknown"])[1]));
});

// Closes the window and checks what is left: the program, and its window minimised, not hidden.
async function closeAndCheck(times) {
  const ids = await sendWmClose(helper, first.child.pid, xEnv);
  await waitUntil("the minimised window", async () => (await windowState())?.minimized, 20_000);
  await sleep(500);
  assert.equal(first.child.exitCode, null, "the program runs on");
  const w = await windowState();
  assert.equal(w?.minimized, true, JSON.stringify(w));
  // A hidden window is unmapped; a minimised one stays mapped here, with no window manager
  // to iconify it.
  for (const id of ids) assert.equal(await mapState(id), "IsViewable", `window ${id} after the close`);
  assert.equal(first.output().split(CLOSED).length - 1, times, first.output());
}

function secondStart() {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, [], {
      env: { PATH: process.env.PATH, HOME: first.home, ZORV_HOME: first.home, NO_COLOR: "1", ...xEnv },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stdout = "";
    child.stdout.on("data", (d) => { stdout += d; });
    child.stderr.on("data", (d) => { stdout += d; });
    const timer = setTimeout(() => { child.kill("SIGKILL"); reject(new Error("the second start hung")); }, 60_000);
    child.on("exit", (code) => { clearTimeout(timer); resolve({ code, stdout }); });
  });
}

try {
  await first.waitForOutput("UI bridge listening");
  assert.match(first.output(), /System tray is unavailable/);
  await waitUntil("the shown window", async () => (await windowState())?.visible, 60_000);

  await closeAndCheck(1);
  const focused = await bridge("focus_window");
  assert.equal(focused.ok, true, JSON.stringify(focused));
  await waitUntil("the window back after focus", async () => (await windowState())?.minimized === false, 20_000);

  await closeAndCheck(2);
  const handed = await secondStart();
  assert.equal(handed.code, 0, JSON.stringify(handed));
  assert.match(handed.stdout, /its window was brought to the front/);
  await waitUntil("the window back after a second start", async () => {
    const w = await windowState();
    return w?.visible && w.minimized === false;
  }, 20_000);
  assert.equal(first.child.exitCode, null);
  console.log("trayless close: ok");
} catch (e) {
  console.error(e);
  console.error(first.output());
  process.exitCode = 1;
} finally {
  first.child.kill("SIGINT");
  const ended = await Promise.race([first.exited, sleep(30_000).then(() => null)]);
  if (!ended) first.child.kill("SIGKILL");
  rmSync(first.home, { recursive: true, force: true });
}
