// The window's shell in the real program on a private X server, driven through its own controls:
// every tab, Memory sub-tab and Settings category renders (a screenshot per tab), the page's
// static registry ids each appear once, both palettes recolour the page, the agent cursor overlay
// never takes a click, the log drawer (fixture lines, source and search filters, pause, clear,
// docking, hiding behind its edge strip), five quick tab switches make one session write, a
// hostile project name shows as text, and a second start on the same home restores the saved
// session without writing it back. The stored session is watched in the home's database itself:
// triggers on its table count every write.
// Usage: xvfb-run -a node desktop_ui_shell.mjs <zorv-desktop> <zorv>
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep } from "./desktop_process.mjs";
import { declaredTabs } from "./page_tabs.mjs";

const [, , bin] = process.argv;
if (!bin) {
  console.error("usage: desktop_ui_shell.mjs <zorv-desktop> <zorv>");
  process.exit(2);
}
const repoRoot = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const artifacts = process.env.ZORV_TEST_ARTIFACTS ?? join(repoRoot, "build", "default", "test-artifacts");
mkdirSync(artifacts, { recursive: true });

// Every static registry id of the page, by area.
const STATIC_IDS = {
  nav: [
    "nav.tabs", "nav.tab.brain", "nav.tab.connect", "nav.tab.memory", "nav.tab.catalog",
    "nav.tab.settings"
  ],
  status: [
    "status.sleep_mode", "status.active_model", "status.https"
  ],
  action: [
    "action.quick_search", "action.logs.toggle", "action.memory.evolve", "action.toggle.theme",
    "action.models.redownload_missing", "action.models.dismiss_redownload",
    "action.brain.enable_3d", "action.copy.mcp_url", "action.copy.token",
    "action.copy.install_prompt", "action.connect.sync_chats", "action.connect.handoff_toggle",
    "action.connect.add_custom_agent", "action.add_project", "action.connect.plan_mcp",
    "action.memory.scan_chats", "action.memory.evolve_panel", "action.memory.clean_noise",
    "action.memory.build_vectors", "action.memory.refresh_suggestions",
    "action.memory.refresh_persisted", "action.memory.import_zip", "action.memory.approve_all",
    "action.memory.refresh_skills", "action.memory.refresh_trace", "action.memory.copy_trace",
    "action.settings.save_startup", "action.settings.health_check", "action.settings.tidy_memory",
    "action.settings.rerun_wizard", "action.settings.save_model", "action.settings.save_energy",
    "action.settings.save_graphics", "action.settings.save_resources",
    "action.settings.reset_resources", "action.settings.restart_network",
    "action.settings.rotate_token", "action.memory.close_details", "action.memory.synthesize_note",
    "action.memory.reopen_guardrail"
  ],
  brain: [
    "brain.filter.bar", "brain.filter.all", "brain.filter.agent", "brain.filter.mcp",
    "brain.filter.skill", "brain.filter.project", "brain.filter.active", "brain.inspect_drawer",
    "brain.drawer.close"
  ],
  connect: [
    "connect.mcp_url", "connect.custom.copy_prompt", "connect.custom.name",
    "connect.custom.transport", "connect.custom.config_path", "connect.custom.chats_dir",
    "connect.custom.rules_path", "connect.custom.work_locked", "connect.custom.save",
    "connect.handoff.run", "connect.harness_list", "connect.custom_agents_list",
    "connect.project_list", "connect.mcp_combiner", "connect.combiner.goal"
  ],
  memory: [
    "memory.tri_index_strip", "memory.vectors_complete", "memory.subtabs", "memory.subtab.lessons",
    "memory.subtab.explorer", "memory.subtab.inbox", "memory.subtab.skills", "memory.subtab.trace",
    "memory.lessons_list", "memory.suggestions_list", "memory.explorer.db",
    "memory.explorer.search", "memory.persisted_list", "memory.dropzone", "memory.inbox_list",
    "memory.skills.sync_external", "memory.skills_list", "memory.skills.analytics",
    "memory.skills.analytics_list", "memory.trace_list", "memory.details_drawer",
    "memory.details.note_input"
  ],
  catalog: [
    "catalog.tabs", "catalog.tab.projects", "catalog.tab.skills", "catalog.tab.tools",
    "catalog.tab.mcps", "catalog.tab.chats", "catalog.tab.chunks", "catalog.search",
    "catalog.refresh", "catalog.table", "catalog.inspector"
  ],
  settings: [
    "settings.categories", "settings.cat.general", "settings.cat.projects", "settings.cat.models",
    "settings.cat.energy", "settings.cat.network", "settings.cat.git", "settings.theme",
    "settings.startup.enabled", "settings.startup.hidden_tray", "settings.projects.scan_now",
    "settings.projects.pause", "settings.projects.stop", "settings.projects.mem_git",
    "settings.projects.mem_chats", "settings.projects.mem_skills", "settings.projects.mem_docs",
    "settings.projects.mem_ast", "settings.projects.ignore_nda", "settings.projects.fixed_drives",
    "settings.projects.hw_pct", "settings.projects.save_scope", "settings.projects.dedup",
    "settings.projects.search", "settings.models.vram_pill", "settings.models.ensure_gguf_runtime",
    "settings.models.mode_seg", "settings.models.mode_local", "settings.models.mode_api",
    "settings.model_mode", "settings.models.instant_light", "settings.models.instant_active",
    "settings.models.api_url", "settings.models.api_name", "settings.models.api_vision_name",
    "settings.models.api_key", "settings.models.local_path", "settings.models.browse",
    "settings.models.compute_mode", "settings.models.installed_list",
    "settings.models.text_catalog", "settings.models.vision_catalog",
    "settings.models.rerank_enabled", "settings.models.rerank_catalog", "settings.energy_profile",
    "settings.idle_unload_secs", "settings.auto_hide_secs", "settings.energy.pause_battery",
    "settings.graphics_preset", "settings.graphics.advanced_toggle",
    "settings.graphics.draw_budget", "settings.graphics.particle_cap",
    "settings.graphics.active_fps", "settings.graphics.idle_fps", "settings.graphics.pulse_ms",
    "settings.graphics.online_timeout", "settings.graphics.show_offline",
    "settings.graphics.lobe_glow", "settings.graphics.fibers", "settings.graphics.sparks",
    "settings.graphics.perf_hud", "settings.resources.cpu_pct", "settings.resources.ram_mb",
    "settings.resources.gpu_batch", "settings.resources.hf_mirror", "settings.network.ip",
    "settings.network.port", "settings.safety.shield", "settings.safety.branch_style",
    "settings.safety.branch_ns", "settings.safety.save", "settings.git.memory_card",
    "settings.git.optimize", "settings.git.auto_sync", "settings.git.memory_push_freq",
    "settings.git.url", "settings.git.init", "settings.git.push", "settings.git.pull",
    "settings.git.skills_card", "settings.skills_repo.optimize", "settings.skills_repo.auto_push",
    "settings.skills_repo.push_freq", "settings.skills_repo.path", "settings.skills_repo.browse",
    "settings.skills_repo.url", "settings.skills_repo.connect", "settings.git.sync_skills_repo",
    "settings.skills_repo.push", "settings.skills_repo.pull", "settings.git.bundle_card",
    "settings.bundle.include_db", "settings.bundle.export", "settings.bundle.import"
  ],
  logs: [
    "logs.drawer", "logs.dock.right", "logs.dock.bottom", "logs.dock.float", "logs.hide",
    "logs.sources", "logs.src.all", "logs.src.mcp", "logs.src.git", "logs.src.chat",
    "logs.src.evolve", "logs.src.models", "logs.src.ui", "logs.search", "logs.pause", "logs.clear",
    "logs.feed", "logs.edge_open"
  ],
  wizard: [
    "wizard.close", "wizard.step1.fresh", "wizard.step1.dropzone", "wizard.step1.import",
    "wizard.step1.restore_bundle", "wizard.step1.git_url", "wizard.step1.restore_git",
    "wizard.step1.close", "wizard.step2.mode_local", "wizard.step2.mode_api",
    "wizard.step2.api_url", "wizard.step2.api_model", "wizard.step2.api_key",
    "wizard.step2.save_api", "wizard.step2.local_path", "wizard.step2.browse_folder",
    "wizard.step2.confirm_local", "wizard.step2.place_later", "wizard.step2.back",
    "wizard.step2.next", "wizard.step3.copy_url", "wizard.step3.back", "wizard.step3.skip",
    "wizard.step3.finish"
  ],
  global: [
    "global.quick_search", "global.quick_search.input"
  ],
};

