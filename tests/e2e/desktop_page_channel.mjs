// Drives the page of a real zorv-desktop (offscreen, hidden, temporary home) through Qt's
// DevTools endpoint: a command call, an unknown command and a bad argument, then SIGINT.
// Usage: node --experimental-websocket desktop_page_channel.mjs <zorv-desktop>
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

const [, , bin] = process.argv;
const port = await new Promise((resolve) => {
  const srv = createServer().listen(0, "127.0.0.1", () => {
    const { port } = srv.address();
    srv.close(() => resolve(port));
  });
});
const home = mkdtempSync(join(tmpdir(), "zorv-page-"));
const child = spawn(bin, ["--hidden-tray"], {
  env: {
    PATH: process.env.PATH, HOME: home, ZORV_HOME: home, NO_COLOR: "1",
    QT_QPA_PLATFORM: "offscreen", QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  },
  stdio: ["ignore", "pipe", "pipe"],
});
const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function pageSocketUrl() {
  for (let i = 0; i < 120; i++) {
    try {
      const pages = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
      const page = pages.find((p) => p.url === "webui://localhost/index.html");
      if (page) return page.webSocketDebuggerUrl;
    } catch (_) { /* not listening yet */ }
    await sleep(250);
  }
  throw new Error("the page never appeared");
}

function connect(url) {
  const ws = new WebSocket(url);
  let id = 0;
  const waits = new Map();
  ws.onmessage = (m) => {
    const d = JSON.parse(m.data);
    if (waits.has(d.id)) { waits.get(d.id)(d); waits.delete(d.id); }
  };
  const send = (method, params) => new Promise((resolve) => {
    const i = ++id;
    waits.set(i, resolve);
    ws.send(JSON.stringify({ id: i, method, params }));
  });
  const call = async (name, args) => {
    const expr = `zorv.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})` +
      `.then((r) => ({ ok: true, r }), (e) => ({ ok: false, e }))`;
    const res = await send("Runtime.evaluate", { expression: expr, awaitPromise: true, returnByValue: true });
    return res.result.result.value;
  };
  return new Promise((resolve) => { ws.onopen = () => resolve({ ws, call }); });
}

try {
  const { ws, call } = await connect(await pageSocketUrl());
  // The channel may still be connecting right after load: wait for the first answer.
  let projects;
  for (let i = 0; i < 40 && !projects; i++) {
    projects = await call("list_projects", {}).catch(() => undefined);
    if (!projects) await sleep(250);
  }
  assert.deepEqual(projects, { ok: true, r: [] });
  assert.deepEqual(await call("set_Theme", { theme: "dark" }),
    { ok: false, e: "Command set_Theme not found" });
  assert.deepEqual(await call("ui_bridge_reply", {}),
    { ok: false, e: "command ui_bridge_reply missing required key response" });
  assert.deepEqual(await call("ui_bridge_reply", { response: 5 }), {
    ok: false,
    e: "invalid args `response` for command `ui_bridge_reply`: invalid type: integer `5`, expected struct UiResponse",
  });
  assert.deepEqual(await call("ui_bridge_reply", { response: { request_id: "nobody", ok: true } }),
    { ok: true, r: null });
  ws.close();
  child.kill("SIGINT");
  const { code, signal } = await exited;
  assert.equal(signal, null);
  assert.equal(code, 0);
  console.log("page channel: ok");
} catch (e) {
  child.kill("SIGKILL");
  console.error(e);
  process.exitCode = 1;
} finally {
  rmSync(home, { recursive: true, force: true });
}
