// The page's layout at the smallest window (960x640) and at the default size (1220x780), in
// both themes and with the log drawer docked right and at the bottom, on every tab, Memory
// view and Settings category: the main area stays at least 520 px wide at 960, nothing spills
// out of its card, no text is crushed into a column, and a value cut with an ellipsis carries
// its whole text in `title`. A screenshot of each view goes to the test artefacts. Then text
// contrast: every text's colour against the background it is drawn on, from the rendered
// page's computed styles, at least 4.5:1 (3:1 for large text) in both themes.
// Usage: tests/e2e/with_xvfb.sh node desktop_ui_layout.mjs <zorv-desktop>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep } from "./desktop_process.mjs";

const [, , bin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(process.env.ZORV_TEST_ARTIFACTS
  ?? join(here, "..", "..", "build", "default", "test-artifacts"), "layout");
mkdirSync(artifacts, { recursive: true });
const deadline = setTimeout(() => {
  console.error("desktop_ui_layout: timed out");
  process.exit(1);
}, 280_000);

const SIZES = [[960, 640], [1220, 780], [1280, 800]];
const VIEWS = [
  ...["brain", "connect"].map((tab) => ({ tab })),
  ...["lessons", "explorer", "inbox", "skills", "trace"].map((sub) => ({ tab: "memory", sub })),
  ...["projects", "tools", "chunks"].map((etab) => ({ tab: "catalog", etab })),
  ...["general", "projects", "models", "energy", "network", "git"].map((cat) => ({ tab: "settings", cat })),
];
const name = (v) => [v.tab, v.sub, v.cat, v.etab].filter(Boolean).join("-");

// The table a view fills once its rows come, emptied before the view is shown so that the rows
// waited for are the ones this showing asked for.
const tableOf = (v) => (v.etab ? "#catalog-table-wrap" : v.cat === "projects" ? "#settings-projects-tbody" : null);

// In the page: shows a view, and waits for its rows if it is a table view.
async function show(page, v) {
  await page.evaluate((view, table) => {
    if (table) document.querySelector(table).replaceChildren();
    document.querySelector(`.nav-tab[data-tab="${view.tab}"]`).click();
    if (view.sub) document.querySelector(`.subtab-btn[data-mem-subtab="${view.sub}"]`).click();
    if (view.cat) document.querySelector(`.settings-cat-btn[data-settings-cat="${view.cat}"]`).click();
    if (view.etab) document.querySelector(`.catalog-etab[data-cat-tab="${view.etab}"]`).click();
  }, v, tableOf(v));
  if (tableOf(v)) {
    await page.waitForFunction((table) => document.querySelector(table).querySelector("tr td"),
      { timeout: 60_000 }, tableOf(v));
  } else {
    // The other views' refreshes are started by the click and left to land.
    await sleep(250);
  }
}

// One evaluation per state measured (on a busy machine each round trip to the page costs far
// more than the work in it): sets the theme and the dock, waits for two frames and for the
// transitions the change started (what is measured is where they end), then measures, and
// reads the contrast when asked.
const measureState = (page, theme, dock, withContrast) => page.evaluate(async (t, d, c) => {
  document.documentElement.setAttribute("data-theme", t);
  document.querySelector(`[data-dock-mode="${d}"]`).click();
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const transitions = document.getAnimations().filter((a) => a instanceof CSSTransition);
  await Promise.all(transitions.map((a) => a.finished.catch(() => {})));
  return { m: window.__layoutMeasure(), low: c ? window.__layoutContrast() : [] };
}, theme, dock, withContrast);

// In the page: measures the shown view.
const measureInPage = () => {
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    const cs = getComputedStyle(el);
    return cs.visibility !== "hidden" && cs.display !== "none";
  };
  const label = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}${
    el.className && typeof el.className === "string" ? `.${el.className.trim().split(/\s+/).join(".")}` : ""}`;
  const main = document.querySelector(".main-area").getBoundingClientRect();
  const panel = document.querySelector(".tab-panel.active");
  const spills = [];
  const crushed = [];
  const untitled = [];
  // Every card of the shown panel: a descendant that is not clipped by a scrolling or
  // clipping box inside the card must lie within the card.
  const frames = [...panel.querySelectorAll(".card, .kpi-card"), ...document.querySelectorAll(".topbar, .log-hd, .log-filters, .left-rail")];
  for (const card of frames) {
    if (!visible(card)) continue;
    const box = card.getBoundingClientRect();
    for (const el of card.querySelectorAll("*")) {
      if (!visible(el)) continue;
      let clipped = false;
      for (let a = el.parentElement; a && a !== card; a = a.parentElement) {
        const o = getComputedStyle(a);
        if (o.overflowX !== "visible" || o.overflowY !== "visible") { clipped = true; break; }
      }
      if (clipped) continue;
      const r = el.getBoundingClientRect();
      if (r.left < box.left - 1 || r.right > box.right + 1) {
        spills.push(`${label(el)} [${Math.round(r.left)}..${Math.round(r.right)}] outside ${label(card)} [${Math.round(box.left)}..${Math.round(box.right)}]`);
      }
    }
  }
  // Text: an element whose own text runs over several lines in a box narrower than its
  // longest word, or wrapped to a column of a few letters a line.
  for (const el of panel.querySelectorAll("*")) {
    if (!visible(el)) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join("").trim();
    if (own.length < 6) continue;
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    // The lines its own text takes (a table cell is as tall as its row, whatever its text).
    const tops = new Set();
    for (const n of el.childNodes) {
      if (n.nodeType !== 3 || !n.textContent.trim()) continue;
      const span = document.createRange();
      span.selectNodeContents(n);
      for (const rect of span.getClientRects()) if (rect.width > 0) tops.add(Math.round(rect.top));
    }
    const lines = tops.size;
    if (lines >= 3 && own.length / lines < 8 && r.width < 90) crushed.push(`${label(el)} "${own.slice(0, 30)}" ${Math.round(r.width)}px x ${lines} lines`);
    // A value cut with an ellipsis names its whole text on hover.
    if (cs.textOverflow === "ellipsis" && el.scrollWidth > el.clientWidth + 1) {
      el.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
      const titled = el.closest("[title]");
      if (!titled || !titled.getAttribute("title")) untitled.push(`${label(el)} "${own.slice(0, 30)}"`);
    }
  }
  // Tables: their box never scrolls sideways, and a word of a cell (paths and ids aside,
  // which may break anywhere) is never cut over two lines.
  for (const wrap of panel.querySelectorAll(".table-wrap, .settings-projects-table-wrap")) {
    if (visible(wrap) && wrap.scrollWidth > wrap.clientWidth + 1) {
      spills.push(`${label(wrap)} scrolls sideways (${wrap.scrollWidth} > ${wrap.clientWidth})`);
    }
  }
  const range = document.createRange();
  for (const td of panel.querySelectorAll("td")) {
    if (!visible(td) || td.closest(".cell-path, .settings-project-path, .mono")) continue;
    const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest(".cell-path, .settings-project-path, .mono")) continue;
      // A word is cut where no hyphen, slash or blank allows a break.
      for (const m of node.textContent.matchAll(/(?<![^\s\-/])[^\s\-/]{2,20}(?![^\s\-/])/g)) {
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (lines.size > 1) crushed.push(`${label(td)} cuts "${m[0]}" over ${lines.size} lines`);
      }
    }
  }
  const title = document.getElementById("topbar-page-title").getBoundingClientRect();
  if (title.width < 80) spills.push(`the page title is ${Math.round(title.width)} px wide`);
  return { mainWidth: Math.round(main.width), spills, crushed, untitled };
};

// Texts drawn below 4.5:1 against their background (3:1 for large text: 24 px, or 18.66 px
// bold). The background is the nearest opaque one behind the element, with translucent layers
// laid over it; a text over a picture or gradient is left out, and so are disabled controls
// (drawn faded on purpose).
const contrastInPage = () => {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  const lum = (c) => {
    const ch = (v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  };
  const hex = (c) => `#${[c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, "0")).join("")}`;
  const background = (el) => {
    const layers = [];
    for (let a = el; a; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.backgroundImage !== "none" && a !== document.documentElement) return null;
      const c = parse(cs.backgroundColor);
      if (c && c.a > 0) {
        layers.push(c);
        if (c.a >= 1) break;
      }
    }
    let bg = { r: 255, g: 255, b: 255, a: 1 };
    for (let i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg);
    return bg;
  };
  const faded = (el) => {
    if (el.closest(":disabled, [aria-disabled='true']")) return true;
    let o = 1;
    for (let a = el; a; a = a.parentElement) o *= Number(getComputedStyle(a).opacity);
    return o < 0.99;
  };
  const out = [];
  const scope = [document.querySelector(".tab-panel.active"), ...document.querySelectorAll(".topbar, .left-rail, .log-drawer")];
  // Placeholders: the engine's computed style does not reach ::placeholder, so the page's own
  // rule is read, its colour token resolved on the root, and laid over each field's background.
  const rule = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
    .find((r) => r.selectorText && r.selectorText.includes("input::placeholder"));
  if (rule) {
    const token = /var\((--[\w-]+)\)/.exec(rule.style.color);
    const value = token ? getComputedStyle(document.documentElement).getPropertyValue(token[1]).trim() : rule.style.color;
    const hexed = /^#([0-9a-f]{6})$/i.exec(value);
    const base = hexed ? { r: parseInt(hexed[1].slice(0, 2), 16), g: parseInt(hexed[1].slice(2, 4), 16),
      b: parseInt(hexed[1].slice(4, 6), 16), a: 1 } : parse(value);
    const alpha = rule.style.opacity === "" ? 1 : Number(rule.style.opacity);
    for (const root of scope) {
      for (const el of root.querySelectorAll("input[placeholder], textarea[placeholder]")) {
        const r = el.getBoundingClientRect();
        if (!base || !el.placeholder || el.value || r.width === 0 || r.height === 0 || faded(el)) continue;
        const bg = background(el);
        if (!bg) continue;
        const fg = over({ ...base, a: (base.a ?? 1) * alpha }, bg);
        const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
        const ratio = (hi + 0.05) / (lo + 0.05);
        if (ratio < 4.5) {
          out.push({ what: `placeholder of ${el.tagName.toLowerCase()}#${el.id} "${el.placeholder.slice(0, 24)}"`,
            ratio: ratio.toFixed(2), fg: hex(fg), bg: hex(bg) });
        }
      }
    }
  }
  for (const root of scope) {
    for (const el of [root, ...root.querySelectorAll("*")]) {
      const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join("").trim();
      if (!own) continue;
      const r = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      if (r.width === 0 || r.height === 0 || cs.visibility === "hidden") continue;
      if (faded(el)) continue;
      const bg = background(el);
      const fg0 = parse(cs.color);
      if (!bg || !fg0) continue;
      const fg = over(fg0, bg);
      const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
      const ratio = (hi + 0.05) / (lo + 0.05);
      const size = parseFloat(cs.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
      if (ratio < (large ? 3 : 4.5)) {
        const cls = typeof el.className === "string" && el.className ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
        out.push({ what: `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}${cls} "${own.slice(0, 24)}"`,
          ratio: ratio.toFixed(2), fg: hex(fg), bg: hex(bg) });
      }
    }
  }
  return out;
};

