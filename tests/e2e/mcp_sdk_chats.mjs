// A real zorv-desktop on the default home of a temporary profile imports an agent's chat
// transcripts (Claude Code's and a Codex rollout) for the official MCP client: ctx_retrieve finds the turn, the persisted-memory
// listing of the shared database shows its document, deleting it removes its chunk, and the
// noise cleaning reports what it stripped from the memory notes.
// Usage: node mcp_sdk_chats.mjs <zorv-desktop>
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { startDesktop } from "./desktop_process.mjs";

const [, , bin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));

const profile = mkdtempSync(join(tmpdir(), "zorv-e2e-profile-"));
const sessions = join(profile, ".claude", "projects", "demo");
mkdirSync(sessions, { recursive: true });
writeFileSync(join(sessions, "s1.jsonl"), [
  { type: "user", message: { role: "user", content: "How do we calibrate the zebrafish quaternion rig?" } },
  { type: "assistant", message: { role: "assistant",
    content: [{ type: "text", text: "Zero the quaternion gyro before every zebrafish session." }] } },
].map((l) => JSON.stringify(l)).join("\n") + "\n");
// Codex's rollout form: every record wrapped as {timestamp, type, payload}, the words of each
// message repeated as an event, the session's context injected as a user message.
const rollouts = join(profile, ".codex", "sessions", "2025", "12", "01");
mkdirSync(rollouts, { recursive: true });
const rolloutId = "rollout-2025-12-01T10-00-00-0193a1b2";
const at = (s) => `2025-12-01T10:00:${s}.000Z`;
const item = (s, role, type, text) => ({ timestamp: at(s), type: "response_item",
  payload: { type: "message", role, content: [{ type, text }] } });
writeFileSync(join(rollouts, `${rolloutId}.jsonl`), [
  { timestamp: at("00"), type: "session_meta",
    payload: { id: "0193a1b2", timestamp: at("00"), cwd: "/srv/lab", originator: "codex_cli_rs", source: "cli" } },
  item("01", "user", "input_text", "<environment_context>\n  <cwd>/tmp</cwd>\n</environment_context>"),
  item("02", "user", "input_text", "Which axolotl spectrometer filter removes the glare?"),
  { timestamp: at("02"), type: "event_msg",
    payload: { type: "user_message", message: "Which axolotl spectrometer filter removes the glare?" } },
  { timestamp: at("03"), type: "turn_context", payload: { cwd: "/srv/lab", model: "gpt-5-codex" } },
  { timestamp: at("04"), type: "response_item",
    payload: { type: "reasoning", summary: [{ type: "summary_text", text: "Thinking about glare" }] } },
  item("05", "assistant", "output_text", "The polarising axolotl filter removes the spectrometer glare."),
  { timestamp: at("05"), type: "event_msg",
    payload: { type: "agent_message", message: "The polarising axolotl filter removes the spectrometer glare." } },
].map((l) => JSON.stringify(l)).join("\n") + "\n");

const home = join(profile, ".zorv");
const desktop = await startDesktop(bin, {
  home, extraEnv: { HOME: profile },
  prepareHome: (h) => {
    mkdirSync(join(h, "01_MEMORY"), { recursive: true });
    writeFileSync(join(h, "01_MEMORY", "decisions.md"),
      "# Decisions\n\nkeep\n## Latest page snapshot\nuid=1_2 RootWebArea \"x\"\n  StaticText\nafter\n");
  },
});
try {
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const { stdout } = await promisify(execFile)(process.execPath,
    [join(here, "mcp_sdk_chats_client.mjs")], {
      env: {
        PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath,
        ZORV_MCP_URL: desktop.mcpUrl, ZORV_TOKEN: token,
      },
      timeout: 120_000,
    });
  const seen = JSON.parse(stdout.trim().split("\n").pop());
  const turn = "User: How do we calibrate the zebrafish quaternion rig?\n" +
    "Assistant: Zero the quaternion gyro before every zebrafish session.";
  assert.ok(JSON.stringify(seen.ctx.hits).includes(JSON.stringify(turn).slice(1, -1)),
    JSON.stringify(seen.ctx));
  const codexTurn = "User: Which axolotl spectrometer filter removes the glare?\n" +
    "Assistant: The polarising axolotl filter removes the spectrometer glare.";
  assert.ok(JSON.stringify(seen.codex.hits).includes(JSON.stringify(codexTurn).slice(1, -1)),
    JSON.stringify(seen.codex));
  const rollout = seen.codexDocs.items.find((i) => i.doc_path === `chat://codex/${rolloutId}`);
  assert.ok(rollout, JSON.stringify(seen.codexDocs));
  assert.equal(rollout.chunk_count, 1);
  assert.equal(rollout.agent_id, "codex");
  const doc = seen.shared.items.find((i) => i.doc_path === "chat://claude-code/s1");
  assert.ok(doc, JSON.stringify(seen.shared));
  assert.equal(doc.chunk_count, 1);
  assert.equal(doc.agent_id, "claude-code");
  assert.equal(seen.own.total_docs, seen.own.items.length);
  assert.deepEqual(seen.deleted, { agent_id: "shared", deleted_chunks: 1, doc_path: "chat://claude-code/s1" });
  assert.ok(!seen.after.items.some((i) => i.doc_path === "chat://claude-code/s1"));
  assert.equal(seen.clean.files_cleaned, 1, JSON.stringify(seen.clean));
  assert.equal(seen.clean.lines_removed, 3);
  assert.equal(readFileSync(join(home, "01_MEMORY", "decisions.md"), "utf8"),
    "# Decisions\n\nkeep\nafter\n");
  assert.match(seen.badAgent, /Invalid agent identifier 'Not Valid'/);
  console.log("mcp_sdk_chats: ok");
} finally {
  desktop.child.kill("SIGTERM");
  await desktop.exited;
  rmSync(profile, { recursive: true, force: true });
}
