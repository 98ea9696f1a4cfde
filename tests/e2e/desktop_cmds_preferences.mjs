// The preference, custom-agent, start-up, sleep and back-fill commands of a real zorv-desktop,
// called through its page. The program runs on the default home of a temporary user home
// (HOME/.zorv), so that the start-up switch writes its autostart entry there, and with the tiny
// test ONNX model as its embedding model.
// Usage: xvfb-run -a node desktop_cmds_preferences.mjs <zorv-desktop> <zorv>
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep } from "./desktop_process.mjs";

const [, , desktopBin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);
const user = mkdtempSync(join(tmpdir(), "zorv-e2e-prefs-"));
const home = join(user, ".zorv");
const models = join(user, "test-models");

async function sql(db, query) {
  const { stdout } = await run("sqlite3", ["-cmd", ".timeout 10000", db, query], { timeout: 30_000 });
  return stdout.trim();
}

async function ok(d, name, args = {}) {
  const res = await d.invoke(name, args);
  assert.ok(res.ok, `${name} ${JSON.stringify(args)}: ${res.e}`);
  return res.r;
}

let d;
const timer = setTimeout(() => {
  console.error("desktop_cmds_preferences: timed out");
  process.exit(1);
}, 280_000);
try {
  await run("/usr/bin/python3", [join(here, "../../zorv-core/tests/fixtures/make_tiny_bert.py"), models],
    { timeout: 60_000 });
  d = await openDesktopPage(desktopBin, {
    home,
    prepareHome: (h) => writeFileSync(join(h, "models.json"), JSON.stringify({
      mode: "local_path", embed_path: join(models, "session"), compute_mode: "cpu_only",
    })),
    extraEnv: { HOME: user, ZORV_HOME: home, ZORV_SIMULATE_BATTERY: "0" },
  });
  const sharedDb = join(home, "shared.db");
  // The page records these from now on.
  await d.listen("zorv://sleep-state");
  await d.listen("zorv://vector-progress");

  // --- The preference table: each answer is what both stored copies hold.
  const stored = async () => ({
    file: JSON.parse(readFileSync(join(home, "ui_prefs.json"), "utf8")),
    setting: JSON.parse(await sql(sharedDb, "SELECT value_json FROM app_settings WHERE key='ui_prefs'")),
  });
  const table = [
    ["set_theme", { theme: "neon_dark" }, { theme: "dark" }],
    ["apply_graphics_preset", { preset: "eco" }, {
      graphics_preset: "eco", draw_call_budget: 2, particle_cap: 0, active_fps_limit: 12,
      idle_fps_limit: 12, enable_lobe_glow: false, enable_fibers: false, enable_sparks: false,
    }],
    ["apply_graphics_preset", { preset: "full_neural" }, {
      draw_call_budget: 4, particle_cap: 240, active_fps_limit: 120, idle_fps_limit: 120,
      enable_lobe_glow: true, enable_fibers: true, enable_sparks: true,
    }],
    ["apply_graphics_preset", { preset: "off" }, {
      draw_call_budget: 0, particle_cap: 0, active_fps_limit: 0, idle_fps_limit: 0, enable_sparks: false,
    }],
    ["set_resource_limits", { cpuUsagePct: 5, ramCacheMb: 10, embedBatchSize: 8, resetAuto: false,
      hfMirrorUrl: "http://insecure.example" },
    { cpu_usage_pct: 10, ram_cache_mb: 32, embed_batch_size: 16, hf_mirror_url: null }],
    ["set_resource_limits", { cpuUsagePct: 100, ramCacheMb: 64, embedBatchSize: 64, resetAuto: false,
      hfMirrorUrl: "https://mirror.example/" }, { cpu_usage_pct: 95, hf_mirror_url: "https://mirror.example" }],
    ["set_energy_profile", { energyProfile: "performance", modelIdleUnloadSecs: 100000,
      pauseBackfillOnBattery: true, autoHideToTrayOnIdleSecs: 5 },
    { energy_profile: "performance", model_idle_unload_secs: 86400, auto_hide_to_tray_on_idle_secs: 5 }],
    ["update_branch_and_shield_settings", { codeSafetyShield: false, branchStyle: "personal",
      branchNamespace: "n".repeat(40) }, { code_safety_shield: false, branch_namespace: "n".repeat(32) }],
    ["save_ui_prefs", { prefs: { theme: "light", active_pulse_ms: 100, online_timeout_secs: 5 } },
      { theme: "light", active_pulse_ms: 500, online_timeout_secs: 15, graphics_preset: "balanced" }],
  ];
  for (const [name, args, expected] of table) {
    const answer = await ok(d, name, args);
    assert.equal(Object.keys(answer).length, 32, name);
    for (const [k, v] of Object.entries(expected)) assert.deepEqual(answer[k], v, `${name}: ${k}`);
    const { file, setting } = await stored();
    assert.deepEqual(file, answer, `${name}: ui_prefs.json`);
    assert.deepEqual(setting, answer, `${name}: app setting`);
    assert.deepEqual(await ok(d, "get_ui_prefs"), answer);
  }
  const reset = await ok(d, "set_resource_limits",
    { cpuUsagePct: 20, ramCacheMb: 64, embedBatchSize: 64, resetAuto: true });
  assert.equal(reset.cpu_usage_pct, 95);
  assert.ok(reset.ram_cache_mb > 0 && reset.embed_batch_size > 0, JSON.stringify(reset));
  const bad = await d.invoke("set_theme", { theme: "purple" });
  assert.equal(bad.ok, false);
  assert.match(bad.e, /^invalid args `theme` for command `set_theme`: /);
  assert.equal((await ok(d, "get_ui_prefs")).theme, "light");

  // --- Sleep on and off, as the page sees it.
  await ok(d, "set_sleep_mode_cmd", { sleeping: true });
  await d.waitForEvent("zorv://sleep-state", (p) => p.stage === "deep_sleep" && p.reason === "Manual sleep mode"
    && p.pause_brain_webgl === true);
  const asleep = await ok(d, "get_sleep_status_cmd");
  assert.equal(asleep.stage, "deep_sleep");
  assert.equal(asleep.manual_sleep_forced, true);
  await ok(d, "set_sleep_mode_cmd", { sleeping: false });
  await d.waitForEvent("zorv://sleep-state", (p) => p.stage === "active" && p.reason === "Woken by user"
    && p.pause_brain_webgl === false);
  assert.equal(await ok(d, "record_ui_activity_cmd"), null);
  const awake = await ok(d, "get_sleep_status_cmd");
  assert.equal(awake.manual_sleep_forced, false);
  assert.ok(awake.idle_ui_secs <= 5 && awake.idle_agent_secs <= 5, JSON.stringify(awake));
  assert.equal((await d.invoke("set_sleep_mode_cmd", { sleeping: "yes" })).ok, false);

  // --- Back-fill with the test model. The start-up back-fill may still run: wait until every
  // chunk it found has its vector, then add chunks only this run can fill.
  const vectorsMissing = async () => Number(await sql(sharedDb,
    "SELECT count(*) FROM chunks WHERE rowid NOT IN (SELECT chunk_rowid FROM chunks_vec_meta)"));
  for (let i = 0; i < 100 && (await vectorsMissing()) > 0; i++) await sleep(300);
  const inserts = [1, 2, 3].map((n) => `INSERT INTO chunks (id, parent_id, doc_path, doc_hash,
    chunk_index, kind, content, agent_id, project_id, visibility, token_count, metadata_json,
    created_at, updated_at) VALUES ('e2e-backfill-${n}', NULL, 'e2e/backfill.md', 'h${n}', ${n},
    'memory', 'hello world the cafe ${n}', 'vovoreroder', 'global', 'shared', 5, '{}',
    '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z');`).join("\n");
  await sql(sharedDb, inserts);
  const before = (await d.events("zorv://vector-progress")).length;
  const report = await ok(d, "trigger_vector_backfill");
  assert.equal(report.db_label, "all");
  assert.equal(report.completed, true);
  assert.equal(report.error, null);
  assert.ok(report.vectors_written_this_run >= 3, JSON.stringify(report));
  await d.waitForEvent("zorv://vector-progress",
    (p) => p.db_label === "all" && p.vectors_written_this_run === report.vectors_written_this_run);
  const progress = (await d.events("zorv://vector-progress")).slice(before);
  assert.ok(progress.some((p) => p.db_label === "shared.db" && p.vectors_written_this_run >= 3),
    JSON.stringify(progress));
  assert.equal(await vectorsMissing(), 0);

  // --- Custom agents: an HTTPS entry and a stdio entry, each used by the official client.
  const httpsConfig = join(user, "tools", "https-agent", "mcp.json");
  const agent = await ok(d, "upsert_custom_agent_cmd", { entry: {
    id: "", name: " Remote Tool ", transport: " HTTPS ", config_path: httpsConfig, privacy_tier: "WORK_LOCKED",
  } });
  assert.equal(agent.id, "remote-tool");
  assert.equal(agent.transport, "https");
  assert.equal(agent.privacy_tier, "work_locked");
  assert.equal(agent.wired_ok, true);
  const httpsEntry = JSON.parse(readFileSync(httpsConfig, "utf8")).mcpServers.zorv;
  const served = new URL(httpsEntry.serverUrl);
  assert.equal(Number(served.port), d.desktop.port);
  // The entry names the address's wildcard-DNS host; its address part is where it leads.
  served.hostname = served.hostname.replace(/\.sslip\.io$/, "");
  const token = readFileSync(d.desktop.tokenPath, "utf8").trim();
  assert.equal(httpsEntry.headers.Authorization, `Bearer ${token}`);
  const { stdout } = await run(process.execPath, [join(here, "model_tools_client.mjs")], {
    env: {
      PATH: process.env.PATH, HOME: user, NODE_EXTRA_CA_CERTS: d.desktop.caPath,
      ZORV_MCP_URL: served.href, ZORV_TOKEN: httpsEntry.headers.Authorization.replace(/^Bearer /, ""),
      ZORV_CALLS: JSON.stringify([["ctx_retrieve", { query: "hello world" }]]),
    },
    timeout: 60_000,
  });
  const seen = JSON.parse(stdout.trim().split("\n").pop());
  assert.ok(seen.tools.includes("ctx_retrieve"), stdout);
  assert.ok(Array.isArray(seen.calls[0].result?.hits), stdout);

  const stdioConfig = join(user, "tools", "stdio-agent", "mcp.json");
  const local = await ok(d, "upsert_custom_agent_cmd", { entry: {
    id: "Local Tool", name: "Local Tool", transport: "anything", config_path: stdioConfig,
  } });
  assert.equal(local.id, "local-tool");
  assert.equal(local.transport, "stdio");
  const stdioEntry = JSON.parse(readFileSync(stdioConfig, "utf8")).mcpServers.zorv;
  const transport = new StdioClientTransport({
    command: stdioEntry.command, args: stdioEntry.args,
    env: { PATH: process.env.PATH, HOME: user, ...stdioEntry.env }, stderr: "pipe",
  });
  const client = new Client({ name: "zorv-e2e-custom-agent", version: "1.0.0" });
  await Promise.race([client.connect(transport),
    sleep(30_000).then(() => { throw new Error("stdio entry did not connect"); })]);
  assert.ok((await client.listTools()).tools.some((t) => t.name === "ctx_retrieve"));
  await client.close();

  const listed = await ok(d, "list_custom_agents_cmd");
  assert.deepEqual(listed.map((a) => a.id), ["remote-tool", "local-tool"]);
  const blank = await d.invoke("upsert_custom_agent_cmd", { entry: { id: "x", name: "   " } });
  assert.equal(blank.e, "Invalid configuration: Custom agent name cannot be empty");
  assert.equal(await ok(d, "remove_custom_agent_cmd", { id: "nope" }), false);
  assert.equal(await ok(d, "remove_custom_agent_cmd", { id: "local-tool" }), true);
  assert.deepEqual((await ok(d, "list_custom_agents_cmd")).map((a) => a.id), ["remote-tool"]);

  // --- Start with the session: this is the default home, so the entry is written and removed.
  const entry = join(user, ".config", "autostart", "zorv-mindspan.desktop");
  const on = await ok(d, "set_startup_config_cmd", { enabled: true, hiddenTray: true });
  assert.equal(on.enabled, true);
  assert.equal(on.hidden_tray, true);
  assert.match(on.target_command, / --hidden-tray$/);
  assert.equal(on.platform, "xdg-autostart");
  assert.equal(on.registry_or_unit_path, entry);
  assert.ok(readFileSync(entry, "utf8").includes("--hidden-tray"));
  assert.deepEqual(await ok(d, "get_startup_status_cmd"), on);
  const live = await ok(d, "get_ui_prefs");
  assert.equal(live.launch_at_startup, true);
  assert.equal(live.start_hidden_in_tray, true);
  const off = await ok(d, "set_startup_config_cmd", { enabled: false, hiddenTray: false });
  assert.equal(off.enabled, false);
  assert.equal(existsSync(entry), false);
  assert.equal((await ok(d, "get_startup_status_cmd")).enabled, false);
  assert.equal((await ok(d, "get_ui_prefs")).launch_at_startup, false);
  assert.equal(JSON.parse(readFileSync(join(home, "ui_prefs.json"), "utf8")).launch_at_startup, false);

  console.log("desktop_cmds_preferences: ok");
} catch (e) {
  console.error(e.stack ?? e);
  if (d) console.error(d.desktop.output());
  process.exitCode = 1;
} finally {
  if (d) await d.stop().catch(() => {});
  rmSync(user, { recursive: true, force: true });
  clearTimeout(timer);
}
