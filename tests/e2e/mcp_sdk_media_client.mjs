// The agent's side of the media test: the official MCP client digests a media file twice,
// asks for a missing one, compresses a long log with and without a target and looks for the
// digest through retrieval. Prints one JSON line with what it saw.
// Env: ZORV_MCP_URL, ZORV_TOKEN, ZORV_MEDIA_FILE, ZORV_MISSING_FILE, ZORV_CTX_QUERY.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.env.ZORV_MCP_URL);
const transport = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { Authorization: `Bearer ${process.env.ZORV_TOKEN}` } },
});
const client = new Client({ name: "zorv-e2e-media", version: "1.0.0" });
await client.connect(transport);
const seen = {};
const call = async (name, args) => (await client.callTool({ name, arguments: args })).structuredContent;

seen.tools = (await client.listTools()).tools.map((t) => t.name);
seen.first = await call("tool_digest_media", { file_path: `  ${process.env.ZORV_MEDIA_FILE}  ` });
seen.second = await call("tool_digest_media", { file_path: process.env.ZORV_MEDIA_FILE });
try {
  await client.callTool({ name: "tool_digest_media", arguments: { file_path: ` ${process.env.ZORV_MISSING_FILE}` } });
  seen.missing = "no error";
} catch (e) {
  seen.missing = { code: e.code, message: e.message };
}

const lines = [];
for (let i = 0; i < 400; i++) lines.push(`[${i}/400] Building CXX object src/module${i}/file.cpp.o`);
lines[200] = "src/db/pool.cpp:88: error: connection pool timeout";
const log = lines.join("\n");
seen.compressDefault = await call("tool_compress_context", { text: log });
seen.compress450 = await call("tool_compress_context", { text: log, target_tokens: 450 });
seen.compress50 = await call("tool_compress_context", { text: log, target_tokens: 50 });
seen.compressShort = await call("tool_compress_context", { text: "short\r\ntext\r\n" });

const ctx = await call("ctx_retrieve", { query: process.env.ZORV_CTX_QUERY });
seen.ctxHits = ctx.hits;
await client.close();
console.log(JSON.stringify(seen));
