// The set-up commands of a real zorv-desktop through its page: the start-up record with the
// model API key hidden, the bearer token rotated under a live MCP client, an agent's entry
// written by the harness switch and started as the agent starts it, and the endpoint moved to
// another port. The build puts the command-line program beside the program, as an install
// does, so the entries name that `zorv`.
// Usage: xvfb-run -a node desktop_cmds_setup.mjs <zorv-desktop> <zorv>
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { get as httpsGet } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { openDesktopPage } from "./desktop_commands.mjs";
import { freePort, portOpen } from "./desktop_process.mjs";

const [, , desktopArg, cliArg] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);
const kSecret = "sk-e2e-never-shown-0123456789";

const config = mkdtempSync(join(tmpdir(), "zorv-e2e-xdg-"));
let session;
// No step may hang the run: past the limit the program is killed and the run fails.
const watchdog = setTimeout(() => {
  console.error("desktop_cmds_setup: time limit reached");
  session?.desktop.child.kill("SIGKILL");
  rmSync(config, { recursive: true, force: true });
  process.exit(1);
}, 270_000);

function health(port, ca) {
  return new Promise((resolve, reject) => {
    const req = httpsGet({ host: "127.0.0.1", port, path: "/health", ca, timeout: 10_000 }, (res) => {
      let body = "";
      res.on("data", (d) => { body += d; });
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("timeout", () => req.destroy(new Error("health timed out")));
    req.on("error", reject);
  });
}

// The official MCP client over HTTPS with `token`: resolves true when it connected and listed
// the tools, false when the server refused it.
async function sdkConnects(url, token, caPath) {
  try {
    await run(process.execPath, [join(here, "model_tools_client.mjs")], {
      cwd: here, timeout: 60_000,
      env: { PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: caPath, ZORV_MCP_URL: url,
        ZORV_TOKEN: token, ZORV_CALLS: "[]" },
    });
    return true;
  } catch (e) {
    if (e.killed) throw new Error("the MCP client timed out");
    return false;
  }
}

let failed = false;
try {
  const desktopBin = realpathSync(desktopArg);
  const cliBin = realpathSync(cliArg);
  assert.equal(dirname(cliBin), dirname(desktopBin), "zorv is not beside zorv-desktop");
  session = await openDesktopPage(desktopBin, {
    extraEnv: { XDG_CONFIG_HOME: config },
    prepareHome: (home) => writeFileSync(join(home, "models.json"), JSON.stringify({
      mode: "api", endpoint_url: "http://127.0.0.1:9/v1", api_key: kSecret, embed_model: "embed",
    })),
  });
  const { desktop, invoke } = session;
  const ok = async (name, args) => {
    const reply = await invoke(name, args);
    assert.ok(reply.ok, `${name}: ${JSON.stringify(reply)}`);
    return reply.r;
  };

  // The start-up record: sixteen keys in their order, the stored key never shown.
  const boot = await ok("get_bootstrap_state");
  assert.deepEqual(Object.keys(boot), [
    "app_version", "zorv_home", "ui_prefs", "network", "machine_profile", "capacity",
    "model_config", "installed_models", "download_suggestions", "startup_status", "git_memory",
    "harnesses", "projects", "telemetry", "ui_session", "pending_model_redownload"]);
  assert.equal(boot.app_version, "0.3.0");
  assert.equal(boot.model_config.api_key, "[REDACTED]");
  assert.ok(!JSON.stringify(boot).includes(kSecret));
  assert.equal(boot.network.port, desktop.port);
  assert.equal(boot.network.https_live, true);

  // Rotation: the old token is refused on the next request, the new one accepted.
  const oldToken = await ok("get_bearer_token");
  assert.equal(oldToken, readFileSync(desktop.tokenPath, "utf8").trim());
  assert.equal(await sdkConnects(desktop.mcpUrl, oldToken, desktop.caPath), true);
  const newToken = await ok("rotate_bearer_token");
  assert.match(newToken, /^zorv_[0-9a-f]{64}$/);
  assert.notEqual(newToken, oldToken);
  assert.equal(await ok("get_bearer_token"), newToken);
  assert.equal(await sdkConnects(desktop.mcpUrl, oldToken, desktop.caPath), false);
  assert.equal(await sdkConnects(desktop.mcpUrl, newToken, desktop.caPath), true);

  // The harness switch writes a stdio entry naming the `zorv` beside the program; the SDK's
  // stdio client starts exactly that entry, as the agent would.
  const listed = await ok("wire_harness_toggle", { target: "claude-code", enabled: true });
  assert.deepEqual(listed.map((s) => s.target),
    ["vovoreroder", "claude-code", "claude-desktop", "codex", "grok"]);
  assert.equal(listed.find((s) => s.target === "claude-code").wired, true);
  const entry = JSON.parse(readFileSync(join(desktop.home, ".claude.json"), "utf8")).mcpServers.zorv;
  assert.equal(entry.type, "stdio");
  assert.equal(entry.command, cliBin);
  assert.ok(!JSON.stringify(entry).includes(newToken));
  const env = { PATH: process.env.PATH, HOME: desktop.home, ZORV_HOME: desktop.home,
    XDG_CONFIG_HOME: config };
  const transport = new StdioClientTransport({
    command: entry.command, args: entry.args, env: { ...env, ...(entry.env ?? {}) }, stderr: "pipe",
  });
  const client = new Client({ name: "zorv-e2e-setup", version: "1.0.0" });
  await Promise.race([client.connect(transport),
    new Promise((_, reject) => setTimeout(() => reject(new Error("stdio connect timed out")), 60_000))]);
  const tools = (await client.listTools()).tools.map((t) => t.name);
  assert.ok(tools.includes("ctx_retrieve"), tools.join(","));
  await client.close();
  const unwired = await ok("wire_harness_toggle", { target: "claude-code", enabled: false });
  assert.equal(unwired.find((s) => s.target === "claude-code").wired, false);

  // The endpoint moves: /health answers on the new port and the old one is closed.
  const ca = readFileSync(desktop.caPath);
  const moved = await freePort();
  const status = await ok("reload_network", { bindIp: " 127.0.0.1 ", port: moved });
  assert.deepEqual([status.bind_ip, status.port, status.https_live], ["127.0.0.1", moved, true]);
  assert.deepEqual(await health(moved, ca), { status: 200, body: '{"status":"ok"}' });
  assert.equal(await portOpen(desktop.port), false);
  assert.equal(JSON.parse(readFileSync(join(desktop.home, "network.json"), "utf8")).port, moved);

  // An address this machine does not own: the bind error, and no server afterwards.
  const away = await invoke("reload_network", { bindIp: "192.0.2.1", port: 2026 });
  assert.equal(away.ok, false);
  assert.ok(String(away.e).startsWith("HTTPS server failed to bind 192.0.2.1:2026"), away.e);
  const after = await ok("get_bootstrap_state");
  assert.deepEqual([after.network.https_live, after.network.tls_source, after.network.port],
    [false, "pending", moved]);
  const bad = await invoke("reload_network", { bindIp: "0.0.0.0", port: moved });
  assert.deepEqual(bad, { ok: false, e: "Binding to unspecified address (0.0.0.0) is forbidden; "
    + "configure a specific LAN or loopback IP" });
  console.log("desktop_cmds_setup: ok");
} catch (e) {
  failed = true;
  console.error(e.stack ?? e);
  if (session) console.error(session.desktop.output());
} finally {
  if (session) await session.stop().catch(() => {});
  rmSync(config, { recursive: true, force: true });
  clearTimeout(watchdog);
}
process.exit(failed ? 1 : 0);
