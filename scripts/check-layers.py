#!/usr/bin/env python3
"""Checks that #include lines only point down the layers.

Every library exports the source root as its include path, so the compiler
would accept an include that points up (store including engine, say); the
linker catches that only for symbols that are not inline. This check reads
the sources instead: each folder may include its own headers and those of
the layers below it, nothing else.

Usage: check-layers.py [source-root]. Prints each offending line; exit 1
when there is one.
"""
import pathlib
import re
import sys

# Folder -> the folders its sources may include from (besides itself).
BELOW = {
    "platform": [],
    "protocol": ["platform"],
    "classify": ["platform", "protocol"],
    "store": ["platform", "protocol"],
    # The mail actions see an account only through the interface they
    # declare, which the engine's account implements.
    "actions": ["platform", "protocol", "classify", "store"],
    "engine": ["platform", "protocol", "classify", "store", "actions"],
    "ui": ["platform", "protocol", "classify", "store", "engine", "actions"],
}
# Test suites see their layer and what is below it, plus the shared support.
for layer, below in list(BELOW.items()):
    BELOW["tests/" + layer] = below + [layer, "support"]
BELOW["tests/support"] = ["platform", "protocol"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path, root):
    rel = path.relative_to(root).parts
    if rel[0] == "tests" and len(rel) > 2:
        return "tests/" + rel[1]
    return rel[0]


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent).resolve()
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or "build" in path.relative_to(root).parts:
            continue
        folder = folder_of(path, root)
        if folder not in BELOW:
            continue  # benches, fuzz targets and tools may use any layer
        allowed = set(BELOW[folder]) | {folder.split("/")[-1]}
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue  # a header of the same folder
            target = m.group(1).split("/")[0]
            if target not in allowed:
                problems.append(f"{path.relative_to(root)}:{number}: {folder} may not include {m.group(1)}")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) point up or across the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
