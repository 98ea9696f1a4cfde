#!/usr/bin/env python3
"""Refuses opens of files by path outside the one opener.

Closing any descriptor of a database file drops the process's SQLite locks on it, so every
file the program is given or finds is opened through `util::open_guarded`
(`zorv-core/src/util/database_files.cpp`), which checks the file before it opens it and opens
the very file it checked. This script lists every other call in the program's sources that
opens a file by its path; each must be in the table below, with the reason it is safe.
Usage: check_raw_opens.py [--list]
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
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
    "zorv-core/src/platform/mounts.cpp": (1, "/proc/self/mounts"),
    "zorv-core/src/platform/net_interfaces.cpp": (1, "/proc/net/route"),
    "zorv-core/src/platform/process_cpu.cpp": (1, "/proc/<pid>/stat"),
    "zorv-core/src/platform/machine_info.cpp": (4, "/proc/meminfo, /proc/cpuinfo, /proc/self/mounts"),
    "zorv-core/src/storage/sqlite.cpp": (1, "SQLite's own open of a database"),
    "apps/desktop/src/main_window.cpp": (1, "Qt resources compiled into the program (':/...')"),
    "apps/desktop/src/page_host.cpp": (1, "Qt resources compiled into the program (':/...')"),
}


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
    if problems:
        print("Files opened by path outside util::open_guarded (use the opener, or add the file to "
              "scripts/check_raw_opens.py with the reason it is safe):", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
