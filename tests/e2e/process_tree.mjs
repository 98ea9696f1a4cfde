// A program's process tree read from /proc: the processes below it (the web engine's helpers)
// and the CPU time of the whole tree, for tests and benchmarks that look at the program from
// outside.
import { readdirSync, readFileSync } from "node:fs";

const HZ = 100; // USER_HZ on Linux

const read = (path) => { try { return readFileSync(path, "utf8"); } catch { return ""; } };

// pid -> { ppid, ticks (user and system) } of every process readable now.
function processTable() {
  const table = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const text = read(`/proc/${name}/stat`);
    const close = text.lastIndexOf(")");
    if (close < 0) continue;
    const f = text.slice(close + 2).split(" ");
    table.set(Number(name), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) });
  }
  return table;
}

function below(table, root) {
  const out = [root];
  for (let i = 0; i < out.length; i++) for (const [pid, s] of table) if (s.ppid === out[i]) out.push(pid);
  return out.slice(1);
}

// Every process below `root`, children and their children.
export const descendants = (root) => below(processTable(), root);

// One reading of the tree's CPU time: { at (wall clock, ms), ticks }.
export function treeReading(root) {
  const table = processTable();
  const ticks = [root, ...below(table, root)].reduce((sum, pid) => sum + (table.get(pid)?.ticks ?? 0), 0);
  return { at: Date.now(), ticks };
}

// The tree's CPU share of the whole machine (`cores` cores) between wall-clock times `from` and
// `to`, in percent, from readings taken in order (ticks interpolated at both ends); null when the
// readings do not cover that span.
export function machineShare(readings, from, to, cores) {
  const at = (t) => {
    const i = readings.findIndex((r) => r.at >= t);
    if (i <= 0) return null;
    const [a, b] = [readings[i - 1], readings[i]];
    return a.ticks + ((b.ticks - a.ticks) * (t - a.at)) / (b.at - a.at);
  };
  const [a, b] = [at(from), at(to)];
  return a === null || b === null || to <= from ? null : ((b - a) / HZ / ((to - from) / 1000)) * 100 / cores;
}
