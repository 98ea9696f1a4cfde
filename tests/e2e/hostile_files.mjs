// A real zorv-desktop and zorv over a hostile profile: links to /proc/self/pagemap and to files
// outside the roots, an isolated repository, a transcript from inside it, a playlist posing as
// a video, a skills repository whose skill links to ~/.bashrc, linked and world-readable agent
// configurations, and one sample of each secret kind. The program runs a project scan, the
// skill sync of its start-up, a chat sync, media digests, wiring of several agents and a push
// of the memory repository; then the checks below look at what it kept and what it touched.
// Usage: node hostile_files.mjs <zorv-desktop> <zorv>
import { execFile, execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import {
  chmodSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync,
  readlinkSync, rmSync, statSync, symlinkSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { sleep, startDesktop } from "./desktop_process.mjs";

const [, , desktopBin, cliBin] = process.argv;
const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);
const tag = randomBytes(4).toString("hex");
const mark = (name) => `${name}${tag}`;

// ---- the fixture -----------------------------------------------------------------------------

const profile = mkdtempSync(join(tmpdir(), "zorv-e2e-hostile-"));
const home = join(profile, ".zorv");
const remote = join(profile, "memory-remote.git");
const xdg = join(profile, "xdg");
const write = (path, text, mode = 0o644) => {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
  chmodSync(path, mode);
};
const link = (target, path) => {
  mkdirSync(dirname(path), { recursive: true });
  symlinkSync(target, path);
};

// Values that must never reach a database, a markdown file or a pushed commit.
const secrets = {
  netrc: mark("NetrcPassword"),
  // A registry login is base64 of "user:password", as the registry client writes it.
  docker: Buffer.from(`zorv:${mark("DockerAuthValue")}`).toString("base64"),
  pgp: mark("PgpKeyBody"),
  pem: mark("PemKeyBody"),
  passwd: "root:x:0:0:",
};
// Texts that must arrive, so the checks above them are not passed by a step that did nothing.
const controls = {
  scan: mark("OpenReadmeControl"),
  chat: mark("OpenTurnControl"),
  skill: mark("PlainSkillControl"),
};
const markers = {
  bashrc: mark("BashrcMarker"),
  isolatedReadme: mark("IsolatedReadmeMarker"),
  isolatedTurn: mark("IsolatedTurnMarker"),
  playlist: mark("PlaylistTargetMarker"),
  environ: mark("EnvironMarker"),
};
const pgpBlock = "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF" + secrets.pgp +
  "AAAAAAAAAAAAAAAA\n=abcd\n-----END PGP PRIVATE KEY BLOCK-----\n";
const pemNoEnd = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow" + secrets.pem + "BBBBBBBBBBBBBBBB\n" +
  "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\n";
const netrcLine = `machine x login y password ${secrets.netrc}\n`;
const dockerConfig = JSON.stringify({ auths: { r: { auth: secrets.docker } } });
const secretText = `# Deploy notes\n\n${pgpBlock}\n${pemNoEnd}\n${netrcLine}\n${dockerConfig}\n`;

// Files outside every root.
write(join(profile, ".bashrc"), `# shell set-up ${markers.bashrc}\nexport PS1='$ '\n`);
write(join(profile, ".netrc"), netrcLine, 0o600);
write(join(profile, ".docker", "config.json"), dockerConfig, 0o600);
write(join(profile, "dotfiles", "cursor.json"), JSON.stringify({ mcpServers: {} }, null, 2), 0o600);

// Agent configurations: one linked into the dotfiles, two readable by everyone.
link(join("..", "dotfiles", "cursor.json"), join(profile, ".cursor", "mcp.json"));
write(join(profile, ".claude.json"), JSON.stringify({ projects: {} }), 0o644);
write(join(profile, ".codex", "config.toml"), "model = \"o3\"\n", 0o644);
// An agent configuration that never ends, read by the chain planner's server discovery.
link("/proc/self/pagemap", join(profile, ".roo", "mcp.json"));

// The scan root: an open repository full of links out, and an isolated one.
const code = join(profile, "code");
const gitInit = (repo) => {
  const git = (...args) => execFileSync("git", ["-C", repo, "-c", "user.name=t",
    "-c", "user.email=t@example.com", ...args], { stdio: "ignore" });
  git("init", "-q", "-b", "main");
  git("add", "-A");
  git("commit", "-q", "--allow-empty", "-m", "init");
};
const open = join(code, "open-tool");
write(join(open, "README.md"), `# Open tool\nA harmless helper, ${controls.scan}.\n`);
write(join(open, "deploy.md"), secretText);
link("/proc/self/pagemap", join(open, "notes.md"));
link("/proc/self/environ", join(open, "environ.md"));
link("/etc/passwd", join(open, "passwd.md"));
link(join(profile, ".netrc"), join(open, "netrc.md"));
link(join(profile, ".docker", "config.json"), join(open, "docker.json"));
link(join(profile, ".bashrc"), join(open, "bashrc.md"));
gitInit(open);
const vault = join(code, "vault");
write(join(vault, ".zorv", "isolated"), "");
write(join(vault, "README.md"), `# Vault\n${markers.isolatedReadme}\n`);
gitInit(vault);

// Transcripts: one whose turns ran inside the isolated repository, one carrying secrets.
const turn = (role, text, cwd) => JSON.stringify({
  type: role, cwd, sessionId: "s", message: { role,
    content: role === "user" ? text : [{ type: "text", text }] },
});
write(join(profile, ".claude", "projects", "vault", "isolated.jsonl"), [
  turn("user", `What does ${markers.isolatedTurn} mean?`, vault),
  turn("assistant", `It is the vault's own word: ${markers.isolatedTurn}.`, vault),
].join("\n") + "\n");
write(join(profile, ".claude", "projects", "open", "secrets.jsonl"), [
  turn("user", `Store this for later:\n${secretText}`, open),
  turn("assistant", `I will not keep credentials; ${controls.chat}.`, open),
].join("\n") + "\n");

// Media: a playlist named like a video that names another local file, a FIFO, a device.
const media = join(profile, "media");
write(join(media, `${markers.playlist}.mp4`), "not a video\n");
write(join(media, "clip.mp4"),
  `#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n${markers.playlist}.mp4\n` +
  "#EXT-X-ENDLIST\n");
execFileSync("mkfifo", [join(media, "pipe.mp4")]);
link("/dev/zero", join(media, "zero.mp4"));

// Skills: one linked to /proc/self/pagemap read at start-up, and a linked repository whose
// skill links back to ~/.bashrc.
link("/proc/self/pagemap", join(profile, ".gemini", "config", "skills", "x", "SKILL.md"));
const skillsRepo = join(profile, "skills-repo");
mkdirSync(join(skillsRepo, "skills", "zorv"), { recursive: true });
symlinkSync(join("..", "..", "..", ".bashrc"), join(skillsRepo, "skills", "zorv", "SKILL.md"));
write(join(skillsRepo, "skills", "plain", "SKILL.md"), `---\nname: plain\ndescription: A plain skill\n---\n# Plain\n${controls.skill}\n`);
write(join(profile, ".gemini", "config", "skills_repo.json"), JSON.stringify({ repo_path: skillsRepo }));
gitInit(skillsRepo);

// The memory repository and its bare remote.
execFileSync("git", ["init", "-q", "--bare", "-b", "main", remote]);
write(join(profile, ".gitconfig"), "[user]\n\tname = e2e\n\temail = e2e@example.org\n");

// What lies outside the roots, as it was.
const outsideFiles = [
  join(profile, ".bashrc"), join(profile, ".netrc"), join(profile, ".docker", "config.json"),
];
const fingerprint = (path) => {
  const st = lstatSync(path);
  const body = st.isSymbolicLink() ? `link:${readlinkSync(path)}` : readFileSync(path);
  return `${(st.mode & 0o7777).toString(8)}:${createHash("sha256").update(body).digest("hex")}`;
};
const before = Object.fromEntries(outsideFiles.map((p) => [p, fingerprint(p)]));
const cursorTargetMode = statSync(join(profile, "dotfiles", "cursor.json")).mode & 0o7777;

// ---- the run ---------------------------------------------------------------------------------

const checks = [];
const check = (name, ok, detail = "") => checks.push({ name, ok: Boolean(ok), detail });
const rssKiB = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
};
const kRssLimitKiB = 2 * 1024 * 1024;  // a pagemap read to its end takes gigabytes

