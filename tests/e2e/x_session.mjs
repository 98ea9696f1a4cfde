// A private X session for the window tests: Xvfb on a screen of the given size, optionally the
// openbox window manager (title bars, virtual desktops, focus) and a 32-pixel panel along the
// bottom edge that the manager keeps windows off (trayer with a strut), or a tray host at the top
// right corner with a private session bus (for the accessibility bus a tray menu is read
// through), and the X queries the tests make of it (xdotool, xprop, wmctrl).
import { execFile, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitUntil } from "./desktop_process.mjs";

export const onPath = (name) => spawnSync("sh", ["-c", `command -v ${name}`]).status === 0;

// Resolves to undefined after ms without keeping the process alive.
export const timeout = (ms) => new Promise((r) => setTimeout(r, ms).unref());

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = "";
    stream.on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.split("\n")[0].trim());
    });
    stream.on("end", () => reject(new Error("ended before writing a line")));
  });
}

// Options: width, height, wm (openbox with `desktops` virtual desktops), panel (needs wm),
// trayHost (a tray host without a strut and a session bus; the result's `trayPanel` is its
// window).
export async function startXSession({ width, height, wm = false, panel = false, desktops = 2, trayHost = false }) {
  const dir = mkdtempSync(join(tmpdir(), "zorv-xsession-"));
  const groups = []; // helper processes, each the leader of its own process group
  const helper = (cmd, args, env, extraFds = []) => {
    const child = spawn(cmd, args, { env, detached: true, stdio: ["ignore", "pipe", "pipe", ...extraFds] });
    child.log = "";
    child.stdout.on("data", (d) => { child.log += d; });
    child.stderr.on("data", (d) => { child.log += d; });
    child.on("error", (e) => { child.log += `${e}\n`; });
    groups.push(child);
    return child;
  };
  const stop = async () => {
    for (const g of [...groups].reverse()) {
      const gone = g.exitCode !== null || g.signalCode !== null ? Promise.resolve()
        : new Promise((resolve) => g.once("exit", resolve));
      try { process.kill(-g.pid, "SIGTERM"); } catch (_) { /* already gone */ }
      if (!(await Promise.race([gone.then(() => true), timeout(5_000)]))) {
        try { process.kill(-g.pid, "SIGKILL"); } catch (_) { /* already gone */ }
      }
    }
    rmSync(dir, { recursive: true, force: true });
  };
  const logs = () => groups.map((g) => `--- ${g.spawnfile}:\n${g.log}`).join("\n");
  try {
    // No reset when the last client leaves: the short-lived query tools must not make the
    // server drop a client that is connecting at that moment.
    const xvfb = helper("Xvfb",
      ["-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", `${width}x${height}x24`],
      { PATH: process.env.PATH }, ["pipe"]);
    const number = await Promise.race([firstLine(xvfb.stdio[3]), timeout(20_000)]);
    if (!/^\d+$/.test(number ?? "")) throw new Error(`Xvfb gave no display:\n${xvfb.log}`);
    const env = { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: dir, DISPLAY: `:${number}` };
    const run = (cmd, args) => new Promise((resolve, reject) => {
      execFile(cmd, args, { env, timeout: 30_000 }, (err, stdout, stderr) => {
        if (err) reject(new Error(`${cmd} ${args.join(" ")}: ${err.message}\n${stderr}`));
        else resolve(stdout);
      });
    });
    const until = (what, limitMs, probe) => waitUntil(what, () => probe().catch(() => undefined), limitMs, 100);
    await until("the X server", 20_000, () => run("xdotool", ["getdisplaygeometry"]));
    const rootCardinals = async (prop) => {
      const m = /=\s*(.*)$/.exec((await run("xprop", ["-root", prop])).trim());
      return m ? m[1].split(",").map((v) => Number(v.trim())) : null;
    };
    if (wm) {
      helper("openbox", ["--sm-disable"], env);
      await until("the window manager", 20_000, async () => (await rootCardinals("_NET_CURRENT_DESKTOP")) !== null);
      // Asked again until it holds: a request sent while the manager is still starting can be
      // lost, and the count then stays the manager's own.
      await until("the desktops", 20_000, async () => {
        if ((await rootCardinals("_NET_NUMBER_OF_DESKTOPS"))?.[0] === desktops) return true;
        await run("wmctrl", ["-n", String(desktops)]);
        return (await rootCardinals("_NET_NUMBER_OF_DESKTOPS"))?.[0] === desktops;
      });
    }
    if (panel) {
      helper("trayer", ["--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
        "--SetDockType", "true", "--SetPartialStrut", "true"], env);
      await until("the panel's strut in the work area", 20_000, async () => {
        const area = await rootCardinals("_NET_WORKAREA");
        return area && area[3] === height - 32;
      });
    }
    let trayPanel = null;
    if (trayHost) {
      // The accessibility bus and its registry are started on this bus on demand.
      const bus = helper("dbus-daemon", ["--session", "--nofork", "--print-address=1"], env);
      env.DBUS_SESSION_BUS_ADDRESS = await Promise.race([firstLine(bus.stdout), timeout(20_000)]);
      if (!env.DBUS_SESSION_BUS_ADDRESS) throw new Error(`dbus-daemon gave no address:\n${bus.log}`);
      helper("trayer", ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"], env);
      trayPanel = await until("the tray host", 20_000, async () =>
        (await run("xdotool", ["search", "--classname", "^panel$"])).trim().split("\n")[0]);
    }
    const windowProps = async (id, prop) => (await run("xprop", ["-id", id, prop])).trim();
    return {
      env, display: env.DISPLAY, run, until, stop, logs, rootCardinals, windowProps, trayPanel,
      // The main window of the program: the visible one titled "Zorv" (the tray icon is another).
      async mainWindow(limitMs = 60_000) {
        return until("the main window on the screen", limitMs, async () => {
          const ids = (await run("xdotool", ["search", "--onlyvisible", "--classname", "^zorv-desktop$"]))
            .trim().split("\n").filter(Boolean);
          for (const id of ids) {
            if ((await run("xdotool", ["getwindowname", id])).trim() === "Zorv") return id;
          }
          return null;
        });
      },
      // The client area and the frame around it on the screen, in device pixels.
      async geometry(id) {
        const info = await run("xwininfo", ["-id", id]);
        const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
        const extents = /=\s*(\d+), (\d+), (\d+), (\d+)/.exec(await windowProps(id, "_NET_FRAME_EXTENTS"));
        const [left, right, top, bottom] = extents ? extents.slice(1).map(Number) : [0, 0, 0, 0];
        const hints = await windowProps(id, "WM_NORMAL_HINTS");
        const min = /minimum size: (\d+) by (\d+)/.exec(hints);
        return {
          x: num("Absolute upper-left X"), y: num("Absolute upper-left Y"),
          width: num("Width"), height: num("Height"),
          frame: { left, right, top, bottom },
          min: min ? { width: Number(min[1]), height: Number(min[2]) } : null,
        };
      },
    };
  } catch (e) {
    const text = logs();
    await stop();
    throw new Error(`${e.message}\n${text}`);
  }
}
