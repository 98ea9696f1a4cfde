// Every agent target as its agent would use it: on a temporary user home beside a real
// zorv-desktop, `zorv wire-harnesses --target <id>` with its defaults, the written file read
// in that agent's format from where that agent reads it, the entry started as the agent
// starts it (command, args and env through the official stdio client; no extra CA, no name
// lookup), tools listed and `ctx_retrieve` called. Then one HTTPS entry written on request,
// reached with the CA trusted the way the wiring's report says.
// Usage: node harness_targets.mjs <zorv-desktop> <zorv>
import { execFile } from "node:child_process";
import {
  mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, statSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { startDesktop } from "./desktop_process.mjs";

const [, , desktopBin, cliBin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);

// The part of TOML the agents' server tables use: table headers, strings, arrays of
// strings, inline tables of strings, comments. Returns the document as nested objects.
function parseToml(text) {
  const doc = {};
  let table = doc;
  let i = 0;
  const ws = () => { while (text[i] === " " || text[i] === "\t") i++; };
  const str = () => {
    const q = text[i++];
    let out = "";
    while (text[i] !== q) {
      if (i >= text.length || text[i] === "\n") throw new Error(`unterminated string at ${i}`);
      if (q === '"' && text[i] === "\\") {
        const e = text[++i];
        if (e === "u") { out += String.fromCharCode(parseInt(text.slice(i + 1, i + 5), 16)); i += 5; continue; }
        out += { n: "\n", t: "\t", '"': '"', "\\": "\\" }[e];
        i++;
        continue;
      }
      out += text[i++];
    }
    i++;
    return out;
  };
  const key = () => {
    ws();
    if (text[i] === '"' || text[i] === "'") return str();
    const m = /^[A-Za-z0-9_-]+/.exec(text.slice(i));
    if (!m) throw new Error(`bad key at ${i}: ${text.slice(i, i + 20)}`);
    i += m[0].length;
    return m[0];
  };
  const dotted = () => {
    const parts = [key()];
    for (ws(); text[i] === "."; ws()) { i++; parts.push(key()); }
    return parts;
  };
  const skipBlank = () => {
    for (;;) {
      while (" \t\r\n,".includes(text[i]) && i < text.length) i++;
      if (text[i] === "#") { while (i < text.length && text[i] !== "\n") i++; continue; }
      return;
    }
  };
  const value = () => {
    ws();
    if (text[i] === '"' || text[i] === "'") return str();
    if (text[i] === "[") {
      i++;
      const arr = [];
      for (skipBlank(); text[i] !== "]"; skipBlank()) arr.push(value());
      i++;
      return arr;
    }
    if (text[i] === "{") {
      i++;
      const obj = {};
      for (ws(); text[i] !== "}"; ws()) {
        if (text[i] === ",") { i++; continue; }
        const k = dotted();
        ws();
        assert.equal(text[i++], "=");
        obj[k.at(-1)] = value();
      }
      i++;
      return obj;
    }
    const m = /^[^\s,\]}#]+/.exec(text.slice(i));
    i += m[0].length;
    return m[0] === "true" ? true : m[0] === "false" ? false : Number(m[0]);
  };
  while (i < text.length) {
    skipBlank();
    if (i >= text.length) break;
    if (text[i] === "[") {
      i++;
      const path = dotted();
      ws();
      assert.equal(text[i++], "]");
      table = doc;
      for (const p of path) table = table[p] ??= {};
      continue;
    }
    const path = dotted();
    ws();
    assert.equal(text[i++], "=", `expected '=' near ${text.slice(i - 10, i + 10)}`);
    let t = table;
    for (const p of path.slice(0, -1)) t = t[p] ??= {};
    t[path.at(-1)] = value();
  }
  return doc;
}

const readJson = (path) => JSON.parse(readFileSync(path, "utf8"));
const readToml = (path) => parseToml(readFileSync(path, "utf8"));

