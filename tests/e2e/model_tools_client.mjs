// The agent's side of the model-tools test: the official MCP client lists the tools (so it
// checks every structured result against the tool's output schema) and makes the calls in
// ZORV_CALLS ([[name, arguments], ...]) in order. Prints one JSON line: per call
// {result} (the structured content) or {error: {code, message}}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const transport = new StreamableHTTPClientTransport(new URL(process.env.ZORV_MCP_URL), {
  requestInit: { headers: { Authorization: `Bearer ${process.env.ZORV_TOKEN}` } },
});
const client = new Client({ name: "zorv-e2e-models", version: "1.0.0" });
await client.connect(transport);
const tools = (await client.listTools()).tools;
const seen = { tools: tools.map((t) => t.name), calls: [] };
for (const [name, args] of JSON.parse(process.env.ZORV_CALLS)) {
  try {
    const reply = await client.callTool({ name, arguments: args });
    seen.calls.push(reply.isError ? { toolError: reply.content } : { result: reply.structuredContent });
  } catch (e) {
    seen.calls.push({ error: { code: e.code ?? null, message: String(e.message) } });
  }
}
await transport.terminateSession();
await client.close();
console.log(JSON.stringify(seen));
