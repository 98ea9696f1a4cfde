// The agent's side of the guardrails test: the official MCP client drives loop_checkpoint and
// guardrail_verify on one git project and checks every structured result against the output
// schema the server announced. Prints one JSON line with what it saw.
// Env: ZORV_MCP_URL, ZORV_TOKEN, ZORV_PROJECT, ZORV_BRANCH.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";

const url = new URL(process.env.ZORV_MCP_URL);
const project = process.env.ZORV_PROJECT;
const branch = process.env.ZORV_BRANCH;
const git = (...args) => execFileSync("git", ["-C", project, ...args], { encoding: "utf8" }).trim();

const transport = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { Authorization: `Bearer ${process.env.ZORV_TOKEN}` } },
});
const client = new Client({ name: "zorv-guardrails-e2e", version: "1.0.0" });
await client.connect(transport);

const ajv = new Ajv2020({ strict: false });
const validators = {};
for (const tool of (await client.listTools()).tools) {
  if (tool.outputSchema) validators[tool.name] = ajv.compile(tool.outputSchema);
}
const seen = { schemaErrors: [] };
async function call(name, args) {
  const reply = await client.callTool({ name, arguments: { project_root: project, git_branch: branch, ...args } });
  if (reply.isError) throw new Error(`${name}: ${JSON.stringify(reply.content)}`);
  const result = reply.structuredContent;
  if (!validators[name](result)) seen.schemaErrors.push({ name, errors: validators[name].errors });
  return result;
}

seen.baseline = await call("loop_checkpoint", {
  action: "baseline", capsule_md: "known good", test_summary: { passed_tests: ["a"], total_passed: 1 },
});
seen.good = git("rev-parse", "HEAD");

// Work that goes wrong: a bad commit, an uncommitted edit and a stray file.
writeFileSync(join(project, "app.txt"), "broken\n");
git("-c", "user.name=e2e", "-c", "user.email=e2e@example.org", "commit", "-qam", "bad");
writeFileSync(join(project, "app.txt"), "worse\n");
writeFileSync(join(project, "stray.txt"), "untracked\n");

seen.strikes = [];
for (let i = 0; i < 3; i++) {
  seen.strikes.push(await call("loop_checkpoint", { action: "record_failure", failure_reason: `run ${i + 1} failed` }));
}
seen.headAfter = git("rev-parse", "HEAD");

seen.verify = await call("guardrail_verify", {
  modified_paths: ["app.txt"], command_argv: ["git", "status", "--short"], execute_command: true,
  current_test_summary: { passed_tests: ["a"], total_passed: 1 },
});

await transport.terminateSession();
await client.close();
console.log(JSON.stringify(seen));
