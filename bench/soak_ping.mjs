// How fast the health ping is answered while the soak's hostile load runs: the soak test
// (tests/e2e/soak_hostile.mjs) runs `--runs` times (default 3), each on a program started for
// it, and each run's pings are printed as p50, p99 and worst, with how many calls to servers
// that never answer the pings ran beside, and the load average at its end (target: worst under
// 100 ms on a quiet machine; the test itself checks only that pings are answered while each
// such call waits, which does not depend on the machine).
//
//   node bench/soak_ping.mjs build/release/apps/desktop/zorv-desktop [--runs=3] [--seconds=60]
import { spawn } from "node:child_process";
import { loadavg } from "node:os";
import { fileURLToPath } from "node:url";
import { resolve } from "node:path";

const bin = resolve(process.argv[2] ?? "");
const option = (name, fallback) => {
  const arg = process.argv.find((a) => a.startsWith(`--${name}=`));
  return arg ? Number(arg.split("=")[1]) : fallback;
};
const runs = option("runs", 3);
const seconds = option("seconds", 60);
const soak = fileURLToPath(new URL("../tests/e2e/soak_hostile.mjs", import.meta.url));

function runSoak() {
  return new Promise((done) => {
    const child = spawn(process.execPath, [soak, bin, String(seconds)], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => { out += d; });
    child.stderr.on("data", (d) => { err += d; });
    child.on("close", (code) => {
      const line = out.split("\n").find((l) => l.startsWith('{"start"'));
      done({ code, summary: line ? JSON.parse(line) : null, err });
    });
  });
}

const ms = (v) => (v === undefined ? "-" : v.toFixed(1));
console.log("run | pings | p50 ms | p99 ms | worst ms | hung calls | load (1 min) | soak");
for (let run = 1; run <= runs; run++) {
  const { code, summary: s, err } = await runSoak();
  const verdict = code === 0 ? "passed" : `failed: ${(err.match(/"first": "([^"]{0,120})/) ?? [])[1] ?? "no summary"}`;
  console.log(`${run} | ${s?.pings ?? "-"} | ${ms(s?.p50PingMs)} | ${ms(s?.p99PingMs)} | ${ms(s?.worstPingMs)} | ` +
    `${s?.hungCalls ?? "-"} | ${loadavg()[0].toFixed(1)} | ${verdict}`);
}
