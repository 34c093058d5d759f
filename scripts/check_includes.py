#!/usr/bin/env python3
"""Checks that includes between the folders of src/ point one way.

Layers, lowest first; a file may include headers of its own layer or below:
  0 core
  1 config, clog
  2 db, validation (e-mail and phone checks that table records use)
  3 database (table functions and records; never a domain area)
  4 domain areas: every other folder of src/ (life, systemusers, meter, ...)
  5 http (server, router, envelope, request plumbing)
  6 http/handlers
  7 tasks
  8 the files at the top of src/ (main.cpp, flags.cpp)
Domain areas may use each other, but never in a circle.
Includes of anything outside src/ (the tests' support/ folder, system and
library headers) are not checked.

Usage: check_includes.py [SRC_DIR]   (default: src beside this script's folder)
Prints one line per offending include ("file:line: ...") and exits 1 when
there is any.
"""
import os
import re
import sys

RANKS = {"core": 0, "config": 1, "clog": 1, "db": 2, "validation": 2, "database": 3,
         "http": 5, "http/handlers": 6, "tasks": 7, "": 8}
DOMAIN = 4
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def unit_of(rel_path):
    """The layer unit of a path below src/: its folder ("http/handlers" for the
    handlers, the top folder otherwise, "" for the files at the top)."""
    parts = rel_path.split("/")
    if len(parts) == 1:
        return ""
    if parts[0] == "http" and len(parts) > 2 and parts[1] == "handlers":
        return "http/handlers"
    return parts[0]


def rank_of(unit):
    return RANKS.get(unit, DOMAIN)


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src")
    src = os.path.normpath(src)
    top_units = {name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name))}
    problems = []
    edges = {}  # domain area -> {domain area: first "file:line"}
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            unit = unit_of(rel)
            rank = rank_of(unit)
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if target.split("/")[0] not in top_units or "/" not in target:
                        continue  # outside src/ (test support, generated files)
                    tunit = unit_of(target)
                    trank = rank_of(tunit)
                    where = f"{os.path.join('src', rel)}:{lineno}"
                    if trank > rank:
                        problems.append(f"{where}: {unit or 'src'} (layer {rank}) must not include "
                                        f"\"{target}\" of {tunit} (layer {trank})")
                    elif rank == DOMAIN and trank == DOMAIN and tunit != unit:
                        edges.setdefault(unit, {}).setdefault(tunit, where)
    # Circles between domain areas.
    state = {}
    stack = []

    def visit(area):
        state[area] = 1
        stack.append(area)
        for nxt in sorted(edges.get(area, {})):
            if state.get(nxt) == 1:
                circle = stack[stack.index(nxt):] + [nxt]
                hops = [f"{a} -> {b} ({edges[a][b]})" for a, b in zip(circle, circle[1:])]
                problems.append("areas include each other in a circle: " + "; ".join(hops))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[area] = 2

    for area in sorted(edges):
        if area not in state:
            visit(area)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
