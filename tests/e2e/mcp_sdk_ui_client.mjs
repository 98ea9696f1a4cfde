// The agent's side of the UI bridge test: the official MCP client calls the window tools and
// checks every structured result against the tool's announced output schema with ajv. Prints
// one JSON line. Env: ZORV_MCP_URL, ZORV_TOKEN; ZORV_UI_CALLS ("all" or "offline").
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";

const transport = new StreamableHTTPClientTransport(new URL(process.env.ZORV_MCP_URL), {
  requestInit: { headers: { Authorization: `Bearer ${process.env.ZORV_TOKEN}` } },
});
const client = new Client({ name: "zorv-ui-e2e", version: "1.0.0" });
await client.connect(transport);
const tools = (await client.listTools()).tools;
const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
const validators = {};
for (const t of tools) if (t.outputSchema) validators[t.name] = ajv.compile(t.outputSchema);

// The window tools as announced, for their descriptions of the page's tabs.
const uiTools = tools.filter((t) => t.name.startsWith("ui_"))
  .map(({ name, description, inputSchema }) => ({ name, description, inputSchema }));
const seen = { calls: [], schemaProblems: [], uiTools };
async function call(name, args = {}) {
  const started = Date.now();
  const r = await client.callTool({ name, arguments: args });
  const elapsed = Date.now() - started;
  const check = validators[name];
  if (check && !check(r.structuredContent)) {
    seen.schemaProblems.push(`${name}: ${ajv.errorsText(check.errors)}`);
  }
  seen.calls.push({ name, args, elapsed, text: r.content?.[0]?.text ?? null, result: r.structuredContent ?? null });
  return r.structuredContent;
}

if (process.env.ZORV_UI_CALLS === "offline") {
  await call("ui_get_state");
  await call("tool_probe_ui_bridge");
} else {
  await call("ui_get_state");
  await call("ui_list_targets", { tab: "settings" });
  await call("ui_navigate", { tab: "settings" });
  await call("ui_click", { target_id: "nav.tab.memory" });
  // Disabled until the drawer has lines to clear: clicked before the first failing call, whose
  // warning the drawer's next refresh would show.
  await call("ui_click", { target_id: "logs.clear" });
  await call("ui_navigate", { tab: "foo" });
  await call("ui_click", { target_id: "no.such.target" });
  await call("ui_fill", { target_id: "settings.models.api_key", value: "s3cret-value" });
  await call("ui_list_targets", { filter: "api_key" });
  await call("ui_highlight_node", { node_id: "claude-code", label: "Look here" });
  await call("ui_capture_view", {});
  await call("ui_focus_window");
  await call("tool_probe_ui_bridge");
  await call("tool_launch_desktop", {});
  await call("open_zorv_dashboard");
}
await client.close();
console.log(JSON.stringify(seen));
