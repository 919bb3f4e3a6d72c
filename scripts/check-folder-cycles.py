#!/usr/bin/env python3
"""Fails when the folders of one part of the tree include each other in a cycle, or when a
folder's CMake file builds a file of another folder; with --tree, when a top-level folder uses
one the folder rule below does not allow.

    scripts/check-folder-cycles.py [ROOT] FOLDER
    scripts/check-folder-cycles.py --tree [ROOT]

ROOT is what includes are written against (default: the project root); FOLDER, below ROOT, is
the part checked (e.g. network-manager). Each folder below FOLDER, nested ones on their own, is a
node; a file's #include "FOLDER/x/y.h" makes an edge from its folder to x. Every edge is listed
with one include that makes it, so a reader can check the graph by hand.

With --tree each top-level folder is a node, and a file's #include "x/..." makes an edge to the
top-level folder x, as does a CMake file's link of a target that x's CMake files define. Every
top-level folder must have a row in FOLDER_RULE; an edge the rule does not allow, or a cycle,
fails the check.
"""

import pathlib
import re
import sys

# The folder rule: every top-level folder and its kind. A folder may use (include, link) another
# by kind only: a library other libraries; a program libraries; development code (tools, test
# support) libraries, programs and other development code; tests and benchmarks all of those.
# Test code beside the code it tests (*_test.*, *_fuzz.*, test targets) may also use development
# code, and its edges are left out of the cycle check (a test's fixture may use the folder it
# tests). So nothing shipped uses development code, tests or benchmarks, and only development
# code and tests use a program. The README's Layout section shows this table.
FOLDER_RULE = """
common           library
contracts        library
uds              library
platform         library
plugin-lib       library
window-shell     library
desktop          library
web              library
network-manager  program
helper           program
keychain         program
main-window      program
tray             program
uninstaller      program
vpn              program
tools            development
scripts          development
tests            test
bench            test
"""

MAY_USE = {
    "library": {"library"},
    "program": {"library"},
    "development": {"library", "program", "development"},
    "test": {"library", "program", "development"},
}
TEST_CODE = re.compile(r"_(test|fuzz)\.[^/]*$")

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


def folder_rule():
    rule = {}
    for line in FOLDER_RULE.strip().splitlines():
        folder, kind = line.split()
        assert kind in MAY_USE, line
        rule[folder] = kind
    return rule


def top_folders(root):
    """The top-level folders of the tree: not hidden, no build tree, no npm folder."""
    return sorted(p.name for p in root.iterdir()
                  if p.is_dir() and not p.name.startswith(".") and p.name != "node_modules"
                  and not (p / "CMakeCache.txt").exists())


def tree_sources(root, folder):
    for path in sorted((root / folder).rglob("*")):
        if path.suffix not in SOURCES | {".c"} or not path.is_file():
            continue
        parts = path.relative_to(root).parts
        if "node_modules" in parts:
            continue
        yield path


# CMake calls that define or link targets; the arguments hold no parentheses.
CMAKE_CALL = re.compile(
    r"\b(add_library|add_executable|wm_unit_test|wm_fuzz_target|target_link_libraries)\s*"
    r"\(([^()]*)\)", re.IGNORECASE)
TEST_TARGET = re.compile(r"(^|[_-])(test|fuzz)([_-]|$)")


def cmake_files(root, folder):
    for path in sorted((root / folder).rglob("*")):
        if (path.name == "CMakeLists.txt" or path.suffix == ".cmake") and path.is_file():
            if "node_modules" not in path.relative_to(root).parts:
                yield path


def cmake_calls(path):
    lines = [line.split("#", 1)[0] for line in path.read_text(errors="replace").splitlines()]
    for match in CMAKE_CALL.finditer("\n".join(lines)):
        args = match.group(2).split()
        if args:
            yield match.group(1).lower(), args


