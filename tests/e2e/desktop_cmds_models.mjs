// The model window commands of a real zorv-desktop, called through its page: the folder opener
// (a recording xdg-open first on PATH), installed models listed, activated and deleted on
// fixture files, the live status, and the catalog size probe and downloads (progress events,
// cancel) against a loopback fake model hub.
//   xvfb-run -a node tests/e2e/desktop_cmds_models.mjs <zorv-desktop> <zorv>
// The fake hub speaks HTTPS, as the program demands of a mirror; its certificate is made
// trusted by running the program in a private mount namespace (`unshare`) where the system's
// CA bundle is the test's own. Without user namespaces the hub cases are skipped, loudly.
import { execFileSync, spawnSync } from "node:child_process";
import https from "node:https";
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep, waitUntil } from "./desktop_process.mjs";
import { systemBundle, trustedLoopbackCert } from "./loopback_tls.mjs";

const [desktopBin] = process.argv.slice(2);
if (!desktopBin) {
  console.error("usage: desktop_cmds_models.mjs <zorv-desktop> <zorv>");
  process.exit(2);
}

const PROGRESS = "zorv://model-download-progress";
const FAST_ID = "Qwen/Qwen3-Embedding-0.6B"; // an embedding entry fetched as GGUF
const SLOW_ID = "google/embeddinggemma-300m"; // served too slowly to finish: cancelled
const WEIGHT_BYTES = 4_089_446; // 3.9 MiB
const CONFIG_BYTES = 20;

let failures = 0;
function check(cond, what, detail) {
  if (cond) {
    console.log(`ok   ${what}`);
  } else {
    failures++;
    console.log(`FAIL ${what}${detail === undefined ? "" : `: ${JSON.stringify(detail)}`}`);
  }
}

function until(pred, limitMs, what) {
  return waitUntil(what, pred, limitMs);
}

const work = realpathSync(mkdtempSync(join(tmpdir(), "zorv-e2e-models-")));

// --- the recording opener
const bin = join(work, "bin");
mkdirSync(bin);
const rec = join(work, "xdg-open.rec");
writeFileSync(join(bin, "xdg-open"),
  `#!/bin/sh\nfor a in "$@"; do printf 'arg:%s\\n' "$a"; done >> '${rec}'\n`);
chmodSync(join(bin, "xdg-open"), 0o755);
const recorded = () => (existsSync(rec) ? readFileSync(rec, "utf8") : "");

// --- the fake hub and whether the program can be made to trust it
const { key: hubKey, cert: hubCert, bundle, canUnshare } = trustedLoopbackCert(work);

const listings = [];
const openStreams = new Set();
const hub = https.createServer({ key: readFileSync(hubKey), cert: readFileSync(hubCert) }, (req, res) => {
  const url = new URL(req.url, "https://127.0.0.1");
  const tree = url.pathname.match(/^\/api\/models\/(.+)\/tree\/main$/);
  if (tree) {
    listings.push(decodeURIComponent(tree[1]));
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify([
      { type: "file", path: "README.md", size: 12 },
      { type: "file", path: "weights-Q8_0.gguf", size: 9_000_000 },
      { type: "file", path: "weights-Q4_K_M.gguf", size: WEIGHT_BYTES },
      { type: "file", path: "config.json", size: CONFIG_BYTES },
    ]));
    return;
  }
  const file = url.pathname.match(/^\/(.+)\/resolve\/main\/(.+)$/);
  if (!file) { res.writeHead(404); res.end(); return; }
  const slow = file[1].includes("embeddinggemma");
  const size = file[2] === "config.json" ? CONFIG_BYTES : WEIGHT_BYTES;
  res.writeHead(200, { "content-length": String(size) });
  if (req.method === "HEAD") { res.end(); return; }
  // Pieces spaced out so that the download lasts long enough for progress events.
  const piece = slow ? 16 * 1024 : 128 * 1024;
  const gap = slow ? 200 : 25;
  let sent = 0;
  openStreams.add(res);
  const timer = setInterval(() => {
    const n = Math.min(piece, size - sent);
    if (n <= 0 || res.destroyed) { clearInterval(timer); openStreams.delete(res); res.end(); return; }
    res.write(Buffer.alloc(n, 0x61));
    sent += n;
  }, gap);
  res.on("close", () => { clearInterval(timer); openStreams.delete(res); });
});
await new Promise((resolve) => hub.listen(0, "127.0.0.1", resolve));
const mirror = `https://127.0.0.1:${hub.address().port}`;

const prepareHome = (home) => {
  writeFileSync(join(home, "ui_prefs.json"), JSON.stringify({ hf_mirror_url: mirror }));
  const tiny = join(home, "models", "embed", "tiny-fixture");
  mkdirSync(tiny, { recursive: true });
  writeFileSync(join(tiny, "model.onnx"), Buffer.alloc(4096, 1));
  writeFileSync(join(tiny, "tokenizer.json"), "{}");
};
const launch = canUnshare
  ? {
    bin: "/usr/bin/unshare",
    args: ["-rm", "--", "/bin/sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
      bundle, systemBundle, desktopBin],
  }
  : { bin: desktopBin, args: undefined };

