// Scanned files found again by retrieval over `zorv mcp --stdio`: two repositories are scanned,
// then ctx_retrieve must cite a file of each from its own repository whatever the request's
// root (none, or the other repository), a file whose first line held a secret (redacted in its
// chunk) must still be cited, and a file changed since the scan must not be.
// Usage: node stdio_scan_retrieval.mjs <zorv>
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { stdioServer } from "./stdio_server.mjs";

const [, , zorvBin] = process.argv;
const base = mkdtempSync(join(tmpdir(), "zorv-e2e-scanret-"));
const home = join(base, "home");
const repos = join(base, "repos");
const env = { PATH: process.env.PATH, HOME: base, NO_COLOR: "1" };

function makeRepo(name, files) {
  const dir = join(repos, name);
  mkdirSync(dir, { recursive: true });
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(join(dir, rel, ".."), { recursive: true });
    writeFileSync(join(dir, rel), text);
  }
  const git = (...args) => execFileSync("git", ["-C", dir, "-c", "user.name=t",
    "-c", "user.email=t@example.com", ...args], { stdio: "ignore" });
  git("init", "-q", "-b", "main");
  git("add", "-A");
  git("commit", "-q", "-m", "init");
  return dir;
}

const alpha = makeRepo("alpha", {
  "README.md": "# Alpha\nA small tool.\n",
  "src/engine.rs": "// The quasarblend engine mixes frames.\nfn quasarblend_frames() -> u32 {\n    7\n}\n",
  "src/stale.rs": "// The vortexmoss cache keeps old frames.\nfn vortexmoss() {}\n",
});
const beta = makeRepo("beta", {
  "README.md": "# Beta\nAnother tool.\n",
  "config.md": "api_key = \"abcdefghijklmnop1234\"\n\nThe nimbusquill service reads this config.\n",
});

function server() {
  const { child, send } = stdioServer(zorvBin, home, env);
  const call = async (name, args) => {
    const r = await send("tools/call", { name, arguments: args });
    assert.ok(r.result && !r.result.isError, `${name}: ${JSON.stringify(r)}`);
    return r.result.structuredContent;
  };
  return { child, send, call };
}

execFileSync(zorvBin, ["--home", home, "init"], { env, stdio: "ignore" });
const s = server();
try {
  await s.send("initialize", {
    protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "zorv-e2e-scanret", version: "1" },
  });
  s.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  const scan = await s.call("tool_scan_projects", { roots: [repos] });
  assert.match(scan.phase, /^Indexed 2 repo\(s\)/, JSON.stringify(scan));

  // Changed after the scan: its chunk no longer matches the file and must be dropped.
  writeFileSync(join(alpha, "src/stale.rs"), "// Rewritten since.\nfn other() {}\n");

  const cited = async (query, extra) => {
    const r = await s.call("ctx_retrieve", { query, cross_project_scope: "all", ...extra });
    for (const h of r.hits) assert.equal(h.verbatim_verified, true, JSON.stringify(h));
    return r.hits;
  };
  const engine = join(alpha, "src/engine.rs");
  const config = join(beta, "config.md");
  const cases = [
    { query: "quasarblend engine frames", extra: {}, path: engine, line: 1 },
    { query: "quasarblend engine frames", extra: { project_root: beta }, path: engine, line: 1 },
    { query: "nimbusquill service config", extra: { project_root: beta }, path: config, line: 1, redacted: true },
    { query: "nimbusquill service config", extra: {}, path: config, line: 1, redacted: true },
  ];
  for (const c of cases) {
    const hits = await cited(c.query, c.extra);
    const hit = hits.find((h) => h.doc_path === c.path);
    assert.ok(hit, `${c.query} ${JSON.stringify(c.extra)}: ${JSON.stringify(hits)}`);
    assert.equal(hit.line_number, c.line, JSON.stringify(hit));
    assert.ok(hit.provenance_id.endsWith(`|${c.path}:${c.line}`), JSON.stringify(hit));
    if (c.redacted) {
      assert.ok(hit.snippet.includes("[REDACTED]"), hit.snippet);
      assert.ok(!hit.snippet.includes("abcdefghijklmnop1234"), hit.snippet);
    }
  }
  for (const extra of [{}, { project_root: alpha }]) {
    const hits = await cited("vortexmoss cache frames", extra);
    assert.ok(!hits.some((h) => h.doc_path === join(alpha, "src/stale.rs")), JSON.stringify(hits));
  }
  console.log("stdio_scan_retrieval: ok");
} finally {
  s.child.stdin.end();
  s.child.kill("SIGTERM");
  rmSync(base, { recursive: true, force: true });
}