def link_edges(root, tops, edges, test_edges):
    """Adds an edge for each project target linked from a CMake file of another folder."""
    home, links = {}, []
    for folder in tops:
        for path in cmake_files(root, folder):
            for call, args in cmake_calls(path):
                if call != "target_link_libraries":
                    home.setdefault(args[0], folder)
                test = call in ("wm_unit_test", "wm_fuzz_target")
                if call == "wm_unit_test":
                    used = args[args.index("LIBS") + 1:] if "LIBS" in args else []
                elif call == "wm_fuzz_target":
                    used = args[2:]
                elif call == "target_link_libraries":
                    used = [a for a in args[1:] if a not in ("PUBLIC", "PRIVATE", "INTERFACE")]
                else:
                    continue
                links.append((folder, path, args[0], used, test))
    for folder, path, target, used, test in links:
        test = test or bool(TEST_TARGET.search(target))
        for name in used:
            there = home.get(name)
            if there and there != folder:
                found = test_edges if test else edges
                found.setdefault((folder, there),
                                 f"{path.relative_to(root)}: links {target} to {name}")


def tree_graph(root, tops):
    """Top-level edges, each with one include or link that makes it; test code's apart."""
    edges, test_edges = {}, {}
    for folder in tops:
        for path in tree_sources(root, folder):
            test = bool(TEST_CODE.search(path.name))
            for included in INCLUDE.findall(path.read_text(errors="replace")):
                there = included.split("/", 1)[0]
                if "/" not in included or there not in tops or there == folder:
                    continue
                found = test_edges if test else edges
                found.setdefault((folder, there), f"{path.relative_to(root)}: {included}")
    link_edges(root, tops, edges, test_edges)
    return edges, test_edges


def check_tree(root):
    rule = folder_rule()
    tops = top_folders(root)
    failed = False
    for folder in tops:
        if folder not in rule:
            print(f"{folder}: not in the folder rule (scripts/check-folder-cycles.py)",
                  file=sys.stderr)
            failed = True
    edges, test_edges = tree_graph(root, tops)
    for (a, b), example in sorted(edges.items()):
        print(f"{a} -> {b}    ({example})")
    for (a, b), example in sorted(test_edges.items()):
        if (a, b) not in edges:
            print(f"{a} -> {b}    (tests only: {example})")
    for (a, b), example in sorted(edges.items()):
        if a in rule and b in rule and rule[b] not in MAY_USE[rule[a]]:
            print(f"forbidden: {a} ({rule[a]}) uses {b} ({rule[b]}): {example}", file=sys.stderr)
            failed = True
    for (a, b), example in sorted(test_edges.items()):
        allowed = MAY_USE.get(rule.get(a), set()) | {"development"}
        if a in rule and b in rule and rule[b] not in allowed:
            print(f"forbidden: {a} ({rule[a]}) test code uses {b} ({rule[b]}): {example}",
                  file=sys.stderr)
            failed = True
    # Test code stands above what it tests (its fixtures use the folder it sits in), so only the
    # other edges must form no cycle.
    if report_cycle(edges):
        failed = True
    if failed:
        return 1
    print("tree: every top-level edge follows the folder rule, no cycle")
    return 0


def report_cycle(edges):
    """Prints a cycle of the graph with the include behind each edge; true when there is one."""
    cycle = find_cycle(edges)
    if cycle:
        print("cycle: " + " -> ".join(cycle), file=sys.stderr)
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {a} -> {b}: {edges[(a, b)]}", file=sys.stderr)
    return bool(cycle)


def main(argv):
    if len(argv) >= 2 and argv[1] == "--tree":
        if len(argv) > 3:
            print(__doc__.strip(), file=sys.stderr)
            return 2
        root = (pathlib.Path(argv[2]) if len(argv) == 3
                else pathlib.Path(__file__).resolve().parent.parent).resolve()
        return check_tree(root)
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
    if report_cycle(edges):
        return 1
    if failed:
        return 1
    print(f"{folder}: no include cycle between its folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
