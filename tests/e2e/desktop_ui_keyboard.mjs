// The real window by keyboard alone, with real key events: on every tab, Memory view and
// Settings category, Tab reaches every control shown there (the cards and rows that open
// something included) and each stop shows where it is (a ring; text fields and selects recolour
// their border; a table row rings its cells); a card that opens something opens by Enter, and
// by Space where it is a button;
// the details inspector takes the focus and gives it back to its card; keys on a card's own
// buttons stay theirs; the catalog table is one stop whose arrows move the selection; the log
// drawer hides and opens again from its edge strip.
// Usage: tests/e2e/with_xvfb.sh node desktop_ui_keyboard.mjs <zorv-desktop>
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep, waitUntil } from "./desktop_process.mjs";

const [, , bin] = process.argv;
if (!bin) {
  console.error("usage: desktop_ui_keyboard.mjs <zorv-desktop>");
  process.exit(2);
}
const deadline = setTimeout(() => {
  console.error("desktop_ui_keyboard: timed out");
  process.exit(2);
}, 280_000);
deadline.unref();

const user = realpathSync(mkdtempSync(join(tmpdir(), "zorv-e2e-keyboard-")));
const home = join(user, ".zorv");
const write = (path, text) => {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
};
const LESSON = {
  id: "kb-lesson", archetype: "verification_gap", title: "Run the migrations first", symptom: "a missing column",
  root_cause: "schema was behind", prevention_rule: "Run the migrations before the tests", evidence_source: "e2e",
  seen_count: 2, severity: 3, keywords: ["migrations"], first_seen: "2026-01-01T00:00:00Z", last_seen: "2026-01-02T00:00:00Z",
};
const suggestion = (id, title) => ({
  id, kind: "git_hygiene", category: "hygiene", title, rationale: `Because ${title}`, target_path: null, payload: {},
  confidence_pct: 80, status: "pending", created_at: "2026-01-01T00:00:00Z", surface_mode: "footer",
});
function prepareHome(h) {
  write(join(h, "ui_prefs.json"), JSON.stringify({ wizard_completed: true }));
  write(join(h, "lessons.json"), JSON.stringify([LESSON]));
  write(join(h, "suggestions.json"), JSON.stringify([suggestion("kb-open", "Tidy the heron refs"),
    suggestion("kb-snooze", "Prune the heron branches")]));
}

const VIEWS = [
  ...["brain", "connect"].map((tab) => ({ tab })),
  ...["lessons", "explorer", "inbox", "skills", "trace"].map((sub) => ({ tab: "memory", sub })),
  { tab: "catalog", etab: "tools" },
  ...["general", "projects", "models", "energy", "network", "git"].map((cat) => ({ tab: "settings", cat })),
];
const viewName = (v) => [v.tab, v.sub, v.cat, v.etab].filter(Boolean).join("/");

