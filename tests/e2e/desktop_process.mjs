// Starts a real zorv-desktop on a temporary home: by default offscreen and hidden in the tray,
// its HTTPS server on 127.0.0.1 and a free port.
import { execFile, spawn } from "node:child_process";
import { createConnection, createServer } from "node:net";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it answers something truthy and returns that answer; fails after
// `limitMs`, naming the wait by `what` (a function is asked only then).
export async function waitUntil(what, probe, limitMs, intervalMs = 100) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${typeof what === "function" ? what() : what}`);
    }
    await sleep(intervalMs);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer().listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

// Resolves true when something accepts a connection on 127.0.0.1:port.
export function portOpen(port) {
  return new Promise((resolve) => {
    const s = createConnection({ host: "127.0.0.1", port });
    s.once("connect", () => { s.destroy(); resolve(true); });
    s.once("error", () => resolve(false));
  });
}

// A downstream MCP server started over stdio: the python fixture `script` with `args` after
// it and, when given, `env`.
export function fixtureServer(name, script, { args = [], env } = {}) {
  const transport = { type: "stdio", command: "python3", args: [script, ...args] };
  if (env) transport.env = env;
  return { name, transport };
}

// Options: extraEnv (merged into the child's environment, e.g. another QT_QPA_PLATFORM),
// args (the program's arguments), startLimitMs; `servers`, the downstream MCP servers of the
// home's mcp_servers.json (a list, or a function of the home answering one); `prepareHome(home)`
// may fill the temporary home before the program starts; `home` names the home folder instead
// of a fresh one; `wrap`, a command and its arguments the program is run under (a profiler).
export async function startDesktop(bin, { extraEnv = {}, args = ["--hidden-tray"],
  startLimitMs = 60_000, servers, prepareHome, home: given, wrap = [] } = {}) {
  const home = given ?? mkdtempSync(join(tmpdir(), "zorv-e2e-"));
  mkdirSync(home, { recursive: true });
  const port = await freePort();
  writeFileSync(join(home, "network.json"),
    JSON.stringify({ bind_ip: "127.0.0.1", port, tls_mode: "local_ca" }));
  if (servers) {
    const list = typeof servers === "function" ? servers(home) : servers;
    writeFileSync(join(home, "mcp_servers.json"), JSON.stringify({ servers: list }));
  }
  if (prepareHome) prepareHome(home);
  // `wrap` runs the program under another one (a profiler), which is then the child.
  const child = spawn(wrap.length ? wrap[0] : bin, wrap.length ? [...wrap.slice(1), bin, ...args] : args, {
    env: {
      PATH: process.env.PATH, HOME: home, ZORV_HOME: home, NO_COLOR: "1",
      QT_QPA_PLATFORM: "offscreen", ...extraEnv,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => { output += d; });
  child.stderr.on("data", (d) => { output += d; });
  const exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve({ code, signal, at: Date.now() })));

  const deadline = Date.now() + startLimitMs;
  while (!output.includes("Zorv desktop running")) {
    const early = await Promise.race([exited, sleep(100).then(() => null)]);
    if (early) throw new Error(`zorv-desktop ended during start-up (${early.code}):\n${output}`);
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`zorv-desktop did not start:\n${output}`);
    }
  }
  // Resolves once the program's output holds `text`; fails after `limitMs` or on exit.
  async function waitForOutput(text, limitMs = 60_000) {
    const until = Date.now() + limitMs;
    while (!output.includes(text)) {
      const ended = await Promise.race([exited, sleep(100).then(() => null)]);
      if (ended || Date.now() > until) throw new Error(`no "${text}" in the output:\n${output}`);
    }
  }
  return {
    child, home, port, exited, waitForOutput,
    output: () => output,
    mcpUrl: `https://127.0.0.1:${port}/mcp`,
    caPath: join(home, "certs", "zorv-local-ca.pem"),
    tokenPath: join(home, "auth_token"),
  };
}

// Wires Claude Code's stdio entry on the desktop's home as its user does (`zorv wire-harnesses
// --target claude-code --stdio`, HOME on that home) and answers the environment it ran in and
// the entry it wrote.
export async function wireClaudeCodeStdio(cliBin, desktop, configDir) {
  const env = { PATH: process.env.PATH, HOME: desktop.home, ZORV_HOME: desktop.home,
    XDG_CONFIG_HOME: configDir };
  await promisify(execFile)(cliBin, ["wire-harnesses", "--target", "claude-code", "--stdio"], { env });
  const entry = JSON.parse(readFileSync(join(desktop.home, ".claude.json"), "utf8")).mcpServers.zorv;
  return { env, entry };
}

// Runs another zorv-desktop with `args` on the home of the running `first`, in `env` (the X
// session's variables); answers its exit code and output once it has ended.
export function secondStart(bin, first, env, args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, {
      env: { PATH: process.env.PATH, ...env, HOME: first.home, ZORV_HOME: first.home, NO_COLOR: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => { stdout += d; });
    child.stderr.on("data", (d) => { stderr += d; });
    const timer = setTimeout(() => { child.kill("SIGKILL"); reject(new Error("the second start hung")); }, 60_000);
    child.on("exit", (code) => { clearTimeout(timer); resolve({ code, stdout, stderr }); });
  });
}
