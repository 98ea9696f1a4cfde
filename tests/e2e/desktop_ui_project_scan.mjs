// A folder registered twice, by the window and by a scan, in the real window: added then
// scanned, scanned then added, and added then scanned by an agent through its MCP tool. Each is
// one registry row that keeps the id and the lock it was first given, and neither call fails.
// Then a scan that fails in the Memory & Projects pane: the panel leaves its running state
// (Scan shown, Pause and Stop hidden) and says why, and the next scan runs.
// Usage: xvfb-run -a node desktop_ui_project_scan.mjs <zorv-desktop> <zorv>
import { execFile, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { openDesktopPage } from "./desktop_commands.mjs";
import { waitUntil } from "./desktop_process.mjs";

const [, , bin] = process.argv;
if (!bin) {
  console.error("usage: desktop_ui_project_scan.mjs <zorv-desktop> <zorv>");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const deadline = setTimeout(() => {
  console.error("desktop_ui_project_scan: timed out");
  process.exit(2);
}, 240_000);
deadline.unref();

const user = realpathSync(mkdtempSync(join(tmpdir(), "zorv-e2e-project-scan-")));
const zhome = join(user, ".zorv");
const repo = (name) => {
  const dir = join(user, "src", name);
  mkdirSync(dir, { recursive: true });
  const git = (...args) => execFileSync("git", ["-C", dir, "-c", "user.name=t",
    "-c", "user.email=t@example.com", ...args], { stdio: "ignore", timeout: 30_000 });
  git("init", "-q", "-b", "main");
  writeFileSync(join(dir, "README.md"), `# ${name}\nA fixture for the ${name} case.\n`);
  git("add", "-A");
  git("commit", "-q", "-m", "init");
  return dir;
};
const addedFirst = repo("added-first");
const scannedFirst = repo("scanned-first");
const agentScanned = repo("agent-scanned");
const failing = repo("failing");

const sql = (query) => execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(zhome, "shared.db"),
  query], { encoding: "utf8", timeout: 30_000 }).trim();

