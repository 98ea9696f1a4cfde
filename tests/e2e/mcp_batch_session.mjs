// A real zorv-desktop reaches real downstream MCP servers for the official MCP client:
// mcp_batch discovers (stdio and streamable HTTP, a bad command, a server that never lists),
// searches, runs a step graph with output templates, gates a destructive call behind the
// client's form elicitation (approved, declined, unanswered), refuses a drifted pin and an
// unapproved stdio server given in the call, passes only the allow-listed environment, runs
// Lua scripts in code mode through the same gate, and truth_lookup pins its documentation
// server on first use.
// Usage: node mcp_batch_session.mjs <zorv-desktop> <fixture stdio server>
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ElicitRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import { fixtureServer, freePort, portOpen, sleep, startDesktop } from "./desktop_process.mjs";

const [, , bin, fixture] = process.argv;
if (process.env.ZORV_E2E_ROLE === "client") {
  await runClient(JSON.parse(process.env.ZORV_E2E_SETUP));
  process.exit(0);
}
const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, "node_modules", "@modelcontextprotocol");
const everything = join(modules, "server-everything", "dist", "index.js");
const memory = join(modules, "server-memory", "dist", "index.js");
const scratch = mkdtempSync(join(tmpdir(), "zorv-e2e-batch-"));

// server-everything over streamable HTTP, in its own process.
const httpPort = await freePort();
const httpServer = spawn(process.execPath, [everything, "streamableHttp"], {
  env: { PATH: process.env.PATH, PORT: String(httpPort) },
  stdio: ["ignore", "ignore", "ignore"],
});
for (let i = 0; i < 100 && !(await portOpen(httpPort)); ++i) await sleep(100);

function stdio(command, args, env = {}) {
  return { type: "stdio", command, args, env };
}
const servers = [
  { name: "everything", transport: stdio(process.execPath, [everything, "stdio"]) },
  { name: "everything_http",
    transport: { type: "streamable_http", url: `http://127.0.0.1:${httpPort}/mcp` } },
  { name: "memory",
    transport: stdio(process.execPath, [memory], { MEMORY_FILE_PATH: join(scratch, "memory.jsonl") }) },
  { name: "broken", transport: stdio("/nonexistent/zorv-e2e-mcp", []) },
  fixtureServer("silent", fixture, { env: { FIXTURE_HANG_LIST: "1" } }),
  fixtureServer("fixture", fixture,
    { env: { ZORV_AUTH_TOKEN: "leak-1", zorv_auth_token: "leak-2", FROM_CONFIG: "yes" } }),
  fixtureServer("context7", fixture, { env: { FIXTURE_EXTRA_TOOL: "query-docs" } }),
];

const desktop = await startDesktop(bin, {
  extraEnv: { ZORV_E2E_PARENT_SECRET: "not-for-children" },
  servers,
});
const token = readFileSync(desktop.tokenPath, "utf8").trim();

// The client runs in a second node process, which trusts the program's local CA from its
// start (NODE_EXTRA_CA_CERTS is read only then).
try {
  const setup = { url: desktop.mcpUrl, token, home: desktop.home, everything };
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url)], {
    env: { PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath, ZORV_E2E_ROLE: "client",
           ZORV_E2E_SETUP: JSON.stringify(setup) },
    stdio: ["ignore", "inherit", "inherit"],
  });
  const code = await new Promise((resolve) => child.on("exit", (c) => resolve(c)));
  if (code !== 0) throw new Error(`the client part failed (${code})`);
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  httpServer.kill("SIGTERM");
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
}

