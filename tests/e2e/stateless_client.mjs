// A client of the stateless revision of our own, over stdio (one message a line) and over
// HTTPS (the revision's headers, the bearer token, the desktop's CA). Every request carries in
// `_meta` what `metaFor(extra)` returns for the `extra` the call passes (the capabilities the
// client declares, say), so a test can vary what the client says it can do call by call.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { createInterface } from "node:readline";

export const revision = "2026-07-28";

// The `_meta` of the revision for a client named `name` declaring `capabilities`.
export function revisionMeta(name, capabilities = {}) {
  return {
    "io.modelcontextprotocol/protocolVersion": revision,
    "io.modelcontextprotocol/clientInfo": { name, version: "1.0.0" },
    "io.modelcontextprotocol/clientCapabilities": capabilities,
  };
}

// Replies are matched by id; `call` resolves with the reply message.
export function stdioClient(command, args, env, metaFor) {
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
    call(method, params, extra, limitMs = 60_000) {
      const id = ++nextId;
      child.stdin.write(JSON.stringify(
        { jsonrpc: "2.0", id, method, params: { ...params, _meta: metaFor(extra) } }) + "\n");
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no reply to ${method}: ${stderr}`)), limitMs);
        waiting.set(id, (m) => { clearTimeout(timer); resolve(m); });
      });
    },
    close() { child.stdin.end(); return new Promise((r) => child.on("exit", r)); },
  };
}

// `call` resolves with the HTTP status and the reply message.
export function httpsClient(url, token, ca, metaFor) {
  let nextId = 0;
  return {
    call(method, params, extra) {
      const id = ++nextId;
      const body = JSON.stringify(
        { jsonrpc: "2.0", id, method, params: { ...params, _meta: metaFor(extra) } });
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

// The two clients of the round tests: the stdio entry an agent was wired with, and HTTPS to the
// running desktop, over which every answer of these calls comes with HTTP 200, so both resolve
// with the reply message alone.
export function roundClients(desktop, entry, env, metaFor) {
  const https = httpsClient(desktop.mcpUrl, readFileSync(desktop.tokenPath, "utf8").trim(),
    readFileSync(desktop.caPath), metaFor);
  return {
    stdio: stdioClient(entry.command, entry.args, env, metaFor),
    https: {
      async call(method, params, capabilities) {
        const { status, message } = await https.call(method, params, capabilities);
        if (status !== 200) throw new Error(`${method}: HTTP ${status} ${JSON.stringify(message)}`);
        return message;
      },
    },
  };
}

// The tools a running desktop serves over HTTPS, as an agent lists them.
export async function servedTools(desktop) {
  const https = httpsClient(desktop.mcpUrl, readFileSync(desktop.tokenPath, "utf8").trim(),
    readFileSync(desktop.caPath), () => revisionMeta("zorv-e2e-served-tools"));
  const { status, message } = await https.call("tools/list", {});
  assert.equal(status, 200, JSON.stringify(message));
  return message.result.tools;
}
