// What a user or an agent does to a running zorv-desktop's window from outside the program:
// the close a window manager sends when the close button is clicked, sent by the
// zorv-wm-close helper built beside the program's tests (a private X server has no window
// manager to send it), and a command through the program's UI bridge, as the agents' window
// tools send it.
import { execFile } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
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

// One UI bridge command ({action, ...}) to the program on `home`; answers the bridge's reply.
export async function uiBridgeCommand(home, command) {
  const session = JSON.parse(readFileSync(join(home, "ui-bridge.json"), "utf8"));
  const reply = await fetch(`http://127.0.0.1:${session.port}/ipc/command`, {
    method: "POST",
    headers: { Authorization: `Bearer ${session.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ request_id: randomUUID(), command }),
    signal: AbortSignal.timeout(20_000),
  });
  return reply.json();
}
