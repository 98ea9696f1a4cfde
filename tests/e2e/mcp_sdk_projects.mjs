// A real zorv-desktop scans a git repository for the official MCP client: tool_scan_projects
// with an explicit root indexes it, a second scan finds it cached, tool_list_projects shows its
// catalog row, and ctx_retrieve lists it among the matched projects.
// Usage: node mcp_sdk_projects.mjs <zorv-desktop>
import { execFile, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { startDesktop } from "./desktop_process.mjs";

const [, , bin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));

const root = mkdtempSync(join(tmpdir(), "zorv-e2e-repos-"));
const repo = join(root, "My Tool");
mkdirSync(repo);
const git = (...args) => execFileSync("git", ["-C", repo, "-c", "user.name=t",
  "-c", "user.email=t@example.com", ...args], { stdio: "ignore" });
git("init", "-q", "-b", "main");
writeFileSync(join(repo, "README.md"), "# My Tool\nA zebrafish telemetry helper.\n");
writeFileSync(join(repo, "a.rs"), "fn main() {}\n");
git("add", "-A");
git("commit", "-q", "-m", "init");

const desktop = await startDesktop(bin);
try {
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const { stdout } = await promisify(execFile)(process.execPath,
    [join(here, "mcp_sdk_projects_client.mjs")], {
      env: {
        PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath,
        ZORV_MCP_URL: desktop.mcpUrl, ZORV_TOKEN: token, ZORV_SCAN_ROOT: root,
      },
      timeout: 120_000,
    });
  const seen = JSON.parse(stdout.trim().split("\n").pop());
  assert.equal(seen.scan.phase, "Indexed 1 repo(s), 2 file(s), 2 chunk(s)", JSON.stringify(seen.scan));
  assert.equal(seen.scan.active, false);
  assert.equal(seen.scan.current_repo, null);
  assert.deepEqual(Object.keys(seen.scan), [...Object.keys(seen.scan)].sort());
  assert.equal(seen.rescan.phase, "Indexed 1 repo(s), 2 file(s), 0 chunk(s)");

  assert.equal(seen.list.count, 1, JSON.stringify(seen.list));
  const entry = seen.list.projects[0];
  assert.match(entry.project_id, /^my-tool-[0-9a-f]{8}$/);
  assert.equal(entry.root_path, repo);
  assert.equal(entry.index_status, "cached");
  assert.equal(entry.chunk_count, 2);
  assert.equal(entry.remote_url, null);
  assert.equal(Object.keys(entry).length, 18);
  assert.deepEqual(seen.filtered, { count: 0, projects: [] });

  const matched = seen.ctx.matched_projects ?? [];
  assert.ok(matched.some((p) => p.project_id === entry.project_id && p.display_name === "My Tool"),
    JSON.stringify(seen.ctx));
  console.log("mcp_sdk_projects: ok");
} finally {
  desktop.child.kill("SIGKILL");
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(root, { recursive: true, force: true });
}
