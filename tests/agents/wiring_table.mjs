// What a user does to the wiring, and what the real agent programs then make of it. For each
// row a fresh user home is wired with `zorv wire-harnesses` as its user does; then Claude Code
// checks its servers (`claude mcp list`) and runs one Bash call through its hook (`claude -p`
// against a scripted model that asks for that call and records what came back), Codex starts
// its servers for a turn (`codex exec` against a scripted model that records the tools it was
// offered), and `zorv doctor` judges the same wiring. No row may leave an agent blocked with a
// shell error, or silently without its tools while the doctor passes.
// The agents are the pinned packages of this folder (scripts/install_agents.sh).
// Gemini CLI, which has no target of its own, gets the generic entry pasted into its settings.
// Usage: node wiring_table.mjs <zorv-desktop> <zorv>
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { freePort, startDesktop } from "../e2e/desktop_process.mjs";

const [, , desktopBin, cliBin] = process.argv;
const modules = join(dirname(fileURLToPath(import.meta.url)), "node_modules");
// The install runs no package scripts, so Claude Code's launcher is not swapped for its native
// program: start that program from its platform package, as the launcher would.
const claudeBin = join(modules, "@anthropic-ai", `claude-code-linux-${process.arch}`, "claude");
const codexBin = join(modules, ".bin", "codex");
const geminiBin = join(modules, ".bin", "gemini");
for (const bin of [claudeBin, codexBin, geminiBin]) {
  if (!existsSync(bin)) throw new Error(`${bin} is missing: run scripts/install_agents.sh`);
}

