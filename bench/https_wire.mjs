// What the HTTPS server adds to one call, with the client's own cost taken out: on a home of
// generated developer notes (`retrieval_floor prepare`, default 1,000), `https_one_client` sends
// `ctx_retrieve` calls one at a time over one kept-alive connection and times each from the
// request handed to the socket to the answer's last byte read (the wire time), reads the
// server's CPU over the calls from `/proc` (all its threads) and times an MCP `ping` on the same
// connection (what TLS, HTTP and routing cost alone). Beside it the in-process floor
// (`retrieval_floor run`, one thread): its p50 and its CPU a call. Per run and program: the wire
// p50 against the floor's p50 and the server's CPU a call against the floor's CPU a call
// (targets: both within 1.5x), with the load average; beside them the same `ctx_retrieve` tool
// call made in process (`retrieval_floor run --tool`: arguments decoded, telemetry recorded, the
// reply's text written, no transport), so that the transport's share is seen apart from the
// tool layer's (each program's own `retrieval_floor` when its build has one beside it), and the
// server's context switches a call (all its threads, `/proc/<pid>/task/*/status`: how often a
// call puts a thread to sleep or wakes one).
//
// `--scaling`: instead, calls per second from 1 and from 16 native clients at once (each on a
// thread and a connection of its own, `--seconds` each, default 3) against the floor on 1 and 16
// threads right after: the server's 1-to-16 scaling as a share of the floor's own (target: at
// least 80 %). The clients are native so that the client process is not what stops scaling
// (one Node process running 16 clients spends about a millisecond of its one thread a call).
//
//   node bench/https_wire.mjs build/release/apps/desktop/zorv-desktop [other-desktop...]
//        [--notes=1000] [--runs=3] [--calls=300] [--warm=50] [--busy=0] [--scaling [--seconds=3]]
//        [--floor=path/to/retrieval_floor] [--native=path/to/https_one_client]
//
// Several programs are measured side by side: each run starts every one in turn on the same
// home, so that builds compared meet the same moment of a shared machine. `--busy=N` runs N
// busy loops (shell processes of normal priority) for the whole measurement, floor included:
// the same figures on a machine whose cores are all taken. Each program is measured once its
// start-up work is done (under 5 % of a core for two seconds): its CPU read from `/proc` would
// count that work to the calls.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { startDesktop } from "../tests/e2e/desktop_process.mjs";
import { settle } from "./proc_tree.mjs";

const positional = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const flags = Object.fromEntries(process.argv.slice(2).filter((a) => a.startsWith("--"))
  .map((a) => { const i = a.indexOf("="); return i < 0 ? [a.slice(2), "1"] : [a.slice(2, i), a.slice(i + 1)]; }));
const bins = (positional.length ? positional : ["build/release/apps/desktop/zorv-desktop"]).map((b) => resolve(b));
const benchDir = join(dirname(bins[0]), "..", "..", "bench");
const floorBin = resolve(flags.floor ?? join(benchDir, "retrieval_floor"));
const nativeBin = resolve(flags.native ?? join(benchDir, "https_one_client"));
const notes = Number(flags.notes ?? 1000);
const runs = Math.max(1, Number(flags.runs ?? 3));
const calls = Math.max(1, Number(flags.calls ?? 300));
const warm = Number(flags.warm ?? 50);
const busy = Math.max(0, Number(flags.busy ?? 0));
const seconds = Math.max(0.5, Number(flags.seconds ?? 3));

const toolFloorOf = (bin) => {
  const own = join(dirname(bin), "..", "..", "bench", "retrieval_floor");
  return existsSync(own) ? own : floorBin;
};
const load = () => +loadavg()[0].toFixed(1);
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const spread = (v, digits = 2) => v.length === 1 ? v[0].toFixed(digits)
  : `${median(v).toFixed(digits)} (${Math.min(...v).toFixed(digits)}-${Math.max(...v).toFixed(digits)})`;

const loops = [];
const stopLoops = () => { for (const c of loops) c.kill("SIGKILL"); };
process.on("exit", stopLoops);

