// The record commands of a real zorv-desktop, called through its page: an agent's transcript
// synced under a temporary profile and its health read, the persisted memories listed and one
// deleted, the MCP log read and cleared, the live trace, the installed model server found, and
// a bundle exported with a passphrase and imported on a second fresh home, whose memory notes
// come back and are indexed without their page-snapshot lines.
// Usage: xvfb-run -a node desktop_cmds_records.mjs <zorv-desktop> <zorv>
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";

const [, , bin] = process.argv;
if (!bin) {
  console.error("usage: desktop_cmds_records.mjs <zorv-desktop> <zorv>");
  process.exit(2);
}

const NOTE = "# Decisions\n\nkeep the heron ledger sorted by tide\n## Latest page snapshot\n" +
  "uid=1_2 RootWebArea \"x\"\n  StaticText\nafter the heron snapshot\n";
const LOG_LINES = [
  { timestamp: "2026-01-01T00:00:00Z", level: "info", component: "router", tool: null, message: "plain start", detail: null },
  { timestamp: "2026-01-01T00:00:01Z", level: "warn", component: "router", tool: "recall", message: "Slow Heron lookup", detail: null },
  { timestamp: "2026-01-01T00:00:02Z", level: "error", component: "bundle", tool: null, message: "heron bundle broke", detail: { n: 1 } },
];

const scratch = mkdtempSync(join(tmpdir(), "zorv-e2e-records-"));
const profile = join(scratch, "profile");
const sessions = join(profile, ".claude", "projects", "demo");
mkdirSync(sessions, { recursive: true });
writeFileSync(join(sessions, "s1.jsonl"), [
  { type: "user", message: { role: "user", content: "How do we calibrate the zebrafish quaternion rig?" } },
  { type: "assistant", message: { role: "assistant",
    content: [{ type: "text", text: "Zero the quaternion gyro before every zebrafish session." }] } },
].map((l) => JSON.stringify(l)).join("\n") + "\n");
const bundlePath = join(scratch, "out", "backup.zorv-bundle");

// Every step has its own deadline, so a stuck command fails the run instead of hanging it.
function within(ms, what, promise) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms);
  })]).finally(() => clearTimeout(timer));
}
const call = (app, name, args = {}, ms = 60_000) => within(ms, name, app.invoke(name, args));
const ok = async (app, name, args, ms) => {
  const got = await call(app, name, args, ms);
  assert.ok(got.ok, `${name} failed: ${got.e}`);
  return got.r;
};