async function runClient({ url, token, home, everything }) {
  // What the elicitation handler answers next: "approve", "decline" or "silent".
  let answer = "approve";
  const asked = [];
  async function connect(capabilities) {
    const transport = new StreamableHTTPClientTransport(new URL(url), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
    const client = new Client({ name: "zorv-e2e-batch", version: "1.0.0" }, { capabilities });
    if (capabilities.elicitation) {
      client.setRequestHandler(ElicitRequestSchema, async (request) => {
        asked.push(request.params.message);
        if (answer === "silent") return new Promise(() => {});
        return { action: "accept", content: { approve: answer === "approve" } };
      });
    }
    await client.connect(transport);
    return client;
  }
  const client = await connect({ elicitation: { form: {} } });
  const plain = await connect({});

  async function batch(c, args) {
    const result = await c.callTool({ name: "mcp_batch", arguments: args }, undefined,
      { timeout: 120_000 });
    if (result.isError) throw new Error(result.content?.[0]?.text ?? "tool error");
    return result.structuredContent;
  }
  async function batchError(c, args) {
    try {
      await batch(c, args);
    } catch (e) {
      return e.message;
    }
    throw new Error(`expected ${JSON.stringify(args)} to fail`);
  }

  const tools = (await client.listTools()).tools;
  assert.ok(tools.some((t) => t.name === "mcp_batch"));

  // Discover.
  const started = Date.now();
  const found = await batch(client, { mode: "discover" });
  const names = found.servers.map((s) => s.server_name).sort();
  assert.deepEqual(names, ["context7", "everything", "everything_http", "fixture", "memory"],
    `listed ${JSON.stringify(names)}, warnings ${JSON.stringify(found.warnings)}`);
  assert.ok(found.servers.every((s) => s.pinned === false));
  assert.ok(found.warnings.some((w) => w.startsWith(
    "Discovery failed for 'broken': MCP client error: Failed to spawn stdio MCP '/nonexistent/zorv-e2e-mcp'")),
    JSON.stringify(found.warnings));
  assert.ok(found.warnings.includes(
    "Discovery failed for 'silent': MCP client error: Timed out discovering tools from 'silent'"),
    JSON.stringify(found.warnings));
  assert.ok(Date.now() - started >= 15_000);
  const http = found.servers.find((s) => s.server_name === "everything_http");
  assert.equal(http.transport, "streamable_http");
  const rows = [...found.servers].sort((a, b) => (a.server_name < b.server_name ? -1 : 1));
  const expected = "# vovoreroder MCP Inventory\n\n" + rows.map((r) =>
    `- **${r.server_name}** (\`${r.transport}\` | pinned=false | sha256=\`${r.manifest_sha256.slice(0, 12)}\`): ` +
    `${JSON.parse(r.tools_json).map((t) => t.name).join(", ") || "none"}\n`).join("");
  const inventory = readFileSync(
    join(home, "01_MEMORY", "agents", "vovoreroder", "mcp_inventory.md"), "utf8");
  assert.equal(inventory, expected);

  // Search.
  const searched = await batch(client, { mode: "search", query: "ECHO" });
  assert.ok(searched.tools.some((t) => t.server === "everything" && t.name === "echo"));
  assert.ok(searched.tools.every((t) => t.pinned === false));

  // A step graph with both templates; the unverified get-* tools approved one by one.
  const graph = await batch(client, {
    mode: "execute",
    approved_steps: ["A", "C"],
    steps: [
      { id: "A", server: "everything", tool: "get-structured-content",
        arguments: { location: "New York" } },
      { id: "B", server: "everything_http", tool: "echo",
        arguments: { message: "weather {{steps.A.output}}" }, depends_on: ["A"] },
      { id: "C", server: "everything", tool: "get-sum",
        arguments: { a: "{{steps.A.json.temperature}}", b: 1 }, depends_on: ["A"] },
    ],
  });
  assert.equal(graph.tool_calls_used, 3);
  const byId = Object.fromEntries(graph.step_results.map((r) => [r.id, r.output]));
  assert.equal(byId.A.temperature, 33);
  assert.match(JSON.stringify(byId.B), /weather \{\\"conditions\\"/);
  assert.match(JSON.stringify(byId.C), /34/);

  // server-memory's delete_entities: approved, declined, unanswered.
  await batch(client, { mode: "execute", approved: true, steps: [
    { id: "mk", server: "memory", tool: "create_entities",
      arguments: { entities: [{ name: "e2e", entityType: "test", observations: ["x"] }] } }] });
  const del = { mode: "execute", steps: [
    { id: "del", server: "memory", tool: "delete_entities", arguments: { entityNames: ["e2e"] } }] };
  answer = "approve";
  const deleted = await batch(client, del);
  assert.equal(deleted.step_results.length, 1);
  assert.equal(asked.at(-1), "Approve MCP call 'memory.delete_entities' (step 'del', pinned=false)?");
  answer = "decline";
  assert.match(await batchError(client, del),
    /Approval required: Elicitation declined for 'memory.delete_entities'/);
  answer = "silent";
  const waited = Date.now();
  assert.match(await batchError(client, del),
    /Approval required: Elicitation unavailable\/failed for 'memory.delete_entities'/);
  assert.ok(Date.now() - waited >= 9_000);
  answer = "approve";

  // Without elicitation a destructive call needs `approved`; a stdio server given in the call
  // is refused even then.
  assert.match(await batchError(plain, del),
    /requires explicit approval/);
  assert.match(await batchError(plain, { mode: "execute", approved: true,
    servers: [{ name: "req", transport: stdio(process.execPath, [everything, "stdio"]) }],
    steps: [{ id: "r", server: "req", tool: "echo", arguments: { message: "hi" } }] }),
    /Approval required: Starting stdio MCP server 'req' from the request requires explicit approval/);

  // Code mode: a Lua script creates (approved through the client), searches, then calls.
  answer = "approve";
  const script = [
    "call_tool('memory', 'create_entities', {entities = {{name = input.who, entityType = 'test',",
    "  observations = {'from code mode'}}}})",
    "local found = call_tool('memory', 'search_nodes', {query = input.who})",
    "local names = {}",
    "for _, e in ipairs(found.entities) do names[#names + 1] = e.name end",
    "local echoed = call_tool('everything_http', 'echo', {message = 'found ' .. table.concat(names, ',')})",
    "return {names = names, echoed = echoed}",
  ].join("\n");
  const coded = await batch(client, { mode: "code_mode", script, input: { who: "lua-e2e" } });
  assert.equal(coded.mode, "code_mode");
  assert.equal(coded.tool_calls_used, 3);
  assert.deepEqual(coded.script_output, { echoed: "Echo: found lua-e2e", names: ["lua-e2e"] });
  assert.equal(asked.at(-1),
    "Approve MCP call 'memory.create_entities' (step 'code_mode', pinned=false)?");
  // Refused by the user, caught by the script; without elicitation, refused outright.
  answer = "decline";
  const refusal = "local ok, e = pcall(call_tool, 'memory', 'delete_entities', " +
    "{entityNames = {'lua-e2e'}}) return {ok = ok, e = e}";
  const declined = await batch(client, { mode: "code_mode", script: refusal });
  assert.deepEqual(declined.script_output,
    { ok: false, e: "Approval required: Elicitation declined for 'memory.delete_entities'" });
  answer = "approve";
  assert.match((await batch(plain, { mode: "code_mode", script: refusal })).script_output.e,
    /^Approval required: Destructive or unpinned read-only-unverified call 'memory.delete_entities' requires explicit approval$/);
  assert.match(await batchError(plain, { mode: "code_mode", script: "while true do end" }),
    /Sandbox execution error: too many operations \(100000\)/);

  // The environment of a stdio child: allow-listed, configured entries, never the auth token.
  const env = await batch(client, { mode: "execute", approved: true, steps: [
    { id: "env", server: "fixture", tool: "env" }] });
  const childEnv = env.step_results[0].output;
  assert.equal(childEnv.FROM_CONFIG, "yes");
  assert.ok(!Object.keys(childEnv).some((k) => k.toLowerCase() === "zorv_auth_token"));
  assert.equal(childEnv.ZORV_E2E_PARENT_SECRET, undefined);

  // A server that exits in the middle of a call.
  assert.match(await batchError(client, { mode: "execute", approved: true, steps: [
    { id: "x", server: "fixture", tool: "exit_now" }] }), /Tool 'fixture.exit_now' error: /);

  // truth_lookup asks the documentation server and pins its manifest on first use.
  const truth = await client.callTool({ name: "truth_lookup",
    arguments: { query: "Is streaming supported?", allow_external: true } });
  const pins = JSON.parse(readFileSync(join(home, "manifest_pins.json"), "utf8"));
  const docs = found.servers.find((s) => s.server_name === "context7");
  assert.equal(pins.pins.context7.expected_manifest_sha256, docs.manifest_sha256,
    JSON.stringify(truth.structuredContent));
  assert.equal(pins.pins.context7.transport, "stdio");

  // A drifted pin is refused even with `approved`.
  pins.pins.everything = { server_name: "everything", package_pin: null, transport: "stdio",
    expected_manifest_sha256: "0".repeat(64), required: false, updated_at: "2026-01-01T00:00:00Z" };
  writeFileSync(join(home, "manifest_pins.json"), JSON.stringify(pins));
  assert.match(await batchError(client, { mode: "execute", approved: true, steps: [
    { id: "e", server: "everything", tool: "echo", arguments: { message: "x" } }] }),
    /Manifest drift detected for 'everything': expected 0{64}, got [0-9a-f]{64}/);

  assert.match(await batchError(client, { mode: "code_mode", approved: true,
    script: "return call_tool('everything', 'echo', {message = 'x'})" }),
    /Sandbox execution error: Manifest drift detected for 'everything': expected 0{64}, got [0-9a-f]{64}/);

  await client.close();
  await plain.close();
  console.log("mcp_batch e2e: ok");
}