// In the page: what holds the focus, whether it shows it, and the controls the view shows.
function inPage() {
  const accent = () => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim();
  const rgb = (c) => {
    const probe = document.createElement("span");
    probe.style.color = c;
    document.body.append(probe);
    const out = getComputedStyle(probe).color;
    probe.remove();
    return out;
  };
  // Each element gets a number of its own: several may share a label.
  const keys = new WeakMap();
  let next = 0;
  const keyOf = (el) => {
    if (!keys.has(el)) keys.set(el, ++next);
    return keys.get(el);
  };
  const label = (el) => el.getAttribute("data-zorv-id") || `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}`
    + `${el.className && typeof el.className === "string" ? `.${el.className.trim().split(/\s+/).join(".")}` : ""}`;
  const seen = (el) => {
    for (let e = el; e; e = e.parentElement) {
      if (e.classList.contains("hidden")) return false;
      const cs = getComputedStyle(e);
      if (cs.display === "none" || cs.visibility === "hidden") return false;
    }
    return el.getClientRects().length > 0;
  };
  const ringed = (el) => {
    const cs = getComputedStyle(el);
    const ring = rgb(accent());
    if (el.matches("tr")) return Array.from(el.cells).every((td) => getComputedStyle(td).boxShadow.includes(ring));
    if (cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) >= 1) return true;
    const field = el.matches("select, textarea, input:not([type=checkbox]):not([type=radio]):not([type=range])");
    return field && cs.borderTopColor === ring;
  };
  window.__kbFocus = () => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    return { key: keyOf(el), label: label(el), ringed: ringed(el), seen: seen(el) };
  };
  // The view's controls: in the shown tab panel, the rail, the top bar and the log drawer; the
  // cards and rows that open something on a click count, whether they take the focus or not.
  const CONTROLS = "a[href], button, input, select, textarea, summary, [tabindex], .lesson-card, .suggestion-card, "
    + ".model-preset-card, .sat-2d-card, #log-edge-strip, tr.clickable-row.selected";
  window.__kbControls = () => {
    const roots = [".tab-panel.active", ".left-rail", ".topbar", "#unified-log-drawer", "#log-edge-strip"];
    const out = new Map();
    for (const sel of roots) {
      for (const root of document.querySelectorAll(sel)) {
        for (const el of [root, ...root.querySelectorAll(CONTROLS)]) {
          if (!el.matches(CONTROLS)) continue;
          const card = el.matches(".lesson-card, .suggestion-card, .model-preset-card, .sat-2d-card, #log-edge-strip, tr.selected");
          if (el.disabled || (el.tabIndex < 0 && !card) || !seen(el)) continue;
          // A closed section's content is not shown; its summary is.
          if (el.closest("details:not([open])") && !el.matches("summary")) continue;
          out.set(keyOf(el), label(el));
        }
      }
    }
    return [...out];
  };
}

