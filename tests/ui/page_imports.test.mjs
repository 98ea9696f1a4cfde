// The page's module picture: no panel module imports another panel module (they reach each
// other through the registry's `askPanel`), the shared modules import no panel, and no import
// circle runs through the page's modules.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const PAGE = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "apps", "desktop", "ui");
// Served from outside the folder (the pinned three.js).
const VENDOR = "vendor/";

function pageModules(dir = PAGE) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return pageModules(path);
    return entry.name.endsWith(".js") ? [relative(PAGE, path)] : [];
  });
}

// The static imports of a module's text (`import x from "m"`, `import { a,\n b } from "m"`,
// `import "m"`), as page paths.
export function importsOf(module, text) {
  const out = [];
  for (const m of text.matchAll(/^\s*import\s+(?:[^"';]*?\sfrom\s+)?["']([^"']+)["']/gm)) {
    out.push(relative(PAGE, resolve(PAGE, dirname(module), m[1])));
  }
  return out;
}

function importGraph() {
  const graph = new Map();
  for (const module of pageModules()) {
    graph.set(module, importsOf(module, readFileSync(join(PAGE, module), "utf8")));
  }
  return graph;
}

// Every circle found by a depth-first walk, each as the path that closes it.
export function circles(graph) {
  const found = [];
  const done = new Set();
  const walk = (node, path) => {
    const at = path.indexOf(node);
    if (at >= 0) {
      found.push([...path.slice(at), node]);
      return;
    }
    if (done.has(node)) return;
    for (const next of graph.get(node) || []) walk(next, [...path, node]);
    done.add(node);
  };
  for (const node of graph.keys()) walk(node, []);
  return found;
}

test("the page's modules import only modules that exist, no panel another, no shared module a panel", () => {
  const graph = importGraph();
  assert.ok(graph.has("app.js") && graph.get("app.js").some((m) => m.startsWith("panels/")), "app.js loads the panels");
  const faults = [];
  for (const [module, imports] of graph) {
    for (const target of imports) {
      if (target.startsWith(VENDOR)) continue;
      if (!existsSync(join(PAGE, target))) faults.push(`${module} imports ${target}, which does not exist`);
      const up = module.startsWith("panels/") || module.startsWith("shared/");
      if (up && target.startsWith("panels/")) faults.push(`${module} imports the panel ${target}`);
    }
  }
  assert.deepEqual(faults, []);
  assert.deepEqual(circles(graph), []);
});

test("the import reader sees every form of import and the walk finds a circle", () => {
  const text = 'import * as T from "../vendor/t.js";\nimport {\n  a,\n  b,\n} from "../shared/dom.js";\nimport "./x.js";\n// import "./no.js" is a comment\nconst s = "import y from \'./z.js\'";\n';
  assert.deepEqual(importsOf("panels/a.js", text), ["vendor/t.js", "shared/dom.js", "panels/x.js"]);
  const graph = new Map([["a", ["b"]], ["b", ["c"]], ["c", ["a"]], ["d", ["a"]]]);
  assert.deepEqual(circles(graph), [["a", "b", "c", "a"]]);
  assert.deepEqual(circles(new Map([["a", ["b"]], ["b", []], ["c", ["a", "b"]]])), []);
});
