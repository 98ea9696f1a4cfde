// A real zorv-desktop digests media and compresses text for the official MCP client: a PNG
// made by the real ffmpeg is described structurally, cached (the second call is a hit) and
// found again by retrieval as its media: chunk; a missing file is an invalid-params error;
// the compressor's default target is 450 tokens.
// Usage: node mcp_sdk_media.mjs <zorv-desktop>
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { startDesktop } from "./desktop_process.mjs";

const [, , bin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);

const media = mkdtempSync(join(tmpdir(), "zorv-e2e-media-"));
const png = join(media, "kestrelshot.png");
await run("ffmpeg", ["-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x200",
  "-frames:v", "1", png]);
const missing = join(media, "absent.mp4");

const desktop = await startDesktop(bin);
try {
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const { stdout } = await run(process.execPath, [join(here, "mcp_sdk_media_client.mjs")], {
    env: {
      PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath,
      ZORV_MCP_URL: desktop.mcpUrl, ZORV_TOKEN: token,
      ZORV_MEDIA_FILE: png, ZORV_MISSING_FILE: missing, ZORV_CTX_QUERY: "kestrelshot png",
    },
    timeout: 90_000,
  });
  const seen = JSON.parse(stdout.trim().split("\n").pop());
  assert.ok(seen.tools.includes("tool_digest_media") && seen.tools.includes("tool_compress_context"));

  const first = seen.first;
  assert.deepEqual(Object.keys(first), ["approx_tokens", "cache_hit", "file_path", "keyframe_count",
    "media_hash", "media_kind", "model_used", "summary"]);
  assert.match(first.media_hash, /^[0-9a-f]{32}$/);
  assert.equal(first.file_path, png);
  assert.equal(first.media_kind, "image");
  assert.equal(first.cache_hit, false);
  assert.equal(first.keyframe_count, 1);
  assert.equal(first.model_used, "structural_metadata");
  assert.match(first.summary, /^Media 'kestrelshot\.png' \(image, \d+ bytes, codec_name=png \| /);
  assert.deepEqual(seen.second, { ...first, cache_hit: true });

  assert.deepEqual(seen.missing, {
    code: -32602,
    message: `MCP error -32602: Invalid configuration: Media file '${missing}' does not exist`,
  });

  const d = seen.compressDefault;
  assert.deepEqual(Object.keys(d), ["compressed_text", "compressed_tokens", "lines_in", "lines_out",
    "original_tokens", "savings_pct", "tokens_saved"]);
  assert.deepEqual(d, seen.compress450);
  assert.equal(d.lines_in, 400);
  // The lines fill 450 tokens; the omission markers come on top.
  assert.ok(d.compressed_tokens > 400 && d.compressed_tokens < 500, JSON.stringify(d));
  assert.ok(d.lines_out < 60 && d.savings_pct > 90, JSON.stringify(d));
  assert.ok(d.compressed_text.includes("src/db/pool.cpp:88: error: connection pool timeout"));
  assert.ok(seen.compress50.compressed_tokens < 160, JSON.stringify(seen.compress50));
  assert.equal(seen.compressShort.compressed_text, "short\r\ntext\r\n");
  assert.equal(seen.compressShort.tokens_saved, 0);

  const chunkId = `media:${first.media_hash.slice(0, 12)}`;
  assert.ok(seen.ctxHits.some((h) => JSON.stringify(h).includes(chunkId)), JSON.stringify(seen.ctxHits));
  console.log("mcp_sdk_media: ok");
} finally {
  desktop.child.kill("SIGKILL");
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(media, { recursive: true, force: true });
}
