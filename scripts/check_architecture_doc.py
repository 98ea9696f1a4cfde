#!/usr/bin/env python3
"""Checks that ARCHITECTURE.md still describes the tree it sits in.

The check fails, naming each one, when

  * a folder marked with a dagger (`util/` †: it holds a README.md with the module's detail)
    has no README.md;
  * a path the document names does not exist: a link target, or a backquoted name that is a
    path (it holds a "/" and no space). A path is looked for from the repository root, then
    from each source root (`storage/db_router.hpp` is zorv-core's) and the page folder
    (`panels/`); a placeholder segment (`<group>_tools.cpp`) or `*` must match some file;
  * a file or folder a `header` line of the layers block confines a header family to is gone;
  * a module of the layers block is not named in the module map (the section "Module map",
    where each module appears in backquotes, with or without its trailing "/").

Usage: scripts/check_architecture_doc.py
"""

import glob
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DOC = "ARCHITECTURE.md"
# Where a path that does not start at the repository root may be written from.
BASES = ["", "zorv-core/src", "zorv-ui-bridge/src", "zorv-server/src", "apps/desktop/src",
         "apps/cli/src", "apps/desktop/ui", "apps/desktop"]
CODE_SPAN = re.compile(r"`([^`\n]+)`")
LINK = re.compile(r"\]\(([^)\s]+)\)")
PLACEHOLDER = re.compile(r"<[^>/]*>")
# A folder whose README.md holds its detail: "`util/` †", "(`apps/cli/src`) †".
README_MARK = re.compile(r"`([^`\n]+)`\)?\s*\u2020")


def split_doc(text):
    """(prose lines, layers block lines) of the document."""
    lines = text.splitlines()
    prose, block, inside = [], [], False
    for line in lines:
        if line.strip() == "```layers":
            inside = True
        elif inside and line.strip() == "```":
            inside = False
        elif inside:
            block.append(line)
        else:
            prose.append(line)
    return prose, block


def layer_rows(block):
    """(module names, header file entries) of the layers block."""
    modules, header_files = [], []
    for raw in block:
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("header "):
            header_files += line.partition(":")[2].split()
        else:
            modules.append(line.partition(":")[0].strip())
    return modules, header_files


def is_path(span):
    if " " in span or "(" in span or "://" in span or span.startswith(("~", "-", ".zorv")):
        return False
    return "/" in span


def exists(path):
    """Whether `path` names something from one of BASES."""
    path = path.split("#", 1)[0]
    if not path:
        return True
    pattern = PLACEHOLDER.sub("*", path)
    for base in BASES:
        full = os.path.join(ROOT, base, pattern)
        if "*" in pattern:
            if glob.glob(full):
                return True
        elif os.path.exists(full):
            return True
    return False


def folder_of(path):
    """The folder `path` names, from the first of BASES that holds it, or None."""
    for base in BASES:
        full = os.path.join(ROOT, base, path)
        if os.path.isdir(full):
            return full
    return None


def map_section(prose):
    out, inside = [], False
    for line in prose:
        if line.startswith("## "):
            inside = line.strip() == "## Module map"
        elif inside:
            out.append(line)
    return out


def main():
    with open(os.path.join(ROOT, DOC), encoding="utf-8") as f:
        prose, block = split_doc(f.read())
    problems = []

    named = []
    for line in prose:
        named += [s for s in CODE_SPAN.findall(line) if is_path(s)]
        named += [t for t in LINK.findall(line) if not re.match(r"^[a-z]+:", t)]
    seen = set()
    for path in named:
        if path not in seen and not exists(path):
            problems.append(f"{DOC}: names `{path}`, which does not exist")
        seen.add(path)

    for line in prose:
        for folder in README_MARK.findall(line):
            full = folder_of(folder)
            if full and not os.path.isfile(os.path.join(full, "README.md")):
                problems.append(f"{DOC}: `{folder}` is marked as holding a README.md, which it lacks")

    modules, header_files = layer_rows(block)
    for path in header_files:
        if not os.path.exists(os.path.join(ROOT, path)):
            problems.append(f"{DOC}: a header line names `{path}`, which does not exist")

    in_map = {s.rstrip("/") for line in map_section(prose) for s in CODE_SPAN.findall(line)}
    for module in modules:
        if module not in in_map:
            problems.append(f"{DOC}: module `{module}` of the layers block is missing from the module map")

    for p in problems:
        print(p)
    if problems:
        print(f"check_architecture_doc: {len(problems)} problem(s)")
        return 1
    print(f"check_architecture_doc: {len(seen)} paths and {len(modules)} modules agree with the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