let d;
try {
  d = await openDesktopPage(launch.bin, {
    prepareHome, args: launch.args, extraEnv: { PATH: `${bin}:${process.env.PATH}` },
  });
  const home = realpathSync(d.desktop.home);
  const models = join(home, "models");

  // --- the folder opener
  const opened = await d.invoke("open_model_folder", { folderPath: "embed" });
  check(opened.ok && opened.r === join(models, "embed"), "open_model_folder answers the folder", opened);
  await until(() => recorded().includes("arg:"), 10_000, "the opener");
  check(recorded() === `arg:${join(models, "embed")}\n`, "the opener got the absolute folder alone",
    recorded());
  const escaped = await d.invoke("open_model_folder", { folderPath: "../x" });
  check(!escaped.ok && /Path containment violation/.test(escaped.e), "../x is refused", escaped);
  await sleep(500);
  check(recorded().split("\n").filter(Boolean).length === 1 && !existsSync(join(home, "x")),
    "../x starts nothing and creates nothing", recorded());

  // --- installed models
  const tinyPath = join(models, "embed", "tiny-fixture");
  const listed = await d.invoke("list_installed_models_cmd");
  check(listed.ok && listed.r.models.some((m) => m.path === tinyPath), "the fixture model is listed", listed);
  const active = await d.invoke("activate_installed_model_cmd", { path: tinyPath });
  check(active.ok && active.r.active_mode === "local_path" && active.r.active_model_name === "tiny-fixture",
    "activation makes it the local model", active);
  const status = await d.invoke("get_active_model_status_cmd");
  check(status.ok && JSON.stringify(Object.keys(status.r))
    === JSON.stringify(["model", "total_chunks", "total_vectors", "vec_dim", "power"]),
  "the status overview keeps its key order", status);
  const outside = await d.invoke("delete_installed_model_cmd", { path: "models/embed/tiny-fixture" });
  check(!outside.ok && outside.e === "Invalid configuration: Can only delete models inside ~/.zorv/models/",
    "a relative deletion is refused", outside);
  const deleted = await d.invoke("delete_installed_model_cmd", { path: tinyPath });
  check(deleted.ok && deleted.r.active_mode === "instant_light" && !existsSync(tinyPath),
    "deleting the active model falls back to full-text search", deleted);

  if (!canUnshare) {
    console.log("SKIP the catalog size probe and downloads: no user namespaces to trust the fake hub");
  } else {
    // --- the size probe reads the mirror from the preferences
    const probe = await d.invoke("probe_catalog_model_size_cmd", { modelId: FAST_ID, format: "gguf" });
    check(probe.ok && probe.r.size_mb === 3 && probe.r.files_count === 2
      && probe.r.primary_file === "weights-Q4_K_M.gguf" && probe.r.model_id === FAST_ID,
    "the size probe lists the hub", probe);
    const unknown = await d.invoke("probe_catalog_model_size_cmd",
      { modelId: FAST_ID.toLowerCase(), format: "gguf" });
    check(!unknown.ok && unknown.e === `Unknown model '${FAST_ID.toLowerCase()}'`,
      "the probe matches ids exactly", unknown);

    // --- a download to its end, with progress events, then activated
    await d.listen(PROGRESS);
    const done = await d.invoke("start_model_download", { modelId: FAST_ID });
    check(done.ok && done.r.files_downloaded === 2 && done.r.total_bytes === WEIGHT_BYTES + CONFIG_BYTES
      && done.r.target_dir === join(models, "embed", "qwen3-embedding-0.6b"),
    "the download fetches the chosen files", done);
    const seen = (await d.events(PROGRESS)).filter((p) => p.model_id === FAST_ID);
    check(seen.some((p) => !p.done && p.downloaded_bytes > 0 && p.total_bytes >= p.downloaded_bytes),
      "progress events reach the page while it runs", seen.length);
    const last = seen[seen.length - 1];
    check(last && last.done && last.current_file === "Complete" && last.files_done === 2,
      "the last event closes the download", last);
    const after = await d.invoke("list_installed_models_cmd");
    check(after.ok && after.r.active_mode === "local_path"
      && after.r.active_model_name === "qwen3-embedding-0.6b",
    "the finished embedding model is active", after);

    // --- a download cancelled while it runs; a second start of the same model replaces the
    // first, and the first one's end must leave the second cancellable
    const timeout = () => sleep(30_000).then(() => ({ ok: true, e: "still running" }));
    const first = d.invoke("start_model_download", { modelId: SLOW_ID, format: "gguf" });
    await d.waitForEvent(PROGRESS, (p) => p.model_id === SLOW_ID && p.downloaded_bytes > 0, 30_000);
    const second = d.invoke("start_model_download", { modelId: SLOW_ID, format: "gguf" });
    const replaced = await Promise.race([first, timeout()]);
    check(!replaced.ok && /Download cancelled by user/.test(replaced.e),
      "a second start of the same model cancels the first", replaced);
    const cancel = await d.invoke("cancel_model_download", { modelId: SLOW_ID });
    check(cancel.ok && cancel.r === true, "cancel finds the download still running", cancel);
    const ended = await Promise.race([second, timeout()]);
    check(!ended.ok && /Download cancelled by user/.test(ended.e), "the cancelled download fails", ended);
    const again = await d.invoke("cancel_model_download", { modelId: SLOW_ID });
    check(again.ok && again.r === false, "a second cancel finds nothing", again);
    check(listings.includes("Qwen/Qwen3-Embedding-0.6B-GGUF"), "the hub was asked for the GGUF repository",
      listings);
  }
} catch (e) {
  failures++;
  console.log(`FAIL ${e.stack ?? e}`);
  if (d) console.log(d.desktop.output());
} finally {
  for (const s of openStreams) s.destroy();
  hub.closeAllConnections?.();
  hub.close();
  if (d) {
    const ended = await d.stop();
    if (!ended) { failures++; console.log("FAIL the program did not stop"); }
  }
  rmSync(work, { recursive: true, force: true });
}
console.log(failures === 0 ? "all model command checks passed" : `${failures} failure(s)`);
process.exit(failures === 0 ? 0 : 1);
