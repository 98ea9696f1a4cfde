// The command-line program beside a real zorv-desktop on one home: `zorv wire-harnesses
// --target claude-code --stdio` writes the agent's entry, the official stdio client starts
// exactly that command, sees the HTTPS endpoint's tools, retrieves and commits a memory, and
// the running desktop finds that memory over HTTPS. Then the set-up tools through the desktop.
// Usage: node harness_stdio_session.mjs <zorv-desktop> <zorv>
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { startDesktop, wireClaudeCodeStdio } from "./desktop_process.mjs";

const [, , desktopBin, cliBin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);
const config = mkdtempSync(join(tmpdir(), "zorv-e2e-xdg-"));

const desktop = await startDesktop(desktopBin, { extraEnv: { XDG_CONFIG_HOME: config } });
try {
  const { env, entry } = await wireClaudeCodeStdio(cliBin, desktop, config);
  assert.equal(entry.type, "stdio");
  assert.equal(entry.command, realpathSync(cliBin));
  assert.deepEqual(entry.args, ["--home", realpathSync(desktop.home), "mcp", "--stdio"]);

  // The agent's side: the SDK launches exactly what the entry says.
  const transport = new StdioClientTransport({
    command: entry.command, args: entry.args, env, stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (d) => { stderr += d; });
  const client = new Client({ name: "zorv-e2e-stdio", version: "1.0.0" });
  await client.connect(transport);
  const stdioTools = (await client.listTools()).tools.map((t) => t.name);
  const ctx = await client.callTool({ name: "ctx_retrieve", arguments: { query: "first turn" } });
  assert.ok(Array.isArray(ctx.structuredContent?.hits), JSON.stringify(ctx));
  const commit = await client.callTool({
    name: "memory_commit",
    arguments: { tier: "long_term", key: "stdio rule", content: "Zebrafinch rule committed over stdio.",
      evidence: ["e2e"] },
  });
  assert.equal(commit.structuredContent?.status, "COMMITTED", JSON.stringify(commit) + stderr);
  await client.close();

  const calls = [
    ["ctx_retrieve", { query: "zebrafinch rule committed over stdio" }],
    ["tool_audit_harnesses", {}],
    ["tool_get_install_prompt", { mode: " Headless " }],
    ["tool_inspect_mcp_logs", { level: "ALL", limit: 0 }],
    ["tool_set_startup_config", { enabled: false }],
    ["tool_set_startup_config", {}],
  ];
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const { stdout } = await run(process.execPath, [join(here, "model_tools_client.mjs")], {
    env: {
      PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath,
      ZORV_MCP_URL: desktop.mcpUrl, ZORV_TOKEN: token, ZORV_CALLS: JSON.stringify(calls),
    },
    timeout: 60_000,
  });
  const seen = JSON.parse(stdout.trim().split("\n").pop());
  // The stdio server offers what the HTTPS endpoint offers.
  assert.deepEqual(stdioTools, seen.tools);
  const [found, audit, prompt, logs, startup, noEnabled] = seen.calls;
  assert.ok(found.result.hits.some((h) => JSON.stringify(h).includes("Zebrafinch rule")),
    JSON.stringify(found));

  const claude = audit.result.findings.find((f) => f.harness === "claude-code");
  assert.deepEqual([claude.status, claude.zorv_configured, claude.healthy], ["ok", true, true],
    JSON.stringify(claude));
  assert.equal(audit.result.wired_count, 1);
  assert.equal(audit.result.findings.length, 7);

  // The desktop's guide names the command-line program beside it.
  assert.equal(prompt.result.binary_path, realpathSync(cliBin));
  assert.equal(prompt.result.mode, "headless");
  assert.match(prompt.result.mcp_url, new RegExp(`^https://[^/]+:${desktop.port}/mcp$`));
  assert.ok(prompt.result.prompt_text.includes(`"${realpathSync(cliBin)}" --home "${realpathSync(desktop.home)}" doctor`));

  assert.equal(logs.result.level, "ALL");
  assert.equal(logs.result.count, logs.result.entries.length);
  assert.ok(logs.result.count <= 1);

  // Another home than the default one: the preference changes, no autostart entry is written.
  assert.deepEqual([startup.result.enabled, startup.result.platform], [false, "xdg-autostart"]);
  assert.equal(noEnabled.error?.code, -32602, JSON.stringify(noEnabled));
  assert.ok(noEnabled.error.message.includes("missing field `enabled`"), noEnabled.error.message);
  console.log("harness stdio session: ok");
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(config, { recursive: true, force: true });
}
