// The close a window manager sends when the user clicks a window's close button, sent to the
// shown windows of a running zorv-desktop by the zorv-wm-close helper built beside its tests
// (a private X server has no window manager to send it).
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { waitUntil } from "./desktop_process.mjs";

// The helper's path beside the program's binary, or null where it was not built (no Xlib).
export function wmCloseHelper(bin) {
  const helper = join(dirname(bin), "tests", "zorv-wm-close");
  return existsSync(helper) ? helper : null;
}

// Sends the close to the program's shown window once it is mapped; answers the X window ids.
export function sendWmClose(helper, pid, env, limitMs = 20_000) {
  const once = () => new Promise((resolve) => {
    execFile(helper, [String(pid)], { env, timeout: 10_000 }, (err, stdout) =>
      resolve(err ? null : stdout.trim().split("\n").filter(Boolean)));
  });
  return waitUntil("a shown window to close", once, limitMs, 200);
}
