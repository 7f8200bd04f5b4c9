#!/usr/bin/env python3
"""The include graph of the product: circles and the folders' shares of the lines.

Reads every "#include "..."" of the product's .h and .cpp files (everything but tests/, bench/,
fuzz/ and build trees) and reports
  - circles between folders: a folder is the directory of a file (server/storage is a folder of
    its own, like store), one library each;
  - circles between units: a header and its source of the same base name in one folder are one
    unit;
  - each folder's share of the product's lines.
Exits 1 when there is a circle of either kind or a folder holds more than the largest share
(--max-share, 0.15 unless told), 0 otherwise; 2 on bad usage.

An include names a file relative to the source root ("store/paths.h") or, failing that, relative
to the including file's folder; anything else (the standard library, third-party headers) is not
part of the graph.

Usage: scripts/include_graph.py [--root DIR] [--max-share FRACTION]
"""

import argparse
import os
import re
import sys

LEFT_OUT = {"tests", "bench", "fuzz"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)


def product_files(root):
    """The product's .h and .cpp files, as paths relative to root with '/' separators."""
    found = []
    for here, dirs, files in os.walk(root):
        rel = os.path.relpath(here, root)
        if rel == ".":
            # Build trees hold generated sources; hidden folders are tools' own.
            dirs[:] = [d for d in dirs
                       if d not in LEFT_OUT and not d.startswith(".") and not d.startswith("build")]
        else:
            dirs[:] = [d for d in dirs if not d.startswith(".")]
        dirs.sort()
        for name in sorted(files):
            if name.endswith(".h") or name.endswith(".cpp"):
                path = name if rel == "." else rel.replace(os.sep, "/") + "/" + name
                found.append(path)
    return found


def folder_of(path):
    return path.rsplit("/", 1)[0] if "/" in path else "."


def unit_of(path):
    return path.rsplit(".", 1)[0]


def read_graph(root, files):
    """Per file: its line count and the product files it includes."""
    known = set(files)
    lines = {}
    includes = {}
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        lines[path] = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
        targets = []
        for name in INCLUDE.findall(text):
            local = os.path.normpath(os.path.join(folder_of(path), name)).replace(os.sep, "/")
            if name in known:
                targets.append(name)
            elif local in known:
                targets.append(local)
        includes[path] = targets
    return lines, includes


def circles(edges):
    """The strongly connected parts of more than one node of the graph edges (node -> set of
    nodes), each as a sorted list, found by Tarjan's method without recursion."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    found = []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, rest = work[-1]
            step = next(rest, None)
            if step is not None:
                if step not in index:
                    index[step] = low[step] = counter
                    counter += 1
                    stack.append(step)
                    on_stack.add(step)
                    work.append((step, iter(sorted(edges.get(step, ())))))
                elif step in on_stack:
                    low[node] = min(low[node], index[step])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    part.append(top)
                    if top == node:
                        break
                if len(part) > 1:
                    found.append(sorted(part))
    return sorted(found)


def one_round(edges, part):
    """One closed path through the circle part, starting at its first node: a -> b -> ... -> a."""
    members = set(part)
    start = part[0]
    # Breadth first from start back to start inside the part: the shortest round.
    previous = {}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for step in sorted(edges.get(node, ())):
                if step not in members:
                    continue
                if step == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return list(reversed(path)) + [start]
                if step not in previous:
                    previous[step] = node
                    following.append(step)
        frontier = following
    return part


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--root", default=os.path.join(here, ".."),
                        help="the source root (the folder above scripts/ unless told)")
    parser.add_argument("--max-share", type=float, default=0.15,
                        help="the largest share of the product's lines one folder may hold")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)

    files = product_files(root)
    if not files:
        print(f"include_graph: no .h or .cpp files under {root}", file=sys.stderr)
        return 2
    lines, includes = read_graph(root, files)

    # Which include makes each edge, to name it in a report.
    folder_edges = {}
    unit_edges = {}
    witness = {}
    for path in files:
        folder_edges.setdefault(folder_of(path), set())
        unit_edges.setdefault(unit_of(path), set())
        for target in includes[path]:
            if folder_of(target) != folder_of(path):
                folder_edges[folder_of(path)].add(folder_of(target))
                witness.setdefault((folder_of(path), folder_of(target)), f"{path} -> {target}")
            if unit_of(target) != unit_of(path):
                unit_edges[unit_of(path)].add(unit_of(target))
                witness.setdefault((unit_of(path), unit_of(target)), f"{path} -> {target}")

    failed = False
    total = sum(lines.values())
    shares = {}
    for path in files:
        shares[folder_of(path)] = shares.get(folder_of(path), 0) + lines[path]
    print(f"Product lines: {total} in {len(files)} files, {len(shares)} folders "
          f"(largest share allowed {args.max_share:.1%})")
    for folder, count in sorted(shares.items(), key=lambda item: (-item[1], item[0])):
        share = count / total
        mark = ""
        if share > args.max_share:
            mark = "  ABOVE THE LIMIT"
            failed = True
        print(f"  {folder:<20} {count:>7} {share:>7.2%}{mark}")

    for kind, edges in (("folders", folder_edges), ("units", unit_edges)):
        found = circles(edges)
        if not found:
            print(f"Circles of {kind}: none")
            continue
        failed = True
        print(f"Circles of {kind}: {len(found)}")
        for part in found:
            round_trip = one_round(edges, part)
            print(f"  circle of {kind}: " + " -> ".join(round_trip))
            for a, b in zip(round_trip, round_trip[1:]):
                print(f"      {witness[(a, b)]}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
