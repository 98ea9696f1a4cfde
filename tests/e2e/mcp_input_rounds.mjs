// A stateless-revision client of our own that can show forms (it declares elicitation in each
// request's `_meta`) against both entries on one home: `zorv mcp --stdio` as the wiring writes
// it and the running zorv-desktop over HTTPS. `memory_commit` with `auto_suggest` answers with
// an "input_required" result holding the approval form and a sealed `requestState`; the retry
// with the client's answer commits on an approval and on nothing else, and that first answer
// stays the decision when the same retry comes again answered otherwise; a client that never
// comes back leaves the proposal queued, a retry whose state was altered, has expired or was
// issued for another request is refused, and answers sent without a state are asked again,
// while a fresh repeat of a waiting proposal is a duplicate.
// The skills repository's sync script is asked about the same way and runs on a yes alone.
// Every form asked holds only the members the protocol's form schema defines.
// Usage: node mcp_input_rounds.mjs <zorv-desktop> <zorv>
import { createHmac } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { formProblems } from "../../zorv-server/tests/schema_check/elicit_forms.mjs";
import { startDesktop, wireClaudeCodeStdio } from "./desktop_process.mjs";
import * as stateless from "./stateless_client.mjs";

const [, , desktopBin, cliBin] = process.argv;
const formClient = { elicitation: { form: {} } };
const meta = (capabilities = formClient) => stateless.revisionMeta("zorv-e2e-rounds", capabilities);


// A suggestion of its own per case: its own branch keeps the one-per-stage cap out of the way.
function commitArgs(where, name) {
  return {
    agent_id: "vovoreroder", tier: "project", key: `rounds ${where} ${name}`,
    content: `marker${where}${name} holds for the input round`, evidence: ["rounds.md#L1"],
    auto_suggest: true, git_branch: `${where}-${name}`,
  };
}

const commit = (client, args, extra = {}, capabilities) =>
  client.call("tools/call", { name: "memory_commit", arguments: args, ...extra }, capabilities);

async function storedChunks(client, marker) {
  const listed = await client.call("tools/call", { name: "tool_list_persisted_memories",
    arguments: { agent_id: "vovoreroder", query: marker, limit: 10 } });
  assert.ok(listed.result?.structuredContent, JSON.stringify(listed));
  return JSON.stringify(listed.result.structuredContent.items ?? listed.result.structuredContent)
    .includes(marker);
}

// The titles of the proposals waiting for the user.
async function queuedTitles(client) {
  const listed = await client.call("tools/call",
    { name: "tool_suggest_improvements", arguments: { refresh: false } });
  return (listed.result?.structuredContent?.suggestions ?? [])
    .filter((s) => s.status === "pending").map((s) => s.title);
}

function firstRound(message, where) {
  const result = message.result;
  assert.equal(result?.resultType, "input_required", `${where}: ${JSON.stringify(message)}`);
  const asked = result.inputRequests?.approval;
  assert.equal(asked?.method, "elicitation/create", where);
  assert.equal(asked.params.mode, "form", where);
  assert.deepEqual(asked.params.requestedSchema.required, ["approve"], where);
  assert.match(asked.params.message, /Approve saving this memory\?$/, where);
  assert.deepEqual(formProblems(asked.params), [], where);
  assert.equal(typeof result.requestState, "string", where);
  return result.requestState;
}

// The same state with a past expiry, validly signed with the home's secret.
function expired(state, secret) {
  const [version, payload] = state.split(".");
  const opened = JSON.parse(Buffer.from(payload, "hex").toString("utf8"));
  opened.exp = Math.floor(Date.now() / 1000) - 60;
  const text = JSON.stringify(opened);
  const mac = createHmac("sha256", secret).update(`zorv request state v1\n${text}`).digest("hex");
  return `${version}.${Buffer.from(text, "utf8").toString("hex")}.${mac}`;
}

