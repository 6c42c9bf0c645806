#!/usr/bin/env python3
"""Checks the layering of the given folders, listed from the bottom up, and
finds include cycles between their files.

Every source and header in the folders goes through the compiler's dependency
output (-MM), which names each project header the file reaches, directly or
through others; system headers are left out. From that:

  order     a file of a folder reaches only headers of that folder and of the
            folders listed before it: a lower layer never includes a higher one
  folders   F reaches G when a file of F reaches a file of G; a cycle means a
            lower layer includes a higher one
  files     two headers that reach each other
  units     with --pair-sources, x.h and x.cpp count as one unit, so that a
            source that calls back into a unit which includes it shows as a
            cycle too

Run from anywhere; paths are taken relative to --root:

  scripts/check-include-cycles.py --compiler x86_64-w64-mingw32-g++-posix \\
      host base policy urllib audit traffic app -- -std=c++17 -DUNICODE

Exit status: 0 when the layering holds, 1 when a file reaches a folder listed
after its own or a cycle is found, 2 when a file cannot be read by the compiler.
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys

SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp")


class CompilerFailure(Exception):
    pass


def module_files(root, folders):
    files = []
    for folder in folders:
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            raise CompilerFailure(f"{folder}: no such folder below {root}")
        for directory, _, names in os.walk(top):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(directory, name)
                    files.append(os.path.relpath(path, root).replace(os.sep, "/"))
    return sorted(files)


def reached_headers(compiler, flags, root, path):
    """The project headers that `path` reaches, as the compiler lists them."""
    command = [compiler, "-MM", "-x", "c++", *flags, "-I", ".", path]
    result = subprocess.run(command, cwd=root, capture_output=True, text=True)
    if result.returncode != 0:
        raise CompilerFailure(f"{path}: the compiler could not list its includes:\n"
                              f"{result.stderr.strip()}")
    # One make rule, "target: the file its headers...", folded with backslashes.
    rule = result.stdout.replace("\\\n", " ")
    _, _, prerequisites = rule.partition(":")
    names = prerequisites.replace("\\ ", "\0").split()
    reached = set()
    for name in names:
        name = os.path.normpath(name.replace("\0", " ")).replace(os.sep, "/")
        if name != path:
            reached.add(name)
    return reached


def strongly_connected(nodes, edges):
    """Tarjan's algorithm; the components of more than one node, each sorted."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    components = []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for successor in sorted(edges.get(node, ())):
            if successor not in index:
                visit(successor)
                low[node] = min(low[node], low[successor])
            elif successor in on_stack:
                low[node] = min(low[node], index[successor])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                components.append(sorted(component))

    sys.setrecursionlimit(max(1000, 4 * len(nodes) + 100))
    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return sorted(components)


def shortest_cycle(component, edges):
    """A shortest way from the component's first node round to it again."""
    start = component[0]
    members = set(component)
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for successor in sorted(edges.get(node, ())):
            if successor not in members:
                continue
            if successor == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if successor not in previous:
                previous[successor] = node
                queue.append(successor)
    return component + [start]


def graph_of(reached, node_of):
    """Edges between the nodes that node_of gives files, each with an example."""
    edges = {}
    example = {}
    for path, headers in reached.items():
        source = node_of(path)
        for header in sorted(headers):
            target = node_of(header)
            if target is None or target == source:
                continue
            edges.setdefault(source, set()).add(target)
            example.setdefault((source, target), (path, header))
    return edges, example


def report(kind, nodes, edges, example):
    found = 0
    for component in strongly_connected(nodes, edges):
        cycle = shortest_cycle(component, edges)
        print(f"include cycle between {kind}: {' -> '.join(cycle)}")
        for source, target in zip(cycle, cycle[1:]):
            path, header = example[(source, target)]
            print(f"    {path} reaches {header}")
        if len(component) > len(cycle) - 1:
            print(f"    and all of {', '.join(component)} reach one another")
        found += 1
    return found


def report_upward(folders, reached, folder_of):
    """Every file that reaches a header of a folder listed after its own."""
    rank = {folder: position for position, folder in enumerate(folders)}
    found = 0
    for path in sorted(reached):
        source = folder_of(path)
        for header in sorted(reached[path]):
            target = folder_of(header)
            if target is not None and rank[target] > rank[source]:
                print(f"upward include: {path} reaches {header} "
                      f"({source} is below {target})")
                found += 1
    return found


def main(arguments):
    parser = argparse.ArgumentParser(
        description="Checks the folders' layering (listed bottom up) and finds include "
                    "cycles between folders and files, from the compiler's "
                    "dependency output.",
        usage="%(prog)s [--compiler CXX] [--root DIR] [--pair-sources] FOLDER... "
              "[-- COMPILER FLAGS...]",
        epilog="The folders are listed from the bottom layer up.")
    parser.add_argument("--compiler", default=os.environ.get("CXX", "g++"))
    parser.add_argument("--root", default=".")
    parser.add_argument("--pair-sources", action="store_true",
                        help="count x.h and x.cpp as one unit")
    parser.add_argument("folders", nargs="+")
    flags = []
    if "--" in arguments:
        split = arguments.index("--")
        arguments, flags = arguments[:split], arguments[split + 1:]
    options = parser.parse_args(arguments)
    root = os.path.abspath(options.root)
    folders = [folder.strip("/") for folder in options.folders]

    try:
        files = module_files(root, folders)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            lists = pool.map(lambda path: reached_headers(options.compiler, flags, root, path),
                             files)
            reached = dict(zip(files, lists))
    except CompilerFailure as failure:
        print(failure, file=sys.stderr)
        return 2
    except OSError as failure:
        print(f"{options.compiler}: {failure}", file=sys.stderr)
        return 2

    module = set(files)

    def folder_of(path):
        top = path.split("/", 1)[0]
        return top if top in folders else None

    def file_of(path):
        return path if path in module else None

    def unit_of(path):
        return os.path.splitext(path)[0] if path in module else None

    found = report_upward(folders, reached, folder_of)
    found += report("folders", set(folders), *graph_of(reached, folder_of))
    headers = {path for path in files if not path.endswith((".cpp", ".cc"))}
    found += report("files", headers, *graph_of(reached, file_of))
    if options.pair_sources:
        units = {unit_of(path) for path in files}
        found += report("units (x.h with x.cpp)", units, *graph_of(reached, unit_of))
    if found:
        return 1
    print(f"layering holds, no include cycle: {len(files)} files, {len(folders)} folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
