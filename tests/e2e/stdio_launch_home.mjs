// `tool_launch_desktop` called through a stdio server started on a home of its own (`zorv
// --home H mcp --stdio`, the entry the wiring writes, and `ZORV_HOME=H zorv mcp --stdio`),
// with the user's HOME elsewhere: the desktop it starts serves H (its MCP server listens where
// H's network.json says, on the loopback address) and writes its session file into H; nothing
// is created under the user's default home.
// Usage: node stdio_launch_home.mjs <zorv-desktop> <zorv>
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { freePort, portOpen, sleep, waitUntil } from "./desktop_process.mjs";
import * as stateless from "./stateless_client.mjs";

const [, , desktopBin, cliBin] = process.argv;

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

const cases = [
  ["--home", (home) => ({ args: ["--home", home, "mcp", "--stdio"], env: {} })],
  ["ZORV_HOME", (home) => ({ args: ["mcp", "--stdio"], env: { ZORV_HOME: home } })],
];
for (const [name, how] of cases) {
  const home = mkdtempSync(join(tmpdir(), "zorv-e2e-launch-home-"));
  const user = mkdtempSync(join(tmpdir(), "zorv-e2e-launch-user-"));
  const port = await freePort();
  writeFileSync(join(home, "network.json"),
    JSON.stringify({ bind_ip: "127.0.0.1", port, tls_mode: "local_ca" }));
  const { args, env } = how(home);
  const client = stateless.stdioClient(cliBin, args, {
    PATH: process.env.PATH, HOME: user, XDG_CONFIG_HOME: join(user, ".config"), NO_COLOR: "1",
    QT_QPA_PLATFORM: "offscreen", ZORV_DESKTOP_BIN: desktopBin, ...env,
  }, () => stateless.revisionMeta("zorv-e2e-launch-home"));
  let pid;
  try {
    const reply = await client.call("tools/call",
      { name: "tool_launch_desktop", arguments: { wait_ready_ms: 15000 } });
    const launched = reply.result?.structuredContent;
    assert.ok(launched?.ok && launched.launched && launched.ready, `${name}: ${JSON.stringify(reply)}`);
    pid = launched.pid;
    const session = JSON.parse(readFileSync(join(home, "ui-bridge.json"), "utf8"));
    assert.equal(session.pid, pid, name);
    assert.equal(session.host, "127.0.0.1", name);
    // The started desktop is H's: its HTTPS server on H's port, its token in H.
    await waitUntil(`${name}: the desktop's MCP port`, () => portOpen(port), 30_000);
    assert.ok(existsSync(join(home, "auth_token")), name);
    assert.ok(!existsSync(join(user, ".zorv")), `${name}: a home was made in the user's folder`);
  } finally {
    await client.close();
    if (pid && alive(pid)) {
      process.kill(pid, "SIGINT");
      const until = Date.now() + 30_000;
      while (alive(pid) && Date.now() < until) await sleep(100);
      if (alive(pid)) process.kill(pid, "SIGKILL");
    }
    rmSync(home, { recursive: true, force: true });
    rmSync(user, { recursive: true, force: true });
  }
}
console.log("tool_launch_desktop from a stdio server on --home and on ZORV_HOME starts that home's desktop");