const config = mkdtempSync(join(tmpdir(), "zorv-e2e-xdg-"));
const desktop = await startDesktop(desktopBin, { extraEnv: { XDG_CONFIG_HOME: config } });
try {
  const { env, entry } = await wireClaudeCodeStdio(cliBin, desktop, config);
  const clients = stateless.roundClients(desktop, entry, env, meta);
  const accept = { action: "accept", content: { approve: true } };
  const answers = [
    ["accept", accept, "COMMITTED", true],
    ["reject", { action: "accept", content: { approve: false } }, "DECLINED", false],
    ["decline", { action: "decline" }, "DECLINED", false],
    ["cancel", { action: "cancel" }, "DECLINED", false],
  ];

  for (const [where, client] of Object.entries(clients)) {
    for (const [name, answer, status, stored] of answers) {
      const args = commitArgs(where, name);
      const state = firstRound(await commit(client, args), `${where} ${name}`);
      const done = await commit(client, args,
        { inputResponses: { approval: answer }, requestState: state });
      assert.equal(done.result?.resultType, "complete", `${where} ${name}: ${JSON.stringify(done)}`);
      assert.equal(done.result.structuredContent.status, status, `${where} ${name}`);
      assert.equal(done.result.structuredContent.committed, stored, `${where} ${name}`);
      assert.equal(await storedChunks(client, `marker${where}${name}`), stored, `${where} ${name}`);
      // Settled through the client, the proposal no longer waits for the window.
      assert.ok(!(await queuedTitles(client)).includes(args.key), `${where} ${name}`);
      // The first answer is the decision: the same retry answered otherwise changes nothing,
      // and gets the outcome the first one had (a commit with its chunk, or the decline).
      const other = stored ? { action: "decline" } : accept;
      const replay = await commit(client, args,
        { inputResponses: { approval: other }, requestState: state });
      assert.deepEqual(replay.result?.structuredContent, done.result.structuredContent,
        `${where} ${name} replayed: ${JSON.stringify(replay)}`);
      assert.equal(await storedChunks(client, `marker${where}${name}`), stored, `${where} ${name}`);
    }

    // A retry that brings no answer is asked again; a client that never comes back leaves the
    // proposal waiting, as for a client that cannot be asked, and nothing committed.
    const silent = commitArgs(where, "silent");
    const state = firstRound(await commit(client, silent), `${where} silent`);
    firstRound(await commit(client, silent, { requestState: state }), `${where} silent again`);
    assert.ok((await queuedTitles(client)).includes(silent.key), `${where} silent`);
    // Proposed afresh while it waits, on either entry, it is a repeat and is not asked again.
    for (const c of Object.values(clients)) {
      const repeat = await commit(c, silent);
      assert.equal(repeat.result?.resultType, "complete", `${where} repeat: ${JSON.stringify(repeat)}`);
      assert.equal(repeat.result.structuredContent.status, "DUPLICATE_SKIPPED", `${where} repeat`);
    }
    assert.ok((await queuedTitles(client)).includes(silent.key), `${where} silent repeated`);
    assert.equal(await storedChunks(client, `marker${where}silent`), false, where);

    // A client without the capability gets the queued proposal at once.
    const bare = commitArgs(where, "bare");
    const pending = await commit(client, bare, {}, {});
    assert.equal(pending.result?.resultType, "complete", JSON.stringify(pending));
    assert.equal(pending.result.structuredContent.status, "PENDING_USER_APPROVAL", where);
    assert.ok((await queuedTitles(client)).includes(bare.key), `${where} bare`);
  }

  // The secret the states are sealed with is the home's own, readable by its owner alone.
  const keyPath = join(desktop.home, "request_state.key");
  assert.equal(statSync(keyPath).mode & 0o777, 0o600);
  const secret = readFileSync(keyPath, "utf8").trim();

  for (const [where, client] of Object.entries(clients)) {
    const args = commitArgs(where, "refused");
    const state = firstRound(await commit(client, args), `${where} refused`);
    const flipped = state.slice(0, 10) + (state[10] === "0" ? "1" : "0") + state.slice(11);
    const refusals = [
      ["tampered", args, { requestState: flipped }, /failed verification/],
      ["forged", args, { requestState: `${state}-TAMPERED` }, /failed verification/],
      ["expired", args, { requestState: expired(state, secret) }, /has expired/],
      ["another request", { ...args, content: "something else" }, { requestState: state },
        /issued for another request/],
    ];
    for (const [what, callArgs, extra, text] of refusals) {
      const refused = await commit(client, callArgs,
        { inputResponses: { approval: accept }, ...extra });
      assert.equal(refused.error?.code, -32602, `${where} ${what}: ${JSON.stringify(refused)}`);
      assert.match(refused.error.message, text, `${where} ${what}`);
    }
    assert.equal(await storedChunks(client, `marker${where}refused`), false, where);

    // Answers no state vouches for answer nothing: the request is asked as a first one, and
    // asked again while its proposal waits; the state of that question settles it.
    const unvouched = commitArgs(where, "unvouched");
    firstRound(await commit(client, unvouched,
      { inputResponses: { approval: accept, unasked: accept } }), `${where} unvouched`);
    const again = firstRound(await commit(client, unvouched,
      { inputResponses: { approval: accept } }), `${where} unvouched again`);
    assert.equal(await storedChunks(client, `marker${where}unvouched`), false, where);
    const settled = await commit(client, unvouched,
      { inputResponses: { approval: accept }, requestState: again });
    assert.equal(settled.result?.structuredContent?.status, "COMMITTED", JSON.stringify(settled));
    assert.ok(!(await queuedTitles(client)).includes(unvouched.key), `${where} unvouched`);
  }

  // The linked skills repository's script: a decline leaves it unrun, a yes runs it.
  const repo = join(desktop.home, "custom-skills");
  mkdirSync(join(repo, "skills"), { recursive: true });
  mkdirSync(join(desktop.home, ".gemini", "config"), { recursive: true });
  writeFileSync(join(desktop.home, ".gemini", "config", "skills_repo.json"),
    JSON.stringify({ repo_path: repo }));
  for (const [where, client] of Object.entries(clients)) {
    const marker = join(desktop.home, `ran-${where}`);
    writeFileSync(join(repo, "sync.sh"), `touch '${marker}'\n`);
    const sync = { name: "tool_sync_skills_repo", arguments: { execute_script: true } };
    const ask = async () => {
      const asked = await client.call("tools/call", sync);
      assert.equal(asked.result?.resultType, "input_required", JSON.stringify(asked));
      assert.equal(asked.result.inputRequests.approval.params.message, "Run sync.sh?");
      assert.deepEqual(formProblems(asked.result.inputRequests.approval.params), [], where);
      return asked.result.requestState;
    };
    const declined = await client.call("tools/call",
      { ...sync, inputResponses: { approval: { action: "decline" } }, requestState: await ask() });
    assert.ok(declined.error || declined.result?.isError, JSON.stringify(declined));
    assert.ok(!existsSync(marker), where);
    const ran = await client.call("tools/call",
      { ...sync, inputResponses: { approval: accept }, requestState: await ask() });
    assert.equal(ran.result?.structuredContent?.sync_script_executed, true, JSON.stringify(ran));
    assert.ok(existsSync(marker), where);
  }

  // Nothing of a call is kept between its two requests: a state the desktop handed out is
  // settled by the stdio server, another process on the same home.
  const across = commitArgs("across", "accept");
  const state = firstRound(await commit(clients.https, across), "across");
  const done = await commit(clients.stdio, across,
    { inputResponses: { approval: accept }, requestState: state });
  assert.equal(done.result?.structuredContent?.status, "COMMITTED", JSON.stringify(done));

  await clients.stdio.close();
  console.log("input rounds: approve, decline, cancel, unanswered, refused states and the sync script over stdio and HTTPS");
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(config, { recursive: true, force: true });
}