const desktop = await startDesktop(desktopBin);
const user = mkdtempSync(join(tmpdir(), "zorv-e2e-user-"));
try {
  // The agents' own environment: the user's home, nothing of ours but what the entry says.
  const agentEnv = { PATH: process.env.PATH, HOME: user };
  const wire = async (...args) => {
    const { stdout } = await run(cliBin, ["--home", desktop.home, "wire-harnesses", ...args],
      { env: agentEnv, timeout: 60_000 });
    return JSON.parse(stdout);
  };

  // A Codex file with the user's own comment and server: both stay as written.
  mkdirSync(join(user, ".codex"));
  const codexBefore = "# my codex settings\nmodel = \"x\"\n\n[mcp_servers.other]\ncommand = \"other\"\n";
  writeFileSync(join(user, ".codex", "config.toml"), codexBefore);

  // Where each agent reads its global servers on Linux, and in which format.
  const targets = [
    ["vovoreroder", join(user, ".gemini", "config", "mcp_config.json"), readJson],
    ["claude-code", join(user, ".claude.json"), readJson],
    ["claude-desktop", join(user, ".config", "Claude", "claude_desktop_config.json"), readJson],
    ["codex", join(user, ".codex", "config.toml"), readToml],
    ["cursor", join(user, ".cursor", "mcp.json"), readJson],
    ["roo-code", join(user, ".config", "Code", "User", "globalStorage",
      "rooveterinaryinc.roo-cline", "settings", "mcp_settings.json"), readJson],
    ["grok", join(user, ".grok", "config.toml"), readToml],
    ["generic-mcp", join(desktop.home, "generic_mcp_config.json"), readJson],
  ];
  for (const [id, file, read] of targets) {
    const [report] = await wire("--target", id);
    assert.equal(report.transport, "stdio", id);
    assert.equal(report.config_path, file, id);
    const doc = read(file);
    const entry = (doc.mcpServers ?? doc.mcp_servers).zorv;
    assert.ok(entry?.command, `${id}: ${JSON.stringify(doc)}`);
    if (id === "roo-code" || id === "claude-code" || id === "cursor") assert.equal(entry.type, "stdio");

    const transport = new StdioClientTransport({
      command: entry.command, args: entry.args ?? [], env: { ...agentEnv, ...(entry.env ?? {}) },
      stderr: "pipe",
    });
    let stderr = "";
    transport.stderr?.on("data", (d) => { stderr += d; });
    const client = new Client({ name: `zorv-e2e-${id}`, version: "1.0.0" });
    await client.connect(transport);
    const tools = (await client.listTools()).tools.map((t) => t.name);
    assert.ok(tools.includes("ctx_retrieve"), `${id}: ${tools}`);
    const ctx = await client.callTool({ name: "ctx_retrieve", arguments: { query: `wired ${id}` } });
    assert.ok(Array.isArray(ctx.structuredContent?.hits), `${id}: ${JSON.stringify(ctx)} ${stderr}`);
    await client.close();
  }
  const codexAfter = readFileSync(join(user, ".codex", "config.toml"), "utf8");
  assert.ok(codexAfter.startsWith(codexBefore), codexAfter);
  // Claude Desktop documents local servers without a `type`.
  assert.equal(readJson(targets[2][1]).mcpServers.zorv.type, undefined);

  // HTTPS on request: the address the certificate names, the token file private, and the
  // agent trusting the home's CA through the setting the report names.
  // Without the CA setting in its environment the agent could not use the entry: the wiring
  // says so and fails, naming the setting; with it the wiring succeeds.
  const untrusted = await run(cliBin,
    ["--home", desktop.home, "wire-harnesses", "--target", "claude-code", "--https"],
    { env: agentEnv, timeout: 60_000 }).then(() => null, (e) => e);
  assert.equal(untrusted?.code, 1, "an HTTPS wiring the agent cannot trust exits 1");
  assert.match(untrusted.stderr, /NODE_EXTRA_CA_CERTS is not set/);
  const [https] = await (async () => {
    const { stdout } = await run(cliBin,
      ["--home", desktop.home, "wire-harnesses", "--target", "claude-code", "--https"],
      { env: { ...agentEnv, NODE_EXTRA_CA_CERTS: desktop.caPath }, timeout: 60_000 });
    return JSON.parse(stdout);
  })();
  assert.equal(https.transport, "https");
  assert.equal(statSync(targets[1][1]).mode & 0o777, 0o600);
  const entry = readJson(targets[1][1]).mcpServers.zorv;
  assert.equal(entry.url, `https://127.0.0.1:${desktop.port}/mcp`);
  const [name, value] = https.ca_trust.split(/=(.*)/s);
  assert.equal(name, "NODE_EXTRA_CA_CERTS");
  assert.equal(value, join(realpathSync(desktop.home), "certs", "zorv-local-ca.pem"));
  const { stdout } = await run(process.execPath, [join(here, "model_tools_client.mjs")], {
    env: {
      PATH: process.env.PATH, HOME: user, [name]: value,
      ZORV_MCP_URL: entry.url, ZORV_TOKEN: entry.headers.Authorization.replace(/^Bearer /, ""),
      ZORV_CALLS: JSON.stringify([["ctx_retrieve", { query: "over https" }]]),
    },
    timeout: 60_000,
  });
  const seen = JSON.parse(stdout.trim().split("\n").pop());
  assert.ok(Array.isArray(seen.calls[0].result?.hits), stdout);
  console.log("harness targets: ok");
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(user, { recursive: true, force: true });
}
