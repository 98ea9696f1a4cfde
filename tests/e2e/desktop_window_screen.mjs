// The window on screens of several sizes and scales, under a real window manager (openbox, with
// a panel along the bottom edge): the first size and the minimum, title bar and borders
// included, fit the work area the manager leaves; where the default fits it is kept. Then a
// second start brings the window back from another virtual desktop, and says so, even while
// the page is too busy to answer.
// Usage: node desktop_window_screen.mjs <zorv-desktop>
// Exit code 77 (skipped) when Xvfb, openbox, trayer or wmctrl is not installed.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { secondStart, sleep, startDesktop } from "./desktop_process.mjs";
import { descendants } from "./process_tree.mjs";
import { onPath, startXSession } from "./x_session.mjs";

const [, , bin] = process.argv;
for (const tool of ["Xvfb", "openbox", "trayer", "wmctrl", "xdotool", "xwininfo"]) {
  if (!onPath(tool)) {
    console.log(`${tool} is not installed: skipped`);
    process.exit(77);
  }
}

// Screen, Qt's scale factor, and the client size expected when the default fits (null: cut).
const SCREENS = [
  { width: 1366, height: 768, scale: 1, secondStart: true },
  { width: 1920, height: 1080, scale: 2 },
  { width: 1920, height: 1080, scale: 1, keepsDefault: { width: 1220, height: 780 } },
];


async function onScreen({ width, height, scale, keepsDefault, secondStart: checkSecondStart }) {
  const where = `${width}x${height} at scale ${scale}`;
  const x = await startXSession({ width, height, wm: true, panel: true });
  let desktop;
  try {
    desktop = await startDesktop(bin, {
      args: [],
      extraEnv: {
        ...x.env, QT_QPA_PLATFORM: "xcb", QT_SCALE_FACTOR: String(scale),
        QTWEBENGINE_DISABLE_SANDBOX: "1",
      },
    });
    const [areaX, areaY, areaW, areaH] = await x.rootCardinals("_NET_WORKAREA");
    const id = await x.mainWindow();
    // Placed once the manager has framed it: the frame lies inside the work area.
    const g = await x.until(`${where}: the framed window inside the work area`, 20_000, async () => {
      const now = await x.geometry(id);
      const left = now.x - now.frame.left;
      const top = now.y - now.frame.top;
      const inside = now.frame.top > 0 && left >= areaX && top >= areaY
        && left + now.frame.left + now.width + now.frame.right <= areaX + areaW
        && top + now.frame.top + now.height + now.frame.bottom <= areaY + areaH;
      return inside ? now : null;
    }).catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await x.geometry(id))}, work area ${[areaX, areaY, areaW, areaH]}`); });
    // The minimum, in device pixels, leaves room for the frame too.
    assert.ok(g.min, `${where}: no minimum size hint`);
    assert.ok(g.min.width + g.frame.left + g.frame.right <= areaW
      && g.min.height + g.frame.top + g.frame.bottom <= areaH,
    `${where}: minimum ${JSON.stringify(g.min)} with frame ${JSON.stringify(g.frame)} exceeds ${areaW}x${areaH}`);
    if (keepsDefault) {
      assert.deepEqual({ width: g.width, height: g.height },
        { width: keepsDefault.width * scale, height: keepsDefault.height * scale }, where);
      assert.deepEqual(g.min, { width: 960 * scale, height: 640 * scale }, where);
    } else {
      // Cut to the height available, not smaller than it need be.
      assert.ok(g.height + g.frame.top + g.frame.bottom >= areaH - 2 * scale, `${where}: ${JSON.stringify(g)}`);
    }

    if (checkSecondStart) {
      // The user moves to another desktop and starts the program again: the window comes to
      // the desktop the user is on and has the focus.
      await x.run("wmctrl", ["-s", "1"]);
      await x.until("desktop 2 shown", 10_000, async () => (await x.rootCardinals("_NET_CURRENT_DESKTOP"))[0] === 1);
      const onDesktop = async () => Number(/=\s*(\d+)/.exec(await x.windowProps(id, "_NET_WM_DESKTOP"))[1]);
      assert.equal(await onDesktop(), 0);
      // The page may be too busy to answer at that moment (a loaded machine): the web engine's
      // helpers, the page's renderer among them, are stopped meanwhile, and the second start
      // still learns that the window came to the front.
      const helpers = descendants(desktop.child.pid);
      assert.ok(helpers.length > 0, "no helper process of the web engine");
      for (const pid of helpers) process.kill(pid, "SIGSTOP");
      let handed;
      try {
        handed = await secondStart(bin, desktop, { ...x.env, QT_QPA_PLATFORM: "xcb" });
      } finally {
        for (const pid of helpers) process.kill(pid, "SIGCONT");
      }
      assert.equal(handed.code, 0, JSON.stringify(handed));
      assert.ok(handed.stdout.includes(
        `Zorv is already running on this home (pid ${desktop.child.pid}): its window was brought to the front\n`),
      handed.stdout);
      assert.equal((await x.rootCardinals("_NET_CURRENT_DESKTOP"))[0], 1, "the user stays on the desktop they chose");
      assert.equal(await onDesktop(), 1);
      const active = /window id # (0x[0-9a-f]+)/i.exec(await x.run("xprop", ["-root", "_NET_ACTIVE_WINDOW"]));
      assert.equal(active && Number(active[1]), Number(id), "the window has the focus");
    }
    console.log(`${where}: ${g.width}x${g.height}, minimum ${g.min.width}x${g.min.height}, frame ${JSON.stringify(g.frame)}, work area ${areaW}x${areaH}: ok`);
  } catch (e) {
    if (desktop) e.message += `\n${desktop.output()}`;
    e.message += `\n${x.logs()}`;
    throw e;
  } finally {
    if (desktop) {
      desktop.child.kill("SIGINT");
      const ended = await Promise.race([desktop.exited, sleep(30_000).then(() => null)]);
      if (!ended) desktop.child.kill("SIGKILL");
      rmSync(desktop.home, { recursive: true, force: true });
    }
    await x.stop();
  }
}

try {
  for (const screen of SCREENS) await onScreen(screen);
} catch (e) {
  console.error(e);
  process.exitCode = 1;
}
