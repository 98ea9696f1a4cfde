#!/usr/bin/env python3
"""Checks that every #include in the sources follows the allowed module directions.

The table lives in one place: the fenced ```layers block of ARCHITECTURE.md. A module is a
path: every folder directly under zorv-core/src, zorv-ui-bridge/src or zorv-server/src, and
every deeper folder that has a row of its own (`projects/scan:`); a file belongs to the
longest module path that holds it. The whole of apps/desktop/src is the module `desktop`, and
the whole of apps/cli/src the module `cli`. Each row names the modules a module may include.
The check fails when

  * a source file includes a module its module may not use;
  * a module on disk has no row, or a row names a module that does not exist;
  * a row breaks the library direction (each library uses only itself and the libraries
    listed before it in LIBRARIES: zorv-core, zorv-ui-bridge, zorv-server, desktop, cli);
  * the allowed edges without the `!` marks (the known debts, each an edge that closes a
    circle today) form a circle, or a marked edge no longer closes one;
  * a confined header family (`header <prefix: files...`, or `header "prefix: ...` for a
    quoted include) is included outside its files; a file entry ending in "/" names every
    file under that folder;
  * a source file opens a namespace other than its module's: `zorv::` and the module path with
    `::` for `/` (zorv-ui-bridge's modules share `zorv::ui_bridge`, the programs use
    `zorv::desktop` and `zorv::cli`), or one nested in it. Also allowed: `zorv::record_kit`
    (a record's description specialises the kit's templates), the root `zorv` in the files of
    ROOT_EXPORTS, and blocks that only forward-declare another module's classes.

Usage: scripts/check_layers.py [--report]   (--report also prints the edges and circles)
"""

import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TABLE_FILE = "ARCHITECTURE.md"
# Library of each source root, lowest first; a library may use its own and the lower ones.
LIBRARIES = [
    ("zorv-core", "zorv-core/src"),
    ("zorv-ui-bridge", "zorv-ui-bridge/src"),
    ("zorv-server", "zorv-server/src"),
    ("desktop", "apps/desktop/src"),
    ("cli", "apps/cli/src"),
]
# Each program under apps/ is one module named after it.
APPS = {name for name, root in LIBRARIES if root.startswith("apps/")}
# The namespace every module of a library opens, when it is not the module path.
LIBRARY_NAMESPACE = {"zorv-ui-bridge": "zorv::ui_bridge", "desktop": "zorv::desktop",
                     "cli": "zorv::cli"}
