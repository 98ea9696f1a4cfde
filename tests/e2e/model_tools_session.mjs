// A real zorv-desktop answers the model tools through the official MCP client: the status on
// a fresh home, each switch action and its refusals, and the installed list after deactivate.
// Usage: node model_tools_session.mjs <zorv-desktop>
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { startDesktop } from "./desktop_process.mjs";

const [, , bin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const outside = "Invalid configuration: Can only delete models inside ~/.zorv/models/";

const desktop = await startDesktop(bin);
try {
  // The model folder appears after start-up, so the program starts on a fresh home.
  const models = join(desktop.home, "models");
  const tiny = join(models, "embed", "tiny");
  mkdirSync(tiny, { recursive: true });
  writeFileSync(join(tiny, "model.gguf"), "x".repeat(2048));
  writeFileSync(join(tiny, "config.json"), '{"hidden_size":384}');
  const calls = [
    ["tool_get_model_status", {}],
    ["tool_switch_model", { action: "Activate", path: tiny }],
    ["tool_switch_model", { action: "activate" }],
    ["tool_switch_model", { action: "delete" }],
    ["tool_switch_model", { action: "delete", path: join(desktop.home, "elsewhere") }],
    ["tool_switch_model", { action: "delete", path: models }],
    ["tool_switch_model", { action: "delete", path: join(models, "embed") }],
    ["tool_switch_model", { action: "delete", path: `${models}/embed/../../x` }],
    ["tool_switch_model", { action: "activate", path: tiny }],
    ["tool_switch_model", { action: "unload" }],
    ["tool_switch_model", { action: "deactivate" }],
    ["tool_list_installed_models", {}],
    ["tool_switch_model", { action: "delete", path: tiny }],
  ];
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const { stdout } = await promisify(execFile)(process.execPath, [join(here, "model_tools_client.mjs")], {
    env: {
      PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath,
      ZORV_MCP_URL: desktop.mcpUrl, ZORV_TOKEN: token, ZORV_CALLS: JSON.stringify(calls),
    },
    timeout: 60_000,
  });
  const seen = JSON.parse(stdout.trim().split("\n").pop());
  for (const name of ["tool_get_model_status", "tool_list_installed_models", "tool_switch_model"]) {
    assert.ok(seen.tools.includes(name), name);
  }
  const [status, upper, noPathActivate, noPathDelete, elsewhere, modelsItself, kindFolder, escape,
    activate, unload, deactivate, listed, del] = seen.calls;

  assert.equal(status.result.model.mode, "instant_light", JSON.stringify(status));
  // The seed memory files are indexed at start-up; without a model nothing has a vector.
  assert.ok(Number.isInteger(status.result.total_chunks), JSON.stringify(status));
  assert.equal(status.result.total_vectors, 0);

  const refused = (call, code, text) => {
    assert.equal(call.error?.code, code, JSON.stringify(call));
    assert.ok(call.error.message.endsWith(text), call.error.message);
  };
  refused(upper, -32602, "Unknown model switch action 'Activate'; expected activate|deactivate|unload|delete");
  refused(noPathActivate, -32602, "`path` is required for action='activate'");
  refused(noPathDelete, -32602, "`path` is required for action='delete'");
  refused(elsewhere, -32602, outside);
  refused(modelsItself, -32602, outside);
  refused(kindFolder, -32602, outside);
  assert.equal(escape.error?.code, -32603, JSON.stringify(escape));

  assert.equal(activate.result.active_mode, "local_path", JSON.stringify(activate));
  assert.equal(activate.result.active_model_name, "tiny");
  assert.deepEqual(
    [activate.result.models[0].id, activate.result.models[0].format, activate.result.models[0].dimensions,
      activate.result.models[0].is_active],
    ["embed:tiny", "GGUF", 384, true]);
  assert.equal(unload.result.total_disk_bytes, 2048 + 19);
  assert.equal(deactivate.result.active_mode, "instant_light");
  assert.equal(listed.result.active_mode, "instant_light");
  assert.equal(listed.result.active_model_name, "SQLite FTS5 BM25 (0 MB RAM)");
  assert.equal(listed.result.models[0].is_active, false);
  assert.deepEqual(del.result.models, []);
  assert.equal(existsSync(tiny), false, "the model folder is deleted");
  console.log("model_tools_session: ok");
} finally {
  desktop.child.kill("SIGKILL");
  rmSync(desktop.home, { recursive: true, force: true });
}
