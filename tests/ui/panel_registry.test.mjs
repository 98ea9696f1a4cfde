// The page's panel registry: what a registered panel is handed at start-up, from its events and
// from the preferences, in which order, and what a failing step stops.
import assert from "node:assert/strict";
import { test } from "node:test";

let fresh = 0;
// Every test gets its own registry (the module keeps its panels for the page's lifetime).
const loadRegistry = () => import(`../../apps/desktop/ui/shared/panels.js?${++fresh}`);

test("a panel gets its start, its events and its preferences, after the panels it names", async () => {
  const reg = await loadRegistry();
  const seen = [];
  const panel = (id, extra = {}) => ({
    id,
    wire: () => seen.push(`${id}.wire`),
    start: async (boot) => seen.push(`${id}.start:${boot.n}`),
    load: [(boot) => seen.push(`${id}.load:${boot.n}`)],
    restore: (session) => seen.push(`${id}.restore:${session.tab}`),
    ready: () => seen.push(`${id}.ready`),
    events: { [`zorv://${id}`]: (evt) => seen.push(`${id}.event:${evt.payload}`) },
    late: [() => seen.push(`${id}.late`)],
    prefs: { rows: [[`${id}-ctl`, "theme", "value"]], show: (prefs) => seen.push(`${id}.prefs:${prefs.theme}`) },
    ...extra,
  });
  // Registered first, started second: it names the other.
  reg.registerPanel(panel("models", { after: ["wizard"], views: [["tab", "models", { title: "Models" }]] }));
  reg.registerPanel(panel("wizard", { bridge: { highlightNode: () => "box" } }));

  reg.wirePanels();
  await reg.startPanels({ n: 1 });
  await reg.loadPanels({ n: 1 });
  reg.restorePanels({ tab: "models" });
  await reg.readyPanels({ n: 1 });
  const handlers = new Map();
  await reg.followPanelEvents(async (name, handler) => handlers.set(name, handler));
  await reg.latePanels();
  reg.showPanelPrefs({ theme: "dark" }, (prefs, rows) => seen.push(`rows:${rows[0][0]}=${prefs[rows[0][1]]}`));
  assert.deepEqual([...handlers.keys()], ["zorv://wizard", "zorv://models"]);
  handlers.get("zorv://models")({ payload: 7 });

  const steps = ["wire", "start:1", "load:1", "restore:models", "ready", "late"];
  assert.deepEqual(seen, [
    ...steps.flatMap((s) => [`wizard.${s}`, `models.${s}`]),
    "rows:wizard-ctl=dark", "wizard.prefs:dark", "rows:models-ctl=dark", "models.prefs:dark",
    "models.event:7",
  ]);
  assert.deepEqual(reg.panelViews(), [["tab", "models", { title: "Models" }]]);
  assert.equal(reg.panelBridge().highlightNode(), "box");
});

test("a failed refresh leaves the others running; a failed start ends start-up there", async () => {
  const reg = await loadRegistry();
  const seen = [];
  const errors = [];
  const logged = console.error;
  console.error = (err) => errors.push(err.message);
  try {
    reg.registerPanel({ id: "a", start: () => { throw new Error("no record"); }, load: [() => Promise.reject(new Error("offline"))] });
    reg.registerPanel({ id: "b", start: () => seen.push("b.start"), load: [() => seen.push("b.load")] });
    await reg.loadPanels({});
    assert.deepEqual(seen, ["b.load"]);
    assert.deepEqual(errors, ["offline"]);
    await assert.rejects(reg.startPanels({}), /no record/);
    assert.deepEqual(seen, ["b.load"]);
  } finally {
    console.error = logged;
  }
});

test("the registry refuses a second id, an unknown predecessor and a circle", async () => {
  const reg = await loadRegistry();
  reg.registerPanel({ id: "a", after: ["b"] });
  assert.throws(() => reg.registerPanel({ id: "a" }), /panel a is registered twice/);
  assert.throws(() => reg.panelsInOrder(), /panel a comes after unknown panel b/);
  reg.registerPanel({ id: "b", after: ["a"] });
  assert.throws(() => reg.panelsInOrder(), /comes after itself/);
});

test("a panel asks another by name for what it offers; the tabs are the registered ones in the declared order", async () => {
  const reg = await loadRegistry();
  const seen = [];
  reg.registerPanel({
    id: "settings",
    after: ["memory"],
    views: [["settingsCategory", "models", {}], ["tab", "settings", { title: "Settings" }]],
    offers: { refreshModels: async (why) => seen.push(`models:${why}`) && "drawn" },
  });
  reg.registerPanel({
    id: "memory",
    views: [["tab", "memory", {}], ["memorySubtab", "inbox", {}], ["tab", "catalog", {}]],
    offers: { refreshInbox: () => Promise.reject(new Error("inbox offline")) },
  });
  assert.equal(await reg.askPanel("refreshModels", "restore"), "drawn");
  assert.deepEqual(seen, ["models:restore"]);
  // The failure of what was asked reaches the asker, which reports it.
  await assert.rejects(reg.askPanel("refreshInbox"), /inbox offline/);
  assert.throws(() => reg.askPanel("refreshNothing"), /no panel offers refreshNothing/);
  // The declared order wins over the step order; a declared tab no panel registered is left out.
  assert.deepEqual(reg.panelTabs(["settings", "brain", "catalog", "memory"]), ["settings", "catalog", "memory"]);

  // A name belongs to one panel; what is offered must be callable. A refused panel offers nothing.
  assert.throws(() => reg.registerPanel({ id: "other", offers: { refreshInbox: () => {}, mine: () => {} } }),
    /panel other offers refreshInbox, which memory offers/);
  assert.throws(() => reg.askPanel("mine"), /no panel offers mine/);
  assert.throws(() => reg.registerPanel({ id: "odd", offers: { refreshOdd: "soon" } }), /offers refreshOdd, which is no function/);
  assert.deepEqual(reg.panelsInOrder().map((p) => p.id), ["memory", "settings"]);
});
