// The agent's side of the session test: the official MCP client over Streamable HTTP with the
// bearer token, trusting the program's local CA through NODE_EXTRA_CA_CERTS. Prints one JSON
// line with what it saw. Env: ZORV_MCP_URL, ZORV_TOKEN, ZORV_CTX_QUERY to call ctx_retrieve, and
// ZORV_SKILL_QUERY to list skills, sync the skills repository and retrieve a skill's text.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ResultSchema } from "@modelcontextprotocol/sdk/types.js";

const url = new URL(process.env.ZORV_MCP_URL);
const token = process.env.ZORV_TOKEN;
const seen = {};

const health = await fetch(new URL("/health", url));
seen.health = { status: health.status, body: await health.text() };

const refused = await fetch(url, {
  method: "POST",
  headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
  body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
});
seen.withoutToken = refused.status;

const transport = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "zorv-e2e", version: "1.0.0" });
await client.connect(transport);
seen.sessionId = transport.sessionId ?? null;
seen.protocolVersion = transport.protocolVersion ?? null;
seen.server = client.getServerVersion();
seen.capabilities = client.getServerCapabilities();
seen.tools = (await client.listTools()).tools.map((t) => t.name);
const resources = (await client.listResources()).resources;
seen.resources = resources.map((r) => r.uri);
const skillUri = resources.find((r) => r.uri.startsWith("skill://"))?.uri;
if (skillUri) seen.skillRead = (await client.readResource({ uri: skillUri })).contents;
// The skills extension has no typed helper in the SDK: a generic request with a loose schema.
seen.skills = (await client.request({ method: "skills/list", params: {} }, ResultSchema)).skills;
const diagnosis = await client.callTool({ name: "tool_self_diagnose", arguments: { deep: false } });
seen.diagnosis = diagnosis.structuredContent ?? null;
if (process.env.ZORV_CTX_QUERY) {
  const ctx = await client.callTool({ name: "ctx_retrieve", arguments: { query: process.env.ZORV_CTX_QUERY } });
  seen.ctx = ctx.structuredContent ?? null;
}
if (process.env.ZORV_SKILL_QUERY) {
  seen.listSkills = (await client.callTool({ name: "tool_list_skills", arguments: {} })).structuredContent;
  seen.listSkillsQuery = (await client.callTool({
    name: "tool_list_skills", arguments: { query: ` ${process.env.ZORV_SKILL_QUERY.toUpperCase()} ` },
  })).structuredContent;
  seen.listSkillsMiss = (await client.callTool({
    name: "tool_list_skills", arguments: { query: "no-such-skill" },
  })).structuredContent;
  seen.syncRepo = (await client.callTool({ name: "tool_sync_skills_repo", arguments: {} })).structuredContent;
  const asked = await client.callTool({ name: "ctx_retrieve", arguments: { query: process.env.ZORV_SKILL_QUERY } });
  seen.ctxSkill = asked.structuredContent ?? null;
}
const commit = await client.callTool({
  name: "memory_commit",
  arguments: { tier: "long_term", key: "e2e rule", content: "Commit through the SDK.", evidence: ["e2e"] },
});
seen.commit = commit.structuredContent ?? null;
const after = await client.callTool({ name: "ctx_retrieve", arguments: { query: "commit through the SDK" } });
seen.ctxAfterCommit = after.structuredContent ?? null;
await client.ping();
await transport.terminateSession();
seen.sessionAfterDelete = transport.sessionId ?? null;
await client.close();
console.log(JSON.stringify(seen));
