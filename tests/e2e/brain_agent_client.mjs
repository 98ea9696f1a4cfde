// An agent for the brain view's test: the official MCP client over Streamable HTTP, trusting
// the program's CA through NODE_EXTRA_CA_CERTS. It reads one call per line on stdin
// ({"name", "arguments"}) and answers each with one JSON line {ok, result | error}; it ends
// with its input. Env: ZORV_MCP_URL, ZORV_TOKEN.
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const transport = new StreamableHTTPClientTransport(new URL(process.env.ZORV_MCP_URL), {
  requestInit: { headers: { Authorization: `Bearer ${process.env.ZORV_TOKEN}` } },
});
const client = new Client({ name: "brain-e2e-agent", version: "1.0.0" });
await client.connect(transport);
console.log(JSON.stringify({ ok: true, ready: true }));
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  try {
    const { name, arguments: args } = JSON.parse(line);
    const r = await client.callTool({ name, arguments: args ?? {} });
    console.log(JSON.stringify({ ok: !r.isError, result: r.structuredContent ?? null, text: r.content?.[0]?.text ?? null }));
  } catch (e) {
    console.log(JSON.stringify({ ok: false, error: String(e && e.message ? e.message : e) }));
  }
}
await client.close();
