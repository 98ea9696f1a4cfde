// `mcp_batch` for a stateless-revision client that can show forms, against both entries on one
// home (`zorv mcp --stdio` as the wiring writes it, and zorv-desktop over HTTPS). A graph that
// starts a stdio server given in the call and then makes a destructive call asks for both
// approvals in "input_required" answers before anything runs: the server first, then (with
// the server started and its tools listed) the call. The retry that grants the last one runs
// the graph once, however often it is sent, and every copy gets that run's results; a refusal
// at either question, or a client that never answers, runs nothing.
// Discovery and code mode ask the same about the server before starting it. The downstream
// server writes what it ran to a file, so each step's runs are counted.
// Usage: node mcp_batch_rounds.mjs <zorv-desktop> <zorv> <fixture stdio server>
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { fixtureServer, startDesktop, wireClaudeCodeStdio } from "./desktop_process.mjs";
import * as stateless from "./stateless_client.mjs";

const [, , desktopBin, cliBin, fixture] = process.argv;
const formClient = { elicitation: { form: {} } };
const meta = (capabilities = formClient) => stateless.revisionMeta("zorv-e2e-batch-rounds", capabilities);


const scratch = mkdtempSync(join(tmpdir(), "zorv-e2e-batch-rounds-"));

// A graph of its own per case: its own count file makes its server a configuration of its own,
// which the pool starts afresh.
function graph(where, name) {
  const counts = join(scratch, `${where}-${name}.log`);
  const args = {
    mode: "execute",
    servers: [fixtureServer("req", fixture, { env: { FIXTURE_COUNT_FILE: counts } })],
    steps: [
      { id: "look", server: "req", tool: "echo", arguments: { message: "hi" } },
      { id: "wipe", server: "req", tool: "delete_thing", arguments: { id: "{{steps.look.output}}" },
        depends_on: ["look"] },
    ],
  };
  return { args, counts };
}

// What the downstream server ran: its starts and its calls of each tool.
function ran(counts) {
  const lines = existsSync(counts) ? readFileSync(counts, "utf8").split("\n").filter(Boolean) : [];
  const tally = {};
  for (const line of lines) tally[line] = (tally[line] ?? 0) + 1;
  return tally;
}

const batch = (client, args, extra = {}, capabilities) =>
  client.call("tools/call", { name: "mcp_batch", arguments: args, ...extra }, capabilities);

// The questions an "input_required" answer puts, by key, and its state.
function asked(message, where) {
  const result = message.result;
  assert.equal(result?.resultType, "input_required", `${where}: ${JSON.stringify(message)}`);
  const questions = {};
  for (const [key, request] of Object.entries(result.inputRequests)) {
    assert.equal(request.method, "elicitation/create", where);
    assert.equal(request.params.mode, "form", where);
    assert.deepEqual(request.params.requestedSchema.required, ["approve"], where);
    questions[key] = request.params.message;
  }
  assert.equal(typeof result.requestState, "string", where);
  return { questions, state: result.requestState };
}

// The text of a refused call, whichever way the revision carries it.
function refusal(message, where) {
  if (message.error) return message.error.message;
  assert.equal(message.result?.isError, true, `${where}: ${JSON.stringify(message)}`);
  return message.result.content?.[0]?.text ?? "";
}

const startQuestion = `Start stdio MCP server 'req' (python3 ${fixture})?`;
const callQuestion = "Approve MCP call 'req.delete_thing' (step 'wipe', pinned=false)?";
const yes = { action: "accept", content: { approve: true } };
const no = { action: "accept", content: { approve: false } };

