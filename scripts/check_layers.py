#!/usr/bin/env python3
"""Checks that includes point down the layers.

Reads every `#include "..."` under core/src and python/src, gives each file the
layer of its module from scripts/layers.txt, and fails when a file includes a
file of a higher layer, when two modules include each other, or when a file
has no entry in the table.

    python3 scripts/check_layers.py [ROOT] [--table TABLE]

ROOT defaults to the repository holding this script; TABLE defaults to
ROOT/scripts/layers.txt.

Table format: one entry a line, `<module> <layer>`, under a section header
`[core/src]` or `[python/src]` naming the source root the entries are
relative to. `<module>` is a path without extension: it covers the files
`<module>.hpp` / `<module>.cpp` and everything under the folder `<module>/`;
the longest entry that covers a file wins. `#` starts a comment. A line
`allow <from-module> -> <to-module>` admits one include edge the rules would
refuse; each must carry a comment saying why. A line
`library <header-prefix> only <module>` lets only that module (of the section
it stands in) include the library headers `<header-prefix...>`.
"""

import os
import re
import sys

LAYERS = ["foundation", "records", "images", "measurements", "analyses", "drivers", "binding"]
SOURCE_ROOTS = ["core/src", "python/src"]
SOURCE_EXTS = (".hpp", ".cpp", ".h", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LIBRARY_INCLUDE_RE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')


class TableError(Exception):
    pass


def read_table(path):
    """Returns ({(root, module): layer}, {(from_module, to_module)},
    [(root, header_prefix, module)])."""
    entries = {}
    allowed = set()
    libraries = []
    section = None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            where = f"{path}:{lineno}"
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1].strip().rstrip("/")
                if section not in SOURCE_ROOTS:
                    raise TableError(f"{where}: unknown section [{section}]")
                continue
            if line.startswith("allow "):
                m = re.fullmatch(r"allow\s+(\S+)\s*->\s*(\S+)", line)
                if not m:
                    raise TableError(f"{where}: expected `allow <module> -> <module>`")
                allowed.add((m.group(1), m.group(2)))
                continue
            if line.startswith("library "):
                m = re.fullmatch(r"library\s+(\S+)\s+only\s+(\S+)", line)
                if not m:
                    raise TableError(f"{where}: expected `library <header-prefix> only <module>`")
                if section is None:
                    raise TableError(f"{where}: entry before any [core/src] or [python/src] section")
                libraries.append((section, m.group(1), m.group(2).rstrip("/")))
                continue
            parts = line.split()
            if len(parts) != 2:
                raise TableError(f"{where}: expected `<module> <layer>`")
            module, layer = parts[0].rstrip("/"), parts[1]
            if section is None:
                raise TableError(f"{where}: entry before any [core/src] or [python/src] section")
            if layer not in LAYERS:
                raise TableError(f"{where}: unknown layer `{layer}` (layers: {', '.join(LAYERS)})")
            key = (section, module)
            if key in entries:
                raise TableError(f"{where}: `{module}` listed twice")
            entries[key] = layer
    return entries, allowed, libraries


def module_of(entries, root, rel):
    """The longest table entry covering `rel` (a path relative to `root`)."""
    stem = os.path.splitext(rel)[0]
    best = None
    for (section, module) in entries:
        if section != root:
            continue
        if stem == module or rel.startswith(module + "/"):
            if best is None or len(module) > len(best):
                best = module
    return best


def source_files(base):
    for root in SOURCE_ROOTS:
        top = os.path.join(base, root)
        if not os.path.isdir(top):
            continue
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_EXTS):
                    full = os.path.join(dirpath, name)
                    yield root, os.path.relpath(full, top).replace(os.sep, "/")


def resolve(base, root, rel, target):
    """Finds the project file an include names, as (root, rel), or None for
    an include outside the checked sources."""
    here = os.path.dirname(os.path.join(base, root, rel))
    candidates = [os.path.join(here, target)] + [os.path.join(base, r, target) for r in SOURCE_ROOTS]
    for cand in candidates:
        cand = os.path.normpath(cand)
        if os.path.isfile(cand):
            for r in SOURCE_ROOTS:
                top = os.path.normpath(os.path.join(base, r))
                if cand.startswith(top + os.sep):
                    return r, os.path.relpath(cand, top).replace(os.sep, "/")
    return None


def label(root, module):
    return module if root == "core/src" else f"{root}:{module}"


def check(base, table_path):
    entries, allowed, libraries = read_table(table_path)
    problems = []
    edges = {}  # (from_label, to_label) -> first (file, include)
    layer_of = {}
    for root, rel in source_files(base):
        module = module_of(entries, root, rel)
        if module is None:
            problems.append(f"{root}/{rel}: no layer for this file in {os.path.relpath(table_path, base)}")
            continue
        layer_of[label(root, module)] = entries[(root, module)]
        with open(os.path.join(base, root, rel), encoding="utf-8", errors="replace") as f:
            for lineno, line in enumerate(f, 1):
                lib = LIBRARY_INCLUDE_RE.match(line)
                if lib:
                    for lroot, prefix, owner in libraries:
                        if lroot == root and lib.group(1).startswith(prefix) and module != owner:
                            problems.append(f"{root}/{rel}:{lineno}: #include <{lib.group(1)}>: "
                                            f"only {label(root, owner)} uses <{prefix}...>")
                    continue
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                target = resolve(base, root, rel, m.group(1))
                if target is None:
                    continue
                troot, trel = target
                tmodule = module_of(entries, troot, trel)
                if tmodule is None:
                    continue  # reported when that file itself is walked
                src, dst = label(root, module), label(troot, tmodule)
                if src == dst:
                    continue
                layer_of[dst] = entries[(troot, tmodule)]
                edges.setdefault((src, dst), (f"{root}/{rel}:{lineno}", m.group(1)))
    for (src, dst), (where, inc) in sorted(edges.items()):
        if (src, dst) in allowed:
            continue
        lsrc, ldst = layer_of[src], layer_of[dst]
        if LAYERS.index(ldst) > LAYERS.index(lsrc):
            problems.append(
                f'{where}: #include "{inc}" goes up: {src} ({lsrc}) includes {dst} ({ldst})')
        elif (dst, src) in edges and (dst, src) not in allowed and src < dst:
            back_where, back_inc = edges[(dst, src)]
            problems.append(
                f'{where}: #include "{inc}" and {back_where}: #include "{back_inc}": '
                f"modules include each other: {src} ({lsrc}) and {dst} ({ldst})")
    return problems


def main(argv):
    args = list(argv[1:])
    table = None
    if "--table" in args:
        i = args.index("--table")
        if i + 1 >= len(args):
            print("check_layers: --table needs a path", file=sys.stderr)
            return 2
        table = args[i + 1]
        del args[i:i + 2]
    if len(args) > 1:
        print("usage: check_layers.py [ROOT] [--table TABLE]", file=sys.stderr)
        return 2
    base = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    table = table or os.path.join(base, "scripts", "layers.txt")
    try:
        problems = check(base, table)
    except (OSError, TableError) as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print("check_layers: includes point down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
