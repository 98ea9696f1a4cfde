// The panel registry. Every panel module registers itself once, at load, with what it needs:
//
//   registerPanel({
//     id,          // its name, unique on the page
//     after,       // the ids of the panels whose steps must come before its own
//     views,       // [[bar, key, { title, onShow, onShownChange }], ...]: its panes in the bars
//     wire,        // () => ...: wires its controls, at load
//     bridge,      // { name: fn }: handlers it lends the UI bridge
//     start,       // (boot) => ...: shows the start-up record; awaited, a throw ends start-up
//     load,        // [(boot) => ...]: refreshes after every start, awaited one by one, each
//                  // failure its own
//     restore,     // (session) => ...: takes back its part of the saved session
//     ready,       // (boot) => ...: once the session is back; awaited, a throw ends start-up
//     events,      // { "zorv://name": (evt) => ... }: the host events it follows
//     late,        // [() => ...]: refreshes once the events are followed, like `load`
//     prefs,       // { rows: [[control id, field, kind, shown when absent]], show(prefs) }
//   });
//
// Every step runs panel by panel in one order: a panel comes after those its `after` names,
// otherwise in the order the panels registered. The start-up code iterates the registry and
// names no panel.
const registered = [];

export function registerPanel(panel) {
  if (!panel || typeof panel.id !== "string" || !panel.id) throw new Error("a panel needs an id");
  if (registered.some((p) => p.id === panel.id)) throw new Error(`panel ${panel.id} is registered twice`);
  registered.push(panel);
}

// The panels in step order: registration order, each one moved behind the panels it names.
export function panelsInOrder() {
  const byId = new Map(registered.map((p) => [p.id, p]));
  const out = [];
  const visiting = new Set();
  const visit = (p) => {
    if (out.includes(p)) return;
    if (visiting.has(p)) throw new Error(`panel ${p.id} comes after itself`);
    visiting.add(p);
    for (const id of p.after || []) {
      const before = byId.get(id);
      if (!before) throw new Error(`panel ${p.id} comes after unknown panel ${id}`);
      visit(before);
    }
    visiting.delete(p);
    out.push(p);
  };
  for (const p of registered) visit(p);
  return out;
}

async function settled(fn, ...args) {
  try {
    await fn(...args);
  } catch (err) {
    console.error(err);
  }
}

// The panes every panel put in a bar: [bar, key, spec], in step order.
export function panelViews() {
  return panelsInOrder().flatMap((p) => p.views || []);
}

// The UI bridge's handlers lent by the panels.
export function panelBridge() {
  return Object.assign({}, ...panelsInOrder().map((p) => p.bridge || {}));
}

export function wirePanels() {
  for (const p of panelsInOrder()) if (p.wire) p.wire();
}

export async function startPanels(boot) {
  for (const p of panelsInOrder()) if (p.start) await p.start(boot);
}

export async function loadPanels(boot) {
  for (const p of panelsInOrder()) for (const fn of p.load || []) await settled(fn, boot);
}

export function restorePanels(session) {
  for (const p of panelsInOrder()) if (p.restore) p.restore(session);
}

export async function readyPanels(boot) {
  for (const p of panelsInOrder()) if (p.ready) await p.ready(boot);
}

// Subscribes every panel's events through `listen(name, handler)`, in step order.
export async function followPanelEvents(listen) {
  for (const p of panelsInOrder()) {
    for (const [name, handler] of Object.entries(p.events || {})) await listen(name, handler);
  }
}

export async function latePanels() {
  for (const p of panelsInOrder()) for (const fn of p.late || []) await settled(fn);
}

// Hands the preferences to every panel that reads them: its rows through `showRows(prefs,
// rows)`, then its own `show`.
export function showPanelPrefs(prefs, showRows) {
  for (const p of panelsInOrder()) {
    if (!p.prefs) continue;
    if (p.prefs.rows) showRows(prefs, p.prefs.rows);
    if (p.prefs.show) p.prefs.show(prefs);
  }
}