const config = mkdtempSync(join(tmpdir(), "zorv-e2e-xdg-"));
const desktop = await startDesktop(desktopBin, { extraEnv: { XDG_CONFIG_HOME: config } });
try {
  const { env, entry } = await wireClaudeCodeStdio(cliBin, desktop, config);
  const clients = stateless.roundClients(desktop, entry, env, meta);

  for (const [where, client] of Object.entries(clients)) {
    // Approved: the server is asked about first and nothing starts; an answer to a question
    // not yet put counts for nothing; then the call, with the server started and listed.
    {
      const { args, counts } = graph(where, "approved");
      const first = asked(await batch(client, args), `${where} approved 1`);
      assert.deepEqual(first.questions, { "start:req": startQuestion }, where);
      assert.deepEqual(ran(counts), {}, where);
      const second = asked(await batch(client, args, {
        requestState: first.state, inputResponses: { "start:req": yes, "call:wipe": yes } }),
        `${where} approved 2`);
      assert.deepEqual(second.questions, { "call:wipe": callQuestion }, where);
      assert.deepEqual(ran(counts), { start: 1 }, where);
      // The last retry sent three times at once runs the graph once; every copy gets the
      // results of that one run.
      const retries = await Promise.all([1, 2, 3].map(() => batch(client, args,
        { requestState: second.state, inputResponses: { "call:wipe": yes } })));
      const done = retries[0];
      assert.ok(done.result?.resultType === "complete" && !done.result.isError,
        `${where}: ${JSON.stringify(retries)}`);
      for (const replay of retries) {
        assert.deepEqual(replay.result, done.result, `${where} replay`);
      }
      const results = done.result.structuredContent.step_results;
      assert.deepEqual(results.map((r) => r.id), ["look", "wipe"], where);
      assert.deepEqual(results[1].output, { deleted: "hi" }, where);
      assert.deepEqual(ran(counts), { start: 1, "call echo": 1, "call delete_thing": 1 }, where);
      // Any state of its rounds sent again, on either entry: the batch has run, and the replay
      // gets its results, starting and calling nothing.
      for (const [state, answers] of [[first.state, { "start:req": yes }],
        [second.state, { "call:wipe": yes }]]) {
        for (const c of Object.values(clients)) {
          const again = await batch(c, args, { requestState: state, inputResponses: answers });
          assert.deepEqual(again.result, done.result, `${where} again`);
        }
      }
      assert.deepEqual(ran(counts), { start: 1, "call echo": 1, "call delete_thing": 1 }, where);
    }

    // Refused at either question, or with a decline of the form: nothing runs.
    const refusals = [
      ["server refused", [no], /Elicitation declined for stdio MCP server 'req'/, {}],
      ["server declined", [{ action: "decline" }],
        /Elicitation unavailable\/failed for stdio MCP server 'req'/, {}],
      ["call refused", [yes, no], /Elicitation declined for 'req\.delete_thing'/, { start: 1 }],
      ["call cancelled", [yes, { action: "cancel" }],
        /Elicitation unavailable\/failed for 'req\.delete_thing': User cancelled/, { start: 1 }],
    ];
    for (const [name, answers, text, left] of refusals) {
      const { args, counts } = graph(where, name.replace(" ", "-"));
      let round = asked(await batch(client, args), `${where} ${name}`);
      let reply;
      for (const answer of answers) {
        const [key] = Object.keys(round.questions);
        reply = await batch(client, args,
          { requestState: round.state, inputResponses: { [key]: answer } });
        if (reply.result?.resultType === "input_required") round = asked(reply, `${where} ${name}`);
      }
      assert.match(refusal(reply, `${where} ${name}`), text, `${where} ${name}`);
      assert.deepEqual(ran(counts), left, `${where} ${name}`);
    }

    // A retry without an answer is asked the same again; nothing has run meanwhile.
    {
      const { args, counts } = graph(where, "silent");
      const first = asked(await batch(client, args), `${where} silent`);
      const again = asked(await batch(client, args, { requestState: first.state }),
        `${where} silent again`);
      assert.deepEqual(again.questions, first.questions, where);
      const second = asked(await batch(client, args,
        { requestState: again.state, inputResponses: { "start:req": yes } }), `${where} silent 2`);
      const still = asked(await batch(client, args, { requestState: second.state, inputResponses: {} }),
        `${where} silent 2 again`);
      assert.deepEqual(still.questions, { "call:wipe": callQuestion }, where);
      assert.deepEqual(ran(counts), { start: 1 }, where);
    }

    // Discovery and a script start the server given in the call only once it is approved.
    const others = [
      ["discover", { mode: "discover" }, (c) => c.servers.map((r) => r.server_name).includes("req"),
        { start: 1 }],
      ["code_mode", { mode: "code_mode", script: "return call_tool('req', 'echo', {message = 'lua'})" },
        (c) => c.script_output === "lua", { start: 1, "call echo": 1 }],
    ];
    for (const [name, mode, check, left] of others) {
      const { args: base, counts } = graph(where, name);
      const args = { servers: base.servers, ...mode };
      const first = asked(await batch(client, args), `${where} ${name}`);
      assert.deepEqual(first.questions, { "start:req": startQuestion }, `${where} ${name}`);
      assert.deepEqual(ran(counts), {}, `${where} ${name}`);
      const done = await batch(client, args,
        { requestState: first.state, inputResponses: { "start:req": yes } });
      assert.ok(!done.result?.isError && check(done.result.structuredContent),
        `${where} ${name}: ${JSON.stringify(done)}`);
      assert.deepEqual(ran(counts), left, `${where} ${name}`);
    }

    // A script's destructive call is asked in a round too, once its server is approved: the
    // retry runs the script again, answering the calls it made before from their record, so
    // the echo runs once; approved, the call runs once; refused, never, whatever comes after.
    const script = "local said = call_tool('req', 'echo', {message = 'lua'})\n" +
      "return call_tool('req', 'delete_thing', {id = said})";
    const scriptQuestion = "Approve MCP call 'req.delete_thing' (step 'code_mode', pinned=false)?";
    for (const [name, answer, left] of [
      ["script approved", yes, { start: 1, "call echo": 1, "call delete_thing": 1 }],
      ["script refused", no, { start: 1, "call echo": 1 }],
      ["script declined", { action: "decline" }, { start: 1, "call echo": 1 }],
    ]) {
      const { args: base, counts } = graph(where, name.replace(" ", "-"));
      const args = { mode: "code_mode", servers: base.servers, script };
      const first = asked(await batch(client, args), `${where} ${name}`);
      assert.deepEqual(first.questions, { "start:req": startQuestion }, `${where} ${name}`);
      const second = asked(await batch(client, args,
        { requestState: first.state, inputResponses: { "start:req": yes } }), `${where} ${name} 2`);
      assert.deepEqual(second.questions, { "call:code_mode#2": scriptQuestion }, `${where} ${name}`);
      assert.deepEqual(ran(counts), { start: 1, "call echo": 1 }, `${where} ${name}`);
      const done = await batch(client, args,
        { requestState: second.state, inputResponses: { "call:code_mode#2": answer } });
      if (answer === yes) {
        assert.ok(!done.result?.isError, `${where} ${name}: ${JSON.stringify(done)}`);
        assert.deepEqual(done.result.structuredContent.script_output, { deleted: "lua" }, where);
        assert.equal(done.result.structuredContent.tool_calls_used, 2, where);
      } else {
        assert.match(refusal(done, `${where} ${name}`), /Elicitation (declined|unavailable\/failed) for 'req\.delete_thing'/,
          `${where} ${name}`);
      }
      // The approving or refusing state again, answered yes, on both entries at once: the
      // outcome of the one run.
      const replays = await Promise.all(Object.values(clients).map((c) => batch(c, args,
        { requestState: second.state, inputResponses: { "call:code_mode#2": yes } })));
      for (const replay of replays) {
        assert.deepEqual(replay.result ?? replay.error, done.result ?? done.error,
          `${where} ${name} replay`);
      }
      assert.deepEqual(ran(counts), left, `${where} ${name}`);
    }

    // A script whose calls differ when it runs again (here: a table's address, in the other
    // entry's process) is refused with the difference named, and its second call is never made.
    {
      const { args: base, counts } = graph(where, "script-differs");
      const args = { mode: "code_mode", servers: base.servers, script:
        "call_tool('req', 'echo', {message = tostring({})})\n" +
        "return call_tool('req', 'delete_thing', {id = 'x'})" };
      const elsewhere = clients[where === "https" ? "stdio" : "https"];
      const first = asked(await batch(client, args), `${where} differs`);
      const second = asked(await batch(client, args,
        { requestState: first.state, inputResponses: { "start:req": yes } }), `${where} differs 2`);
      const done = await batch(elsewhere, args,
        { requestState: second.state, inputResponses: { "call:code_mode#2": yes } });
      assert.match(refusal(done, `${where} differs`),
        /code_mode script changed between rounds: call 1 was 'req\.echo' and is now 'req\.echo'/, where);
      assert.deepEqual(ran(counts), { start: 1, "call echo": 1 }, `${where} differs`);
    }

    // A client that cannot show forms is refused as before, and nothing starts.
    {
      const { args, counts } = graph(where, "bare");
      assert.match(refusal(await batch(client, args, {}, {}), `${where} bare`),
        /Starting stdio MCP server 'req' from the request requires explicit approval/, where);
      assert.deepEqual(ran(counts), {}, where);
    }
  }

  await clients.stdio.close();
  console.log("mcp_batch rounds: approved, refused, declined, cancelled, unanswered, replayed, discover and code_mode (its calls asked) over stdio and HTTPS");
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(config, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
}
