#!/usr/bin/env python3
"""Refuses opens of files by path outside the one opener.

Closing any descriptor of a database file drops the process's SQLite locks on it, so every
file the program is given or finds is opened through `util::open_guarded`
(`zorv-core/src/util/database_files.cpp`), which checks the file before it opens it and opens
the very file it checked. This script lists every other call in the program's sources that
opens a file by its path; each must be in the table below, with the reason it is safe.

It also names every road to a database that bypasses the stores the `DbRouter` hands out:
each call that opens an SQLite connection of its own (the direct-connection helper, the two
openers built on it, and `Connection::open` itself) may appear only in the files DIRECT lists
with it, each with its reason; any other module reads and writes through a store.
A name counts wherever code uses it, not only where a call's "(" follows it on the same line:
an opener taken by address, or called with its arguments on the next line, is a road too.
Usage: check_raw_opens.py [--list] [--root <tree>]
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
if "--root" in sys.argv:
    ROOT = pathlib.Path(sys.argv[sys.argv.index("--root") + 1]).resolve()
SOURCES = ["zorv-core/src", "zorv-server/src", "zorv-ui-bridge/src", "apps/cli/src", "apps/desktop/src"]

# Calls that open a file by name, in-process.
OPENS = re.compile(
    r"(?<![\w>])::(?:open|openat|open64|creat)\s*\("
    r"|(?<![\w.>])(?:fopen|freopen)\s*\("
    r"|std::(?:i|o)?fstream\b"
    r"|\b(?:fs|std::filesystem)::copy(?:_file)?\s*\("
    r"|\bQFile\s+\w+\s*\("
    r"|\bCreateSession\s*\("
    r"|\bzip_open\s*\("
    r"|\bsqlite3_open\w*\s*\(")

# file: (how many such calls it may hold, why they are safe)
ALLOWED = {
    "zorv-core/src/util/database_files.cpp": (
        2, "the opener itself: the O_PATH reference, its reopen, and the exclusive create"),
    "zorv-core/src/util/files.cpp": (
        1, "the atomic writer's temporary sibling: O_CREAT | O_EXCL, a new inode, never a file that was there"),
    "zorv-core/src/platform/file_status.cpp": (
        1, "create_file_exclusive: O_CREAT | O_EXCL | O_NOFOLLOW, never a file that was there"),
    "zorv-core/src/platform/confined_file.cpp": (
        6, "folders opened O_DIRECTORY (a folder is no database) and O_EXCL temporary files"),
    "zorv-core/src/platform/process.cpp": (1, "/dev/null for a child's standard streams"),
    "zorv-core/src/platform/mounts.cpp": (2, "/proc/self/mounts, /proc/self/mountinfo"),
    "zorv-core/src/platform/net_interfaces.cpp": (1, "/proc/net/route"),
    "zorv-core/src/platform/process_cpu.cpp": (1, "/proc/<pid>/stat"),
    "zorv-core/src/platform/machine_info.cpp": (4, "/proc/meminfo, /proc/cpuinfo, /proc/self/mounts"),
    "zorv-core/src/storage/sqlite.cpp": (1, "SQLite's own open of a database"),
    "apps/desktop/src/main_window.cpp": (1, "Qt resources compiled into the program (':/...')"),
    "apps/desktop/src/page_host.cpp": (1, "Qt resources compiled into the program (':/...')"),
}

# call: {file that may make it: why}. `zorv-core/src/storage/README.md` says the same in prose.
DIRECT = {
    "open_direct_connection": {
        "zorv-core/src/storage/direct_connection.hpp": "the declaration",
        "zorv-core/src/storage/direct_connection.cpp": "the helper itself",
        "zorv-core/src/storage/settings_store.cpp": (
            "program settings and the window's saved state, read before a router exists, and the "
            "shared opener the project catalog uses"),
        "zorv-core/src/storage/shared_db.cpp": (
            "skill usage analytics: counted inline by context retrieval, read by the window"),
        "zorv-core/src/storage/media_digest_cache.cpp": "the media digests' cache table",
        "zorv-core/src/storage/maintenance.cpp": (
            "the chat de-duplication of idle maintenance, given a database file's path"),
    },
    "open_shared_db_direct": {
        "zorv-core/src/storage/settings_store.hpp": "the declaration",
        "zorv-core/src/storage/settings_store.cpp": "the definition",
        "zorv-core/src/storage/chunk_catalog.cpp": "open_catalog_db, the project catalog's opener",
    },
    "open_catalog_db": {
        "zorv-core/src/storage/chunk_catalog.hpp": "the declaration",
        "zorv-core/src/storage/chunk_catalog.cpp": (
            "the definition, and the window's chat and memory chunk listings"),
        "zorv-core/src/projects/catalog.cpp": "the project catalog's reads and writes",
        "zorv-core/src/projects/isolation.cpp": "the isolated roots, read from the catalog",
        "zorv-core/src/projects/scan/deep_indexer.cpp": (
            "the scan's catalog look-up and registration of each repository"),
    },
    "Connection::open": {
        "zorv-core/src/storage/sqlite.cpp": "the definition",
        "zorv-core/src/storage/writer_queue.cpp": "a store's own writer and reader connections",
        "zorv-core/src/storage/direct_connection.cpp": "the direct-connection helper",
        "zorv-core/src/storage/db_copy.cpp": (
            "bundles: SQLite's online backup of a database into another file (export, import), "
            "and the read-only integrity check of a database file"),
    },
}
# Any use of the name in code: a call, its address, a call split over lines. `Connection::open`
# is also caught spelled with a namespace in front (`storage::Connection::open`).
DIRECT_CALL = {name: re.compile(r"(?<![\w])" + re.escape(name) + r"(?![\w])") for name in DIRECT}


def code_lines(text):
    """The lines of a C++ file with comments and string literals blanked out."""
    out = []
    in_block = False
    for line in text.splitlines():
        code = []
        i = 0
        while i < len(line):
            if in_block:
                end = line.find("*/", i)
                if end < 0:
                    i = len(line)
                    break
                in_block = False
                i = end + 2
                continue
            two = line[i:i + 2]
            if two == "//":
                break
            if two == "/*":
                in_block = True
                i += 2
                continue
            ch = line[i]
            if ch == '"' or ch == "'":
                j = i + 1
                while j < len(line) and line[j] != ch:
                    j += 2 if line[j] == "\\" else 1
                code.append(ch + ch)
                i = j + 1
                continue
            code.append(ch)
            i += 1
        out.append("".join(code))
    return out


def direct_calls_in(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    lines = text.splitlines()
    out = []
    for number, code in enumerate(code_lines(text), 1):
        line = lines[number - 1]
        for name, pattern in DIRECT_CALL.items():
            if pattern.search(code):
                out.append((name, number, line.strip()))
    return out


def calls_in(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    out = []
    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0]
        if OPENS.search(code):
            out.append((number, line.strip()))
    return out


def main():
    problems = []
    direct = []
    listing = "--list" in sys.argv
    for top in SOURCES:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in {".cpp", ".hpp", ".h"}:
                continue
            rel = path.relative_to(ROOT).as_posix()
            found = calls_in(path)
            if listing:
                for number, line in found:
                    print(f"{rel}:{number}: {line}")
            allowed, _ = ALLOWED.get(rel, (0, ""))
            if len(found) > allowed:
                for number, line in found:
                    problems.append(f"{rel}:{number}: {line}")
            for name, number, line in direct_calls_in(path):
                if listing:
                    print(f"{rel}:{number}: [{name}] {line}")
                if rel not in DIRECT[name]:
                    direct.append(f"{rel}:{number}: [{name}] {line}")
    if problems:
        print("Files opened by path outside util::open_guarded (use the opener, or add the file to "
              "scripts/check_raw_opens.py with the reason it is safe):", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
    if direct:
        print("SQLite connections opened outside the router's stores (go through a store, or add "
              "the file to DIRECT in scripts/check_raw_opens.py and to "
              "zorv-core/src/storage/README.md with the reason):", file=sys.stderr)
        for p in direct:
            print("  " + p, file=sys.stderr)
    return 1 if problems or direct else 0


if __name__ == "__main__":
    sys.exit(main())
