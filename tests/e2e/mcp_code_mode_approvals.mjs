// A code-mode approval gates the very call its question named. Two downstream servers, `a`
// and `b` (both in the home's mcp_servers.json, each counting what it ran); scripts whose
// second call picks its server by `math.random` or by the first key `pairs` gives. For each
// script, answer (approve, decline), revision (2025-11-25 through the official client, which
// is asked during the call; 2026-07-28, asked in "input_required" rounds whose retry runs the
// script again) and entry (HTTPS to the desktop, `zorv mcp --stdio` as the wiring writes it):
// approved, the delete runs on the server the question named and nowhere else; declined,
// nothing is deleted. A script that really differs on its retry (a table's address, in the
// other entry's process) is refused before the call, naming both.
// Usage: node mcp_code_mode_approvals.mjs <zorv-desktop> <zorv> <fixture stdio server>
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ElicitRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import { fixtureServer, startDesktop, wireClaudeCodeStdio } from "./desktop_process.mjs";
import * as stateless from "./stateless_client.mjs";

const [, , desktopBin, cliBin, fixture] = process.argv;
if (process.env.ZORV_E2E_ROLE === "client") {
  await runClient(JSON.parse(process.env.ZORV_E2E_SETUP));
  process.exit(0);
}

const scratch = mkdtempSync(join(tmpdir(), "zorv-e2e-code-approvals-"));
const counts = { a: join(scratch, "a.log"), b: join(scratch, "b.log") };
const servers = Object.entries(counts).map(([name, file]) =>
  fixtureServer(name, fixture, { env: { FIXTURE_COUNT_FILE: file } }));
