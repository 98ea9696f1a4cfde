// The record commands of a real zorv-desktop, called through its page: an agent's transcript
// synced under a temporary profile and its health read, the persisted memories listed and one
// deleted, the MCP log read and cleared, the live trace, the installed model server found, a
// bundle exported with a passphrase and imported on a second fresh home, whose memory notes
// come back and are indexed without their page-snapshot lines, and the model server installed
// from the latest release on a third home.
// Usage: xvfb-run -a node desktop_cmds_records.mjs <zorv-desktop> <zorv>
// The release interface has a fixed address, so a loopback fake takes its place on
// 127.0.0.1:443 inside a private user and mount namespace (`unshare`) whose /etc/hosts points the
// host name at it and whose system CA bundle trusts its certificate. Without user namespaces,
// or when port 443 cannot be bound, only that install is skipped, loudly.
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync,
  statSync, writeFileSync,
} from "node:fs";
import https from "node:https";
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

// --- the fake release interface, which also serves the archive it names
const API_HOST = "api.github.com";
const ASSET = "llama-b9999-bin-ubuntu-x64.tar.gz";
const download = (name) => `/ggml-org/llama.cpp/releases/download/b9999/${name}`;
const ASSET_PATH = download(ASSET);
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
// A release archive as published: the programs in a nested folder, the server not marked
// executable, so the installer's flat unpack and its permission fix are both seen.
const tree = join(scratch, "archive");
mkdirSync(join(tree, "build", "bin"), { recursive: true });
writeFileSync(join(tree, "build", "bin", "llama-server"), "#!/bin/sh\necho heron runtime\n", { mode: 0o644 });
writeFileSync(join(tree, "build", "bin", "libggml-base.so"), Buffer.alloc(512, 7));
const archivePath = join(scratch, ASSET);
execFileSync("tar", ["-czf", archivePath, "-C", tree, "build"], { timeout: 20_000 });
const archive = readFileSync(archivePath);
const goodDigest = sha256(archive);
const wrongDigest = sha256(Buffer.concat([archive, Buffer.from("x")]));
let servedDigest = wrongDigest;
const fakeRequests = [];

const certKey = join(scratch, "api.key");
const cert = join(scratch, "api.pem");
execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
  "-nodes", "-keyout", certKey, "-out", cert, "-days", "2", "-subj", `/CN=${API_HOST}`,
  "-addext", `subjectAltName=DNS:${API_HOST}`], { stdio: "ignore", timeout: 20_000 });
const systemBundle = "/etc/ssl/certs/ca-certificates.crt";
const caBundle = join(scratch, "ca-bundle.crt");
writeFileSync(caBundle, (existsSync(systemBundle) ? readFileSync(systemBundle, "utf8") : "")
  + "\n" + readFileSync(cert, "utf8"));
const hosts = join(scratch, "hosts");
writeFileSync(hosts, (existsSync("/etc/hosts") ? readFileSync("/etc/hosts", "utf8") : "")
  + `\n127.0.0.1 ${API_HOST}\n`);
const MOUNTS = 'mount --bind "$1" "$2" && mount --bind "$3" "$4" && shift 4 && exec "$@"';
const mountArgs = ["-rm", "--", "/bin/sh", "-c", MOUNTS, "sh", caBundle, systemBundle, hosts, "/etc/hosts"];
const canUnshare = existsSync(systemBundle) && spawnSync("unshare", [...mountArgs, "true"],
  { stdio: "ignore", timeout: 10_000 }).status === 0;

