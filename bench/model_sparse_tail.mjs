// Peak memory of a `zorv mcp --stdio` server that activates a local embedding model with
// `tool_switch_model`: the tiny generated model as it is, and the same with its external data
// file grown by a sparse tail that no tensor names (`--tail-gib`, default 2). A model costs what
// its tensors declare, so both peaks should be about the same (target: the tail adds under
// 16 MiB). Each case runs in a fresh server on a fresh home, activates the model, commits and
// retrieves once (the retrieval embeds its query); the peak is the kernel's VmHWM.
//
//   node bench/model_sparse_tail.mjs build/release/apps/cli/zorv [--tail-gib=2] [--runs=3]
import { execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, readFileSync, rmSync, statSync, truncateSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startStdioClient } from "./stdio_client.mjs";

const positional = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const flags = Object.fromEntries(process.argv.slice(2).filter((a) => a.startsWith("--"))
  .map((a) => { const [k, v] = a.slice(2).split("="); return [k, v ?? "1"]; }));
const cli = resolve(positional[0] ?? "build/release/apps/cli/zorv");
const tailGib = Number(flags["tail-gib"] ?? 2);
const runs = Number(flags.runs ?? 3);
const here = dirname(fileURLToPath(import.meta.url));

const work = mkdtempSync(join(tmpdir(), "zorv-sparse-tail-"));
const models = join(work, "models");
execFileSync("/usr/bin/python3", [join(here, "../zorv-core/tests/fixtures/make_tiny_bert.py"), models],
  { stdio: "ignore", timeout: 120_000 });
const plain = join(models, "session");
const tail = join(models, "tail");
cpSync(plain, tail, { recursive: true });
const dataFile = join(tail, "model.onnx_data");
truncateSync(dataFile, statSync(dataFile).size + tailGib * 2 ** 30);

const kib = (text, key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? 0);
const mib = (k) => +(k / 1024).toFixed(1);

async function peakWith(model) {
  const home = mkdtempSync(join(work, "home-"));
  const { child, send, ready } = startStdioClient(cli, home, "bench-sparse-tail", { limitMs: 120_000 });
  try {
    await ready;
    const before = kib(readFileSync(`/proc/${child.pid}/status`, "utf8"), "VmHWM");
    const activated = await send("tools/call", { name: "tool_switch_model", arguments: { action: "activate", path: model } });
    // A commit, then a retrieval that embeds its query: the session is surely built.
    const committed = await send("tools/call", {
      name: "memory_commit", arguments: { tier: "long_term", key: "bench", evidence: ["bench"], content: "hello world" },
    });
    const retrieved = await send("tools/call", { name: "ctx_retrieve", arguments: { query: "hello world" } });
    const modelStatus = await send("tools/call", { name: "tool_get_model_status", arguments: {} });
    const status = readFileSync(`/proc/${child.pid}/status`, "utf8");
    const ok = [activated, committed, retrieved].every((r) => r.result && !r.result.isError);
    const device = JSON.stringify(modelStatus.result ?? modelStatus).match(/\\"device\\":\\"([^\\"]*)/)?.[1] ?? "?";
    return { device, before_mib: mib(before), peak_mib: mib(kib(status, "VmHWM")), rss_mib: mib(kib(status, "VmRSS")), ok };
  } finally {
    child.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
  }
}

const rows = [];
try {
  for (let r = 1; r <= runs; r++) {
    for (const [name, model] of [["as generated", plain], [`+${tailGib} GiB sparse tail`, tail]]) {
      rows.push({ run: r, model: name, ...(await peakWith(model)), load1: +loadavg()[0].toFixed(1) });
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
console.table(rows);
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const a = median(rows.filter((x) => x.model === "as generated").map((x) => x.peak_mib));
const b = median(rows.filter((x) => x.model !== "as generated").map((x) => x.peak_mib));
const d = b - a;
console.log(`peak with the sparse tail ${b} MiB against ${a} MiB without: ${d >= 0 ? "+" : ""}${d.toFixed(1)} MiB ` +
  "(target: under 16 MiB)");
