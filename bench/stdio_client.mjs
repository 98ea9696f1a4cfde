// A `zorv mcp --stdio` process spoken to line by line, as an agent's client does: the one
// client the benchmarks start on a home of their own. `send` answers the reply to its request,
// or {error: "timed out"} once its limit passes; `sendRaw` the reply's line as it came (for
// comparing bytes); `ready` settles once the session is initialized.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export function startStdioClient(cli, home, clientName, { limitMs = 60_000 } = {}) {
  const child = spawn(cli, ["--home", home, "mcp", "--stdio"], {
    env: { PATH: process.env.PATH, HOME: home, ZORV_HOME: home, NO_COLOR: "1" },
    stdio: ["pipe", "pipe", "ignore"],
  });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    const w = waiting.get(msg.id);
    if (w) { waiting.delete(msg.id); w(msg, line); }
  });
  let id = 0;
  const ask = (method, params, limit, raw) => new Promise((done) => {
    const mine = ++id;
    const timer = setTimeout(() => {
      waiting.delete(mine);
      done(raw ? JSON.stringify({ error: "timed out" }) : { error: "timed out" });
    }, limit);
    waiting.set(mine, (msg, line) => { clearTimeout(timer); done(raw ? line : msg); });
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: mine, method, params }) + "\n");
  });
  const send = (method, params, limit = limitMs) => ask(method, params, limit, false);
  const sendRaw = (method, params, limit = limitMs) => ask(method, params, limit, true);
  const ready = (async () => {
    const init = await send("initialize", {
      protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: clientName, version: "1" },
    });
    if (!init.result) throw new Error(`${clientName}: ${JSON.stringify(init)}`);
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  })();
  return { child, send, sendRaw, ready };
}
