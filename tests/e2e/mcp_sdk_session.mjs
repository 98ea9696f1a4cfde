// A real zorv-desktop serves the official MCP client: /health over HTTPS, initialize, list
// tools, list and read a skill of the home's skills folder, list and retrieve the skill the start-up
// sync indexed, retrieve context from an indexed memory file, commit one memory and find it again, end
// the session; then SIGINT ends the program with status 0 within the shutdown bound, with
// shared.db's WAL checkpointed and the port closed.
// Usage: node mcp_sdk_session.mjs <zorv-desktop>
import { execFile } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { portOpen, startDesktop } from "./desktop_process.mjs";

const kShutdownBoundMs = 10_000;
const [, , bin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));

const kWriteProbe = `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.execute("CREATE TABLE IF NOT EXISTS e2e_probe(x)")
c.execute("INSERT INTO e2e_probe VALUES (randomblob(4096))")
c.commit()
c.close()
`;

// One memory file, indexed as one chunk of the default agent's database.
const kIndexChunk = `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.execute("""INSERT INTO chunks (id, parent_id, doc_path, doc_hash, chunk_index, kind, content,
  agent_id, project_id, visibility, token_count, metadata_json, created_at, updated_at)
  VALUES ('e2e-chunk', NULL, ?, 'h', 0, 'memory', ?, 'vovoreroder', 'global', 'private', 12, '{}',
  '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z')""", (sys.argv[2], sys.argv[3]))
c.commit()
c.close()
`;
const kMemoryText = "# Billing\n\nWe chose Postgres as the primary\ndatabase for billing invoices.\n";
const kChunkText = "We chose Postgres as the primary database for billing invoices.";

// Bytes in shared.db's WAL; an absent WAL counts as empty.
function walSize(home) {
  try {
    return statSync(join(home, "shared.db-wal")).size;
  } catch (e) {
    if (e.code === "ENOENT") return 0;
    throw e;
  }
}