// Runs a program to its end within `limitMs` (then kills it); answers its exit code and output.
function runProgram(cmd, args, { env, cwd, limitMs = 120_000 }) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, cwd, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => { stdout += d; });
    child.stderr.on("data", (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${cmd} ${args.join(" ")} did not end within ${limitMs} ms:\n${stdout}\n${stderr}`));
    }, limitMs);
    child.on("error", (e) => { clearTimeout(timer); reject(e); });
    child.on("close", (code) => { clearTimeout(timer); resolve({ code, stdout, stderr }); });
  });
}

// The scripted model provider both agents talk to: Anthropic's Messages API answers a request
// offering Bash with one Bash call and anything after with a final text; the Responses API
// answers with a final text. Every request body is kept for the row to read.
let requests = [];
const provider = createServer((req, res) => {
  let body = "";
  req.on("data", (d) => { body += d; });
  req.on("end", () => {
    let doc = {};
    try { doc = JSON.parse(body); } catch { /* recorded as empty */ }
    requests.push({ url: req.url, doc });
    const events = [];
    const event = (type, data) => events.push(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
    if (req.url.endsWith("/responses")) {
      const item = { type: "message", role: "assistant", id: "msg_1",
        content: [{ type: "output_text", text: "done" }] };
      event("response.created", { response: { id: "resp_1" } });
      event("response.output_item.done", { item });
      event("response.completed",
        { response: { id: "resp_1", usage: { input_tokens: 1, output_tokens: 1, total_tokens: 2 } } });
    } else if (req.url.startsWith("/v1/messages")) {
      const last = doc.messages?.at(-1);
      const answered = Array.isArray(last?.content) && last.content.some((c) => c.type === "tool_result");
      const call = !answered && (doc.tools ?? []).some((t) => t.name === "Bash");
      const block = call
        ? { type: "tool_use", id: "toolu_1", name: "Bash",
          input: { command: "echo zorv-hook-let-it-run", description: "Say it ran" } }
        : { type: "text", text: "done" };
      const message = { id: "msg_1", type: "message", role: "assistant", model: doc.model ?? "m",
        content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 } };
      if (!doc.stream) {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ ...message, content: [block], stop_reason: call ? "tool_use" : "end_turn" }));
        return;
      }
      event("message_start", { message });
      event("content_block_start", { index: 0, content_block: call ? { ...block, input: {} } : { type: "text", text: "" } });
      event("content_block_delta", { index: 0, delta: call
        ? { type: "input_json_delta", partial_json: JSON.stringify(block.input) }
        : { type: "text_delta", text: block.text } });
      event("content_block_stop", { index: 0 });
      event("message_delta", { delta: { stop_reason: call ? "tool_use" : "end_turn", stop_sequence: null },
        usage: { output_tokens: 1 } });
      event("message_stop", {});
    } else {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.end(events.join(""));
  });
});
await new Promise((resolve) => provider.listen(0, "127.0.0.1", resolve));
const providerUrl = `http://127.0.0.1:${provider.address().port}`;

const root = mkdtempSync(join(tmpdir(), "zorv-agents-"));
// The agents keep their scratch files in the temporary folder: this run's own.
const scratch = join(root, "tmp");
mkdirSync(scratch);
let desktop = await startDesktop(desktopBin);
const stopDesktop = async () => {
  desktop.child.kill("SIGINT");
  const stopped = await Promise.race([desktop.exited, new Promise((r) => setTimeout(r, 60_000))]);
  if (!stopped) desktop.child.kill("SIGKILL");
  await desktop.exited;
};
try {
  // One user's machine: its home, the project folder Claude Code was already trusted in, and the
  // agents' environment (no update checks, no telemetry, the scripted model).
  let user;
  let project;
  const userEnv = (extra = {}) => ({
    PATH: process.env.PATH, HOME: user, TMPDIR: scratch, NO_COLOR: "1", DISABLE_AUTOUPDATER: "1",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1", DISABLE_TELEMETRY: "1",
    // A server start may take its time on a loaded machine: each agent waits up to a minute.
    MCP_TIMEOUT: "60000",
    ANTHROPIC_BASE_URL: providerUrl, ANTHROPIC_API_KEY: "sk-zorv-test", ZORV_TEST_MODEL_KEY: "x",
    ...extra,
  });
  const freshUser = (name) => {
    user = join(root, name);
    project = join(user, "project");
    mkdirSync(project, { recursive: true });
    writeFileSync(join(user, ".claude.json"),
      JSON.stringify({ projects: { [project]: { hasTrustDialogAccepted: true } } }));
  };
  const zorv = (args, { env = {}, cwd = user, program = cliBin } = {}) =>
    runProgram(program, args, { env: userEnv(env), cwd });
  const mustZorv = async (...a) => {
    const r = await zorv(...a);
    assert.equal(r.code, 0, `zorv ${a[0].join(" ")}: ${r.stderr}${r.stdout}`);
    return r;
  };

  // What Claude Code reports for its `zorv` server: "connected", "failed: <why>" or "none".
  const claudeServer = async (env = {}) => {
    const r = await runProgram(claudeBin, ["mcp", "list"], { env: userEnv(env), cwd: project });
    const line = r.stdout.split("\n").find((l) => l.startsWith("zorv:"));
    if (!line) return r.stdout.includes("No MCP servers configured") ? "none" : `unknown: ${r.stdout}${r.stderr}`;
    if (line.includes("✔ Connected")) return "connected";
    return line.includes("Failed to connect") ? `failed: ${line}` : `unknown: ${line}`;
  };
  // One Bash call through Claude Code's hooks: what the tool answered, and whether Zorv's tools
  // were among those Claude Code offered the model.
  const claudeBash = async (env = {}) => {
    requests = [];
    const r = await runProgram(claudeBin,
      ["-p", "Say it ran", "--allowedTools", "Bash(echo:*)", "--output-format", "json"],
      { env: userEnv(env), cwd: project });
    assert.equal(r.code, 0, `claude -p: ${r.stdout}${r.stderr}`);
    const results = requests.flatMap(({ doc }) => doc.messages?.at(-1)?.content ?? [])
      .filter((c) => c.type === "tool_result");
    assert.ok(results.length > 0, `no tool result reached the model: ${r.stdout}`);
    const text = [results[0].content].flat().map((c) => c.text ?? c).join("");
    const offered = requests.some(({ doc }) => JSON.stringify(doc).includes("mcp__zorv__ctx_retrieve"));
    return { ran: !results[0].is_error && text.includes("zorv-hook-let-it-run"), text, zorvTools: offered };
  };
  // The Zorv tools Codex offered the model for one turn (empty when its server did not start).
  const codexTools = async (env = {}) => {
    requests = [];
    const r = await runProgram(codexBin, ["exec", "--skip-git-repo-check",
      "-c", 'model_provider="zorvtest"', "-c", 'model="m"', "-c", "check_for_update_on_startup=false",
      "-c", "mcp_servers.zorv.startup_timeout_sec=60",
      "-c", `model_providers.zorvtest={name="zorvtest",base_url="${providerUrl}/v1",wire_api="responses",env_key="ZORV_TEST_MODEL_KEY"}`,
      "Say done"], { env: userEnv(env), cwd: project });
    assert.equal(r.code, 0, `codex exec: ${r.stdout}${r.stderr}`);
    const tools = requests.flatMap(({ doc }) => doc.tools ?? []);
    assert.ok(requests.length > 0, `codex asked the model nothing: ${r.stderr}`);
    return tools.filter((t) => t.name === "mcp__zorv").flatMap((t) => (t.tools ?? []).map((x) => x.name));
  };
  // The user pastes the generic entry of `home` into Gemini CLI's settings, in a trusted folder.
  const pasteIntoGemini = async (home, cwd = user) => {
    await mustZorv(["--home", home, "wire-harnesses", "--target", "generic-mcp"], { cwd });
    const written = readFileSync(resolve(cwd, home, "generic_mcp_config.json"), "utf8");
    const entry = JSON.parse(written).mcpServers.zorv;
    mkdirSync(join(user, ".gemini"), { recursive: true });
    writeFileSync(join(user, ".gemini", "settings.json"), JSON.stringify({
      privacy: { usageStatisticsEnabled: false }, mcpServers: { zorv: { ...entry, timeout: 60_000 } },
    }));
    writeFileSync(join(user, ".gemini", "trustedFolders.json"), JSON.stringify({ [project]: "TRUST_FOLDER" }));
  };
  // What Gemini CLI reports for its `zorv` server: "connected" or "failed: <line>".
  const geminiServer = async () => {
    const r = await runProgram(geminiBin, ["mcp", "list"], { env: userEnv(), cwd: project });
    const line = (r.stdout + r.stderr).split("\n").find((l) => l.includes(" zorv: "));
    assert.ok(line, `gemini mcp list: ${r.stdout}${r.stderr}`);
    return line.includes("Connected") && !line.includes("Disconnected") ? "connected" : `failed: ${line}`;
  };
  const codexEntry = async () => {
    const r = await runProgram(codexBin, ["mcp", "list", "--json"], { env: userEnv(), cwd: project });
    return JSON.parse(r.stdout).find((s) => s.name === "zorv");
  };

  // Everything a healthy wiring gives: the agents connected with Zorv's tools, Bash let through;
  // Gemini CLI too when its entry is pasted from `geminiHome`.
  const healthy = async (env = {}, geminiHome = undefined, geminiCwd = undefined) => {
    if (geminiHome) {
      await pasteIntoGemini(geminiHome, geminiCwd);
      assert.equal(await geminiServer(), "connected");
    }
    assert.equal(await claudeServer(env), "connected");
    const bash = await claudeBash(env);
    assert.ok(bash.ran, bash.text);
    assert.ok(bash.zorvTools, "Claude Code offered none of Zorv's tools");
    assert.ok((await codexTools(env)).includes("ctx_retrieve"), "Codex offered none of Zorv's tools");
  };
  // A blocked Bash call: refused in the hook's own words naming `fix`, never a shell error.
  const blocked = async (words, fix, env = {}) => {
    const bash = await claudeBash(env);
    assert.ok(!bash.ran, `the hook let Bash run: ${bash.text}`);
    assert.ok(bash.text.includes(words), bash.text);
    assert.ok(bash.text.includes(fix), bash.text);
    assert.doesNotMatch(bash.text, /cannot open|not found|No such file|Permission denied/);
  };
  // Runs the command in the fix the doctor gave for `check` (the first match of `pattern`), as
  // the user types it: `zorv` found on the PATH.
  const runFix = async (doctor, check, pattern, env = {}) => {
    const line = doctor.stderr.split("\n").find((l) => l.startsWith(`fix (${check}): `));
    const command = pattern.exec(line ?? "")?.[1];
    assert.ok(command, doctor.stderr);
    const r = await runProgram("sh", ["-c", command],
      { env: userEnv({ ...env, PATH: `${dirname(cliBin)}:${process.env.PATH}` }), cwd: user });
    assert.equal(r.code, 0, `${command}: ${r.stderr}`);
  };
  const wire = (home, extra = [], opts = {}) =>
    zorv(["--home", home, "wire-harnesses", "--target", "claude-code", "--target", "codex", ...extra], opts);

  const rows = [
    ["healthy", async () => {
      const home = join(user, ".zorv");
      await mustZorv(["--home", home, "init"]);
      assert.equal((await wire(home)).code, 0);
      await healthy({}, home);
      assert.equal((await zorv(["--home", home, "doctor"])).code, 0);
    }],
    // A second home replaces the first one's hook; wiring the first again ends any block.
    ["second home", async () => {
      const first = join(user, ".zorv");
      const second = join(user, "test-home");
      await mustZorv(["--home", first, "init"]);
      await mustZorv(["--home", second, "init"]);
      assert.equal((await wire(first)).code, 0);
      assert.equal((await wire(second)).code, 0);
      const settings = JSON.parse(readFileSync(join(user, ".claude", "settings.json"), "utf8"));
      assert.equal(settings.hooks.PreToolUse.length, 1, JSON.stringify(settings));
      assert.equal((await codexEntry()).transport.args[1], second);
      await healthy({}, second);
      assert.equal((await zorv(["--home", second, "doctor"])).code, 0);
      assert.equal((await wire(first)).code, 0);
      assert.ok((await claudeBash()).ran);
    }],
    // The home removed: blocked in the hook's words; the unwiring it names gives both agents
    // back as they were before Zorv.
    ["removed home", async () => {
      const home = join(user, ".zorv");
      await mustZorv(["--home", home, "init"]);
      assert.equal((await wire(home)).code, 0);
      await pasteIntoGemini(home);
      rmSync(home, { recursive: true });
      await blocked(`zorv: the Zorv home ${home} is gone`, "unwire-harnesses --target claude-code");
      assert.match(await claudeServer(), /^failed/);
      assert.match(await geminiServer(), /^failed/);
      assert.deepEqual(await codexTools(), []);
      const doctor = await zorv(["--home", home, "doctor"]);
      assert.equal(doctor.code, 1, doctor.stdout);
      await mustZorv(["unwire-harnesses", "--all"]);
      assert.equal(await claudeServer(), "none");
      assert.ok((await claudeBash()).ran);
      assert.equal(await codexEntry(), undefined);
    }],
    // The program moved away after the wiring: blocked naming it; the doctor fails the entries.
    ["moved program", async () => {
      const home = join(user, ".zorv");
      const program = join(user, "bin", "zorv");
      mkdirSync(dirname(program));
      copyFileSync(cliBin, program);
      await mustZorv(["--home", home, "init"]);
      assert.equal((await wire(home, [], { program })).code, 0);
      rmSync(program);
      await blocked(`zorv: the program ${program} that this Claude Code hook runs is gone`, "wire-harnesses");
      assert.match(await claudeServer(), /^failed/);
      assert.deepEqual(await codexTools(), []);
      const doctor = await zorv(["--home", home, "doctor"]);
      assert.equal(doctor.code, 1, doctor.stdout);
      for (const file of [join(user, ".claude.json"), join(user, ".codex", "config.toml")]) {
        assert.ok(doctor.stderr.includes(file), `${file}: ${doctor.stdout}${doctor.stderr}`);
      }
    }],
    // A relative home, wired from one folder, used from the project folder.
    ["relative home", async () => {
      const work = join(user, "work");
      mkdirSync(work);
      await mustZorv(["--home", "zh", "init"], { cwd: work });
      assert.equal((await wire("./zh", [], { cwd: work })).code, 0);
      assert.equal((await codexEntry()).transport.args[1], join(work, "zh"));
      await healthy({}, "./zh", work);
      assert.equal((await zorv(["--home", join(work, "zh"), "doctor"])).code, 0);
      // The same by ZORV_HOME, left exported in the session the agents then start from.
      rmSync(join(user, ".claude"), { recursive: true });
      rmSync(join(user, ".codex"), { recursive: true });
      const session = { ZORV_HOME: "./zh" };
      const wired = await zorv(["wire-harnesses", "--target", "claude-code", "--target", "codex"],
        { env: session, cwd: work });
      assert.equal(wired.code, 0, wired.stderr);
      assert.equal((await codexEntry()).transport.args[1], join(work, "zh"));
      await healthy(session);
    }],
    // HTTPS from a session whose agents lack the CA setting: the wiring and the doctor say so,
    // the hook blocks naming it; with the setting, both agents reach the desktop.
    ["missing CA setting", async () => {
      const wired = await wire(desktop.home, ["--https"]);
      assert.equal(wired.code, 1, wired.stderr);
      assert.match(wired.stderr, /NODE_EXTRA_CA_CERTS is not set/);
      assert.match(wired.stderr, /CODEX_CA_CERTIFICATE is not set/);
      assert.match(await claudeServer(), /^failed/);
      await blocked("Claude Code does not trust the certificate", "NODE_EXTRA_CA_CERTS=");
      assert.deepEqual(await codexTools(), []);
      const doctor = await zorv(["--home", desktop.home, "doctor"]);
      assert.equal(doctor.code, 1, doctor.stdout);
      assert.ok(doctor.stdout.includes(join(user, ".claude.json")), doctor.stdout);
      assert.match(doctor.stdout + doctor.stderr, /NODE_EXTRA_CA_CERTS/);
      // Either fix it names works: the wiring over stdio, or the setting in the agents' session.
      await runFix(doctor, "wired_endpoints", /or wire them with `([^`]+)`/);
      await healthy();
      const trust = { NODE_EXTRA_CA_CERTS: desktop.caPath, CODEX_CA_CERTIFICATE: desktop.caPath };
      assert.equal((await wire(desktop.home, ["--https"], { env: trust })).code, 0);
      await healthy(trust);
      const trusted = await zorv(["--home", desktop.home, "doctor"], { env: trust });
      assert.equal(trusted.code, 0, trusted.stdout);
    }],
    // The port edited while the desktop still listens where it started: the wiring refuses,
    // naming the restart, and leaves the entries wired before, which still work. After the
    // restart they point where nothing answers: the doctor fails them, and its fix works.
    ["edited port", async () => {
      const trust = { NODE_EXTRA_CA_CERTS: desktop.caPath, CODEX_CA_CERTIFICATE: desktop.caPath };
      assert.equal((await wire(desktop.home, ["--https"], { env: trust })).code, 0);
      const network = join(desktop.home, "network.json");
      const edited = JSON.stringify({ ...JSON.parse(readFileSync(network, "utf8")), port: await freePort() });
      writeFileSync(network, edited);
      const refused = await wire(desktop.home, ["--https"], { env: trust });
      assert.equal(refused.code, 1, refused.stderr);
      assert.match(refused.stderr, /restart zorv-desktop/);
      assert.equal(await claudeServer(trust), "connected");

      const before = desktop.port;
      await stopDesktop();
      desktop = await startDesktop(desktopBin,
        { home: desktop.home, prepareHome: (home) => writeFileSync(join(home, "network.json"), edited) });
      assert.match(await claudeServer(trust), /^failed/);
      assert.deepEqual(await codexTools(trust), []);
      await blocked(`names https://127.0.0.1:${before}/mcp, not this home's server`,
        "wire-harnesses --target claude-code --https", trust);
      const doctor = await zorv(["--home", desktop.home, "doctor"], { env: trust });
      assert.equal(doctor.code, 1, doctor.stdout);
      assert.ok(doctor.stdout.includes(join(user, ".claude.json")), doctor.stdout);
      await runFix(doctor, "wired_endpoints", /`([^`]+)`/, trust);
      await healthy(trust);
    }],
  ];
  for (const [name, row] of rows) {
    freshUser(name.replace(/ /g, "-"));
    try {
      await row();
    } catch (e) {
      e.message = `${name}: ${e.message}`;
      throw e;
    }
    console.log(`ok - ${name}`);
  }
} finally {
  await stopDesktop();
  provider.close();
  rmSync(root, { recursive: true, force: true });
  rmSync(desktop.home, { recursive: true, force: true });
}