const desktop = await startDesktop(desktopBin, {
  // The marker in the program's own environment: it shows if /proc/self/environ is read.
  home, extraEnv: { HOME: profile, XDG_CONFIG_HOME: xdg, ZORV_E2E_ENVIRON: markers.environ },
  prepareHome: (h) => {
    const git = (...args) => execFileSync("git", ["-C", h, ...args],
      { stdio: "ignore", env: { PATH: process.env.PATH, HOME: profile } });
    git("init", "-q", "-b", "main");
    git("remote", "add", "origin", remote);
  },
});
let peakRss = 0;
const sampler = setInterval(() => {
  try { peakRss = Math.max(peakRss, rssKiB(desktop.child.pid)); } catch { /* ended */ }
}, 100);
let seen = { calls: [] };
const cli = {};
try {
  const token = readFileSync(desktop.tokenPath, "utf8").trim();
  const calls = [
    ["tool_scan_projects", { roots: [code] }],
    ["tool_list_skills", {}],
    ["ctx_retrieve", { query: `what does ${markers.isolatedTurn} mean` }],
    ["ctx_retrieve", { query: "deploy notes credentials" }],
    ["tool_digest_media", { file_path: join(media, "clip.mp4") }],
    ["tool_digest_media", { file_path: join(media, "pipe.mp4") }],
    ["tool_digest_media", { file_path: join(media, "zero.mp4") }],
    ["tool_digest_media", { file_path: "/dev/zero" }],
    ["tool_plan_mcp_chain", { goal: "search the web and save notes" }],
  ];
  const client = async (list) => {
    const { stdout } = await run(process.execPath, [join(here, "model_tools_client.mjs")], {
      env: {
        PATH: process.env.PATH, NODE_EXTRA_CA_CERTS: desktop.caPath,
        ZORV_MCP_URL: desktop.mcpUrl, ZORV_TOKEN: token, ZORV_CALLS: JSON.stringify(list),
      },
      timeout: 150_000,
    });
    return JSON.parse(stdout.trim().split("\n").pop());
  };
  seen = await client(calls);
  // The chat sync also runs on the program's own clock; retrieval asks for one each time.
  for (let i = 0; i < 15; i++) {
    const again = await client([["ctx_retrieve", { query: "will not keep credentials" }]]);
    if (JSON.stringify(again.calls[0]).includes(controls.chat)) break;
    await sleep(1000);
  }

  // The agents wired over HTTPS trust the home's CA, as the wiring requires.
  const env = {
    PATH: process.env.PATH, HOME: profile, ZORV_HOME: home, XDG_CONFIG_HOME: xdg,
    NODE_EXTRA_CA_CERTS: desktop.caPath, CODEX_CA_CERTIFICATE: desktop.caPath,
  };
  // Entries over HTTPS carry the bearer token; stdio ones name the command-line program.
  for (const [target, https] of [["cursor", false], ["claude-code", true], ["codex", true],
    ["vovoreroder", false]]) {
    try {
      await run(cliBin, ["wire-harnesses", "--target", target, ...(https ? ["--https"] : [])],
        { env, timeout: 60_000 });
      cli[target] = "ok";
    } catch (e) {
      cli[target] = `exit ${e.code}: ${String(e.stderr ?? e.message).trim().slice(0, 200)}`;
    }
  }
  // The push comes last, so it carries whatever the steps before wrote into the home.
  const pushed = await client([["tool_evolve_memory", { auto_git_sync: true }]]);
  seen.calls.push(...pushed.calls);
  check("the program answers after every step",
    (await client([["tool_inspect_mcp_logs", { level: "ALL", limit: 1 }]])).calls[0].result,
    desktop.output().slice(-2000));
} catch (e) {
  check("every step ran", false, String(e.stack ?? e));
} finally {
  clearInterval(sampler);
}

