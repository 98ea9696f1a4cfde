// The program and every process below it (the web engine's helpers), read from /proc: CPU
// ticks of the whole tree and context switches per thread, for the benchmarks beside this file.
import { readdirSync, readFileSync } from "node:fs";

export const HZ = 100; // USER_HZ on Linux

const read = (path) => { try { return readFileSync(path, "utf8"); } catch { return ""; } };
function statOf(pid) {
  const text = read(`/proc/${pid}/stat`);
  const close = text.lastIndexOf(")");
  if (close < 0) return null;
  const f = text.slice(close + 2).split(" ");
  return { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
}
// The program and every process below it.
function tree(root) {
  const parent = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const s = statOf(name);
    if (s) parent.set(Number(name), s.ppid);
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) for (const [pid, pp] of parent) if (pp === out[i]) out.push(pid);
  return out;
}
// Per thread "pid/tid name" -> context switches, and the tree's CPU ticks.
export function sample(root) {
  const switches = new Map();
  let ticks = 0;
  for (const pid of tree(root)) {
    const s = statOf(pid);
    if (s) ticks += s.ticks;
    let tids = [];
    try { tids = readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tids) {
      const status = read(`/proc/${pid}/task/${tid}/status`);
      const name = /^Name:\s*(.*)$/m.exec(status)?.[1] ?? "?";
      const v = Number(/^voluntary_ctxt_switches:\s*(\d+)/m.exec(status)?.[1] ?? 0);
      const n = Number(/^nonvoluntary_ctxt_switches:\s*(\d+)/m.exec(status)?.[1] ?? 0);
      switches.set(`${pid}/${tid} ${name}`, v + n);
    }
  }
  return { switches, ticks, at: performance.now() };
}

