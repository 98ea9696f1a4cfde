// What a process holds of its SQLite databases, read from /proc: the database files it has
// open and the POSIX locks it holds on them (each descriptor's fdinfo). SQLite's locks belong
// to the process and the file, so any other descriptor of a database file closed in that
// process drops them all; the next connection of another process then believes it is alone
// and deletes the write-ahead log still in use. `assertHoldsDatabaseLocks` fails loudly when
// that has happened.
import { execFile } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import assert from "node:assert/strict";

const DB_FILE = /\.db(-shm)?$/;

// Whether `pid` holds a POSIX lock through descriptor `fd`: the `lock:` lines of its fdinfo
// ("lock:\t1: POSIX  ADVISORY  READ 1234 08:01:5678 128 128"). The kernel writes one
// descriptor's fdinfo whole; /proc/locks comes in pieces while the machine's lock table
// changes, and can miss a lock that is held.
export function descriptorHoldsLock(pid, fd) {
  let info;
  try { info = readFileSync(`/proc/${pid}/fdinfo/${fd}`, "utf8"); } catch { return false; }
  return info.split("\n").some((line) => {
    const words = line.trim().split(/\s+/);
    return words[0] === "lock:" && words[2] === "POSIX";
  });
}

// The database files and shared-memory files `pid` has open: [{fd, path, inode, deleted}].
export function openDatabaseFiles(pid) {
  const out = [];
  let fds = [];
  try { fds = readdirSync(`/proc/${pid}/fd`); } catch { return out; }
  for (const fd of fds) {
    let target;
    try { target = readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    const deleted = target.endsWith(" (deleted)");
    const path = deleted ? target.slice(0, -" (deleted)".length) : target;
    if (!DB_FILE.test(path) && !/\.db-wal$/.test(path)) continue;
    let inode;
    try { inode = String(statSync(`/proc/${pid}/fd/${fd}`).ino); } catch { continue; }
    out.push({ fd, path, inode, deleted });
  }
  return out;
}

// What is wrong with `pid`'s hold on its databases: a database or -shm file open without a
// lock of the process on it, or a database companion deleted while still open. Files opened
// in the middle of the look (a connection being made) are asked about again.
export function databaseLockProblems(pid) {
  const before = openDatabaseFiles(pid);
  // A lock shows under the descriptor it was taken through: the inode is locked when any of
  // the process's descriptors of it shows one.
  const locks = new Set(before.filter((f) => descriptorHoldsLock(pid, f.fd)).map((f) => f.inode));
  const after = new Set(openDatabaseFiles(pid).map((f) => `${f.fd}:${f.inode}`));
  const problems = [];
  for (const f of before) {
    if (!after.has(`${f.fd}:${f.inode}`)) continue;
    if (f.deleted) problems.push(`${f.path} is deleted but still open (fd ${f.fd})`);
    else if (DB_FILE.test(f.path) && !locks.has(f.inode)) {
      problems.push(`no lock on ${f.path} (fd ${f.fd}, inode ${f.inode})`);
    }
  }
  return problems;
}

// Throws, naming `after`, when `pid` lost a lock on an open database. A lock seen missing is
// looked at twice more: a connection opening or closing at that moment holds none yet.
export async function assertHoldsDatabaseLocks(pid, after) {
  let problems = [];
  for (let i = 0; i < 3; i++) {
    problems = databaseLockProblems(pid);
    if (problems.length === 0) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`after ${after}: the process lost its SQLite locks: ${problems.join("; ")}`);
}

// The files of a home that SQLite keeps, for the spellings a caller may use to reach them.
export function databaseSpellings(home, linkDir) {
  return {
    db: `${home}/shared.db`,
    shm: `${home}/shared.db-shm`,
    dotted: `${home}/agents/../shared.db`,
    symlink: `${linkDir}/notes-link.md`,
    hardlink: `${linkDir}/notes-hard.md`,
  };
}

const run = promisify(execFile);

// One statement through the `sqlite3` program, as a user at a terminal runs it beside us.
export const sqlite3 = async (db, statement) =>
  (await run("sqlite3", ["-cmd", ".timeout 10000", db, statement], { timeout: 30_000 })).stdout.trim();

// The home's databases: shared.db and every agent's.
export function homeDatabases(home) {
  return [join(home, "shared.db"), ...readdirSync(join(home, "agents"))
    .filter((n) => n.endsWith(".db")).map((n) => join(home, "agents", n))];
}

// Every database of the home passes `PRAGMA integrity_check`, and each acknowledged commit
// (a marker in its text) is a memory chunk in one of them.
export async function assertCommitsKept(home, marks) {
  let chunks = "";
  for (const db of homeDatabases(home)) {
    assert.equal(await sqlite3(db, "PRAGMA integrity_check"), "ok", db);
    const dump = (await run("sqlite3", [db, ".dump chunks"], { timeout: 60_000, maxBuffer: 512 * 1024 * 1024 })).stdout;
    chunks += dump.split("\n").filter((l) => l.startsWith("INSERT INTO chunks ")).join("\n");
  }
  const lost = marks.filter((mark) => !chunks.includes(mark));
  assert.deepEqual(lost, [], "acknowledged commits missing from every database");
}

// Ends the desktop's side of a lock test: the desktop killed, its home and the test's folder
// of links removed, and the process ended with the failure's stack (1) or 0.
export function endLockTest(desktop, links, failure) {
  desktop.child.kill("SIGKILL");
  rmSync(desktop.home, { recursive: true, force: true });
  rmSync(links, { recursive: true, force: true });
  if (failure) {
    console.error(failure.stack ?? failure);
    process.exit(1);
  }
  process.exit(0);
}
