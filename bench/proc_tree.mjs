// The program and every process below it (the web engine's helpers), read from /proc: CPU
// ticks of the whole tree, context switches per thread and a wait for the program to go quiet,
// for the benchmarks beside this file.
import { readdirSync, readFileSync, readlinkSync } from "node:fs";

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
// The process at or below `root` running `exe` (a program started under a wrapper such as a
// profiler, once it is running); `root` itself when none is.
export function programBelow(root, exe) {
  for (const pid of tree(root)) {
    try { if (readlinkSync(`/proc/${pid}/exe`) === exe) return pid; } catch { /* gone */ }
  }
  return root;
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


// Waits until the program has used under 5 % of a core for two seconds in a row (its start-up
// indexing done), at most `limitS` seconds.
export async function settle(pid, limitS = 600) {
  const cpu = () => {
    const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ").pop().split(" ");
    return (Number(f[11]) + Number(f[12])) / 100;
  };
  let quiet = 0;
  let last = cpu();
  for (let t = 0; t < limitS && quiet < 2; t++) {
    await new Promise((r) => setTimeout(r, 1000));
    const now = cpu();
    quiet = now - last < 0.05 ? quiet + 1 : 0;
    last = now;
  }
}