# Files that also name their module's vocabulary in the root namespace `zorv`.
ROOT_EXPORTS = {"zorv-core/src/error/core_error.hpp", "zorv-core/src/util/json.hpp"}
NAMESPACE_OPEN = re.compile(r"^namespace (zorv(?:::\w+)*) \{")
FORWARD_DECL = re.compile(r"^\s*(?:class|struct) \w+;\s*$")
LEVEL = {name: i for i, (name, _) in enumerate(LIBRARIES)}
SOURCE_EXT = (".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


class TableError(Exception):
    pass


def read_table():
    """Returns ({module: {dep: is_debt}}, [(prefix, {files})]) from the fenced block."""
    path = os.path.join(ROOT, TABLE_FILE)
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next((i for i, l in enumerate(lines) if l.strip() == "```layers"), None)
    if start is None:
        raise TableError(f"{TABLE_FILE}: no ```layers block")
    rows, headers = {}, []
    for n in range(start + 1, len(lines)):
        raw = lines[n]
        if raw.strip() == "```":
            return rows, headers
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{TABLE_FILE}:{n + 1}"
        if line.startswith("header "):
            prefix, _, files = line[len("header "):].partition(":")
            prefix = prefix.strip()
            if not prefix.startswith(("<", '"')) or not files.strip():
                raise TableError(f"{where}: expected `header <prefix: file ...`")
            headers.append((prefix, set(files.split())))
            continue
        module, sep, deps = line.partition(":")
        module = module.strip()
        if not sep or not module or module in rows:
            raise TableError(f"{where}: expected one `module: deps...` row per module")
        row = {}
        for dep in deps.split():
            debt = dep.endswith("!")
            row[dep.rstrip("!")] = debt
        rows[module] = row
    raise TableError(f"{TABLE_FILE}: the ```layers block is not closed")


def module_folders(rows):
    """{module: library} for every module on disk: each top folder, and each deeper folder
    that has a row."""
    out = {}
    for lib, root in LIBRARIES:
        base = os.path.join(ROOT, root)
        if lib in APPS:
            out[lib] = lib
            continue
        for name in sorted(os.listdir(base)):
            if os.path.isdir(os.path.join(base, name)):
                out[name] = lib
        for name in sorted(rows):
            if "/" in name and os.path.isdir(os.path.join(base, name)):
                out[name] = lib
    return out


def longest_module(path, modules):
    """The longest module path that is `path` or holds it, or None."""
    parts = path.split("/")
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in modules:
            return candidate
    return None


def module_of(rel, modules):
    for lib, root in LIBRARIES:
        if rel.startswith(root + "/"):
            if lib in APPS:
                return lib
            inner = rel[len(root) + 1:]
            folder = inner.rsplit("/", 1)[0] if "/" in inner else ""
            return longest_module(folder, modules)
    return None


def namespace_of(module, modules):
    lib = modules[module]
    return LIBRARY_NAMESPACE.get(lib) or "zorv::" + module.replace("/", "::")


def check_namespaces(modules):
    """Every namespace a source file opens belongs to its module (see the module text)."""
    problems = []
    for rel in source_files():
        module = module_of(rel, modules)
        if module is None:
            continue
        own = namespace_of(module, modules)
        with open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for n, text in enumerate(lines):
            m = NAMESPACE_OPEN.match(text)
            if not m:
                continue
            ns = m.group(1)
            if ns == own or ns.startswith(own + "::") or ns == "zorv::record_kit":
                continue
            if ns == "zorv" and rel in ROOT_EXPORTS:
                continue
            body = []
            for later in lines[n + 1:]:
                if later.startswith("}"):
                    break
                body.append(later)
            if all(not b.strip() or b.strip().startswith("//") or FORWARD_DECL.match(b)
                   for b in body):
                continue
            problems.append(f"{rel}:{n + 1}: namespace `{ns}` in module `{module}`, whose "
                            f"namespace is `{own}`")
    return problems


def source_files():
    for _, root in LIBRARIES:
        for dirpath, dirs, files in os.walk(os.path.join(ROOT, root)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_EXT):
                    yield os.path.relpath(os.path.join(dirpath, name), ROOT)


def resolve(rel, name):
    """The repository path a quoted include names, as the compiler finds it, or None."""
    candidates = [os.path.join(os.path.dirname(rel), name)]
    candidates += [os.path.join(root, name) for _, root in LIBRARIES]
    for c in candidates:
        c = os.path.normpath(c)
        if os.path.isfile(os.path.join(ROOT, c)):
            return c
    return None


def scan(modules):
    """Yields (file, line, kind, target, text): kind 'module' or 'header'."""
    for rel in source_files():
        with open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace") as f:
            for n, text in enumerate(f, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                delim, name = m.groups()
                text = text.strip()
                yield rel, n, "header", delim + name, text
                if delim == "<":
                    continue
                target = resolve(rel, name)
                if target is not None:
                    yield rel, n, "module", module_of(target, modules), text
                elif "/" in name and longest_module(name.rsplit("/", 1)[0], modules):
                    # A header that does not exist (yet) still names its module.
                    yield rel, n, "module", longest_module(name.rsplit("/", 1)[0], modules), text


def circles(graph):
    """Strongly connected components with more than one module (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def check_table(rows, modules):
    problems = []
    for m in sorted(set(modules) - set(rows)):
        problems.append(f"{TABLE_FILE}: module `{m}` ({modules[m]}) has no row in the layers table")
    for m, deps in sorted(rows.items()):
        if m not in modules:
            problems.append(f"{TABLE_FILE}: row `{m}` names no module folder")
            continue
        for d in sorted(deps):
            if d not in modules:
                problems.append(f"{TABLE_FILE}: `{m}` may use `{d}`, which is no module folder")
            elif LEVEL[modules[d]] > LEVEL[modules[m]]:
                problems.append(f"{TABLE_FILE}: `{m}` ({modules[m]}) may not use `{d}` "
                                f"({modules[d]}): a library never includes one above it")
    # Without the debts the table must be free of circles; a debt must still close one.
    sound = {m: {d for d, debt in deps.items() if not debt} for m, deps in rows.items()}
    for comp in circles(sound):
        inner = [f"{m} -> {d}" for m in comp for d in sorted(sound[m]) if d in comp]
        problems.append(f"{TABLE_FILE}: the allowed edges {', '.join(inner)} form a circle "
                        f"(through {', '.join(comp)}); a new circle is not allowed")
    whole = {m: set(deps) for m, deps in rows.items()}
    comp_of = {m: i for i, comp in enumerate(circles(whole)) for m in comp}
    for m, deps in sorted(rows.items()):
        for d, debt in sorted(deps.items()):
            if debt and not (m in comp_of and comp_of.get(d) == comp_of[m]):
                problems.append(f"{TABLE_FILE}: `{m}: {d}!` no longer closes a circle; drop the `!`")
    return problems


def confined_to(rel, files):
    return rel in files or any(f.endswith("/") and rel.startswith(f) for f in files)


def main(argv):
    report = "--report" in argv[1:]
    try:
        rows, headers = read_table()
    except TableError as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    modules = module_folders(rows)
    problems = check_table(rows, modules) + check_namespaces(modules)
    edges = {}
    for rel, n, kind, target, text in scan(modules):
        src = module_of(rel, modules)
        where = f"{rel}:{n}"
        if kind == "header":
            for prefix, files in headers:
                if target.startswith(prefix) and not confined_to(rel, files):
                    problems.append(f"{where}: `{text}`: {prefix}... headers may only be included "
                                    f"by {', '.join(sorted(files))}")
            continue
        if target is None or target == src:
            continue
        edges.setdefault((src, target), []).append(where)
        if target not in rows.get(src, {}):
            lib_s, lib_t = modules.get(src, "?"), modules.get(target, "?")
            why = (f"{lib_s} never includes {lib_t}" if LEVEL.get(lib_t, 0) > LEVEL.get(lib_s, 0)
                   else f"`{src}` may use: {' '.join(sorted(rows.get(src, {}))) or 'nothing'}")
            problems.append(f"{where}: forbidden include {src} -> {target} ({why}): `{text}`")
    if report:
        print("edges (module -> module: include lines):")
        for (s, t), wheres in sorted(edges.items()):
            mark = " !" if rows.get(s, {}).get(t) else ""
            print(f"  {s} -> {t}: {len(wheres)}{mark}")
        print("circles:")
        for comp in circles({s: {t for (a, t) in edges if a == s} for (s, _) in edges}):
            print("  one circle through " + ", ".join(comp))
        unused = [(m, d) for m, deps in rows.items() for d in deps if (m, d) not in edges]
        if unused:
            print("allowed but unused: " + ", ".join(f"{m} -> {d}" for m, d in sorted(unused)))
    if problems:
        for p in problems:
            print(p, file=sys.stderr)
        print(f"check_layers: {len(problems)} problem(s); the allowed directions are the ```layers "
              f"block of {TABLE_FILE}", file=sys.stderr)
        return 1
    print(f"check_layers: {sum(len(w) for w in edges.values())} includes across "
          f"{len(edges)} module edges follow {TABLE_FILE}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
