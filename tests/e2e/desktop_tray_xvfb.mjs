// The real zorv-desktop with its window shown on a private X server (Xvfb) and its tray icon
// docked in a real tray host (trayer): the icon's tooltip and menu are read from outside the
// process through the accessibility bus, the page is driven through Qt's DevTools endpoint,
// the brain view stops drawing while the menu's "Hide to Tray" has hidden the window and draws
// again after "Show Zorv", the sleep items turn the page's sleep pill, and the program is ended
// with the menu's "Quit Zorv".
// Usage: node desktop_tray_xvfb.mjs <zorv-desktop>
// Exit code 77 (skipped) when Xvfb or trayer is not installed.
import assert from "node:assert/strict";
import { existsSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { freePort, startDesktop } from "./desktop_process.mjs";
import { onPath, startXSession, timeout } from "./x_session.mjs";
import { checkPageChannel, connectBrowser } from "./desktop_page.mjs";

const SKIP = 77;
const TOOLTIP = "Zorv \u2014 Personal Mindspan (Smart Sleep Ready)";
const MENU = [
  ["menu item", "Show Zorv"],
  ["menu item", "Hide to Tray (0% GPU)"],
  ["separator", ""],
  ["menu item", "Sleep Now (0% GPU & CPU)"],
  ["menu item", "Wake Zorv"],
  ["menu item", "Sync Agent Chats Now"],
  ["menu item", "Show GPU VRAM & Sleep Status"],
  ["separator", ""],
  ["menu item", "Quit Zorv"],
];

const [, , bin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
for (const tool of ["Xvfb", "trayer"]) {
  if (!onPath(tool)) {
    console.log(`${tool} is not installed: skipped`);
    process.exit(SKIP);
  }
}
// Debian's python3-pyatspi belongs to the system interpreter, not to one a PATH may put first.
const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

const run = (cmd, args) => x.run(cmd, args);
const until = (what, limitMs, probe) => x.until(what, limitMs, probe);

let desktop;
// The tray host at the top right corner, clear of the 1280x800 window at the top left.
const x = await startXSession({ width: 1920, height: 1080, trayHost: true });
const { env, display, trayPanel: panel } = x;
try {
  const debugPort = await freePort();
  desktop = await startDesktop(bin, {
    args: [],
    extraEnv: {
      DISPLAY: display, QT_QPA_PLATFORM: "xcb", XDG_RUNTIME_DIR: env.XDG_RUNTIME_DIR,
      DBUS_SESSION_BUS_ADDRESS: env.DBUS_SESSION_BUS_ADDRESS,
      QT_LINUX_ACCESSIBILITY_ALWAYS_ON: "1",
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      // WebGL under the software renderer needs the engine's sandbox off here.
      QTWEBENGINE_DISABLE_SANDBOX: "1",
    },
  });
  assert.doesNotMatch(desktop.output(), /System tray is unavailable/);

  // The window is really on the screen.
  const windows = await run("xdotool", ["search", "--onlyvisible", "--classname", "^zorv-desktop$"]);
  const titles = await Promise.all(windows.trim().split("\n").map((w) =>
    run("xdotool", ["getwindowname", w]).then((t) => t.trim())));
  assert.ok(titles.includes("Zorv"), `no visible window "Zorv" among ${JSON.stringify(titles)}`);

  // The icon is an X window embedded in the tray host's panel: its position on the screen.
  const icon = await until("the icon docked in the tray host", 20_000, async () => {
    const tree = await run("xwininfo", ["-tree", "-id", panel]);
    const m = tree.match(
      /\("zorv-desktop" "zorv-desktop"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
    return m && { w: +m[1], h: +m[2], x: +m[3], y: +m[4] };
  });
  assert.ok(icon.w > 0 && icon.h > 0, JSON.stringify(icon));

  await checkPageChannel(debugPort);

  const a11y = async (what) =>
    JSON.parse(await run(python, [join(here, "tray_a11y.py"), what]));
  const cx = String(icon.x + Math.floor(icon.w / 2));
  const cy = String(icon.y + Math.floor(icon.h / 2));

  // Hovering the icon shows its tooltip; the pointer is moved in from outside each time so
  // that the hover starts anew.
  let tip = { tooltip: null };
  for (let i = 0; i < 3 && tip.tooltip === null; i++) {
    await run("xdotool", ["mousemove", "600", "900", "mousemove", cx, cy]);
    tip = await a11y("tooltip");
  }
  assert.equal(tip.tooltip, TOOLTIP);

  // A right click opens the menu: seven items and two separators, in order.
  await run("xdotool", ["mousemove", cx, cy, "click", "3"]);
  const menu = await a11y("menu");
  assert.ok(menu.entries, "the tray menu did not open");
  assert.equal(menu.role, "popup menu");
  assert.deepEqual(menu.entries.map((e) => [e.role, e.name]), MENU);
  await run("xdotool", ["key", "Escape"]);

  // Clicks a menu entry where the menu shows it (the menu opened anew when it is not open).
  const clickEntry = async (name) => {
    await run("xdotool", ["mousemove", cx, cy, "click", "3"]);
    const shown = await a11y("menu");
    const entry = (shown.entries || []).find((e) => e.name === name);
    assert.ok(entry, `no menu entry ${name}`);
    const [x, y, w, h] = entry.rect;
    await run("xdotool",
      ["mousemove", String(x + Math.floor(w / 2)), String(y + Math.floor(h / 2)), "click", "1"]);
  };

  // The brain view draws while the window is shown, stops while "Hide to Tray" has hidden it
  // (no frame is requested: the rail's line reads paused, the live counter is gone) and draws
  // again once "Show Zorv" has brought the window back.
  const browser = await connectBrowser(debugPort);
  try {
    const target = await browser.waitForTarget((t) => t.url() === "webui://localhost/index.html",
      { timeout: 60_000 });
    const page = await target.page();
    const call = (name, args = {}) => page.evaluate((n, a) => window.zorvHost.core.invoke(n, a), name, args);
    await call("save_ui_prefs", { prefs: { ...(await call("get_ui_prefs")), wizard_completed: true, show_perf_hud: true } });
    await page.reload({ waitUntil: "load" });
    const brain = () => page.evaluate(() => ({
      line: document.getElementById("sidebar-fps-text").textContent,
      badge: document.getElementById("perf-hud-badge").classList.contains("hidden")
        ? null : document.getElementById("perf-hud-text").textContent,
    }));
    const drawing = async () => {
      const b = await brain();
      const m = b.badge && /^(\d+) calls · (\d+) FPS/.exec(b.badge);
      return m && Number(m[1]) > 0 ? b : null;
    };
    await until("the brain view drawing", 60_000, drawing);
    await clickEntry("Hide to Tray (0% GPU)");
    // The icon is a window of the program too: the main window is the one titled "Zorv".
    await until("the window hidden", 20_000, async () => {
      const out = await run("xdotool", ["search", "--onlyvisible", "--classname", "^zorv-desktop$"])
        .catch(() => "");
      const ids = out.trim().split("\n").filter(Boolean);
      const titles = await Promise.all(ids.map((w) =>
        run("xdotool", ["getwindowname", w]).then((t) => t.trim(), () => "")));
      return titles.includes("Zorv") ? null : true;
    });
    await until("the paused brain view", 20_000, async () => {
      const b = await brain();
      return b.line === "0 FPS · Tray 0% GPU" && b.badge === null ? b : null;
    });
    await clickEntry("Show Zorv");
    await until("the brain view drawing again", 30_000, drawing);

    // The tray's sleep items reach the page's sleep pill through the sleep-state event.
    const pill = () => page.evaluate(() => ({
      text: document.getElementById("sleep-mode-text").textContent,
      dot: document.querySelector("#sleep-mode-pill .dot").className,
    }));
    await clickEntry("Sleep Now (0% GPU & CPU)");
    await until("the pill in deep sleep", 20_000, async () => {
      const p = await pill();
      return p.text === "Deep Sleep" && p.dot === "dot offline" ? p : null;
    });
    await until("the brain view paused by sleep", 20_000, async () =>
      ((await brain()).line === "0 FPS · Deep Sleep (0% GPU)" ? true : null));
    await clickEntry("Wake Zorv");
    await until("the pill awake", 20_000, async () => {
      const p = await pill();
      return p.text === "Awake" && p.dot === "dot online" ? p : null;
    });
    await until("the brain view drawing after waking", 30_000, drawing);
  } finally {
    browser.disconnect();
  }

  // "Quit Zorv", clicked where the menu shows it, ends the program normally.
  await clickEntry("Quit Zorv");
  const ended = await Promise.race([desktop.exited, timeout(60_000).then(() => null)]);
  assert.ok(ended, "zorv-desktop did not end after Quit Zorv");
  assert.equal(ended.signal, null);
  assert.equal(ended.code, 0);
  assert.match(desktop.output(), /Zorv desktop stopped/);
  console.log("tray under Xvfb: ok");
} catch (e) {
  console.error(e);
  if (desktop) console.error(desktop.output());
  console.error(x.logs());
  process.exitCode = 1;
} finally {
  if (desktop && desktop.child.exitCode === null && desktop.child.signalCode === null) {
    desktop.child.kill("SIGKILL");
  }
  // The tray host and the session bus (with the accessibility services it started) before
  // the X server they are clients of.
  await x.stop();
  if (desktop) rmSync(desktop.home, { recursive: true, force: true });
}
