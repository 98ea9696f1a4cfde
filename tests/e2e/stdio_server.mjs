// `zorv --home <home> mcp --stdio` as an agent's stdio entry starts it, with a JSON-RPC client
// of one message a line: `send` resolves with the reply of that id (a line that is not JSON is
// passed over), and gives up after two minutes with the end of the server's standard error.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

// `launcher`, when given, is a command line the server is started under (say, `unshare` and its
// options), as a wrapper script of the user's would start it.
export function stdioServer(zorvBin, home, env, launcher = []) {
  const argv = [...launcher, zorvBin, "--home", home, "mcp", "--stdio"];
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    waiting.get(msg.id)?.(msg);
    waiting.delete(msg.id);
  });
  let id = 0;
  const send = (method, params) => new Promise((resolve, reject) => {
    const mine = ++id;
    const timer = setTimeout(() => reject(new Error(`no reply to ${method}\n${stderr.slice(-2000)}`)), 120_000);
    waiting.set(mine, (msg) => { clearTimeout(timer); resolve(msg); });
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: mine, method, params }) + "\n");
  });
  return { child, send };
}