const home = mkdtempSync(join(tmpdir(), "zorv-wire-"));
const rows = [];
try {
  const queries = JSON.parse(execFileSync(floorBin, ["prepare", home, String(notes)], { encoding: "utf8" }));
  const queryFile = `${home}-queries.json`;
  writeFileSync(queryFile, JSON.stringify(queries));
  for (let i = 0; i < busy; i++) loops.push(spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" }));
  console.log(`${notes} notes, ${queries.length} queries in turn, ${calls} calls a run, ` +
    `${busy} busy loops, load ${load()}`);
  for (let r = 0; r < runs && flags.scaling; r++) {
    for (const [b, bin] of bins.entries()) {
      const desktop = await startDesktop(bin, { home });
      await settle(desktop.child.pid);
      const rps = {};
      try {
        for (const clients of [1, 16]) {
          const out = execFileSync(nativeBin, [`--port=${desktop.port}`, `--ca=${desktop.caPath}`,
            `--token-file=${desktop.tokenPath}`, `--queries=${queryFile}`, "--runs=1", `--clients=${clients}`,
            `--seconds=${seconds}`], { encoding: "utf8", timeout: 600_000 });
          rps[clients] = JSON.parse(out.trim().split("\n").at(-1));
        }
      } finally {
        desktop.child.kill("SIGINT");
        await desktop.exited;
      }
      const floor = execFileSync(floorBin, ["run", home, String(seconds), "1", "16"], { encoding: "utf8" })
        .trim().split("\n").map((l) => JSON.parse(l));
      const f1 = floor.find((f) => f.clients === 1), f16 = floor.find((f) => f.clients === 16);
      const result = {
        program: b, run: r + 1, https_1: rps[1].rps, https_16: rps[16].rps, https_x16: rps[16].rps / rps[1].rps,
        floor_1: f1.rps, floor_16: f16.rps, floor_x16: f16.rps / f1.rps,
        share: 100 * (rps[16].rps / rps[1].rps) / (f16.rps / f1.rps),
        failures: rps[1].failures + rps[16].failures + f1.failures + f16.failures, load1: load(),
      };
      rows.push(result);
      console.log(`  program ${b} run ${r + 1}: HTTPS ${result.https_1.toFixed(0)} -> ${result.https_16.toFixed(0)} ` +
        `calls/s (${result.https_x16.toFixed(2)}x), floor ${result.floor_1.toFixed(0)} -> ${result.floor_16.toFixed(0)} ` +
        `(${result.floor_x16.toFixed(2)}x): ${result.share.toFixed(0)} % of the floor's scaling (load ${result.load1})`);
    }
  }
  for (let r = 0; r < runs && !flags.scaling; r++) {
    for (const [b, bin] of bins.entries()) {
      const desktop = await startDesktop(bin, { home });
      await settle(desktop.child.pid);
      let row;
      try {
        const out = execFileSync(nativeBin, [`--port=${desktop.port}`, `--ca=${desktop.caPath}`,
          `--token-file=${desktop.tokenPath}`, `--queries=${queryFile}`, "--runs=1", `--calls=${calls}`,
          `--warm=${warm}`, `--pid=${desktop.child.pid}`, "--ping"], { encoding: "utf8", timeout: 600_000 });
        row = JSON.parse(out.trim().split("\n").at(-1));
      } finally {
        desktop.child.kill("SIGINT");
        await desktop.exited;
      }
      const floor = JSON.parse(execFileSync(floorBin, ["run", home, "2", "1"], { encoding: "utf8" }).trim());
      // The same call as the server's worker runs it (arguments, telemetry, the reply's text).
      // Made by the program's own build when its floor lies beside it: the tool layer is its code.
      const tool = JSON.parse(execFileSync(toolFloorOf(bin), ["run", home, "2", "1", "--tool"], { encoding: "utf8" }).trim());
      const result = {
        program: b, run: r + 1, wire_p50_ms: row.wire_p50_ms, call_p50_ms: row.p50_ms,
        ping_wire_p50_ms: row.ping_wire_p50_ms, floor_p50_ms: floor.p50_ms,
        wire_x: row.wire_p50_ms / floor.p50_ms, tool_p50_ms: tool.p50_ms, wire_tool_x: row.wire_p50_ms / tool.p50_ms,
        server_cpu_ms: row.server_cpu_ms_per_call, tool_cpu_ms: tool.cpu_ms_per_call,
        switches: row.server_switches_per_call ?? NaN,
        floor_cpu_ms: floor.cpu_ms_per_call, cpu_x: row.server_cpu_ms_per_call / floor.cpu_ms_per_call,
        failures: row.failures + floor.failures + tool.failures, load1: load(),
      };
      rows.push(result);
      console.log(`  program ${b} run ${r + 1}: wire p50 ${result.wire_p50_ms.toFixed(2)} ms ` +
        `(call ${result.call_p50_ms.toFixed(2)}, ping ${result.ping_wire_p50_ms.toFixed(2)}), floor ` +
        `${result.floor_p50_ms.toFixed(2)} ms: ${result.wire_x.toFixed(2)}x; server CPU ` +
        `${result.server_cpu_ms.toFixed(2)} ms a call against the floor's ${result.floor_cpu_ms.toFixed(2)}: ` +
        `${result.cpu_x.toFixed(2)}x; the tool call in process ${result.tool_p50_ms.toFixed(2)} ms, ` +
        `${result.tool_cpu_ms.toFixed(2)} ms CPU: wire ${result.wire_tool_x.toFixed(2)}x; ` +
        `${result.switches.toFixed(2)} context switches a call (load ${result.load1})`);
    }
  }
  rmSync(queryFile, { force: true });
} finally {
  stopLoops();
  rmSync(home, { recursive: true, force: true });
}

const summary = (keys) => bins.map((bin, b) => {
  const of = (k) => rows.filter((r) => r.program === b).map((r) => r[k]);
  const out = { program: bin };
  for (const k of keys) out[k] = spread(of(k));
  out.failures = of("failures").reduce((a, c) => a + c, 0);
  out.load1 = of("load1").join(", ");
  return out;
});
if (flags.scaling) {
  console.log(`\n${runs} runs; median (lowest-highest); target: share at least 80 %`);
  console.table(summary(["https_1", "https_16", "https_x16", "floor_1", "floor_16", "floor_x16", "share"]));
} else {
  console.log(`\n${runs} runs; median (lowest-highest); targets: wire_x and cpu_x within 1.5x`);
  console.table(summary(["wire_p50_ms", "ping_wire_p50_ms", "floor_p50_ms", "wire_x", "server_cpu_ms",
    "floor_cpu_ms", "cpu_x", "tool_p50_ms", "wire_tool_x", "tool_cpu_ms", "switches"]));
}
