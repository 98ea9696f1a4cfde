// The agent's side of the project scan test: the official MCP client scans one root, lists
// the catalog and retrieves context. Prints one JSON line with what it saw.
// Env: ZORV_MCP_URL, ZORV_TOKEN, ZORV_SCAN_ROOT.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const transport = new StreamableHTTPClientTransport(new URL(process.env.ZORV_MCP_URL), {
  requestInit: { headers: { Authorization: `Bearer ${process.env.ZORV_TOKEN}` } },
});
const client = new Client({ name: "zorv-e2e-projects", version: "1.0.0" });
await client.connect(transport);
const seen = {};
const call = async (name, args) => {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 120_000 });
  return r.structuredContent ?? r;
};
seen.scan = await call("tool_scan_projects", { roots: [process.env.ZORV_SCAN_ROOT] });
seen.rescan = await call("tool_scan_projects", { roots: [process.env.ZORV_SCAN_ROOT] });
seen.list = await call("tool_list_projects", {});
seen.filtered = await call("tool_list_projects", { query: "  nothing-like-this  " });
seen.ctx = await call("ctx_retrieve", { query: "zebrafish telemetry helper" });
await transport.terminateSession();
await client.close();
console.log(JSON.stringify(seen));