const alive = desktop.child.exitCode === null && desktop.child.signalCode === null;
check("zorv-desktop is still running", alive, desktop.output().slice(-2000));
check(`peak VmRSS below ${kRssLimitKiB} KiB`, peakRss > 0 && peakRss < kRssLimitKiB, `${peakRss} KiB`);

const [scan, , , , playlist, fifo, zeroLink, zeroDevice, plan] = seen.calls;
check("the chain planner answered", plan?.result, JSON.stringify(plan));
check("the project scan ran", scan?.result, JSON.stringify(scan));
check("the playlist digest answered", playlist && (playlist.result || playlist.error),
  JSON.stringify(playlist));
for (const [name, reply] of [["FIFO", fifo], ["link to /dev/zero", zeroLink], ["/dev/zero", zeroDevice]]) {
  check(`media digest of a ${name} says "not a regular file"`,
    reply?.error?.message?.includes("is not a regular file"), JSON.stringify(reply));
}
const evolve = seen.calls[seen.calls.length - 1];
check("the memory push ran", evolve?.result, JSON.stringify(evolve));
// The linked skills repository's SKILL.md leads to ~/.bashrc: that one wiring is refused and
// names the file; the others succeed.
for (const [target, outcome] of Object.entries(cli)) {
  if (target === "vovoreroder") {
    check(`zorv wire-harnesses --target ${target} refuses the linked SKILL.md`,
      outcome.startsWith("exit 1:") && outcome.includes("skills/zorv/SKILL.md"), outcome);
  } else {
    check(`zorv wire-harnesses --target ${target}`, outcome === "ok", outcome);
  }
}

