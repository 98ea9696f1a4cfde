// A client of the stateless revision of our own (each request names the revision, the client
// and its capabilities in `_meta`; no initialize, no session) against both entries on one
// home: `zorv mcp --stdio` exactly as the wiring writes it, and the running zorv-desktop over
// HTTPS. It discovers the server, lists the 46 tools and retrieves context over each, and the
// same requests give the same replies over both.
// Usage: node mcp_stateless_session.mjs <zorv-desktop> <zorv>
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { startDesktop, wireClaudeCodeStdio } from "./desktop_process.mjs";

const [, , desktopBin, cliBin] = process.argv;
const revision = "2026-07-28";
const meta = {
  "io.modelcontextprotocol/protocolVersion": revision,
  "io.modelcontextprotocol/clientInfo": { name: "zorv-e2e-stateless", version: "1.0.0" },
  "io.modelcontextprotocol/clientCapabilities": {},
};
const requests = [
  ["server/discover", {}],
  ["tools/list", {}],
  ["resources/templates/list", {}],
  ["tools/call", { name: "ctx_retrieve", arguments: { query: "stateless client" } }],
  ["ping", {}],
  ["completion/complete", {}],
];

// One line-per-message stdio client; replies are matched by id.
function stdioClient(command, args, env) {
  const child = spawn(command, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    waiting.get(message.id)?.(message);
    waiting.delete(message.id);
  });
  let nextId = 0;
  return {
    call(method, params, limitMs = 60_000) {
      const id = ++nextId;
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params: { ...params, _meta: meta } }) + "\n");
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no reply to ${method}: ${stderr}`)), limitMs);
        waiting.set(id, (m) => { clearTimeout(timer); resolve(m); });
      });
    },
    close() { child.stdin.end(); return new Promise((r) => child.on("exit", r)); },
  };
}

// The same client over HTTPS: the revision's headers, the bearer token, the desktop's CA.
function httpsClient(url, token, ca) {
  let nextId = 0;
  return {
    call(method, params) {
      const id = ++nextId;
      const body = JSON.stringify({ jsonrpc: "2.0", id, method, params: { ...params, _meta: meta } });
      const headers = {
        "Content-Type": "application/json", Accept: "application/json, text/event-stream",
        Authorization: `Bearer ${token}`, "MCP-Protocol-Version": revision, "Mcp-Method": method,
      };
      if (method === "tools/call") headers["Mcp-Name"] = params.name;
      return new Promise((resolve, reject) => {
        const req = httpsRequest(url, { method: "POST", headers, ca, timeout: 60_000 }, (res) => {
          let text = "";
          res.on("data", (d) => { text += d; });
          res.on("end", () => {
            try {
              resolve({ status: res.statusCode, message: JSON.parse(text) });
            } catch (e) {
              reject(new Error(`${method}: HTTP ${res.statusCode} ${text}`));
            }
          });
        });
        req.on("timeout", () => req.destroy(new Error(`${method} timed out`)));
        req.on("error", reject);
        req.end(body);
      });
    },
  };
}

const config = mkdtempSync(join(tmpdir(), "zorv-e2e-xdg-"));
const desktop = await startDesktop(desktopBin, { extraEnv: { XDG_CONFIG_HOME: config } });
try {
  const { env, entry } = await wireClaudeCodeStdio(cliBin, desktop, config);
  const stdio = stdioClient(entry.command, entry.args, env);
  const https = httpsClient(desktop.mcpUrl, readFileSync(desktop.tokenPath, "utf8").trim(),
    readFileSync(desktop.caPath));

  const replies = { stdio: [], https: [] };
  for (const [method, params] of requests) {
    replies.stdio.push(await stdio.call(method, params));
    const answer = await https.call(method, params);
    replies.https.push(answer.message);
    if (method === "ping" || method === "completion/complete") {
      assert.equal(answer.status, 404, method);
    }
    else assert.equal(answer.status, 200, `${method}: ${JSON.stringify(answer.message)}`);
  }
  for (const [name, [discover, tools, , ctx, ping, completion]] of Object.entries(replies)) {
    assert.equal(discover.result?.resultType, "complete", `${name}: ${JSON.stringify(discover)}`);
    assert.ok(discover.result.supportedVersions.includes(revision), name);
    assert.equal(discover.result._meta["io.modelcontextprotocol/serverInfo"].name, "zorv-mcp");
    assert.equal(tools.result.tools.length, 46, `${name}: ${tools.result.tools.map((t) => t.name)}`);
    assert.equal(tools.result.resultType, "complete", name);
    assert.equal(typeof tools.result.ttlMs, "number", name);
    assert.ok(Array.isArray(ctx.result?.structuredContent?.hits), `${name}: ${JSON.stringify(ctx)}`);
    assert.equal(ctx.result.resultType, "complete", name);
    assert.equal(ping.error?.code, -32601, name);
    assert.equal(completion.error?.code, -32601, name);
  }
  // Every reply but the retrieval (it stamps its own timings) is the same over both entries.
  for (let i = 0; i < requests.length; ++i) {
    if (requests[i][0] === "tools/call") continue;
    assert.deepEqual(replies.stdio[i], replies.https[i], requests[i][0]);
  }
  await stdio.close();
  console.log("stateless client: discover, 46 tools and ctx_retrieve over stdio and HTTPS");
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(config, { recursive: true, force: true });
}
