// The Connect tab and the quick search of the real window, driven through the page's own
// controls: the live address of the HTTPS server, the copy buttons read back from the X
// clipboard, an agent's config file wired and unwired by its harness button, a custom agent
// saved and removed, a project lock, a hostile project name shown as text, the handoff capsule,
// chat sync, the chain planner over an agent's MCP config, and the quick search jumping to the
// tab of a fixture lesson. The temporary user home holds the program's home as `.zorv`, so the
// program reads the agents' files there as it would on a real machine.
// Usage: xvfb-run -a node desktop_ui_connect.mjs <zorv-desktop> <zorv>
import { execFile } from "node:child_process";
import {
  existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";
import { sleep, waitUntil } from "./desktop_process.mjs";

const [, , desktopArg] = process.argv;
const run = promisify(execFile);
const artifacts = process.env.ZORV_TEST_ARTIFACTS ?? join(process.cwd(), "build/default/test-artifacts");

const user = mkdtempSync(join(tmpdir(), "zorv-e2e-connect-"));
const home = join(user, ".zorv");
const hostileName = '<img src=x onerror="window.__zorvPwned=1">';
const kLesson = {
  id: "e2e-quokka", archetype: "verification_gap", title: "Quokka cache must be warmed first",
  symptom: "cold cache", root_cause: "no warm-up", prevention_rule: "Warm the quokka cache before tests",
  evidence_source: "e2e", seen_count: 1, severity: 2, keywords: ["quokka"],
  first_seen: "2026-01-01T00:00:00Z", last_seen: "2026-01-02T00:00:00Z",
};
// An agent's config as the planner finds it: a UI server without its key and a deploy server.
const kClaudeConfig = {
  mcpServers: {
    stitch: { command: "npx", args: ["-y", "stitch-mcp"] },
    cloudflare: { command: "npx", args: ["-y", "cloudflare-mcp"] },
  },
};

let session;
const watchdog = setTimeout(() => {
  console.error("desktop_ui_connect: time limit reached");
  session?.desktop.child.kill("SIGKILL");
  rmSync(user, { recursive: true, force: true });
  process.exit(1);
}, 280_000);

// The X server's CLIPBOARD selection, as another program on the desktop would paste it.
async function readClipboard() {
  const { stdout } = await run("python3", ["-c",
    "import sys, tkinter\nr = tkinter.Tk()\nr.withdraw()\nsys.stdout.write(r.clipboard_get())\n"],
  { timeout: 15_000, env: { PATH: process.env.PATH, DISPLAY: process.env.DISPLAY ?? "", XAUTHORITY: process.env.XAUTHORITY ?? "" } });
  return stdout;
}

// The host's folder picker is a real Qt dialog on the X server: found by its title, answered by
// typing a path and Return, or cancelled with Escape. Resolves false when none appears (a host
// without dialogs answers null at once).
async function answerDialog(titleRe, path, limitMs = 5_000) {
  const end = Date.now() + limitMs;
  let id = "";
  while (!id) {
    id = (await run("xdotool", ["search", "--onlyvisible", "--name", titleRe], { timeout: 10_000 })
      .then((r) => r.stdout.trim().split("\n").pop(), () => ""));
    if (!id && Date.now() > end) return false;
    if (!id) await sleep(150);
  }
  await sleep(300);
  await run("xdotool", ["windowfocus", "--sync", id], { timeout: 10_000 });
  if (path === null) {
    await run("xdotool", ["key", "Escape"], { timeout: 10_000 });
  } else {
    await run("xdotool", ["key", "ctrl+a"], { timeout: 10_000 });
    await run("xdotool", ["type", "--delay", "8", path], { timeout: 30_000 });
    await run("xdotool", ["key", "Return"], { timeout: 10_000 });
  }
  return true;
}

function until(what, fn, limitMs = 15_000) {
  return waitUntil(what, fn, limitMs);
}

let failed = false;
try {
  mkdirSync(join(user, "projects", "alpha"), { recursive: true });
  mkdirSync(join(user, "projects", "beta"), { recursive: true });
  mkdirSync(join(user, "projects", hostileName), { recursive: true });
  writeFileSync(join(user, ".claude.json"), JSON.stringify(kClaudeConfig, null, 2));
  const sessions = join(user, ".claude", "projects", "demo");
  mkdirSync(sessions, { recursive: true });
  writeFileSync(join(sessions, "s1.jsonl"), [
    { type: "user", message: { role: "user", content: "How do we warm the wombat cache?" } },
    { type: "assistant", message: { role: "assistant", content: [{ type: "text", text: "Run the wombat warm-up first." }] } },
  ].map((l) => JSON.stringify(l)).join("\n") + "\n");
  session = await openDesktopPage(realpathSync(desktopArg), {
    home,
    extraEnv: { HOME: user, XDG_CONFIG_HOME: join(user, ".config") },
    // Past the first-run wizard, whose overlay would cover the tab.
    prepareHome: (h) => {
      writeFileSync(join(h, "lessons.json"), JSON.stringify([kLesson], null, 2));
      writeFileSync(join(h, "ui_prefs.json"), JSON.stringify({ wizard_completed: true }));
    },
  });
  const { desktop, page, invoke } = session;
  const ok = async (name, args) => {
    const reply = await invoke(name, args);
    assert.ok(reply.ok, `${name}: ${JSON.stringify(reply)}`);
    return reply.r;
  };
  const text = (sel) => page.$eval(sel, (el) => el.textContent);
  const hasClass = (sel, cls) => page.$eval(sel, (el, c) => el.classList.contains(c), cls);
  const byId = (id) => `[data-zorv-id="${id}"]`;
  const waitToast = (want) => until(`toast "${want}"`, async () => {
    const t = await text("#toast");
    return (typeof want === "string" ? t === want : want.test(t)) ? t : null;
  });
  // Each action's own toast: the one before is cleared so that a repeat is seen.
  const clickFor = async (sel, toast) => {
    await page.$eval("#toast", (el) => { el.textContent = ""; });
    await page.click(sel);
    return waitToast(toast);
  };

  for (const name of ["alpha", hostileName]) {
    await ok("add_project_folder", { folderPath: join(user, "projects", name), privateLock: false });
  }

  // The address the real server reports, shown once start-up has drawn the network.
  const url = `https://127.0.0.1.sslip.io:${desktop.port}/mcp`;
  await until("the live address", async () => (await text("#connect-url-text")) === url);
  let [firstShown] = await ok("list_projects");
  await page.click(byId("nav.tab.connect"));
  await until("the Connect tab", () => hasClass("#tab-connect", "active"));
  assert.equal(await text("#https-pill-text"), `HTTPS :${desktop.port}`);
  assert.equal(await hasClass("#https-pill", "online"), true);
  assert.equal(await text("#connect-tls-badge"), "Local Encrypted CA");

  // Copy buttons: what reaches the system clipboard, and the key never in the page. The
  // clipboard serves only a focused document, and Xvfb has no window manager to focus one.
  const windows = (await run("xdotool", ["search", "--pid", String(desktop.child.pid), "--onlyvisible", "--name", "."],
    { timeout: 10_000 })).stdout.trim().split("\n");
  for (const id of windows) await run("xdotool", ["windowfocus", "--sync", id], { timeout: 10_000 });
  await until("the focused window", () => page.evaluate(() => document.hasFocus()));
  await clickFor(byId("action.copy.mcp_url"), "Connection address copied");
  assert.equal(await readClipboard(), url);
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  await clickFor(byId("action.copy.token"), "Access key copied");
  assert.equal(await readClipboard(), token);
  const pageText = await page.evaluate(() => document.documentElement.outerHTML +
    Array.from(document.querySelectorAll("input, textarea, select"), (el) => el.value).join("\n"));
  assert.ok(!pageText.includes(token), "the access key entered the page");
  const prompt = await ok("get_agent_install_prompt");
  await clickFor(byId("action.copy.install_prompt"), "Agent Install Prompt copied");
  assert.equal(await readClipboard(), prompt.prompt_text);

  // A harness row wires the agent's own file and unwires it again, keeping its other servers.
  const toggle = byId("harness.toggle.claude-code");
  await until("the harness rows", () => page.$(toggle));
  assert.equal(await text(toggle), "Connect");
  const row = (sel) => page.$eval(sel, (b) => b.parentElement.textContent);
  assert.match(await row(toggle), /offline/);
  assert.ok((await row(toggle)).includes(join(user, ".claude.json")));
  await clickFor(toggle, /^.+ connected$/);
  await until("Connected", async () => (await text(toggle)) === "Connected");
  assert.equal(await hasClass(toggle, "primary"), true);
  let servers = JSON.parse(readFileSync(join(user, ".claude.json"), "utf8")).mcpServers;
  assert.deepEqual(Object.keys(servers).sort(), ["cloudflare", "stitch", "zorv"]);
  // The wizard's copy of the list follows the same answer, without the health chips.
  const listRows = (sel) => page.$$eval(`${sel} .stack-item`, (rs) => rs.map((r) =>
    [r.querySelector("button").getAttribute("data-zorv-id"), r.querySelector("button").textContent,
      r.querySelector(".badge") !== null]));
  if (await page.$("#wiz-harness-list")) {
    const wizard = await listRows("#wiz-harness-list");
    assert.deepEqual(wizard.map(([id, label]) => [id, label]),
      (await listRows("#harness-list")).map(([id, label]) => [id, label]));
    assert.ok(wizard.every(([, , chip]) => !chip), JSON.stringify(wizard));
  }
  await clickFor(toggle, /^.+ disconnected$/);
  await until("Connect", async () => (await text(toggle)) === "Connect");
  servers = JSON.parse(readFileSync(join(user, ".claude.json"), "utf8")).mcpServers;
  assert.deepEqual(Object.keys(servers).sort(), ["cloudflare", "stitch"]);

  // Custom agent: the hint without a config path, then saved, drawn, and removed.
  await page.click(byId("action.connect.add_custom_agent"));
  assert.equal(await hasClass("#custom-agent-form-card", "hidden"), false);
  await page.type("#custom-agent-name", "  My Agent!  ");
  await clickFor(byId("connect.custom.save"), "Enter Agent Name and MCP Config JSON Path");
  assert.deepEqual(await ok("list_custom_agents_cmd"), []);
  // A path the native side refuses: its error in the toast, the form open with its fields.
  await page.type("#custom-agent-config-path", "relative/mcp.json");
  await clickFor(byId("connect.custom.save"), /^Save custom agent failed: .+/);
  assert.equal(await hasClass("#custom-agent-form-card", "hidden"), false);
  assert.equal(await page.$eval("#custom-agent-name", (i) => i.value), "  My Agent!  ");
  assert.deepEqual(await ok("list_custom_agents_cmd"), []);
  const agentConfig = join(user, ".myagent", "mcp.json");
  await page.$eval("#custom-agent-config-path", (i) => { i.value = ""; });
  await page.type("#custom-agent-config-path", agentConfig);
  await page.type("#custom-agent-chats-dir", "   ");
  await page.click("#custom-agent-work-locked");
  await clickFor(byId("connect.custom.save"), 'Saved & wired custom agent "My Agent!"');
  assert.equal(await hasClass("#custom-agent-form-card", "hidden"), true);
  const [stored] = await ok("list_custom_agents_cmd");
  assert.deepEqual([stored.id, stored.name, stored.transport, stored.privacy_tier, stored.chat_history_dir,
    stored.rules_file_path], ["my-agent", "My Agent!", "stdio", "work_locked", null, null]);
  assert.ok(JSON.parse(readFileSync(agentConfig, "utf8")).mcpServers.zorv, "the custom agent was not wired");
  const remove = byId("connect.custom.remove.my-agent");
  await until("the custom agent row", () => page.$(remove));
  assert.deepEqual(await page.$eval(remove, (b) => Array.from(b.parentElement.querySelectorAll(".badge"),
    (c) => c.textContent)), ["stdio", "Work-Locked"]);
  await clickFor(remove, "Removed My Agent!");
  assert.equal(await page.$(remove), null);
  assert.deepEqual(await ok("list_custom_agents_cmd"), []);

  // Projects: the hostile name is text, and the lock goes through to the registry.
  await until("the project rows", () => page.evaluate((id) => Array.from(document.querySelectorAll("#project-list input"))
    .some((b) => b.getAttribute("data-zorv-id") === id), `connect.project.lock.${hostileName}`));
  assert.equal(await page.$eval("#project-list", (l) => l.querySelector("img") === null), true);
  assert.ok((await text("#project-list")).includes(hostileName));
  assert.equal(await page.evaluate(() => window.__zorvPwned), undefined);
  const alpha = byId("connect.project.lock.alpha");
  await clickFor(alpha, "Locked alpha to private project memory");
  const isolated = async () => (await ok("list_projects")).find((p) => p.display_name === "alpha").isolated;
  assert.equal(await isolated(), true);
  await until("the redrawn row", () => page.$eval(alpha, (b) => b.checked));
  await clickFor(alpha, "Unlocked alpha");
  assert.equal(await isolated(), false);

  // The add button: a cancelled picker sends nothing; a chosen folder is added and drawn.
  const projectCount = (await ok("list_projects")).length;
  await page.$eval("#toast", (el) => { el.textContent = ""; });
  await page.click(byId("action.add_project"));
  const picker = await answerDialog("^Select Project Folder$", null);
  await sleep(500);
  assert.equal(await text("#toast"), "");
  assert.equal((await ok("list_projects")).length, projectCount);
  if (picker) {
    await page.click(byId("action.add_project"));
    assert.equal(await answerDialog("^Select Project Folder$", join(user, "projects", "beta")), true);
    await waitToast("Project folder added");
    [firstShown] = await ok("list_projects");
    assert.ok((await text("#project-list")).includes(join(user, "projects", "beta")));
  } else {
    console.log("desktop_ui_connect: SKIP adding a project through the picker: this build's host has no dialogs");
  }

  // Handoff: the capsule's markdown reaches the clipboard and the first project's file.
  await page.click(byId("action.connect.handoff_toggle"));
  await page.type("#handoff-note", "Finish the quokka warm-up");
  await clickFor(byId("connect.handoff.run"), "Cross-agent handoff capsule copied to clipboard");
  const capsule = await readClipboard();
  assert.ok(capsule.startsWith("# Zorv Handoff Capsule (vovoreroder -> claude-code)"), capsule.slice(0, 80));
  assert.ok(capsule.includes("Finish the quokka warm-up"));
  // The page's project list is the one it last fetched or added to (a lock redraws the rows but
  // keeps that list), so its first project holds the file.
  assert.equal(readFileSync(join(firstShown.root_path, ".zorv", "HANDOFF.md"), "utf8"), capsule);

  // Chat sync: the toast, then each harness row carries the health chip exactly when the
  // agent has a health entry.
  await clickFor(byId("action.connect.sync_chats"), /^Synced \d+ chat files \(\+\d+ new turns\)$/);
  const health = await ok("get_agent_sync_health_cmd");
  assert.ok(health.some((h) => h.agent_id === "claude-code"), JSON.stringify(health));
  const chips = await page.$$eval("#harness-list .stack-item", (rs) => rs.map((r) => {
    const chip = r.querySelector(".badge");
    return [r.querySelector("button").getAttribute("data-zorv-id"), chip && chip.textContent, chip && chip.title];
  }));
  assert.ok(chips.length >= 5, JSON.stringify(chips));
  for (const [id, chip, title] of chips) {
    const h = health.find((e) => `harness.toggle.${e.agent_id}` === id);
    assert.deepEqual([chip, title], h ? [`${h.turns_total} turns · ${h.files_tracked} files`, "Last chat sync"] : [null, null], id);
  }

  // The planner: disabled while the goal is blank; one row per stage, then the warnings.
  const plan = byId("action.connect.plan_mcp");
  const disabled = () => page.$eval(plan, (b) => b.disabled);
  assert.equal(await disabled(), true);
  await page.type("#mcp-combiner-goal", "   ");
  assert.equal(await disabled(), true);
  const goal = "redesign UI with Stitch and deploy Cloudflare worker";
  await page.type("#mcp-combiner-goal", goal);
  assert.equal(await disabled(), false);
  await page.click(plan);
  const rows = () => page.$$eval("#mcp-combiner-output .trace-row", (rs) => rs.map((r) => [r.className, r.textContent]));
  const shown = await until("the plan rows", async () => { const r = await rows(); return r.length ? r : null; });
  const expected = await ok("plan_mcp_chain_cmd", { goal });
  assert.deepEqual(shown, [
    ...expected.stages.map((s) => ["trace-row", `Stage ${s.stage} [${s.mode}] ${s.server}.${s.suggested_tool} — ${s.reason}`]),
    ...expected.warnings.map((w) => ["trace-row warn", `Warning: ${w}`]),
  ]);
  const texts = shown.map(([, t]) => t).join("\n");
  assert.ok(texts.includes("[fallback] browser_subagent.invoke_subagent(browser)"), texts);
  assert.ok(texts.includes("[sequential] cloudflare.worker_list"), texts);
  assert.ok(texts.includes("Warning: stitch: Missing X-Goog-Api-Key header"), texts);

  // The tab in both palettes, each shot once its colour transitions have ended.
  mkdirSync(artifacts, { recursive: true });
  const theme = await page.evaluate(() => {
    document.getElementById("tab-connect").scrollTop = 0;
    return document.documentElement.getAttribute("data-theme");
  });
  for (const t of ["dark", "light"]) {
    await page.evaluate((v) => document.documentElement.setAttribute("data-theme", v), t);
    await sleep(500);
    await page.screenshot({ path: join(artifacts, `connect-${t}.png`) });
  }
  await page.evaluate((v) => document.documentElement.setAttribute("data-theme", v), theme);

  // Quick search: Ctrl+F from a text field, the hint under two characters, one search for a
  // quickly typed query, and a hit that switches to its tab.
  const overlayShown = () => page.$eval("#global-quick-search-overlay", (o) => !o.classList.contains("hidden"));
  await page.focus("#mcp-combiner-goal");
  await page.keyboard.down("Control");
  await page.keyboard.press("f");
  await page.keyboard.up("Control");
  assert.equal(await overlayShown(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "quick-search-input");
  await page.keyboard.type("q");
  assert.equal(await text("#quick-search-results"),
    "Type 2+ characters to jump directly across Zorv memory, skills, and repos.");
  await page.evaluate(() => {
    window.__qsRenders = 0;
    new MutationObserver(() => { window.__qsRenders++; })
      .observe(document.getElementById("quick-search-results"), { childList: true });
  });
  // A burst of keystrokes inside the search delay, sent from the page in one task: typed
  // through the DevTools connection, a loaded machine can space the keys wider than the delay.
  await page.evaluate(() => {
    const input = document.getElementById("quick-search-input");
    for (const ch of "uokka") {
      input.value += ch;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    }
  });
  const hitRows = () => page.$$eval("#quick-search-results .stack-item", (rs) => rs.map((r) => r.textContent));
  const hitTexts = await until("the lesson hit", async () => {
    const t = await hitRows();
    return t.some((r) => r.includes("Quokka cache")) ? t : null;
  });
  const at = hitTexts.findIndex((r) => r.includes("Quokka cache"));
  assert.match(hitTexts[at], /^guardrailQuokka cache must be warmed firstWarm the quokka cache before tests→ memory$/);
  await sleep(400);
  assert.equal(await page.evaluate(() => window.__qsRenders), 1, "more than one search was drawn");
  await (await page.$$("#quick-search-results .stack-item"))[at].click();
  assert.equal(await overlayShown(), false);
  assert.equal(await hasClass("#tab-memory", "active"), true);

  // The same by keyboard alone: the hits are stops of Tab, Down and Up walk from the field
  // through them and back, the first is selected when they arrive, and Enter opens the
  // selected one, from the field or from the hit.
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    const hits = [...document.querySelectorAll("#quick-search-results .connect-search-hit")];
    return el && el.id ? el.id : `hit ${hits.indexOf(el)}`;
  });
  const selectedHit = () => page.$$eval("#quick-search-results .connect-search-hit",
    (rs) => rs.findIndex((r) => r.classList.contains("selected") && r.getAttribute("aria-selected") === "true"));
  const press = async (key, shift = false) => {
    if (shift) await page.keyboard.down("Shift");
    await page.keyboard.press(key);
    if (shift) await page.keyboard.up("Shift");
  };
  const openByKeys = async () => {
    await page.keyboard.down("Control");
    await page.keyboard.press("f");
    await page.keyboard.up("Control");
    assert.equal(await focused(), "quick-search-input");
  };
  await page.click('.nav-tab[data-tab="connect"]');
  await openByKeys();
  await page.keyboard.type("quokka");
  const hitCount = await until("the hits", async () => {
    const n = (await hitRows()).length;
    return n > 0 && (await hitRows()).some((r) => r.includes("Quokka cache")) ? n : null;
  });
  assert.equal(await selectedHit(), 0, "the first hit is selected when the hits arrive");
  await press("Tab");
  assert.equal(await focused(), "close-quick-search-btn");
  await press("Tab");
  assert.equal(await focused(), "hit 0", "Tab reaches the first hit");
  await press("Tab", true);
  await press("Tab", true);
  assert.equal(await focused(), "quick-search-input");
  await press("ArrowDown");
  assert.equal(await focused(), "hit 0");
  await press("ArrowUp");
  assert.equal(await focused(), "quick-search-input", "Up from the first hit goes back to the field");
  const quokka = (await hitRows()).findIndex((r) => r.includes("Quokka cache"));
  for (let i = 0; i <= quokka; i++) await press("ArrowDown");
  assert.equal(await focused(), `hit ${quokka}`);
  assert.equal(await selectedHit(), quokka);
  for (let i = 0; i < hitCount + 2; i++) await press("ArrowDown");
  assert.equal(await focused(), `hit ${hitCount - 1}`, "Down stops at the last hit");
  for (let i = hitCount - 1; i > quokka; i--) await press("ArrowUp");
  assert.equal(await focused(), `hit ${quokka}`);
  await press("Enter");
  assert.equal(await overlayShown(), false);
  assert.equal(await hasClass("#tab-memory", "active"), true, "Enter on a hit opens its tab");
  // Enter in the field opens the selected hit: the first when none was moved to.
  await page.click('.nav-tab[data-tab="connect"]');
  await openByKeys();
  await page.keyboard.type("quokka");
  await until("the hits again", async () => ((await selectedHit()) === 0 ? true : null));
  const firstTab = await page.$eval("#quick-search-results .connect-search-hit", (r) => r.dataset.navTab);
  await press("Enter");
  assert.equal(await overlayShown(), false);
  assert.equal(await hasClass(`#tab-${firstTab}`, "active"), true, "Enter in the field opens the selected hit");

  // A reply that arrives after the query was shortened below two characters leaves the hint:
  // the second timer runs right after the search's own, before any reply can come back.
  await page.click(byId("action.quick_search"));
  await page.evaluate(() => new Promise((resolve) => {
    const input = document.getElementById("quick-search-input");
    input.value = "quokka";
    input.dispatchEvent(new Event("input"));
    setTimeout(() => {
      input.value = "q";
      input.dispatchEvent(new Event("input"));
      resolve();
    }, 140);
  }));
  await sleep(600);
  assert.equal(await text("#quick-search-results"),
    "Type 2+ characters to jump directly across Zorv memory, skills, and repos.");
  await page.$eval("#quick-search-input", (i) => { i.value = "quokka"; });
  await page.keyboard.press("Escape");
  assert.equal(await overlayShown(), false);

  // Escape closes it and keeps the query; a click on the card keeps it open, the backdrop not.
  await page.click(byId("action.quick_search"));
  assert.equal(await overlayShown(), true);
  await page.keyboard.press("Escape");
  assert.equal(await overlayShown(), false);
  assert.equal(await page.$eval("#quick-search-input", (i) => i.value), "quokka");
  await page.click(byId("action.quick_search"));
  await page.click(".quick-search-card");
  assert.equal(await overlayShown(), true);
  await page.mouse.click(8, 700);
  assert.equal(await overlayShown(), false);

  // One Escape closes the quick search and the details inspector together.
  if (await page.$("#memory-details-drawer")) {
    await page.click(byId("action.quick_search"));
    await page.$eval("#memory-details-drawer", (d) => d.classList.remove("hidden"));
    await page.keyboard.press("Escape");
    assert.equal(await overlayShown(), false);
    assert.equal(await hasClass("#memory-details-drawer", "hidden"), true);
  }
  console.log("desktop_ui_connect: ok");
} catch (e) {
  failed = true;
  console.error(e);
  if (session) console.error(session.desktop.output().slice(-4000));
} finally {
  clearTimeout(watchdog);
  if (session) await session.stop().catch(() => {});
  rmSync(user, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
