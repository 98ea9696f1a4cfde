// Every question a stateless-revision round asks gets one answer, and that answer is final:
// for each kind of question (a memory to save, a stdio server given in the call to start, a
// destructive downstream call, the skills repository's sync script) and each first answer
// (accept, an accepted form saying no, decline, cancel, no answer at all), the same state is
// sent again answered the other way: once on the same entry, once on the other entry (the
// desktop over HTTPS and `zorv mcp --stdio` on the same home), or six times at once over
// both. What each question allows happens once when its first answer accepted (or, for a
// retry that brought none, when the first answer that came accepted) and never otherwise;
// a replay then gets the outcome of that one run, and a refused replay starts and calls
// nothing. The downstream server and the sync script count
// what they ran.
// Usage: node mcp_round_replays.mjs <zorv-desktop> <zorv> <fixture stdio server>
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { fixtureServer, startDesktop, wireClaudeCodeStdio } from "./desktop_process.mjs";
import * as stateless from "./stateless_client.mjs";

const [, , desktopBin, cliBin, fixture] = process.argv;
const formClient = { elicitation: { form: {} } };
const meta = (capabilities = formClient) => stateless.revisionMeta("zorv-e2e-replays", capabilities);
const scratch = mkdtempSync(join(tmpdir(), "zorv-e2e-replays-"));

const yes = { action: "accept", content: { approve: true } };
const answers = {
  accept: yes,
  refuse: { action: "accept", content: { approve: false } },
  decline: { action: "decline" },
  cancel: { action: "cancel" },
  none: null,
};

function lines(file) {
  return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}
function tally(file) {
  const out = {};
  for (const line of lines(file)) out[line] = (out[line] ?? 0) + 1;
  return out;
}

function asked(message, where) {
  const result = message.result;
  assert.equal(result?.resultType, "input_required", `${where}: ${JSON.stringify(message)}`);
  return { keys: Object.keys(result.inputRequests), state: result.requestState };
}