const TABS = declaredTabs();
const MEM_SUBTABS = ["lessons", "explorer", "inbox", "skills", "trace"];
const SETTINGS_CATS = ["general", "projects", "models", "energy", "network", "git"];

const scratch = mkdtempSync(join(tmpdir(), "zorv-e2e-shell-"));
const home = join(scratch, "home");
const hostileName = '<img src=x onerror="window.__zorvPwned=1">';
const hostileProject = join(scratch, hostileName);
mkdirSync(hostileProject);
const exportFile = join(scratch, "notes.jsonl");
writeFileSync(exportFile, `${JSON.stringify({ title: "Ferries", text: "Check the ferry timetable before booking." })}\n`);
const kLesson = {
  id: "e2e-shell-lesson", archetype: "verification_gap", title: "Warm the pelican cache first",
  symptom: "cold cache", root_cause: "no warm-up", prevention_rule: "Warm the pelican cache before tests",
  evidence_source: "e2e", seen_count: 2, severity: 3, keywords: ["pelican"],
  first_seen: "2026-01-01T00:00:00Z", last_seen: "2026-01-02T00:00:00Z",
};
const logLine = (ts, component, message, tool = null) =>
  JSON.stringify({ timestamp: ts, level: "info", component, tool, message, detail: null });
const FIXTURE_LOGS = [
  logLine("2026-03-04T10:11:12Z", "MCP", "recall served for the pelican repo", "ctx_retrieve"),
  logLine("2026-03-04T10:11:13Z", "GIT", "pushed pelican memory"),
  logLine("2026-03-04T10:11:14Z", "", "<b>bold</b> pelican note"),
];
const logPath = join(home, "mcp_logs.jsonl");
const dbPath = join(home, "shared.db");

