#!/usr/bin/env python3
"""Fails when the folders of one part of the tree include each other in a cycle, or when a
folder's CMake file builds a file of another folder.

    scripts/check-folder-cycles.py [ROOT] FOLDER

ROOT is what includes are written against (default: the project root); FOLDER, below ROOT, is
the part checked (e.g. network-manager). Each folder below FOLDER, nested ones on their own, is a
node; a file's #include "FOLDER/x/y.h" makes an edge from its folder to x. Every edge is listed
with one include that makes it, so a reader can check the graph by hand.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = {".h", ".hpp", ".cpp", ".cc"}


def folder_graph(root, folder):
    base = root / folder
    edges = {}  # (from, to) -> "file: include"
    for path in sorted(base.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        here = path.parent.relative_to(base).as_posix()
        for included in INCLUDE.findall(path.read_text(errors="replace")):
            if not included.startswith(folder + "/"):
                continue
            there = pathlib.PurePosixPath(included).parent.relative_to(folder).as_posix()
            if there != here:
                edges.setdefault((here, there), f"{path.relative_to(root)}: {included}")
    return edges


# A source path that climbs out of the folder that names it.
FOREIGN_SOURCE = re.compile(r"(?<![#\w])\.\./[^\s)]*")


def foreign_sources(root, folder):
    found = []
    for path in sorted((root / folder).rglob("*")):
        if path.name != "CMakeLists.txt" and path.suffix != ".cmake":
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            code = line.split("#", 1)[0]
            for match in FOREIGN_SOURCE.findall(code):
                found.append(f"{path.relative_to(root)}:{number}: {match}")
    return found


def find_cycle(edges):
    succ = {}
    for a, b in sorted(edges):
        succ.setdefault(a, []).append(b)
    state = {}  # absent: unseen; 1: on the path; 2: done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for nxt in succ.get(node, []):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        path.pop()
        state[node] = 2
        return None

    for node in sorted(succ):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main(argv):
    if len(argv) == 2:
        root, folder = pathlib.Path(__file__).resolve().parent.parent, argv[1]
    elif len(argv) == 3:
        root, folder = pathlib.Path(argv[1]).resolve(), argv[2]
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = folder.strip("/")
    if not (root / folder).is_dir():
        print(f"no folder {root / folder}", file=sys.stderr)
        return 2
    edges = folder_graph(root, folder)
    for (a, b), example in sorted(edges.items()):
        print(f"{a} -> {b}    ({example})")
    failed = False
    for place in foreign_sources(root, folder):
        print(f"builds a file of another folder: {place}", file=sys.stderr)
        failed = True
    cycle = find_cycle(edges)
    if cycle:
        print("cycle: " + " -> ".join(cycle), file=sys.stderr)
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {a} -> {b}: {edges[(a, b)]}", file=sys.stderr)
        return 1
    if failed:
        return 1
    print(f"{folder}: no include cycle between its folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
