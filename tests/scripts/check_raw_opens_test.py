#!/usr/bin/env python3
"""The direct-road checker refuses every way of reaching an opener from a file not listed for it,
and passes the tree as it is."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_raw_opens.py"
SOURCES = ["zorv-core/src", "zorv-server/src", "zorv-ui-bridge/src", "apps/cli/src", "apps/desktop/src"]

# (name, text of a planted file in a module that may not open a connection of its own)
PLANTED = [
    ("a plain call", "auto c = storage::open_direct_connection(path);\n"),
    ("the opener taken by address", "auto* open = &storage::open_direct_connection;\n"),
    ("the call's ( on the next line", "auto c = storage::open_direct_connection\n    (path);\n"),
    ("Connection::open with its namespace", "auto c = storage::Connection::open(path, flags);\n"),
    ("a catalog opener in a block after a comment", "/* reads */ auto db = open_catalog_db(home);\n"),
    ("a file opened by path", "FILE* f = fopen(path.c_str(), \"rb\");\n"),
]
# Mentions that are not roads: comments and strings.
HARMLESS = (
    "// open_direct_connection is storage's\n"
    "/* Connection::open\n   open_catalog_db */\n"
    "const char* text = \"open_direct_connection(\";\n"
)


def run(tree):
    return subprocess.run([sys.executable, str(CHECK), "--root", str(tree)],
                          capture_output=True, text=True, timeout=120)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp)
        for top in SOURCES:
            shutil.copytree(ROOT / top, tree / top)
        if run(tree).returncode != 0:
            failures.append("the unchanged tree was refused:\n" + run(tree).stderr)
        planted = tree / "zorv-core/src/learning/planted.cpp"
        planted.write_text(HARMLESS)
        result = run(tree)
        if result.returncode != 0:
            failures.append("comments and strings were taken for roads:\n" + result.stderr)
        for name, text in PLANTED:
            planted.write_text(text)
            result = run(tree)
            if result.returncode == 0 or "planted.cpp" not in result.stderr:
                failures.append(f"{name}: not refused")
    for f in failures:
        print(f, file=sys.stderr)
    if not failures:
        print(f"check_raw_opens: {len(PLANTED)} planted roads refused, comments and strings passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