let ui;
const watchdog = setTimeout(() => {
  console.error("desktop_ui_shell: time limit reached");
  ui?.desktop.child.kill("SIGKILL");
  rmSync(scratch, { recursive: true, force: true });
  process.exit(1);
}, 285_000);

// Checks run one after another and each failure is recorded, so one run shows every broken part.
const failures = [];
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures.push(name);
    console.error(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
  }
}
function expect(cond, message) {
  if (!cond) throw new Error(message);
}
async function until(what, fn, limitMs = 10_000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`${what}: not within ${limitMs} ms`);
    await sleep(100);
  }
}
const sql = (statement) => execFileSync("sqlite3", ["-cmd", ".timeout 5000", dbPath, statement],
  { timeout: 15_000 }).toString().trim();
const sessionWrites = () => {
  const out = sql("SELECT tab || '|' || open || '|' || mode FROM e2e_session_writes ORDER BY n;");
  return out === "" ? [] : out.split("\n");
};
const storedSession = () => {
  const [tab, sub, cat, open, mode] = sql("SELECT active_tab, memory_subtab, settings_category, " +
    "log_drawer_open, log_drawer_mode FROM ui_session_state WHERE id = 1;").split("|");
  return { tab, sub, cat, open: open === "1", mode };
};
const shot = (name) => ui.page.screenshot({ path: join(artifacts, `shell-${name}.png`) });
const ok = async (name, args) => {
  const got = await ui.invoke(name, args);
  if (!got.ok) throw new Error(`${name} failed: ${got.e}`);
  return got.r;
};

// In the page: is the element shown and holding something visible?
const renders = (selector) => ui.page.evaluate((sel) => {
  const el = document.querySelector(sel);
  if (!el) return "missing";
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1 || getComputedStyle(el).display === "none") return "not shown";
  const shown = Array.from(el.querySelectorAll("*")).some((k) => {
    const kr = k.getBoundingClientRect();
    return kr.width > 0 && kr.height > 0 && (k.textContent.trim() !== "" || k.tagName === "CANVAS");
  });
  return shown ? "ok" : "empty";
}, selector);
const isShown = (selector) => ui.page.evaluate((sel) => {
  const el = document.querySelector(sel);
  if (!el) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(el).display !== "none";
}, selector);
const rect = (selector) => ui.page.evaluate((sel) => {
  const el = document.querySelector(sel);
  const r = el.getBoundingClientRect();
  return { top: r.top, left: r.left, right: r.right, bottom: r.bottom, width: r.width, height: r.height,
    vw: window.innerWidth, vh: window.innerHeight, position: getComputedStyle(el).position };
}, selector);
const hasClass = (selector, cls) => ui.page.evaluate((sel, c) => {
  const el = document.querySelector(sel);
  return Boolean(el && el.classList.contains(c));
}, selector, cls);
const feedLines = () => ui.page.evaluate(() => Array.from(
  document.querySelectorAll("#unified-log-feed .log-line"),
  (l) => [l.querySelector(".log-ts")?.textContent, l.querySelector(".log-src")?.textContent,
    l.querySelector(".log-msg")?.textContent]));