const config = mkdtempSync(join(tmpdir(), "zorv-e2e-xdg-"));
const desktop = await startDesktop(desktopBin, {
  extraEnv: { XDG_CONFIG_HOME: config },
  servers,
});
try {
  const { env, entry } = await wireClaudeCodeStdio(cliBin, desktop, config);
  // The client part runs in a node process of its own, which trusts the desktop's CA from its
  // start (NODE_EXTRA_CA_CERTS is read only then).
  const setup = { url: desktop.mcpUrl, token: readFileSync(desktop.tokenPath, "utf8").trim(),
    tokenPath: desktop.tokenPath, caPath: desktop.caPath, entry, env, counts };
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
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(config, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
}

async function runClient({ url, token, tokenPath, caPath, entry, env, counts }) {
  const deletes = (server) => (existsSync(counts[server])
    ? readFileSync(counts[server], "utf8").split("\n").filter((l) => l === "call delete_thing").length
    : 0);
  const named = (message) => {
    const m = /^Approve MCP call '(a|b)\.delete_thing' \(step 'code_mode', pinned=false\)\?$/.exec(message);
    assert.ok(m, message);
    return m[1];
  };

  // Each run of a script gets an id of its own, so that no two runs are one request.
  const scripts = {
    random: (n) => `call_tool('a', 'echo', {message = 'run ${n}'})
      local pick = ({'a', 'b'})[math.random(1, 2)]
      return call_tool(pick, 'delete_thing', {id = pick})`,
    pairs: (n) => `call_tool('b', 'echo', {message = 'run ${n}'})
      local first
      for name in pairs({aa = 1, bbb = 2, c = 3, dddd = 4}) do first = first or name end
      local pick = #first % 2 == 0 and 'a' or 'b'
      return call_tool(pick, 'delete_thing', {id = pick})`,
  };
  const yes = { action: "accept", content: { approve: true } };
  const no = { action: "decline" };

  // 2025-11-25: the official client, asked during the call.
  let answer = "approve";
  let asked = [];
  async function sessionClient(transport) {
    const client = new Client({ name: "zorv-e2e-code-approvals", version: "1.0.0" },
      { capabilities: { elicitation: { form: {} } } });
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
      asked.push(request.params.message);
      return answer === "approve" ? yes : no;
    });
    await client.connect(transport);
    return client;
  }
  const sessions = {
    https: await sessionClient(new StreamableHTTPClientTransport(new URL(url),
      { requestInit: { headers: { Authorization: `Bearer ${token}` } } })),
    stdio: await sessionClient(new StdioClientTransport({ command: entry.command, args: entry.args,
      env, stderr: "ignore" })),
  };
  // 2026-07-28: our client of the stateless revision, asked in rounds.
  const formClient = { elicitation: { form: {} } };
  const rounds = stateless.roundClients({ mcpUrl: url, tokenPath, caPath }, entry, env,
    () => stateless.revisionMeta("zorv-e2e-code-approvals", formClient));

  // One run: the question it put, and what it answered (the script's output or the refusal).
  async function session(where, script) {
    asked = [];
    // A refusal comes as the protocol's error, which the client throws.
    const result = await sessions[where].callTool({ name: "mcp_batch",
      arguments: { mode: "code_mode", script } }, undefined, { timeout: 60_000 })
      .catch((e) => ({ isError: true, content: [{ text: e.message }] }));
    assert.equal(asked.length, 1, `${where}: ${JSON.stringify(asked)}`);
    return { question: asked[0], result };
  }
  async function round(where, script, reply, retryWhere = where) {
    const args = { name: "mcp_batch", arguments: { mode: "code_mode", script } };
    const first = await rounds[where].call("tools/call", args);
    assert.equal(first.result?.resultType, "input_required", `${where}: ${JSON.stringify(first)}`);
    const keys = Object.keys(first.result.inputRequests);
    assert.deepEqual(keys, ["call:code_mode#2"], where);
    const question = first.result.inputRequests[keys[0]].params.message;
    const done = await rounds[retryWhere].call("tools/call", { ...args,
      requestState: first.result.requestState, inputResponses: { [keys[0]]: reply } });
    return { question, result: done.result ?? { isError: true, content: [{ text: done.error.message }] } };
  }

  let n = 0;
  const cases = [];
  for (const [scriptName, script] of Object.entries(scripts)) {
    for (const approve of [true, false]) {
      for (const revision of ["2025-11-25", "2026-07-28"]) {
        for (const where of ["https", "stdio"]) {
          const name = `${scriptName} ${approve ? "approve" : "decline"} ${revision} ${where}`;
          const before = { a: deletes("a"), b: deletes("b") };
          answer = approve ? "approve" : "decline";
          const { question, result } = revision === "2026-07-28"
            ? await round(where, script(++n), approve ? yes : no)
            : await session(where, script(++n));
          const server = named(question);
          const after = { a: deletes("a"), b: deletes("b") };
          if (approve) {
            assert.ok(!result.isError, `${name}: ${JSON.stringify(result)}`);
            assert.deepEqual(result.structuredContent.script_output, { deleted: server }, name);
            assert.deepEqual(after, { ...before, [server]: before[server] + 1 }, name);
          } else {
            assert.equal(result.isError, true, `${name}: ${JSON.stringify(result)}`);
            assert.match(result.content[0].text,
              new RegExp(`Elicitation (declined|unavailable/failed) for '${server}\\.delete_thing'`), name);
            assert.deepEqual(after, before, name);
          }
          cases.push(name);
        }
      }
    }
  }

  // A script that differs on its retry: the call it makes there is not the one approved.
  for (const [where, elsewhere] of [["https", "stdio"], ["stdio", "https"]]) {
    const before = { a: deletes("a"), b: deletes("b") };
    const script = `call_tool('a', 'echo', {message = 'differs ${where}'})
      return call_tool('b', 'delete_thing', {id = tostring({})})`;
    const { question, result } = await round(where, script, yes, elsewhere);
    assert.equal(named(question), "b", where);
    assert.equal(result.isError, true, `${where}: ${JSON.stringify(result)}`);
    assert.match(result.content[0].text,
      /code_mode call 2 is 'b\.delete_thing' with other arguments, not the call 'b\.delete_thing' the approval was asked for; it was not run/,
      where);
    assert.deepEqual({ a: deletes("a"), b: deletes("b") }, before, where);
  }

  for (const c of Object.values(sessions)) await c.close();
  await rounds.stdio.close();
  console.log(`code-mode approvals: ${cases.length} runs (random and pairs scripts x approve, decline x 2025-11-25, 2026-07-28 x HTTPS, stdio) and a changed script on both entries`);
}
