// The agent's side of the chat import test: retrieves the transcripts' turns, lists and deletes
// its document, and cleans the memory notes. Prints one JSON line with what it saw.
// Env: ZORV_MCP_URL, ZORV_TOKEN.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const transport = new StreamableHTTPClientTransport(new URL(process.env.ZORV_MCP_URL), {
  requestInit: { headers: { Authorization: `Bearer ${process.env.ZORV_TOKEN}` } },
});
const client = new Client({ name: "zorv-e2e-chats", version: "1.0.0" });
await client.connect(transport);
const seen = {};
const call = async (name, args) => {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 120_000 });
  return r.structuredContent ?? r;
};
// The scheduler may be importing at the same moment; a refused import is taken up next time.
for (let i = 0; i < 20; i++) {
  seen.ctx = await call("ctx_retrieve", { query: "zebrafish quaternion calibrate" });
  if (JSON.stringify(seen.ctx.hits ?? []).includes("zebrafish quaternion rig")) break;
  await new Promise((r) => setTimeout(r, 1000));
}
for (let i = 0; i < 20; i++) {
  seen.codex = await call("ctx_retrieve", { query: "axolotl spectrometer glare filter" });
  if (JSON.stringify(seen.codex.hits ?? []).includes("axolotl spectrometer filter")) break;
  await new Promise((r) => setTimeout(r, 1000));
}
seen.codexDocs = await call("tool_list_persisted_memories", { agent_id: "shared", query: "axolotl" });
seen.shared = await call("tool_list_persisted_memories", { agent_id: "shared", query: "zebrafish" });
seen.own = await call("tool_list_persisted_memories", {});
seen.deleted = await call("tool_delete_memory_doc", { agent_id: "shared", doc_path: "chat://claude-code/s1" });
seen.after = await call("tool_list_persisted_memories", { agent_id: "shared" });
seen.clean = await call("tool_clean_noise", {});
try {
  const r = await client.callTool({ name: "tool_list_persisted_memories", arguments: { agent_id: "Not Valid" } });
  seen.badAgent = JSON.stringify(r);
} catch (e) {
  seen.badAgent = String(e.message);
}
await transport.terminateSession();
await client.close();
console.log(JSON.stringify(seen));
