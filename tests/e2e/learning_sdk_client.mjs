// The agent's side of the learning test: the official MCP client mines a log, proposes,
// surfaces, applies, snoozes and refines a suggestion, reopens a guardrail and runs two
// evolution passes, checking every structured result against its announced output schema.
// Prints one JSON line with what it saw. Env: ZORV_MCP_URL, ZORV_TOKEN.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";

const transport = new StreamableHTTPClientTransport(new URL(process.env.ZORV_MCP_URL), {
  requestInit: { headers: { Authorization: `Bearer ${process.env.ZORV_TOKEN}` } },
});
const client = new Client({ name: "zorv-learning-e2e", version: "1.0.0" });
await client.connect(transport);

const ajv = new Ajv2020({ strict: false });
const validators = {};
const tools = (await client.listTools()).tools;
for (const tool of tools) {
  if (tool.outputSchema) validators[tool.name] = ajv.compile(tool.outputSchema);
}
const seen = { schemaErrors: [], tools: tools.map((t) => t.name) };
async function call(name, args) {
  const reply = await client.callTool({ name, arguments: args });
  if (reply.isError) throw new Error(`${name}: ${JSON.stringify(reply.content)}`);
  const result = reply.structuredContent;
  if (!validators[name](result)) seen.schemaErrors.push({ name, errors: validators[name].errors });
  return result;
}
async function failure(name, args) {
  try {
    await client.callTool({ name, arguments: args });
    return null;
  } catch (e) {
    return { code: e.code, message: e.message };
  }
}

seen.ctxFresh = await call("ctx_retrieve", { query: "fix the parser" });
seen.mined = await call("tool_learn_from_failures", {});
seen.forced = [];
for (let i = 0; i < 2; i++) seen.forced.push(await call("tool_learn_from_failures", { force_rescan: true }));
seen.proposal = await call("tool_suggest_improvements", {
  refresh: false, propose_kind: " Workflow ", title: "Deploy Flow",
  rationale: "Ship the service safely", payload: { steps: ["Build the image", "Roll out"] },
});
const id = seen.proposal.proposed.id;
seen.ctxSurfaced = await call("ctx_retrieve", { query: "deploy flow" });
seen.ctxAgain = await call("ctx_retrieve", { query: "deploy flow" });
seen.applied = await call("tool_apply_suggestion", { id });
seen.duplicate = await failure("tool_suggest_improvements", {
  refresh: false, propose_kind: "workflow", title: "deploy flow!",
});
seen.snoozed = await call("tool_apply_suggestion", { id, snooze_days: 1000, dismiss: true });
seen.note = await call("tool_synthesize_rule_note", {
  item_kind: "suggestion", item_id: id, note: "never push to main; make sure tests pass",
});
seen.reopened = await call("tool_reopen_guardrail", { lesson_id: "0b6e779a9398d097" });
seen.evolved = await call("tool_evolve_memory", {});
seen.evolvedAgain = await call("tool_evolve_memory", { auto_git_sync: true });
seen.unknownApply = await failure("tool_apply_suggestion", { id: "nope" });

await transport.terminateSession();
await client.close();
console.log(JSON.stringify(seen));