const config = mkdtempSync(join(tmpdir(), "zorv-e2e-xdg-"));
const desktop = await startDesktop(desktopBin, { extraEnv: { XDG_CONFIG_HOME: config } });
try {
  const { env, entry } = await wireClaudeCodeStdio(cliBin, desktop, config);
  const clients = stateless.roundClients(desktop, entry, env, meta);
  const other = { https: "stdio", stdio: "https" };

  const repo = join(desktop.home, "custom-skills");
  mkdirSync(join(repo, "skills"), { recursive: true });
  mkdirSync(join(desktop.home, ".gemini", "config"), { recursive: true });
  writeFileSync(join(desktop.home, ".gemini", "config", "skills_repo.json"),
    JSON.stringify({ repo_path: repo }));

  // Each kind: `open(name)` makes a case of its own and brings it to the question under test
  // (earlier questions answered yes), answering { request, question key, effects() };
  // `done(reply)` tells whether a reply is the effect having happened.
  const stdioServer = (counts) => fixtureServer("req", fixture, { env: { FIXTURE_COUNT_FILE: counts } });
  const kinds = {
    memory: {
      async open(client, name) {
        const args = { agent_id: "vovoreroder", tier: "project", key: `replay ${name}`,
          content: `replaymarker${name.replaceAll(" ", "")} holds`, evidence: ["replays.md#L1"],
          auto_suggest: true, git_branch: `replay-${name.replaceAll(" ", "-")}` };
        const request = { name: "memory_commit", arguments: args };
        return { request, effects: async () => {
          const listed = await client.call("tools/call", { name: "tool_list_persisted_memories",
            arguments: { agent_id: "vovoreroder", query: args.content.split(" ")[0], limit: 10 } });
          return JSON.stringify(listed.result?.structuredContent ?? {}).includes(args.content.split(" ")[0])
            ? { commit: 1 } : {};
        } };
      },
      done: (reply) => reply.result?.structuredContent?.committed === true,
    },
    start: {
      async open(client, name) {
        const counts = join(scratch, `start-${name.replaceAll(" ", "-")}.log`);
        const request = { name: "mcp_batch", arguments: { mode: "execute",
          servers: [stdioServer(counts)],
          steps: [{ id: "look", server: "req", tool: "echo", arguments: { message: "hi" } }] } };
        return { request, effects: async () => tally(counts) };
      },
      done: (reply) => Array.isArray(reply.result?.structuredContent?.step_results),
    },
    call: {
      async open(client, name) {
        const counts = join(scratch, `call-${name.replaceAll(" ", "-")}.log`);
        const request = { name: "mcp_batch", arguments: { mode: "execute",
          servers: [stdioServer(counts)],
          steps: [{ id: "wipe", server: "req", tool: "delete_thing", arguments: { id: "x" } }] } };
        // The server's start is granted first: the call is the question under test.
        const first = asked(await client.call("tools/call", request), `call ${name}`);
        assert.deepEqual(first.keys, ["start:req"], name);
        return { request, state: first.state, answered: { "start:req": yes },
          effects: async () => tally(counts) };
      },
      done: (reply) => Array.isArray(reply.result?.structuredContent?.step_results),
    },
    script: {
      async open(client, name) {
        const counts = join(scratch, `script-${name.replaceAll(" ", "-")}.log`);
        writeFileSync(join(repo, "sync.sh"), `echo run >> '${counts}'\n`);
        const request = { name: "tool_sync_skills_repo", arguments: { execute_script: true } };
        return { request, effects: async () => tally(counts) };
      },
      done: (reply) => reply.result?.structuredContent?.sync_script_executed === true,
    },
  };

  const replays = ["same", "other", "six"];
  let n = 0;
  for (const [kind, how] of Object.entries(kinds)) {
    for (const [answerName, answer] of Object.entries(answers)) {
      for (const replay of replays) {
        const where = ["https", "stdio"][n++ % 2];
        const client = clients[where];
        const name = `${kind} ${answerName} ${replay} ${where}`;
        const opened = await how.open(client, name);
        const call = (c, extra) => c.call("tools/call", { ...opened.request, ...extra });
        // Brought to the question under test.
        let round = asked(opened.state
          ? await call(client, { requestState: opened.state, inputResponses: opened.answered })
          : await call(client, {}), name);
        assert.equal(round.keys.length, 1, name);
        const [key] = round.keys;
        const before = await opened.effects();
        const first = await call(client, answer === null ? { requestState: round.state }
          : { requestState: round.state, inputResponses: { [key]: answer } });
        const firstDone = how.done(first);
        assert.equal(firstDone, answerName === "accept", `${name}: ${JSON.stringify(first)}`);
        if (answerName === "none") asked(first, `${name} unanswered`);
        const afterFirst = await opened.effects();

        // The same state again, answered the other way.
        const flipped = answerName === "accept" ? answers.decline : yes;
        const again = { requestState: round.state, inputResponses: { [key]: flipped } };
        const sent = replay === "same" ? [call(client, again)]
          : replay === "other" ? [call(clients[other[where]], again)]
            : [0, 1, 2, 3, 4, 5].map((i) => call(clients[i % 2 ? "stdio" : "https"], again));
        const replies = await Promise.all(sent);
        const doneCount = replies.filter((r) => how.done(r)).length;
        // A retry that brought no answer left the question open: the first "yes" settles it.
        // Once the question allowed its effect, every replay gets the outcome of the one run.
        const settled = answerName === "accept" || answerName === "none";
        assert.equal(doneCount, settled ? replies.length : 0, `${name}: ${JSON.stringify(replies)}`);
        if (answerName === "accept") {
          for (const reply of replies) {
            assert.deepEqual(reply.result.structuredContent, first.result.structuredContent, name);
          }
        }
        const after = await opened.effects();
        if (answerName === "accept") {
          assert.deepEqual(after, afterFirst, `${name}: a replay had an effect`);
        } else if (answerName !== "none") {
          assert.deepEqual(after, before, `${name}: a refusal had an effect`);
        }
        // Once, or never.
        const effect = { memory: "commit", start: "call echo", call: "call delete_thing",
          script: "run" }[kind];
        const expected = answerName === "accept" || answerName === "none" ? 1 : 0;
        assert.equal(after[effect] ?? 0, expected, `${name}: ${JSON.stringify(after)}`);
        if (kind !== "memory" && kind !== "script") {
          // The server starts for the question's round and the run, never for a refused one.
          assert.ok((after.start ?? 0) <= (before.start ?? 0) + (expected ? 2 : 0),
            `${name}: ${JSON.stringify({ before, after })}`);
        }
      }
    }
  }

  await clients.stdio.close();
  console.log(`round replays: ${n} cases of memory, start, call and script questions x accept, refuse, decline, cancel, none x same entry, other entry, six at once`);
} finally {
  desktop.child.kill("SIGINT");
  await desktop.exited;
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(config, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
}
