// A client of the stateless revision of our own (each request names the revision, the client
// and its capabilities in `_meta`; no initialize, no session) against both entries on one
// home: `zorv mcp --stdio` exactly as the wiring writes it, and the running zorv-desktop over
// HTTPS. It discovers the server, lists its tools and retrieves context over each, and the
// same requests give the same replies over both.
// Usage: node mcp_stateless_session.mjs <zorv-desktop> <zorv>
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { startDesktop, wireClaudeCodeStdio } from "./desktop_process.mjs";
import { httpsClient, revision, revisionMeta, stdioClient } from "./stateless_client.mjs";

const [, , desktopBin, cliBin] = process.argv;
const meta = () => revisionMeta("zorv-e2e-stateless");
const requests = [
  ["server/discover", {}],
  ["tools/list", {}],
  ["resources/templates/list", {}],
  ["tools/call", { name: "ctx_retrieve", arguments: { query: "stateless client" } }],
  ["ping", {}],
  ["completion/complete", {}],
];

const config = mkdtempSync(join(tmpdir(), "zorv-e2e-xdg-"));
const desktop = await startDesktop(desktopBin, { extraEnv: { XDG_CONFIG_HOME: config } });
try {
  const { env, entry } = await wireClaudeCodeStdio(cliBin, desktop, config);
  const stdio = stdioClient(entry.command, entry.args, env, meta);
  const https = httpsClient(desktop.mcpUrl, readFileSync(desktop.tokenPath, "utf8").trim(),
    readFileSync(desktop.caPath), meta);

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
    assert.ok(tools.result.tools.some((t) => t.name === "ctx_retrieve"), `${name}: ${JSON.stringify(tools)}`);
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
  console.log(`stateless client: discover, ${replies.https[1].result.tools.length} tools and ctx_retrieve over stdio and HTTPS`);
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(config, { recursive: true, force: true });
}