let failed = false;
let first;
let second;
try {
  const homeA = join(profile, ".zorv");
  first = await openDesktopPage(bin, {
    home: homeA, extraEnv: { HOME: profile },
    prepareHome: (h) => {
      mkdirSync(join(h, "01_MEMORY"), { recursive: true });
      writeFileSync(join(h, "01_MEMORY", "decisions.md"), NOTE);
      writeFileSync(join(h, "mcp_logs.jsonl"), LOG_LINES.map((l) => JSON.stringify(l)).join("\n") + "\n");
      mkdirSync(join(h, "runtime"), { recursive: true });
      writeFileSync(join(h, "runtime", "llama-server"), "#!/bin/sh\nexit 0\n");
      chmodSync(join(h, "runtime", "llama-server"), 0o755);
    },
  });

  // Chat sync: the manual run is never cut short; a second one finds nothing new.
  const sync = await ok(first, "sync_all_chats_now_cmd");
  assert.deepEqual(Object.keys(sync),
    ["files_scanned", "files_skipped_unchanged", "turns_ingested", "budget_exhausted", "skipped_locked"]);
  assert.equal(sync.budget_exhausted, false);
  const again = await ok(first, "sync_all_chats_now_cmd");
  assert.equal(again.turns_ingested, 0);
  assert.ok(again.skipped_locked || again.files_skipped_unchanged >= 1, JSON.stringify(again));
  const health = await ok(first, "get_agent_sync_health_cmd");
  const claude = health.find((h) => h.agent_id === "claude-code");
  assert.ok(claude, JSON.stringify(health));
  assert.equal(claude.healthy, true);
  assert.ok(claude.turns_total >= 1);
  assert.deepEqual(Object.keys(claude), ["agent_id", "last_sync_at", "last_sync_epoch_ms",
    "files_tracked", "turns_total", "healthy", "last_error"]);

  // Persisted memories: the chat document in the shared database, deleted once.
  const shared = await ok(first, "list_persisted_memories_cmd", { agentId: "Shared", query: "ZEBRAFISH" });
  assert.deepEqual(Object.keys(shared), ["total_chunks", "total_vectors", "total_docs", "vec_dim", "items"]);
  const doc = shared.items.find((i) => i.doc_path === "chat://claude-code/s1");
  assert.ok(doc, JSON.stringify(shared));
  const deleted = await ok(first, "delete_persisted_memory_doc", { agentId: "shared", docPath: doc.doc_path });
  assert.equal(deleted, doc.chunk_count);
  assert.equal(await ok(first, "delete_persisted_memory_doc", { agentId: "shared", docPath: doc.doc_path }), 0);
  const bad = await call(first, "delete_persisted_memory_doc", { agentId: "../x", docPath: "a" });
  assert.equal(bad.ok, false);
  assert.match(bad.e, /^Invalid agent identifier '\.\.\/x'/);
  const missing = await call(first, "delete_persisted_memory_doc", { agentId: "shared" });
  assert.deepEqual(missing, { ok: false, e: "command delete_persisted_memory_doc missing required key docPath" });

  // Logs: filtered reads, the live trace, then clearing.
  const warn = await ok(first, "get_unified_logs_cmd", { level: " WARN ", query: "heron" });
  assert.deepEqual(warn.map((e) => e.message), ["Slow Heron lookup", "heron bundle broke"]);
  assert.deepEqual(Object.keys(warn[0]), ["timestamp", "level", "component", "tool", "message", "detail"]);
  const bySource = await ok(first, "get_unified_logs_cmd", { source: "RECALL" });
  assert.deepEqual(bySource.map((e) => e.message), ["Slow Heron lookup"]);
  const trace = await ok(first, "get_live_trace_snapshot", { limit: 2 });
  assert.deepEqual(Object.keys(trace), ["logs", "model", "recent_activity", "total_tokens_saved"]);
  assert.ok(trace.logs.length <= 2);
  const traced = trace.logs.find((e) => e.message === "heron bundle broke");
  assert.ok(traced, JSON.stringify(trace.logs));
  assert.deepEqual(Object.keys(traced), ["component", "detail", "level", "message", "timestamp", "tool"]);
  const modelKeys = Object.keys(trace.model);
  assert.deepEqual(modelKeys, [...modelKeys].sort());
  assert.equal(await ok(first, "clear_unified_logs_cmd"), true);
  const after = await ok(first, "get_unified_logs_cmd", { query: "heron" });
  assert.deepEqual(after, []);
  assert.equal(readFileSync(join(homeA, "mcp_logs.jsonl"), "utf8").includes("heron"), false);

  // The model server already installed in the home's runtime folder: no download.
  assert.equal(await ok(first, "ensure_gguf_runtime_cmd"), join(homeA, "runtime", "llama-server"));

  // Bundle export: a relative path is refused, the passphrase export protects the bundle.
  const relative = await call(first, "export_bundle", { outputPath: "backup.zorv-bundle", passphrase: "p" });
  assert.deepEqual(relative, { ok: false, e: "command export_bundle missing required key outputPath" });
  const exported = await ok(first, "export_bundle",
    { outputPath: `  ${bundlePath} `, passphrase: "tide heron 42" }, 120_000);
  assert.equal(exported.output_path, bundlePath);
  assert.equal(exported.encrypted, true);
  assert.notEqual(exported.cipher_suite, "zorv-native-sealed");
  assert.ok(existsSync(bundlePath));
  await first.stop({ keepHome: true });
  first = undefined;

  // Import on a second, fresh home.
  second = await openDesktopPage(bin, {});
  const wrong = await call(second, "import_bundle", { bundlePath, passphrase: "tide heron" }, 120_000);
  assert.equal(wrong.ok, false);
  const imported = await ok(second, "import_bundle", { bundlePath, passphrase: "tide heron 42" }, 120_000);
  assert.deepEqual(Object.keys(imported), ["bundle_path", "was_encrypted", "cipher_suite", "include_db",
    "db_files_extracted", "files_extracted", "total_bytes", "manifest_schema_version", "missing_models"]);
  assert.equal(imported.was_encrypted, true);
  assert.deepEqual(imported.missing_models, []);
  assert.equal(readFileSync(join(second.desktop.home, "01_MEMORY", "decisions.md"), "utf8"), NOTE);
  const notes = await ok(second, "list_persisted_memories_cmd", { query: "heron ledger" });
  assert.equal(notes.items.length, 1, JSON.stringify(notes));
  const noise = await ok(second, "list_persisted_memories_cmd", { query: "RootWebArea" });
  assert.deepEqual(noise.items, []);
  console.log("desktop_cmds_records: ok");
} catch (e) {
  failed = true;
  console.error(e.stack ?? e);
  for (const app of [first, second]) if (app) console.error(app.desktop.output());
} finally {
  for (const app of [first, second]) {
    if (app) await within(40_000, "stop", app.stop()).catch(() => app.desktop.child.kill("SIGKILL"));
  }
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