const fakeApi = https.createServer({ key: readFileSync(certKey), cert: readFileSync(cert) }, (req, res) => {
  fakeRequests.push(`${req.method} ${req.headers.host} ${req.url}`);
  if (req.url === "/repos/ggml-org/llama.cpp/releases/latest") {
    const asset = (name, digest) =>
      ({ name, browser_download_url: `https://${API_HOST}${download(name)}`, digest });
    res.writeHead(200, { "content-type": "application/json" });
    // Only one archive is for this machine; fetching any other one shows in the request log.
    res.end(JSON.stringify({ tag_name: "b9999", assets: [
      asset("llama-b9999-bin-macos-arm64.zip", `sha256:${goodDigest}`),
      asset("llama-b9999-bin-ubuntu-x64.zip.sig", `sha256:${goodDigest}`),
      asset(ASSET, `sha256:${servedDigest}`),
      asset("llama-b9999-bin-win-cpu-x64.zip", `sha256:${goodDigest}`),
    ] }));
  } else if (req.url === ASSET_PATH) {
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": archive.length });
    res.end(archive);
  } else {
    res.writeHead(404);
    res.end();
  }
});
const fakeListening = !canUnshare ? false : await new Promise((resolve) => {
  fakeApi.once("error", () => resolve(false));
  fakeApi.listen(443, "127.0.0.1", () => resolve(true));
});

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
let third;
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
  assert.deepEqual(relative, { ok: false, e: "Bundle output path 'backup.zorv-bundle' must be an absolute path" });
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
  await within(40_000, "stop", second.stop());
  second = undefined;

  // The model server installed from the latest release on a third home, through the fake.
  if (!canUnshare || !fakeListening) {
    console.log(`SKIP the model server install from a release: ${!canUnshare
      ? "no user namespaces to reach the fake release interface" : "port 443 cannot be bound"}`);
  } else {
    // A model server found on PATH would be answered without any install.
    const path = process.env.PATH.split(":").filter((d) => !existsSync(join(d, "llama-server"))).join(":");
    third = await openDesktopPage("/usr/bin/unshare", {
      args: [...mountArgs, bin], extraEnv: { PATH: path },
    });
    const home = realpathSync(third.desktop.home);
    const runtime = join(home, "runtime");
    const fetched = [
      `GET ${API_HOST} /repos/ggml-org/llama.cpp/releases/latest`,
      `GET ${API_HOST} ${ASSET_PATH}`,
    ];

    // An archive whose bytes the release does not vouch for is downloaded but never unpacked.
    const refused = await call(third, "ensure_gguf_runtime_cmd", {}, 120_000);
    assert.deepEqual(refused, { ok: false, e: `Model error: SHA-256 verification failed for '${ASSET}': `
      + `expected ${wrongDigest}, got ${goodDigest}` });
    assert.deepEqual(fakeRequests, fetched);
    assert.equal(existsSync(runtime), false);
    assert.deepEqual(readdirSync(home).filter((n) => n.startsWith(".runtime")), []);

    servedDigest = goodDigest;
    const server = join(runtime, "llama-server");
    assert.equal(await ok(third, "ensure_gguf_runtime_cmd", {}, 120_000), server);
    assert.deepEqual(fakeRequests, [...fetched, ...fetched]);
    assert.ok(statSync(server).isFile() && (statSync(server).mode & 0o100) !== 0);
    assert.equal(execFileSync(server, { timeout: 10_000 }).toString(), "heron runtime\n");
    assert.deepEqual(readdirSync(runtime).sort(), ["libggml-base.so", "llama-server"]);
    assert.deepEqual(readdirSync(home).filter((n) => n.startsWith(".runtime")), []);

    // Installed once: the next call answers the same program without asking the release again.
    assert.equal(await ok(third, "ensure_gguf_runtime_cmd"), server);
    assert.equal(fakeRequests.length, 4);
  }
  console.log("desktop_cmds_records: ok");
} catch (e) {
  failed = true;
  console.error(e.stack ?? e);
  for (const app of [first, second, third]) if (app) console.error(app.desktop.output());
} finally {
  for (const app of [first, second, third]) {
    if (app) await within(40_000, "stop", app.stop()).catch(() => app.desktop.child.kill("SIGKILL"));
  }
  fakeApi.closeAllConnections();
  fakeApi.close();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
