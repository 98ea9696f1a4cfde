// The page's host script on a channel whose native end answers when it pleases: replies reach
// whichever document holds the channel, as Qt's transport delivers them after a reload.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = dirname(fileURLToPath(import.meta.url));
const script = readFileSync(join(here, "../../apps/desktop/src/host/host_bridge.js"), "utf8");

// One window's native end: the calls it was sent and the reply signal of the document that
// connected last.
function nativeEnd() {
  const end = { calls: [], reply: null, transport: { onmessage: null } };
  end.QWebChannel = function QWebChannel(_transport, ready) {
    this.execCallbacks = {};
    const bridge = {
      reply: { connect: (handler) => { end.reply = handler; } },
      event: { connect: () => {} },
      invoke: (id, cmd, args) => end.calls.push({ id, cmd, args: JSON.parse(args) }),
      emitEvent: () => {},
      dialog: (id, kind) => end.calls.push({ id, cmd: `dialog.${kind}` }),
    };
    queueMicrotask(() => ready({ objects: { zorv: bridge } }));
  };
  return end;
}

// Loads a new document into the window: a fresh global running the host script.
function loadDocument(end) {
  const g = { console, crypto: globalThis.crypto, queueMicrotask, location: { origin: "webui://localhost" } };
  g.window = g;
  g.top = g;
  g.qt = { webChannelTransport: end.transport };
  g.QWebChannel = end.QWebChannel;
  vm.createContext(g);
  vm.runInContext(script, g);
  return g.zorvHost;
}

// What a call came to within 50 ms, as plain data (the script's objects belong to its own realm).
const settled = (promise) => Promise.race([
  promise.then((value) => ({ value: JSON.parse(JSON.stringify(value)) }), (error) => ({ error })),
  new Promise((resolve) => setTimeout(() => resolve("pending"), 50)),
]);

const lastCall = async (end, count) => {
  for (let i = 0; i < 100 && end.calls.length < count; i += 1) await new Promise((r) => setTimeout(r, 1));
  assert.equal(end.calls.length, count);
  return end.calls[count - 1];
};

test("replies resolve their own call, and failures reject with the message", async () => {
  const end = nativeEnd();
  const host = loadDocument(end);
  const first = host.core.invoke("get_bootstrap_state");
  const second = host.core.invoke("save_ui_prefs", { prefs: { theme: "dark" } });
  const a = await lastCall(end, 2);
  const b = end.calls[0];
  assert.equal(a.cmd, "save_ui_prefs");
  assert.deepEqual(a.args, { prefs: { theme: "dark" } });
  const outcomes = Promise.all([settled(first), settled(second)]);
  end.reply(a.id, false, "Unknown theme");
  end.reply(b.id, true, JSON.stringify({ app_version: "1" }));
  assert.deepEqual(await outcomes, [{ value: { app_version: "1" } }, { error: "Unknown theme" }]);
  // A second answer to a settled call, or one to a call never made, changes nothing.
  end.reply(b.id, true, "2");
  end.reply("no-such-call", true, "3");
});

test("after a reload a late answer to the old document never resolves the new one's call", async () => {
  const end = nativeEnd();
  const before = loadDocument(end);
  const stale = before.core.invoke("refresh_installed_models");
  const old = await lastCall(end, 1);

  const after = loadDocument(end);
  const fresh = after.core.invoke("refresh_installed_models");
  const current = await lastCall(end, 2);
  assert.notEqual(current.id, old.id);

  end.reply(old.id, true, JSON.stringify({ models: ["from the old document"] }));
  assert.equal(await settled(fresh), "pending");
  end.reply(current.id, true, JSON.stringify({ models: [] }));
  assert.deepEqual(await settled(fresh), { value: { models: [] } });
  assert.equal(await settled(stale), "pending");
});
