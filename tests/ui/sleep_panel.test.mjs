// The top bar's sleep pill with a host whose answers come when the test lets them: the window's
// commands run side by side, so a status read before a toggle can answer after it.
import assert from "node:assert/strict";
import { test } from "node:test";

const elements = new Map();
const element = (id) => {
  if (!elements.has(id)) {
    const listeners = {};
    elements.set(id, {
      id,
      textContent: "",
      title: "",
      dot: { className: "dot" },
      listeners,
      addEventListener: (type, fn) => {
        listeners[type] = fn;
      },
      querySelector() {
        return this.dot;
      },
      classList: { add() {}, remove() {}, toggle() {}, contains: () => false },
    });
  }
  return elements.get(id);
};
globalThis.document = {
  hidden: false,
  getElementById: element,
  addEventListener() {},
  createElement: () => element(`created-${elements.size}`),
};

// Every call waits until the test answers it: `calls` holds {cmd, args, answer(value)}.
const calls = [];
globalThis.window = {
  addEventListener() {},
  zorvHost: {
    core: {
      invoke: (cmd, args) => new Promise((resolve) => calls.push({ cmd, args, answer: resolve })),
    },
    event: { listen: async () => () => {} },
  },
};

const registry = await import("../../apps/desktop/ui/shared/panels.js");
const shown = [];
registry.registerPanel({
  id: "brain-stand-in",
  offers: {
    showBrainSleep: (stage, pauseGl) => shown.push([stage, pauseGl]),
    wakeBrainView: () => {},
    brainMetrics: () => null,
  },
});
// The panel the sleep panel starts after.
registry.registerPanel({ id: "log-drawer" });
await import("../../apps/desktop/ui/panels/sleep.js");
registry.wirePanels();
const handlers = new Map();
await registry.followPanelEvents(async (name, fn) => handlers.set(name, fn));
const sleepEvent = (payload) => handlers.get("zorv://sleep-state")({ payload });

const settle = () => new Promise((resolve) => setImmediate(resolve));
async function answerNext(cmd, value) {
  await settle();
  const i = calls.findIndex((c) => c.cmd === cmd);
  assert.ok(i >= 0, `no pending ${cmd} in ${JSON.stringify(calls.map((c) => c.cmd))}`);
  const [call] = calls.splice(i, 1);
  call.answer(value);
  await settle();
  return call;
}

const deep = { stage: "deep_sleep", reason: "Manual sleep mode", pause_brain_webgl: true, manual_sleep_forced: true };
const awake = { stage: "active", reason: "Woken by user", pause_brain_webgl: false, manual_sleep_forced: false };

test("a wake is not undone by the status the sleep before it asked for", async () => {
  const pill = element("sleep-mode-pill");
  sleepEvent(awake);

  // Sleep: the program tells the page at once; the status read after it is still on its way.
  pill.listeners.click();
  const sleepCall = await answerNext("set_sleep_mode_cmd", null);
  assert.deepEqual(sleepCall.args, { sleeping: true });
  sleepEvent(deep);
  await settle();
  const lateStatus = calls.find((c) => c.cmd === "get_sleep_status_cmd");
  assert.ok(lateStatus, "the sleep asks for the status");

  // Wake before that answer: the wake's own status comes first, the sleep's read after it.
  pill.listeners.click();
  const wakeCall = await answerNext("set_sleep_mode_cmd", null);
  assert.deepEqual(wakeCall.args, { sleeping: false });
  sleepEvent(awake);
  await settle();
  const wakeStatus = calls.filter((c) => c.cmd === "get_sleep_status_cmd").at(-1);
  assert.notEqual(wakeStatus, lateStatus);
  calls.splice(calls.indexOf(wakeStatus), 1);
  wakeStatus.answer(awake);
  await settle();
  await answerNext("get_sleep_status_cmd", deep);

  assert.equal(element("sleep-mode-text").textContent, "Awake");
  assert.deepEqual(shown.at(-1), ["active", false]);

  // The next click sends it to sleep again, as the pill now reads awake.
  pill.listeners.click();
  assert.deepEqual((await answerNext("set_sleep_mode_cmd", null)).args, { sleeping: true });
  sleepEvent(deep);
  await answerNext("get_sleep_status_cmd", deep);
  assert.equal(element("sleep-mode-text").textContent, "Deep Sleep");
  assert.deepEqual(shown.at(-1), ["deep_sleep", true]);
});