let d;
try {
  d = await openDesktopPage(bin, {
    home: zhome, extraEnv: { HOME: user },
    prepareHome: (home) => writeFileSync(join(home, "ui_prefs.json"), JSON.stringify({ wizard_completed: true })),
  });
  const { page, invoke } = d;
  const ok = async (name, args) => {
    const res = await invoke(name, args);
    assert.ok(res.ok, `${name}: ${JSON.stringify(res.e)}`);
    return res.r;
  };
  const until = (fn, what, limitMs = 60_000) => waitUntil(what, fn, limitMs, 100);
  // A scan through the window's command, to its end; its closing record.
  const scanned = async (root) => {
    await ok("start_project_scan_cmd", { roots: [root] });
    const end = await until(async () => {
      const p = await ok("get_indexing_progress_cmd");
      return p.active ? null : p;
    }, `the scan of ${root}`);
    assert.match(end.phase, /^Indexed 1 repo\(s\), /, JSON.stringify(end));
    return end;
  };
  const rowsFor = async (root) => (await ok("list_projects")).filter((r) => r.root_path === root);
  const catalogFor = async (root) => (await ok("list_catalog_projects_cmd", { query: null }))
    .find((r) => r.root_path === root);

  // Added (locked), then scanned twice: the window's row keeps its id and its lock, and the
  // scan leaves the locked project's files out.
  const added = (await ok("add_project_folder", { folderPath: addedFirst, privateLock: true }))
    .find((r) => r.root_path === addedFirst);
  assert.equal(added.project_id, addedFirst);
  await scanned(addedFirst);
  await scanned(addedFirst);
  let rows = await rowsFor(addedFirst);
  assert.equal(rows.length, 1, JSON.stringify(rows));
  assert.equal(rows[0].project_id, addedFirst);
  assert.equal(rows[0].isolated, true);
  assert.equal(rows[0].registered_at, added.registered_at);
  assert.equal((await catalogFor(addedFirst)).index_status, "excluded");

  // Scanned, locked from the catalog, then added: the scan's id stays and so does the tier.
  await scanned(scannedFirst);
  const entry = await catalogFor(scannedFirst);
  assert.match(entry.project_id, /^scanned-first-[0-9a-f]{8}$/);
  assert.equal(await ok("set_project_privacy_tier_cmd", { projectId: entry.project_id, privacyTier: "work" }), true);
  const reply = await ok("add_project_folder", { folderPath: scannedFirst, privateLock: false });
  rows = reply.filter((r) => r.root_path === scannedFirst);
  assert.equal(rows.length, 1, JSON.stringify(reply));
  assert.equal(rows[0].project_id, entry.project_id);
  assert.equal(reply[0].root_path, scannedFirst, "the refreshed row comes first");
  assert.equal((await catalogFor(scannedFirst)).privacy_tier, "work_locked");
  await scanned(scannedFirst);
  assert.equal((await rowsFor(scannedFirst)).length, 1);
  assert.deepEqual(await d.events("zorv://indexing-error"), []);

  // Added, then scanned by an agent over MCP: the tool answers the scan, not an error.
  await ok("add_project_folder", { folderPath: agentScanned, privateLock: false });
  const token = readFileSync(d.desktop.tokenPath, "utf8").trim();
  const { stdout } = await promisify(execFile)(process.execPath, [join(here, "mcp_sdk_projects_client.mjs")], {
    env: {
      PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: d.desktop.caPath,
      ZORV_MCP_URL: d.desktop.mcpUrl, ZORV_TOKEN: token, ZORV_SCAN_ROOT: agentScanned,
    },
    timeout: 120_000,
  });
  const seen = JSON.parse(stdout.trim().split("\n").pop());
  assert.match(seen.scan.phase ?? "", /^Indexed 1 repo\(s\), /, JSON.stringify(seen.scan));
  assert.match(seen.rescan.phase ?? "", /^Indexed 1 repo\(s\), /, JSON.stringify(seen.rescan));
  rows = await rowsFor(agentScanned);
  assert.equal(rows.length, 1, JSON.stringify(rows));
  assert.equal(rows[0].project_id, agentScanned);

  // A scan that fails, from the pane's own button: the panel ends the run and says why.
  await ok("save_memory_scope_config_cmd", {
    config: { scan_fixed_drives_auto: false, custom_roots: [failing] },
  });
  sql("CREATE TRIGGER e2e_refuse BEFORE INSERT ON project_git_catalog "
    + "BEGIN SELECT RAISE(ABORT, 'e2e refusal'); END;");
  await page.click('[data-zorv-id="nav.tab.settings"]');
  await page.click('[data-zorv-id="settings.cat.projects"]');
  await until(() => page.$eval("#settings-pane-projects", (el) => el.classList.contains("active")), "the pane");
  const hud = () => page.evaluate(() => ({
    phase: document.getElementById("idx-progress-phase").textContent,
    scan: !document.getElementById("idx-scan-btn").classList.contains("hidden"),
    pause: !document.getElementById("idx-pause-btn").classList.contains("hidden"),
    stop: !document.getElementById("idx-stop-btn").classList.contains("hidden"),
    toast: document.getElementById("toast").textContent,
  }));
  await page.$eval("#toast", (el) => { el.textContent = ""; });
  await page.click('[data-zorv-id="settings.projects.scan_now"]');
  const failed = await until(async () => {
    const h = await hud();
    return h.toast.startsWith("Scan failed: ") ? h : null;
  }, "the failure's toast");
  assert.match(failed.toast, /e2e refusal/);
  const idle = await until(async () => {
    const h = await hud();
    return h.scan && !h.pause && !h.stop ? h : null;
  }, "the panel to leave the running state", 10_000);
  assert.match(idle.phase, /^Scan failed: .*e2e refusal/);
  assert.equal((await ok("get_indexing_progress_cmd")).active, false);

  sql("DROP TRIGGER e2e_refuse");
  await page.click('[data-zorv-id="settings.projects.scan_now"]');
  await until(async () => /^Indexed 1 repo\(s\)/.test((await hud()).phase), "the next scan");
  assert.equal((await rowsFor(failing)).length, 1);
  console.log("desktop_ui_project_scan: ok");
} catch (e) {
  console.error(e.stack ?? e);
  if (d) console.error(d.desktop.output().slice(-4000));
  process.exitCode = 1;
} finally {
  if (d) await d.stop();
  rmSync(user, { recursive: true, force: true });
}
