// How the page's modules are wired, read from their text: the navigation bar declares the tabs
// (the build names them from it too) and the panels register exactly those; panels ask each
// other one way only, and tell news someone follows; every field of the page's state has one
// writer.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { test } from "node:test";
import { declaredTabs, PAGE_DIR } from "../e2e/page_tabs.mjs";

const read = (rel) => readFileSync(join(PAGE_DIR, rel), "utf8");
const PANELS = readdirSync(join(PAGE_DIR, "panels")).filter((f) => f.endsWith(".js")).map((f) => `panels/${f}`);

function pageModules(dir = PAGE_DIR) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return pageModules(path);
    return entry.name.endsWith(".js") ? [relative(PAGE_DIR, path)] : [];
  });
}

// The keys of the object literal after `field:` in a registration (`offers: { a, b: fn }`,
// `hears: { async a() {...}, b: () => ... }`): its entries split at the top level.
export function literalKeys(text, field) {
  const at = text.search(new RegExp(`\\b${field}:\\s*\\{`));
  if (at < 0) return [];
  const open = text.indexOf("{", at);
  const keys = [];
  let depth = 0;
  let entry = "";
  for (let i = open; i < text.length; i += 1) {
    const c = text[i];
    if ("{([".includes(c)) depth += 1;
    if ("})]".includes(c)) depth -= 1;
    if (depth === 0 || (depth === 1 && c === ",")) {
      const key = entry.match(/^\s*(?:async\s+)?([A-Za-z_$][\w$]*)/);
      if (key) keys.push(key[1]);
      entry = "";
      if (depth === 0) break;
      continue;
    }
    if (!(depth === 1 && c === "{" && i === open)) entry += c;
  }
  return keys;
}

const callsOf = (text, fn) => [...text.matchAll(new RegExp(`\\b${fn}\\("([A-Za-z_$][\\w$]*)"`, "g"))].map((m) => m[1]);

test("the registration reader finds the keys of offers and hears", () => {
  const text = 'registerPanel({ id: "x", hears: {\n  async a(x, y) { f({ q: 1 }, [2, 3]); },\n  b: (v) => g(v, 1),\n},\n  offers: { c, d: () => {}, e },\n});';
  assert.deepEqual(literalKeys(text, "hears"), ["a", "b"]);
  assert.deepEqual(literalKeys(text, "offers"), ["c", "d", "e"]);
  assert.deepEqual(literalKeys(text, "views"), []);
});

test("the navigation bar declares the tabs, in order, and the panels register exactly those", () => {
  const html = read("index.html");
  const tabs = declaredTabs(html);
  assert.ok(tabs.length > 1, `declared tabs: ${tabs}`);
  assert.equal(new Set(tabs).size, tabs.length, `a tab declared twice: ${tabs}`);
  assert.deepEqual(declaredTabs('<nav class="nav-tabs" x><b data-tab="b"></b><b data-tab="a"></b></nav><b data-tab="c">'), ["b", "a"]);
  const registered = PANELS.flatMap((f) => [...read(f).matchAll(/\["tab", "([a-z0-9_-]+)"/g)].map((m) => m[1]));
  assert.deepEqual([...registered].sort(), [...tabs].sort(), "each declared tab registered once by a panel");
  for (const tab of tabs) assert.ok(html.includes(`<section id="tab-${tab}" `), `tab ${tab} has its section`);
  // The page names its tabs from the same bar: the buttons inside `<nav class="nav-tabs">`, not
  // every `.nav-tab` (a shortcut outside the bar would add a tab the build does not list).
  const navTabs = read("shared/views.js").match(/export function navTabs\(\) \{([\s\S]*?)\n\}/);
  assert.ok(navTabs, "shared/views.js defines navTabs()");
  assert.match(navTabs[1], /querySelectorAll\('nav\.nav-tabs \[data-tab\]'\)/, navTabs[1]);
});

test("panels ask one way: what they ask is offered, no two ask each other, no chain of asks comes round", () => {
  const owner = new Map();
  for (const f of PANELS) for (const name of literalKeys(read(f), "offers")) owner.set(name, f);
  const asks = new Map(PANELS.map((f) => [f, new Set()]));
  const faults = [];
  for (const f of PANELS) {
    for (const name of callsOf(read(f), "askPanel")) {
      if (!owner.has(name)) faults.push(`${f} asks ${name}, which no panel offers`);
      else if (owner.get(name) !== f) asks.get(f).add(owner.get(name));
    }
  }
  assert.deepEqual(faults, []);
  // Every panel whose asks all reach panels already placed can be placed; what stays is a circle.
  const placed = new Set();
  let progress = true;
  while (progress) {
    progress = false;
    for (const [f, targets] of asks) {
      if (!placed.has(f) && [...targets].every((t) => placed.has(t))) {
        placed.add(f);
        progress = true;
      }
    }
  }
  const circling = [...asks.keys()].filter((f) => !placed.has(f))
    .map((f) => `${f} asks ${[...asks.get(f)].filter((t) => !placed.has(t)).join(", ")}`);
  assert.deepEqual(circling, []);
});

test("every news a panel tells is followed, and every news followed is told", () => {
  const told = new Set(PANELS.flatMap((f) => callsOf(read(f), "tellPanels")));
  const heard = new Set(PANELS.flatMap((f) => literalKeys(read(f), "hears")));
  assert.ok(told.size > 0);
  assert.deepEqual([...told].filter((n) => !heard.has(n)), [], "told but followed by nobody");
  assert.deepEqual([...heard].filter((n) => !told.has(n)), [], "followed but told by nobody");
});

// A write of a state field: an assignment to it or below it, or a change through a method that
// changes a Map, Set or array in place.
const WRITE = /\bstate\.([A-Za-z_$][\w$]*)(?:\.[A-Za-z_$][\w$]*|\[[^\]]*\])*\s*(?:(?:[-+*/%|&]|\?\?|\|\||&&)?=(?!=)|\+\+|--)|\bstate\.([A-Za-z_$][\w$]*)\.(?:set|delete|clear|push|pop|shift|unshift|splice|add)\(/g;

test("every field of the page's state is declared and has one writer", () => {
  const declared = new Set([...read("shared/state.js").matchAll(/^ {2}([A-Za-z_$][\w$]*):/gm)].map((m) => m[1]));
  assert.ok(declared.size > 10);
  const writers = new Map();
  // The modules of the page's state (the brain view keeps a `state` of its own).
  const modules = pageModules().filter((m) => m === "shared/state.js" || /import \{[^}]*\bstate\b[^}]*\} from "[./]*\/?(?:shared\/)?state\.js"/.test(read(m)));
  assert.ok(modules.length > 5, modules.join());
  for (const module of modules) {
    for (const m of read(module).matchAll(WRITE)) {
      const field = m[1] || m[2];
      if (!writers.has(field)) writers.set(field, new Set());
      writers.get(field).add(module);
    }
  }
  const faults = [];
  for (const [field, modules] of writers) {
    if (!declared.has(field)) faults.push(`${field} is written (${[...modules]}) but not declared`);
    if (modules.size > 1) faults.push(`${field} is written by ${[...modules].sort().join(", ")}`);
  }
  assert.deepEqual(faults, []);
  // The reader sees every form of write.
  const sample = "state.a = 1; state.b.c = 2; state.d[k] = 3; state.e.set(k, v); state.f.push(x); state.g ||= 1; state.h++; if (state.i === 1) x();";
  assert.deepEqual([...sample.matchAll(WRITE)].map((m) => m[1] || m[2]), ["a", "b", "d", "e", "f", "g", "h"]);
});