let d;
try {
  d = await openDesktopPage(bin, { home, prepareHome, extraEnv: { HOME: user } });
  const { page } = d;
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  const until = (what, fn, ms = 30_000) => waitUntil(what, fn, ms, 100);
  const zid = (id) => `[data-zorv-id="${id}"]`;
  const focus = () => page.evaluate(() => window.__kbFocus());
  const press = async (key, shift = false) => {
    if (shift) await page.keyboard.down("Shift");
    await page.keyboard.press(key);
    if (shift) await page.keyboard.up("Shift");
  };
  // Tab until the focus is on the element with that registry id (at most `max` presses).
  const tabTo = async (id, max = 150) => {
    for (let i = 0; i < max; i++) {
      await press("Tab");
      const f = await focus();
      if (f && f.label === id) return f;
    }
    throw new Error(`Tab never reached ${id}`);
  };
  const shown = (id) => page.$eval(`#${id}`, (el) => !el.classList.contains("hidden"));

  await until("start-up", () => page.evaluate(() =>
    document.getElementById("tri-lessons-chip").textContent === "Lessons Guardrails: 1"));
  await page.evaluate(inPage);

  // --- Every view: one full round of Tab reaches every control it shows, each with its ring.
  const problems = [];
  for (const v of VIEWS) {
    await page.evaluate((view) => {
      document.querySelector(`.nav-tab[data-tab="${view.tab}"]`).click();
      if (view.sub) document.querySelector(`.subtab-btn[data-mem-subtab="${view.sub}"]`).click();
      if (view.cat) document.querySelector(`.settings-cat-btn[data-settings-cat="${view.cat}"]`).click();
      if (view.etab) document.querySelector(`.catalog-etab[data-cat-tab="${view.etab}"]`).click();
    }, v);
    if (v.etab) {
      await until("catalog rows", () => page.evaluate(() => document.querySelector("#catalog-table-wrap tr.clickable-row")));
    } else {
      await sleep(400);
    }
    const controls = await page.evaluate(() => window.__kbControls());
    const reached = new Set();
    let first = null;
    for (let i = 0; i < 300; i++) {
      await press("Tab");
      const f = await focus();
      if (!f) continue;
      if (f.key === first) break;
      first ??= f.key;
      reached.add(f.key);
      if (!f.ringed && f.seen) problems.push(`${viewName(v)}: ${f.label} shows no focus`);
    }
    for (const [key, name] of controls) if (!reached.has(key)) problems.push(`${viewName(v)}: Tab never reaches ${name}`);
  }
  assert.deepEqual(problems, [], problems.join("\n"));

  // --- Lessons: Enter and Space open the inspector, which takes the focus and gives it back.
  await page.click(zid("nav.tab.memory"));
  await page.click(zid("memory.subtab.lessons"));
  await page.focus(zid("nav.tab.memory"));
  await tabTo("memory.lesson.card.kb-lesson");
  for (const key of ["Enter", "Space"]) {
    await press(key);
    await until(`the inspector by ${key}`, () => shown("memory-details-drawer"));
    assert.equal(await page.$eval("#details-title", (el) => el.textContent), LESSON.title);
    assert.equal((await focus()).label, "action.memory.close_details", "the inspector takes the focus");
    await press("Escape");
    await until(`the inspector closed after ${key}`, async () => !(await shown("memory-details-drawer")));
    assert.equal((await focus()).label, "memory.lesson.card.kb-lesson", "the focus is back on its card");
  }
  // A suggestion card opens by Enter; Enter on its own snooze button snoozes and opens nothing.
  await tabTo("memory.suggestion.card.kb-open");
  await press("Enter");
  await until("the suggestion's inspector", async () => (await page.$eval("#details-meta", (el) => el.textContent))
    === "hygiene · Target: Zorv memory" && shown("memory-details-drawer"));
  await page.click(zid("action.memory.close_details"));
  await page.focus(zid("memory.suggestion.card.kb-snooze"));
  await tabTo("action.memory.snooze_suggestion.kb-snooze", 5);
  await press("Enter");
  await until("the snoozed card gone", () => page.evaluate(() =>
    !document.querySelector('[data-zorv-id="memory.suggestion.card.kb-snooze"]')));
  assert.equal(await shown("memory-details-drawer"), false, "the snooze key opened the inspector");

  // --- Catalog: the table is one stop; the arrows move the selection and the inspector.
  await page.click(zid("nav.tab.catalog"));
  await page.click(zid("catalog.tab.tools"));
  await until("two tool rows", () => page.evaluate(() =>
    document.querySelectorAll("#catalog-table-wrap tr.clickable-row").length >= 2));
  await page.focus(zid("catalog.tab.tools"));
  let row = -1;
  for (let i = 0; i < 30 && row < 0; i++) {
    await press("Tab");
    row = await page.evaluate(() => [...document.querySelectorAll("#catalog-table-wrap tr.clickable-row")]
      .indexOf(document.activeElement));
  }
  assert.equal(row, 0, "Tab reaches the selected (first) row");
  const inspected = () => page.$eval("#catalog-inspector-title", (el) => el.textContent);
  const before = await inspected();
  await press("ArrowDown");
  assert.deepEqual(await page.evaluate(() => {
    const rows = [...document.querySelectorAll("#catalog-table-wrap tr.clickable-row")];
    return [rows.indexOf(document.activeElement), rows.findIndex((r) => r.classList.contains("selected")),
      rows.filter((r) => r.tabIndex === 0).length];
  }), [1, 1, 1]);
  assert.notEqual(await inspected(), before, "the inspector follows the arrow");
  assert.equal((await focus()).ringed, true, "the focused row rings its cells");

  // --- The log drawer hides by keyboard and opens again from its edge strip.
  await page.focus(zid("logs.hide"));
  await press("Enter");
  await until("the drawer hidden", async () => !(await shown("unified-log-drawer")));
  assert.equal((await focus()).label, "logs.edge_open", "the strip takes the focus");
  await press("Space");
  await until("the drawer open", () => shown("unified-log-drawer"));
  assert.equal((await focus()).label, "logs.hide");

  assert.deepEqual(pageErrors, [], "the page raised no uncaught error");
  console.log("desktop_ui_keyboard: ok");
} catch (e) {
  console.error(e.stack ?? e);
  if (d) console.error(d.desktop.output().slice(-4000));
  process.exitCode = 1;
} finally {
  if (d) await d.stop();
  rmSync(user, { recursive: true, force: true });
}
