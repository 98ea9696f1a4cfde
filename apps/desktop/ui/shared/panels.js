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
//     offers,      // { name: fn }: what the other panels may ask of it through `askPanel`
//     hears,       // { name: fn }: the news of other panels it follows (`tellPanels`)
//   });
//
// Every step runs panel by panel in one order: a panel comes after those its `after` names,
// otherwise in the order the panels registered. The start-up code iterates the registry and
// names no panel, and no panel module imports another: a panel that needs another's refresh
// or drawing asks for it by name (`askPanel`), so the panels know each other only here.
//
// Every concern (a pane's drawing and refresh, a field of the page's state) has one owner panel.
// Asks run one way, from a panel to the owners of what it shows or changes, never back: an owner
// whose change another panel must show tells it as news (`tellPanels`), which the panels that
// care follow (`hears`). So no two panels ask each other, and no chain of asks comes round
// (tests/ui/page_wiring.test.mjs reads the panels for that).
const registered = [];
// The offered functions by name: each name belongs to one panel.
const offered = new Map();

export function registerPanel(panel) {
  if (!panel || typeof panel.id !== "string" || !panel.id) throw new Error("a panel needs an id");
  if (registered.some((p) => p.id === panel.id)) throw new Error(`panel ${panel.id} is registered twice`);
  const offers = Object.entries(panel.offers || {});
  for (const [name, fn] of offers) {
    if (typeof fn !== "function") throw new Error(`panel ${panel.id} offers ${name}, which is no function`);
    if (offered.has(name)) throw new Error(`panel ${panel.id} offers ${name}, which ${offered.get(name).id} offers`);
  }
  for (const [name, fn] of offers) offered.set(name, { id: panel.id, fn });
  registered.push(panel);
}

// Runs what a panel offers under `name` and answers what it answers (its promise for a refresh,
// whose failure stays the caller's to report). Nobody offering it is a fault of the page.
export function askPanel(name, ...args) {
  const entry = offered.get(name);
  if (!entry) throw new Error(`no panel offers ${name}`);
  return entry.fn(...args);
}

// Hands the news `name` to every panel that follows it, one by one in step order, awaiting each;
// the first failure reaches the teller, like an ask's. News nobody follows is nobody's concern.
export async function tellPanels(name, ...args) {
  for (const p of panelsInOrder()) {
    const fn = p.hears && p.hears[name];
    if (fn) await fn(...args);
  }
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

// The keys of the navigation tabs, in `order` (the navigation bar's, the page's one declared
// tab order, which the build also reads for the window tools' descriptions), each one a tab a
// panel registered: the tabs the UI bridge navigates to and names.
export function panelTabs(order) {
  const registeredTabs = new Set(panelViews().filter(([bar]) => bar === "tab").map(([, key]) => key));
  return order.filter((key) => registeredTabs.has(key));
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