// One skill in the home's skills folder before the program starts.
const kSkillText = "---\nname: e2e-skill\ndescription: A skill seen through the SDK\n---\n# E2E\n";
const desktop = await startDesktop(bin, {
  prepareHome: (home) => {
    mkdirSync(join(home, "skills", "e2e-skill"), { recursive: true });
    writeFileSync(join(home, "skills", "e2e-skill", "SKILL.md"), kSkillText);
  },
});
try {
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  assert.match(token, /^zorv_[0-9a-f]{64}$/);
  const network = JSON.parse(readFileSync(join(desktop.home, "network.json"), "utf8"));
  assert.equal(network.port, desktop.port);

  // The start-up indexing pass must not pick up the file this test indexes by hand.
  await desktop.waitForOutput("Memory files indexed");
  const memoryFile = join(desktop.home, "01_MEMORY", "billing.md");
  mkdirSync(dirname(memoryFile), { recursive: true });
  writeFileSync(memoryFile, kMemoryText);
  await promisify(execFile)("python3", [
    "-c", kIndexChunk, join(desktop.home, "agents", "vovoreroder.db"), memoryFile, kChunkText,
  ]);

  const { stdout } = await promisify(execFile)(process.execPath, [join(here, "mcp_sdk_client.mjs")], {
    env: {
      PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath,
      ZORV_MCP_URL: desktop.mcpUrl, ZORV_TOKEN: token,
      ZORV_CTX_QUERY: "postgres billing invoices",
      ZORV_SKILL_QUERY: "seen through the sdk",
    },
    timeout: 60_000,
  });
  const seen = JSON.parse(stdout.trim().split("\n").pop());
  assert.deepEqual(seen.health, { status: 200, body: '{"status":"ok"}' });
  assert.equal(seen.withoutToken, 401);
  assert.ok(seen.sessionId, "the server named a session");
  assert.equal(seen.server.name, "zorv-mcp");
  assert.ok(seen.capabilities.tools, "tools capability announced");
  assert.deepEqual(seen.capabilities.extensions,
    { "io.modelcontextprotocol/skills": { directoryRead: true } });
  // The skill file is listed before the dashboard, which comes last.
  assert.deepEqual(seen.resources, ["skill://e2e-skill/SKILL.md", "ui://zorv/dashboard.html"]);
  assert.deepEqual(seen.skillRead, [{ uri: "skill://e2e-skill/SKILL.md", mimeType: "text/markdown", text: kSkillText }]);
  assert.deepEqual(seen.skills.map((s) => [s.uri, s.name, s.description]),
    [["skill://e2e-skill/SKILL.md", "e2e-skill", "A skill seen through the SDK"]]);
  // Tools are offered once their services are wired into the program: the list is sorted, names
  // each tool once, and is the router's whole table (the self-diagnosis compares the two, in
  // full mode: nothing missing, nothing unexpected).
  assert.deepEqual(seen.tools, [...new Set(seen.tools)].sort());
  const schemaCheck = seen.diagnosis.checks.find((c) => c.id === "mcp_tool_schema_integrity");
  assert.equal(schemaCheck.status, "pass", schemaCheck.symptom);
  assert.equal(schemaCheck.symptom, `All ${seen.tools.length} registered tools in 'full' mode `
    + "have unique names, descriptions, and valid JSON schemas.");
  assert.ok(seen.tools.some((t) => t.startsWith("ui_")) && seen.tools.includes("ctx_retrieve"));
  // The home is not the default one, so only the catalog's skills are listed.
  const kListed = { description: "A skill seen through the SDK", name: "e2e-skill", source: "zorv" };
  assert.deepEqual(seen.listSkills, { count: 1, skills: [kListed] });
  assert.deepEqual(seen.listSkillsQuery, { count: 1, skills: [kListed] });
  assert.deepEqual(seen.listSkillsMiss, { count: 0, skills: [] });
  assert.deepEqual(seen.syncRepo, {
    repo_path: "", found: false, skills_indexed: 0, plugins_indexed: 0, sync_script_executed: false,
    sync_output_summary: "vovoreroder-custom-skills repository not found via ~/.gemini/config/skills_repo.json",
  });
  // The start-up indexing synced the skill into the agent's database, so retrieval finds it.
  const skillFile = join(desktop.home, "skills", "e2e-skill", "SKILL.md");
  assert.ok(JSON.stringify(seen.ctxSkill.hits).includes(skillFile), JSON.stringify(seen.ctxSkill));
  const inventory = readFileSync(
    join(desktop.home, "01_MEMORY", "agents", "vovoreroder", "skills_inventory.md"), "utf8");
  assert.ok(inventory.includes("| e2e-skill | false | - | `skill://e2e-skill/SKILL.md` |"), inventory);
  assert.equal(seen.ctx.status, "STATUS: VERIFIED", JSON.stringify(seen.ctx));
  assert.equal(seen.ctx.hits.length, 1);
  assert.equal(seen.ctx.hits[0].line_number, 3);
  const cite = `[cite: e2e-chunk|${memoryFile}:3]`;
  assert.ok(seen.ctx.brief_markdown.includes(`- ${cite} \`${memoryFile}\``), seen.ctx.brief_markdown);
  assert.deepEqual(seen.diagnosis.checks.map((c) => c.id), [
    "mcp_tool_schema_integrity", "ui_bridge_health", "desktop_webview_runtime",
    "storage_rag_health", "harness_config_health",
  ]);
  assert.match(seen.diagnosis.summary,
    /^Zorv self-diagnostics \((pass|warn|fail)\): \d+ pass, \d+ warn, \d+ fail \(deep=false\)\.$/);
  const storage = seen.diagnosis.checks.find((c) => c.id === "storage_rag_health");
  assert.equal(storage.status, "pass", JSON.stringify(storage));
  assert.equal(seen.sessionAfterDelete, null);
  assert.equal(seen.commit.status, "COMMITTED", JSON.stringify(seen.commit));
  assert.match(seen.commit.chunk_id, /^mem:e2e-rule:[0-9a-f]{12}$/);
  // Each retrieval through the real server leaves one telemetry line for its caller.
  const retrievals = readFileSync(join(desktop.home, "telemetry.jsonl"), "utf8").trim().split("\n")
    .map((line) => JSON.parse(line)).filter((e) => e.event_type === "ctx_retrieve");
  assert.equal(retrievals.length, 3, JSON.stringify(retrievals));
  for (const e of retrievals) {
    assert.equal(e.transport, "https");
    assert.equal(e.agent_id, "vovoreroder");
  }
  // The committed memory is found again by retrieval.
  assert.ok(seen.ctxAfterCommit.hits.some((h) => JSON.stringify(h).includes("Commit through the SDK")),
    JSON.stringify(seen.ctxAfterCommit));
  assert.match(readFileSync(join(desktop.home, "01_MEMORY", "reflexes.md"), "utf8"),
    new RegExp(`\n## e2e rule\n<!-- zorv-memory id=${seen.commit.chunk_id} agent=vovoreroder ` +
      "visibility=private -->\n- \\*\\*Recorded:\\*\\* `[^`]+Z`\n- \\*\\*Evidence:\\*\\* e2e\n\n" +
      "Commit through the SDK\\.\n$"));

  // A write from a second connection leaves frames in the WAL while the program keeps its
  // connections open; the shutdown's checkpoint must fold them in.
  await promisify(execFile)("python3", ["-c", kWriteProbe, join(desktop.home, "shared.db")]);
  assert.ok(walSize(desktop.home) > 0, "the probe write is in the WAL");

  const stopAt = Date.now();
  desktop.child.kill("SIGINT");
  const { code, signal, at } = await Promise.race([
    desktop.exited,
    new Promise((_, reject) =>
      setTimeout(() => reject(new Error("no exit after SIGINT")), 30_000).unref()),
  ]);
  assert.equal(signal, null, desktop.output());
  assert.equal(code, 0, desktop.output());
  assert.ok(at - stopAt < kShutdownBoundMs, `shutdown took ${at - stopAt} ms`);
  assert.match(desktop.output(), /Zorv desktop stopped/);

  assert.equal(walSize(desktop.home), 0, "shared.db-wal is checkpointed");
  assert.equal(await portOpen(desktop.port), false, "the port is closed");
  console.log("mcp_sdk_session: ok");
} finally {
  desktop.child.kill("SIGKILL");
  rmSync(desktop.home, { recursive: true, force: true });
}