const feedText = () => ui.page.evaluate(() => document.getElementById("unified-log-feed").textContent);
const byId = (id) => `[data-zorv-id="${id}"]`;

let pageErrors = [];
const watchErrors = (page) => page.on("pageerror", (err) => pageErrors.push(String(err && err.stack ? err.stack : err)));

try {
  ui = await openDesktopPage(bin, {
    home,
    prepareHome: (h) => {
      writeFileSync(join(h, "lessons.json"), JSON.stringify([kLesson], null, 2));
      writeFileSync(join(h, "mcp_logs.jsonl"), `${FIXTURE_LOGS.join("\n")}\n`);
    },
  });
  const { page } = ui;

  // Fixtures through the real commands: wizard done, a hostile project, a suggestion, an inbox
  // card. Then the page starts again so that start-up sees them all.
  const prefs = await ok("get_ui_prefs");
  await ok("save_ui_prefs", { prefs: { ...prefs, wizard_completed: true } });
  await ok("add_project_folder", { folderPath: hostileProject, privateLock: false });
  await ok("reopen_guardrail_cmd", { lessonId: kLesson.id });
  const report = await ok("run_onboarding", { fresh: false, sources: ["generic-md-jsonl"], paths: [exportFile] });
  expect(report.staged_items === 1, `staged ${report.staged_items}`);
  const boot = await ok("get_bootstrap_state");

  // Every write of the stored session adds a row here, whoever makes it.
  sql("CREATE TABLE IF NOT EXISTS e2e_session_writes (n INTEGER PRIMARY KEY AUTOINCREMENT, tab TEXT, open INTEGER, mode TEXT);" +
    "CREATE TRIGGER IF NOT EXISTS e2e_session_ins AFTER INSERT ON ui_session_state BEGIN " +
    "INSERT INTO e2e_session_writes (tab, open, mode) VALUES (new.active_tab, new.log_drawer_open, new.log_drawer_mode); END;" +
    "CREATE TRIGGER IF NOT EXISTS e2e_session_upd AFTER UPDATE ON ui_session_state BEGIN " +
    "INSERT INTO e2e_session_writes (tab, open, mode) VALUES (new.active_tab, new.log_drawer_open, new.log_drawer_mode); END;");

  watchErrors(page);
  await page.reload({ waitUntil: "load", timeout: 60_000 });
  await until("the channel after reload", () => page.evaluate(() => Boolean(window.zorvHost)));
  await until("start-up's version tag", () => page.evaluate(
    (v) => document.getElementById("sidebar-version").textContent === `v${v}`, boot.app_version), 30_000);
  await until("the first log lines", async () => (await feedLines()).length > 0);
  await sleep(1500);

  await check("start-up writes no session and opens the Brain tab", async () => {
    expect(sessionWrites().length === 0, `writes: ${sessionWrites()}`);
    expect(await hasClass(byId("nav.tab.brain"), "active"), "Brain tab not active");
    expect(await isShown("#tab-brain"), "Brain panel not shown");
  });

  await check("each of the 244 static registry ids appears exactly once", async () => {
    const counts = await page.evaluate(() => {
      const out = {};
      for (const el of document.querySelectorAll("[data-zorv-id]")) {
        const id = el.getAttribute("data-zorv-id");
        out[id] = (out[id] || 0) + 1;
      }
      return out;
    });
    const all = Object.values(STATIC_IDS).flat();
    expect(all.length === 244 && new Set(all).size === 244, "the list itself is wrong");
    const wrong = all.filter((id) => counts[id] !== 1).map((id) => `${id}×${counts[id] || 0}`);
    expect(wrong.length === 0, `${wrong.length} ids not exactly once: ${wrong.join(", ")}`);
  });

  await check("every tab renders, with a screenshot each", async () => {
    const bad = [];
    for (const tab of TABS) {
      await page.click(byId(`nav.tab.${tab}`));
      await until(`${tab} active`, () => hasClass(`#tab-${tab}`, "active"), 3000).catch(() => {});
      await sleep(400);
      const got = await renders(`#tab-${tab}`);
      const others = await page.evaluate((t) => Array.from(document.querySelectorAll(".tab-panel"))
        .filter((p) => p.id !== `tab-${t}` && getComputedStyle(p).display !== "none").map((p) => p.id), tab);
      if (got !== "ok") bad.push(`${tab}: ${got}`);
      if (others.length) bad.push(`${tab}: also shown ${others}`);
      await shot(`tab-${tab}`);
    }
    expect(bad.length === 0, bad.join("; "));
  });

  await check("every Memory sub-tab renders", async () => {
    await page.click(byId("nav.tab.memory"));
    const bad = [];
    for (const sub of MEM_SUBTABS) {
      await page.click(byId(`memory.subtab.${sub}`));
      await sleep(250);
      const got = await renders(`#mem-pane-${sub}`);
      if (got !== "ok") bad.push(`${sub}: ${got}`);
      const shown = await page.evaluate(() => Array.from(document.querySelectorAll(".memory-subpanel"))
        .filter((p) => getComputedStyle(p).display !== "none").length);
      if (shown !== 1) bad.push(`${sub}: ${shown} sub-panels shown`);
    }
    expect(bad.length === 0, bad.join("; "));
  });

  await check("every Settings category renders", async () => {
    await page.click(byId("nav.tab.settings"));
    const bad = [];
    for (const cat of SETTINGS_CATS) {
      await page.click(byId(`settings.cat.${cat}`));
      await sleep(250);
      const got = await renders(`#settings-pane-${cat}`);
      if (got !== "ok") bad.push(`${cat}: ${got}`);
      const shown = await page.evaluate(() => Array.from(document.querySelectorAll(".settings-pane"))
        .filter((p) => getComputedStyle(p).display !== "none").length);
      if (shown !== 1) bad.push(`${cat}: ${shown} panes shown`);
    }
    expect(bad.length === 0, bad.join("; "));
  });

  await check("the palettes: one attribute recolours the page, legacy names look the same", async () => {
    await page.click(byId("nav.tab.connect"));
    await sleep(300);
    const before = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await sleep(150);
      await shot(`theme-${theme}`);
    }
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), before);
    // Read after the short colour transitions of buttons and cards have run out.
    const looks = await page.evaluate(async () => {
      const root = document.documentElement;
      const before = root.getAttribute("data-theme");
      const probe = async (value) => {
        if (value === null) root.removeAttribute("data-theme");
        else root.setAttribute("data-theme", value);
        await new Promise((r) => setTimeout(r, 300));
        const css = (sel, prop) => {
          const el = document.querySelector(sel);
          return el ? getComputedStyle(el)[prop] : "";
        };
        return JSON.stringify([css("body", "backgroundColor"), css("body", "color"),
          css(".left-rail", "backgroundColor"), css(".topbar", "borderBottomColor"),
          css(".nav-tab.active", "color"), css(".log-drawer", "backgroundColor"),
          getComputedStyle(root).getPropertyValue("--canvas-bg").trim(), getComputedStyle(root).colorScheme]);
      };
      const out = { light: await probe("light"), soft: await probe("soft_light"), none: await probe(null),
        dark: await probe("dark"), neon: await probe("neon_dark") };
      if (before === null) root.removeAttribute("data-theme");
      else root.setAttribute("data-theme", before);
      return out;
    });
    expect(looks.light === looks.soft && looks.light === looks.none, `light variants differ: ${JSON.stringify(looks)}`);
    expect(looks.dark === looks.neon, `dark variants differ: ${looks.dark} / ${looks.neon}`);
    const light = JSON.parse(looks.light);
    const dark = JSON.parse(looks.dark);
    const same = light.filter((v, i) => v === dark[i]);
    expect(same.length === 0, `unchanged between palettes: ${same}`);
    expect(dark[7] === "dark", `dark colour scheme: ${dark[7]}`);
  });

  await check(".hidden hides the drawers, strip and overlays whatever else styles them", async () => {
    const shownWhileHidden = await page.evaluate(() => {
      const ids = ["unified-log-drawer", "log-edge-strip", "memory-details-drawer", "global-quick-search-overlay",
        "wizard-overlay", "toast", "zorv-agent-cursor-overlay"];
      const out = [];
      for (const id of ids) {
        const el = document.getElementById(id);
        if (!el) continue;
        const had = el.classList.contains("hidden");
        el.classList.add("hidden");
        if (getComputedStyle(el).display !== "none") out.push(id);
        if (!had) el.classList.remove("hidden");
      }
      return out;
    });
    expect(shownWhileHidden.length === 0, `still displayed: ${shownWhileHidden}`);
  });

  await check("the agent cursor overlay never takes a click", async () => {
    const hit = await page.evaluate(() => {
      const overlay = document.getElementById("zorv-agent-cursor-overlay");
      const target = document.querySelector('[data-zorv-id="nav.tab.catalog"]');
      const r = target.getBoundingClientRect();
      const wasHidden = overlay.classList.contains("hidden");
      overlay.classList.remove("hidden");
      const parts = ["zorv-agent-cursor", "zorv-agent-highlight-ring", "zorv-agent-ripple", "zorv-agent-badge"].map((c) => {
        const d = document.createElement("div");
        d.className = c;
        Object.assign(d.style, { left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px` });
        overlay.appendChild(d);
        return d;
      });
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const z = getComputedStyle(overlay).zIndex;
      parts.forEach((d) => d.remove());
      if (wasHidden) overlay.classList.add("hidden");
      return { onTarget: Boolean(at && target.contains(at)), z };
    });
    expect(hit.onTarget, "a click at the target lands on the overlay");
    expect(Number(hit.z) === 95, `overlay z-index ${hit.z}`);
  });

  await check("the log drawer lists the fixture lines, newest first, as text", async () => {
    const lines = await feedLines();
    expect(JSON.stringify(lines) === JSON.stringify([
      ["10:11:14", "SYS", "<b>bold</b> pelican note"],
      ["10:11:13", "GIT", "pushed pelican memory"],
      ["10:11:12", "MCP", "recall served for the pelican repo"],
    ]), JSON.stringify(lines));
    expect(!(await page.evaluate(() => document.querySelector("#unified-log-feed b"))), "markup in the feed");
    expect(!(await page.evaluate(() => document.getElementById("logs-clear-btn").disabled)), "clear disabled");
    expect(await hasClass(byId("logs.dock.right"), "active"), "dock right not active");
  });

  await check("a refresh with the same result does not redraw the feed", async () => {
    await page.evaluate(() => {
      window.__feedMutations = 0;
      window.__feedObserver = new MutationObserver((m) => { window.__feedMutations += m.length; });
      window.__feedObserver.observe(document.getElementById("unified-log-feed"), { childList: true, subtree: true });
      const input = document.getElementById("log-search-input");
      input.dispatchEvent(new Event("input"));
      input.dispatchEvent(new Event("input"));
    });
    await sleep(1200);
    const n = await page.evaluate(() => { window.__feedObserver.disconnect(); return window.__feedMutations; });
    expect(n === 0, `${n} feed mutations`);
  });

  await check("source pills and search filter the feed", async () => {
    await page.click(byId("logs.src.git"));
    await until("only GIT lines", async () => JSON.stringify((await feedLines()).map((l) => l[2])) === '["pushed pelican memory"]');
    const active = await page.evaluate(() => Array.from(document.querySelectorAll("[data-log-src].active"), (b) => b.dataset.logSrc));
    expect(JSON.stringify(active) === '["GIT"]', `active pills ${active}`);
    await page.click(byId("logs.src.all"));
    await until("all lines again", async () => (await feedLines()).length === 3);
    await page.type("#log-search-input", "no-such-heron");
    await until("the no-match line", async () => (await feedText()) === "No log events match this filter yet.");
    expect(await page.evaluate(() => document.getElementById("logs-clear-btn").disabled), "clear enabled on an empty result");
    await page.click("#log-search-input", { clickCount: 3 });
    await page.keyboard.press("Backspace");
    await until("all lines after the search is emptied", async () => (await feedLines()).length === 3);
  });

  await check("pause holds new lines back until resumed, which reloads at once", async () => {
    await page.click(byId("logs.pause"));
    const paused = await page.evaluate(() => {
      const b = document.getElementById("logs-pause-btn");
      return [b.title, b.classList.contains("warn")];
    });
    expect(paused[0] === "Resume live stream" && paused[1], `paused button ${paused}`);
    appendFileSync(logPath, `${logLine("2026-03-04T10:11:15Z", "UI", "paused pelican line")}\n`);
    await sleep(4600);
    expect(!(await feedText()).includes("paused pelican line"), "a line appeared while paused");
    await page.click(byId("logs.pause"));
    await until("the held line after resuming", async () => (await feedText()).includes("paused pelican line"), 1500);
    expect(await page.evaluate(() => document.getElementById("logs-pause-btn").title) === "Pause live stream", "resumed title");
  });

  await check("dock bottom, float, hide and the edge strip", async () => {
    await page.click(byId("logs.dock.bottom"));
    await until("docked at the bottom", () => hasClass("#workspace-wrap", "dock-bottom"), 2000);
    const main = await rect(".main-area");
    const bottom = await rect("#unified-log-drawer");
    expect(bottom.top >= main.bottom - 1 && Math.abs(bottom.height - 210) <= 1 && Math.abs(bottom.width - main.width) <= 1,
      `bottom drawer ${JSON.stringify(bottom)} under main ${JSON.stringify(main)}`);
    await shot("log-bottom");

    await page.click(byId("logs.dock.float"));
    await until("floating", () => hasClass("#unified-log-drawer", "floating"), 2000);
    expect(!(await hasClass("#workspace-wrap", "dock-bottom")), "still docked at the bottom");
    const fl = await rect("#unified-log-drawer");
    expect(fl.position === "fixed" && Math.abs(fl.vw - 20 - fl.right) <= 1 && Math.abs(fl.vh - 20 - fl.bottom) <= 1
      && Math.abs(fl.width - 420) <= 1 && Math.abs(fl.height - 340) <= 1, `float ${JSON.stringify(fl)}`);
    await shot("log-float");

    await page.click(byId("logs.hide"));
    await until("hidden", async () => !(await isShown("#unified-log-drawer")), 2000);
    expect(await isShown("#log-edge-strip"), "edge strip not shown");
    const strip = await rect("#log-edge-strip");
    expect(Math.abs(strip.right - strip.vw) <= 1 && Math.abs(strip.width - 32) <= 1, `strip ${JSON.stringify(strip)}`);
    await until("the closed drawer stored", () => storedSession().open === false, 3000);
    await shot("log-hidden");

    // Reopened from the strip, in the mode it had, with lines written meanwhile loaded at once.
    appendFileSync(logPath, `${logLine("2026-03-04T10:11:16Z", "EVOLVE", "pelican line while hidden")}\n`);
    await page.click(byId("logs.edge_open"));
    await until("open again", () => isShown("#unified-log-drawer"), 2000);
    expect(await hasClass("#unified-log-drawer", "floating"), "reopened not floating");
    expect(!(await isShown("#log-edge-strip")), "strip still shown");
    await until("the line written while hidden", async () => (await feedText()).includes("pelican line while hidden"), 1500);

    // The top bar's toggle closes it; choosing float while it is closed opens it floating.
    await page.click(byId("logs.dock.right"));
    await page.click(byId("action.logs.toggle"));
    await until("closed by the top bar", async () => !(await isShown("#unified-log-drawer")), 2000);
    await page.evaluate(() => document.querySelector('[data-dock-mode="float"]').click());
    await until("floating again", () => isShown("#unified-log-drawer"), 2000);
    expect(await hasClass("#unified-log-drawer", "floating"), "not floating");
    expect(!(await isShown("#log-edge-strip")), "strip shown beside the open drawer");
    await page.click(byId("logs.dock.right"));
    const right = await rect("#unified-log-drawer");
    expect(Math.abs(right.right - right.vw) <= 1 && Math.abs(right.width - 330) <= 1, `right ${JSON.stringify(right)}`);
  });

  await check("clearing empties the log and disables the clear button", async () => {
    await page.click(byId("logs.clear"));
    await until("the no-match line", async () => (await feedText()) === "No log events match this filter yet.", 3000);
    expect(await page.evaluate(() => document.getElementById("logs-clear-btn").disabled), "clear still enabled");
    expect(!existsSync(logPath) || readFileSync(logPath, "utf8").trim() === "", "the log file still holds lines");
  });

  await check("the feed draws at most the newest 120 lines", async () => {
    const many = Array.from({ length: 130 }, (_, i) =>
      logLine(`2026-03-04T11:${String(Math.floor(i / 60)).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}Z`, "MCP", `bulk pelican ${i}`));
    appendFileSync(logPath, `${many.join("\n")}\n`);
    await page.evaluate(() => document.getElementById("log-search-input").dispatchEvent(new Event("input")));
    const lines = await until("120 lines", async () => {
      const got = await feedLines();
      return got.length === 120 ? got : null;
    }, 6000);
    expect(lines[0][2] === "bulk pelican 129" && lines[119][2] === "bulk pelican 10", `${lines[0]} … ${lines[119]}`);
  });

  await check("a hostile project name shows as text in the Connect list", async () => {
    await page.click(byId("nav.tab.connect"));
    await until("the project row", () => page.evaluate(
      (n) => (document.getElementById("project-list")?.textContent || "").includes(n), hostileName), 5000);
    const marks = await page.evaluate(() => ({
      img: Boolean(document.querySelector("#project-list img")), pwned: window.__zorvPwned === 1,
    }));
    expect(!marks.img && !marks.pwned, JSON.stringify(marks));
  });

  await check("five quick tab switches make one session write with the last tab", async () => {
    // The write of the Connect switch above lands first; then five clicks, each through the
    // page's own click handler, in one task of the page: no timer of the page can run between
    // them, so they are quick however slow the machine is.
    await until("the Connect switch stored", () => storedSession().tab === "connect", 5000);
    await sleep(300);
    sql("DELETE FROM e2e_session_writes;");
    await page.evaluate((tabs) => {
      for (const tab of tabs) document.querySelector(`[data-zorv-id="nav.tab.${tab}"]`).click();
    }, ["memory", "settings", "brain", "connect", "catalog"]);
    // The last switch's write is the last to be sent: once it is stored, a write of every
    // switch would be too.
    await until("the Catalog switch stored", () => storedSession().tab === "catalog", 10_000);
    await sleep(500);
    const writes = sessionWrites();
    expect(writes.length === 1 && writes[0].startsWith("catalog|"), `writes: ${JSON.stringify(writes)}`);
  });

  // The session the second start restores: the Catalog tab, the drawer docked at the bottom.
  await page.click(byId("logs.dock.bottom"));
  await until("bottom dock stored", () => storedSession().mode === "bottom", 3000).catch(() => {});

  await check("the page shows no uncaught error", async () => {
    expect(pageErrors.length === 0, pageErrors.join("\n"));
  });

  const saved = storedSession();
  await ui.stop({ keepHome: true });
  ui = null;

  // Second start on the same home: the saved session comes back and is not written again.
  sql("DELETE FROM e2e_session_writes;");
  pageErrors = [];
  ui = await openDesktopPage(bin, { home });
  watchErrors(ui.page);
  await check("a second start restores the saved session without writing it back", async () => {
    expect(saved.tab === "catalog", `stored ${JSON.stringify(saved)}`);
    await until("Catalog active", async () => (await hasClass(byId("nav.tab.catalog"), "active"))
      && (await isShown("#tab-catalog")), 30_000);
    await sleep(2000);
    expect(!(await isShown("#tab-brain")), "Brain panel still shown");
    const title = await ui.page.evaluate(() => document.getElementById("topbar-page-title").textContent);
    expect(title === "Catalog — SQLite DBMS Explorer", `title ${title}`);
    expect(await hasClass("#workspace-wrap", "dock-bottom") === (saved.mode === "bottom" && saved.open), "drawer layout not restored");
    expect(await hasClass(`#mem-pane-${saved.sub}`, "active"), `memory sub-tab ${saved.sub} not restored`);
    expect(await hasClass(`#settings-pane-${saved.cat}`, "active"), `settings category ${saved.cat} not restored`);
    expect(sessionWrites().length === 0, `writes: ${sessionWrites()}`);
    expect(pageErrors.length === 0, pageErrors.join("\n"));
    await shot("restored");
  });
} catch (e) {
  failures.push("set-up");
  console.error(e && e.stack ? e.stack : e);
} finally {
  if (ui) await ui.stop({ keepHome: true }).catch(() => {});
  rmSync(scratch, { recursive: true, force: true });
  clearTimeout(watchdog);
}
if (failures.length) {
  console.error(`desktop_ui_shell: ${failures.length} failed: ${failures.join(", ")}`);
  process.exit(1);
}
console.log("desktop_ui_shell: all passed");
