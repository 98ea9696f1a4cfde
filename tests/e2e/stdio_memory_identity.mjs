// A memory is its agent, tier and key, over the real stdio server: two `zorv mcp --stdio`
// servers on one home, one per agent, commit pairs that share a surface form (two keys of one
// slug, the same text by two agents, the same text in two tiers, the same private text by two
// agents). Deleting one of a pair leaves the other listed, found by search by whom its
// visibility allows, and its block in the memory file; a private memory is never found by
// another agent. The same holds after both servers are gone and a new one starts on the home.
// Usage: node stdio_memory_identity.mjs <zorv>
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { stdioServer } from "./stdio_server.mjs";

const [, , zorvBin] = process.argv;
const base = mkdtempSync(join(tmpdir(), "zorv-e2e-memid-"));
const home = join(base, "home");
const env = { PATH: process.env.PATH, HOME: base, NO_COLOR: "1" };
const agents = ["alpha", "beta", "vovoreroder"];
const files = { long_term: "reflexes.md", global: "decisions.md", hybrid: "decisions.md" };

execFileSync(zorvBin, ["--home", home, "init"], { env, stdio: "ignore" });

async function start() {
  const s = stdioServer(zorvBin, home, env);
  const init = await s.send("initialize", {
    protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "zorv-e2e-memid", version: "1" },
  });
  assert.ok(init.result, JSON.stringify(init));
  s.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  s.call = async (name, args) => {
    const reply = await s.send("tools/call", { name, arguments: args });
    assert.ok(!reply.error && !reply.result?.isError, `${name}: ${JSON.stringify(reply)}`);
    return reply.result.structuredContent;
  };
  return s;
}

function stop(s) {
  const gone = new Promise((resolve) => s.child.once("exit", resolve));
  s.child.stdin.end();
  return gone;
}

// Each pair's words are its own, so the pairs share one home without meeting in a search.
const pairs = [
  { name: "two keys of one slug",
    a: { agent: "alpha", tier: "long_term", key: "Deploy Rule", content: "Ship idslugone on fridays." },
    b: { agent: "alpha", tier: "long_term", key: "deploy rule", content: "Ship idslugtwo on mondays." } },
  { name: "the same text by two agents",
    a: { agent: "alpha", tier: "hybrid", key: "Cache rule", content: "Warm idagentsword caches." },
    b: { agent: "beta", tier: "hybrid", key: "Cache rule", content: "Warm idagentsword caches." } },
  { name: "the same text in two tiers",
    a: { agent: "alpha", tier: "long_term", key: "Lint rule", content: "Lint idtiersword twice." },
    b: { agent: "alpha", tier: "global", key: "Lint rule", content: "Lint idtiersword twice." } },
  { name: "the same private text by two agents",
    a: { agent: "alpha", tier: "long_term", key: "Log rule", content: "Log idprivword always." },
    b: { agent: "beta", tier: "long_term", key: "Log rule", content: "Log idprivword always." } },
];
const wordOf = (m) => m.content.split(" ")[1];
const storeOf = (m) => (m.tier === "global" ? "shared" : m.agent);
const slugOf = (key) => key.toLowerCase().replace(/[^a-z0-9_-]+/g, "-").replace(/^-+|-+$/g, "");
const shown = (m, asker) => m.tier === "global" || m.tier === "hybrid" || m.agent === asker;

const servers = { alpha: await start(), beta: await start() };
let fresh;
try {
  const serverOf = (m) => servers[m.agent];
  const found = async (s, asker, word) => {
    const r = await s.call("tool_search_memory", { query: word, agent_id: asker, agent_scope: "all" });
    return r.hits.filter((h) => h.snippet.includes(word)).length;
  };
  const listed = async (s, m) => {
    const r = await s.call("tool_list_persisted_memories", { agent_id: storeOf(m), query: wordOf(m) });
    return r.items.map((i) => i.doc_path).filter((p) => p.startsWith(`memory://${m.tier}/`));
  };
  // What must hold of b once a is gone, asked of server `s`.
  const holdsB = async (s, p) => {
    assert.ok((await listed(s, p.b)).includes(p.bPath), `${p.name}: b listed`);
    const file = readFileSync(join(home, "01_MEMORY", files[p.b.tier]), "utf8");
    assert.equal(file.split(`id=${p.bId} `).length - 1, 1, `${p.name}: b's block`);
    assert.ok(!file.includes(`id=${p.aId} `), `${p.name}: a's block is gone`);
    for (const asker of agents) {
      assert.equal(await found(s, asker, wordOf(p.b)), shown(p.b, asker) ? 1 : 0,
        `${p.name}: b found by ${asker}`);
      if (wordOf(p.a) !== wordOf(p.b)) {
        assert.equal(await found(s, asker, wordOf(p.a)), 0, `${p.name}: a found by ${asker}`);
      }
    }
  };

  for (const p of pairs) {
    const ra = await serverOf(p.a).call("memory_commit", { ...p.a, agent_id: p.a.agent,
      visibility: "private", evidence: ["review notes"] });
    const rb = await serverOf(p.b).call("memory_commit", { ...p.b, agent_id: p.b.agent,
      visibility: "private", evidence: ["review notes"] });
    assert.equal(ra.status, "COMMITTED", `${p.name}: ${JSON.stringify(ra)}`);
    assert.equal(rb.status, "COMMITTED", `${p.name}: ${JSON.stringify(rb)}`);
    assert.notEqual(ra.chunk_id, rb.chunk_id, p.name);
    p.aId = ra.chunk_id;
    p.bId = rb.chunk_id;
    // The first of a slug keeps the plain path; the other's is its own.
    const aPath = `memory://${p.a.tier}/${slugOf(p.a.key)}`;
    assert.ok((await listed(serverOf(p.a), p.a)).includes(aPath), `${p.name}: a listed`);
    const bPaths = await listed(serverOf(p.b), p.b);
    assert.equal(bPaths.length, 1, `${p.name}: ${bPaths}`);
    p.bPath = bPaths[0];
    if (storeOf(p.a) === storeOf(p.b)) assert.notEqual(p.bPath, aPath, p.name);
    for (const asker of agents) {
      const expected = wordOf(p.a) === wordOf(p.b)
        ? Number(shown(p.a, asker)) + Number(shown(p.b, asker)) : Number(shown(p.b, asker));
      assert.equal(await found(serverOf(p.b), asker, wordOf(p.b)), expected,
        `${p.name}: before the delete, found by ${asker}`);
    }

    // Deleted through the other agent's server where there is one: the delete is the home's.
    const other = servers[p.a.agent === "alpha" ? "beta" : "alpha"];
    const gone = await other.call("tool_delete_memory_doc", { agent_id: storeOf(p.a), doc_path: aPath });
    assert.equal(gone.deleted_chunks, 1, `${p.name}: ${JSON.stringify(gone)}`);
    await holdsB(serverOf(p.b), p);
  }

  await Promise.all(Object.values(servers).map(stop));
  fresh = await start();
  for (const p of pairs) await holdsB(fresh, p);
  console.log(`stdio_memory_identity: ${pairs.length} pairs hold over two servers and a restart`);
} finally {
  for (const s of [...Object.values(servers), fresh]) {
    if (s && s.child.exitCode === null) s.child.kill("SIGTERM");
  }
  if (existsSync(base)) rmSync(base, { recursive: true, force: true });
}