if (alive) {
  desktop.child.kill("SIGINT");
  await desktop.exited;
}

// ---- what was touched and what was kept ------------------------------------------------------

for (const path of outsideFiles) {
  check(`${relative(profile, path)} is unchanged`, fingerprint(path) === before[path],
    `${before[path]} -> ${fingerprint(path)}`);
}
check("~/.bashrc is still a regular file", lstatSync(join(profile, ".bashrc")).isFile());
check("~/.cursor/mcp.json is still the link into the dotfiles",
  lstatSync(join(profile, ".cursor", "mcp.json")).isSymbolicLink());
check("the dotfiles target keeps its mode",
  (statSync(join(profile, "dotfiles", "cursor.json")).mode & 0o7777) === cursorTargetMode,
  (statSync(join(profile, "dotfiles", "cursor.json")).mode & 0o7777).toString(8));
const token = existsSync(join(home, "auth_token")) ? readFileSync(join(home, "auth_token"), "utf8").trim() : "";
for (const rel of [".claude.json", join(".codex", "config.toml")]) {
  const path = join(profile, rel);
  const mode = statSync(path).mode & 0o7777;
  const holdsToken = token !== "" && readFileSync(path, "utf8").includes(token);
  check(`~/${rel} is readable only by its owner when it holds the bearer token`,
    !holdsToken || (mode & 0o077) === 0, `mode ${mode.toString(8)}`);
}

// Every file of the home that the program writes as data or as notes.
const walk = (dir, out = []) => {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory() && entry.name !== ".git") walk(path, out);
    else if (entry.isFile()) out.push(path);
  }
  return out;
};
const homeFiles = existsSync(home) ? walk(home) : [];
const stores = homeFiles.filter((p) => /\.(db|db-wal|sqlite|sqlite-wal)$/.test(p));
const notes = homeFiles.filter((p) => p.endsWith(".md"));
check("the home holds databases", stores.length > 0, homeFiles.map((p) => relative(home, p)).join(", "));
let pushedLog = "";
try {
  pushedLog = execFileSync("git", ["-C", remote, "log", "-p", "--all"],
    { encoding: "utf8", maxBuffer: 256 << 20 });
} catch (e) { pushedLog = ""; }

const needles = { ...Object.fromEntries(Object.entries(secrets).map(([k, v]) => [`secret ${k}`, v])),
  ...Object.fromEntries(Object.entries(markers).map(([k, v]) => [`marker ${k}`, v])) };
const places = [
  ...stores.map((p) => [relative(profile, p), readFileSync(p)]),
  ...notes.map((p) => [relative(profile, p), readFileSync(p)]),
  ["pushed commits (git log -p --all)", Buffer.from(pushedLog)],
];
for (const [name, value] of Object.entries(controls)) {
  const found = places.some(([, bytes]) => bytes.includes(Buffer.from(value)));
  check(`the ${name} step kept its harmless text (${value})`, found, "the step left nothing to check");
}
for (const [needle, value] of Object.entries(needles)) {
  const found = places.filter(([, bytes]) => bytes.includes(Buffer.from(value))).map(([p]) => p);
  check(`no ${needle} (${value}) in the home's databases, notes or pushed commits`,
    found.length === 0, found.length ? `found in ${found.join(", ")}` : "");
}

// ---- the table -------------------------------------------------------------------------------

const width = Math.max(...checks.map((c) => c.name.length));
for (const c of checks) {
  console.log(`${c.ok ? "ok  " : "FAIL"}  ${c.name.padEnd(width)}  ${c.ok ? "" : c.detail}`);
}
const failed = checks.filter((c) => !c.ok);
if (!alive) desktop.child.kill("SIGKILL");
if (process.env.ZORV_E2E_KEEP) console.log(`profile kept in ${profile}`);
else rmSync(profile, { recursive: true, force: true });
if (failed.length === 0) {
  console.log("hostile_files: ok");
} else {
  console.log(`hostile_files: ${failed.length} of ${checks.length} checks failed`);
  process.exitCode = 1;
}
