// The UI bridge through the real program: its session file, then the window tools through the
// official MCP client against the hidden window's page, then the desktop seen as offline.
// Usage: node mcp_sdk_ui_bridge.mjs <zorv-desktop> [--shown]  (shown: a real X display)
import { execFile } from "node:child_process";
import { existsSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { waitForPageChannel } from "./desktop_page.mjs";
import { freePort, startDesktop } from "./desktop_process.mjs";
import { declaredTabs } from "./page_tabs.mjs";

const bin = process.argv[2];
const shown = process.argv.includes("--shown");
const here = dirname(fileURLToPath(import.meta.url));

const debugPort = await freePort();
const debugging = { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}` };
const desktop = await startDesktop(bin, shown
  ? { args: [], extraEnv: { ...debugging, QT_QPA_PLATFORM: "xcb", DISPLAY: process.env.DISPLAY,
                             XAUTHORITY: process.env.XAUTHORITY ?? "" } }
  : { extraEnv: debugging });
async function runClient(mode, extraEnv = {}) {
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const { stdout } = await promisify(execFile)(process.execPath, [join(here, "mcp_sdk_ui_client.mjs")], {
    env: {
      PATH: process.env.PATH, HOME: desktop.home, NODE_EXTRA_CA_CERTS: desktop.caPath,
      ZORV_MCP_URL: desktop.mcpUrl, ZORV_TOKEN: token, ZORV_UI_CALLS: mode, ...extraEnv,
    },
    timeout: 60_000,
  });
  return JSON.parse(stdout.trim().split("\n").pop());
}
const lines = (file) => existsSync(file)
  ? readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];

try {
  await desktop.waitForOutput("UI bridge listening");
  const sessionPath = join(desktop.home, "ui-bridge.json");
  const text = readFileSync(sessionPath, "utf8");
  assert.equal(statSync(sessionPath).mode & 0o777, 0o600);
  const session = JSON.parse(text);
  assert.deepEqual(Object.keys(session), ["version", "pid", "host", "port", "token", "started_at",
    "background_throttling", "additional_browser_args"]);
  assert.equal(session.version, 1);
  assert.equal(session.pid, desktop.child.pid);
  assert.equal(session.host, "127.0.0.1");
  assert.match(session.token, /^zorv_ui_[0-9a-f]{64}$/);
  assert.ok(text.startsWith('{\n  "version": 1,\n') && text.endsWith('"\n}\n'));

  // The calls below are timed against the bridge's limit from the page's answer, so they start
  // once the page has loaded: on a busy machine that alone can take longer than the limit.
  await waitForPageChannel(debugPort);
  const seen = await runClient("all");
  assert.deepEqual(seen.schemaProblems, []);
  const [state, listed, navigated, clicked, disabled, badTab, missing, filled, secret, highlighted,
    captured, focused, probe, launch, dashboard] = seen.calls;
  // In time is the bridge's measure, from the command to the page's answer; the MCP call around
  // it takes longer on a busy machine.
  assert.equal(state.result.ok, true, JSON.stringify(state.result));
  assert.ok(state.result.latency_ms < 1900, `a hidden window answers in time (${state.result.latency_ms} ms)`);
  assert.equal(state.result.state.window.visible, shown);
  assert.ok(listed.result.targets.length > 0);
  assert.ok(listed.result.targets.every((t) => t.tab === "settings"));
  assert.equal(listed.result.targets.find((t) => t.id === "settings.models.api_key")?.value, "[REDACTED]");
  // The page's own ids reach the hidden window and come back within the bridge's limit.
  for (const c of [navigated, clicked, captured]) {
    assert.ok(c.result.latency_ms < 1900, `${c.name} answered in ${c.result.latency_ms} ms`);
    assert.equal(c.result.ok, true, JSON.stringify(c.result));
  }
  assert.deepEqual(navigated.result.data, { navigated_tab: "settings" });
  assert.equal(navigated.result.state.active_tab, "settings");
  assert.equal(badTab.result.error_code, "invalid_tab");
  assert.equal(badTab.result.error_message, "Unknown tab 'foo'");
  // The hint names the page's tabs in the declared order (its navigation bar); the window
  // tools' descriptions, built into the program, name the same ones in the same order.
  const pageTabs = declaredTabs();
  assert.ok(pageTabs.length > 1, pageTabs.join());
  assert.equal(badTab.result.remediation_hint,
    `Use ${pageTabs.slice(0, -1).join(", ")}, or ${pageTabs.at(-1)}.`);
  const quoted = pageTabs.map((t) => `"${t}"`);
  const choices = `${quoted.slice(0, -1).join(", ")}, or ${quoted.at(-1)}`;
  const tool = (name) => seen.uiTools.find((t) => t.name === name);
  assert.ok(tool("ui_navigate").description.startsWith(
    `Navigates Zorv Desktop to a tab (${pageTabs.map((t) => `\`${t}\``).join(", ")}) via`), tool("ui_navigate").description);
  assert.equal(tool("ui_navigate").inputSchema.properties.tab.description, `Destination tab: ${choices}.`);
  assert.equal(tool("ui_list_targets").inputSchema.properties.tab.description, `Optional tab filter: ${choices}.`);
  assert.equal(clicked.result.data.clicked, "nav.tab.memory");
  assert.equal(clicked.result.state.active_tab, "memory");
  assert.equal(disabled.result.error_code, "target_disabled");
  assert.equal(disabled.result.error_message, "Target 'logs.clear' is disabled");
  assert.equal(missing.result.error_message, "No [data-zorv-id='no.such.target'] found");
  assert.equal(filled.result.ok, true, JSON.stringify(filled.result));
  assert.equal(filled.result.state.overlay_last_action, "Agent: Fill settings.models.api_key");
  assert.equal(secret.result.targets[0].value, "[REDACTED]");
  assert.ok(!JSON.stringify(secret.result).includes("s3cret-value"));
  assert.deepEqual(highlighted.result.data, { highlighted: "claude-code" });
  assert.equal(highlighted.result.state.overlay_last_action, "Look here");
  assert.equal(captured.result.data.visible_target_count, captured.result.targets.length);
  assert.equal(focused.result.ok, true);
  assert.equal(probe.result.ok, true);
  assert.equal(probe.result.unfocused_responsive, true);
  assert.equal(probe.result.health.reachable, true);
  assert.equal(launch.result.already_running, true, JSON.stringify(launch.result));
  assert.equal(launch.result.launched, false, JSON.stringify(launch.result));
  assert.match(dashboard.text, /^Zorv Dashboard ready: model='.+' \(.+\), chunks=\d+, vectors=\d+ \(\d+d\)\.$/);
  const okCalls = seen.calls.filter((c) => c.name.startsWith("ui_") && c.result.ok).length;
  const uiEvents = lines(join(desktop.home, "telemetry.jsonl")).filter((e) => e.agent_id === "zorv-ui");
  assert.equal(uiEvents.length, okCalls, "one telemetry line per successful call");

  // A stale session file: the probe reports it; with automatic launch off a command is offline.
  const logBefore = lines(join(desktop.home, "mcp_logs.jsonl")).length;
  rmSync(sessionPath);
  const offline = await runClient("offline", { ZORV_DISABLE_AUTO_LAUNCH: "1" });
  assert.deepEqual(offline.schemaProblems, []);
  assert.equal(offline.calls[0].result.error_code, "desktop_offline");
  assert.equal(offline.calls[1].result.ok, false);
  assert.equal(offline.calls[1].result.health.error_code, "desktop_offline");
  const newLog = lines(join(desktop.home, "mcp_logs.jsonl")).slice(logBefore)
    .filter((e) => e.component === "ui_bridge");
  assert.equal(newLog.length, 1, "one warning for the offline command");
  assert.equal(newLog[0].level, "warn");
  assert.equal(newLog[0].tool, "ui_get_state");

  // A file left by a desktop that is gone: nothing listens on its port.
  writeFileSync(sessionPath, JSON.stringify({ ...session, port: 1 }));
  const stale = await runClient("offline", { ZORV_DISABLE_AUTO_LAUNCH: "1" });
  assert.equal(stale.calls[0].result.error_code, "desktop_offline");
  assert.equal(stale.calls[0].result.error_message,
    `Stale ui-bridge.json detected (pid=${session.pid}, port=1 is unreachable).`);
  assert.equal(stale.calls[1].result.health.stale_session, true);
  assert.equal(stale.calls[1].result.error_code, "stale_session");
  console.log("ui bridge e2e: ok");
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
}