// Tables with rows: a few scanned repositories give the catalog and the projects table theirs
// (the tools table always has its fixed rows). Their folder names are the chunks' project ids:
// one word each, never to be cut.
const repos = mkdtempSync(join(tmpdir(), "zorv-e2e-layout-repos-"));
for (const name of ["payments-gateway-service", "headless", "ctx_retrieve", "steering"]) {
  const dir = join(repos, name);
  mkdirSync(dir, { recursive: true });
  const git = (...args) => execFileSync("git", ["-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com",
    ...args], { stdio: "ignore", timeout: 30_000 });
  git("init", "-q", "-b", "main");
  writeFileSync(join(dir, "README.md"), `# ${name}\nA fixture repository for the table layout.\n`);
  git("add", "-A");
  git("commit", "-q", "-m", "init");
}

const s = await openDesktopPage(bin);
const { page, invoke } = s;
const failures = [];
try {
  assert.ok((await invoke("start_project_scan_cmd", { roots: [repos] })).ok);
  // The tables measured are those of the finished scan.
  let scanned = false;
  for (let i = 0; i < 300 && !scanned; i++) {
    const p = await invoke("get_indexing_progress_cmd");
    scanned = p.ok && !p.r.active;
    if (!scanned) await sleep(200);
  }
  assert.ok(scanned, "the scan of the fixture repositories did not finish within a minute");
  // The wizard of a first start covers the page; it is not what is measured here.
  const prefs = await invoke("get_ui_prefs");
  await invoke("save_ui_prefs", { prefs: { ...prefs.r, wizard_completed: true } });
  await page.reload({ waitUntil: "load" });
  await sleep(1500);
  await page.evaluate(() => document.getElementById("wizard-overlay")?.classList.add("hidden"));

  await page.evaluate(`window.__layoutMeasure = ${measureInPage}; window.__layoutContrast = ${contrastInPage};`);
  // Each view is shown once a theme, after the theme is set (some views draw their colours
  // when they render), and waited for once; every size and dock is then laid over it in place.
  // Contrast is read at the default size with the drawer docked right.
  const low = new Map();
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    for (const v of VIEWS) {
      await show(page, v);
      for (const [width, height] of SIZES) {
        await page.setViewport({ width, height });
        for (const dock of ["right", "bottom"]) {
          const { m, low: faults } = await measureState(page, theme, dock, width === 1220 && dock === "right");
          const where = `${theme}/${dock}/${width}x${height}/${name(v)}`;
          if (width === 960 && m.mainWidth < 520) failures.push(`${where}: main area ${m.mainWidth} px`);
          for (const x of m.spills.slice(0, 5)) failures.push(`${where}: spills: ${x}`);
          for (const x of m.crushed.slice(0, 5)) failures.push(`${where}: crushed: ${x}`);
          for (const x of m.untitled.slice(0, 5)) failures.push(`${where}: cut without title: ${x}`);
          for (const f of faults) low.set(`${theme}: ${f.what}`, `${f.ratio}:1 (${f.fg} on ${f.bg}) in ${name(v)}`);
          await page.screenshot({ path: join(artifacts, `${theme}-${dock}-${width}x${height}-${name(v)}.png`) });
        }
      }
    }
  }
  for (const [what, where] of low) failures.push(`contrast ${what}: ${where}`);
  if (failures.length) console.log(failures.join("\n"));
  assert.equal(failures.length, 0, `${failures.length} layout faults (screenshots in ${artifacts})`);
  console.log("layout: ok");
} finally {
  clearTimeout(deadline);
  await s.stop();
  rmSync(repos, { recursive: true, force: true });
}
