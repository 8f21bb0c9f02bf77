#!/usr/bin/env python3
"""Checks that every include in src/ runs downwards through the layers.

A unit may include headers of its own layer and of the layers below it,
never of a layer above. Prints each offending include and exits 1.
"""
import pathlib
import re
import sys

# Lowest first. A layer sees itself and everything listed before it, except
# where `SIDE` says two layers stand beside each other.
ORDER = ["base", "sys", "archive", "engine", "updates", "cli", "desktop", "shell"]
SIDE = {"updates": {"archive", "engine"}, "cli": {"updates"}}


def allowed(layer, target):
    if target not in ORDER:
        return True
    if layer not in ORDER:
        return True  # the program's entry sees every layer
    if target in SIDE.get(layer, set()):
        return False
    return ORDER.index(target) <= ORDER.index(layer)


def main(src):
    root = pathlib.Path(src)
    bad = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        rel = path.relative_to(root)
        layer = rel.parts[0] if len(rel.parts) > 1 else ""
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m:
                continue
            target = m.group(1).split("/")[0] if "/" in m.group(1) else None
            if target is None:
                if m.group(1) != "test_support.h":
                    bad.append(f"{rel}:{n}: {m.group(1)} names no layer")
                continue
            if not allowed(layer, target):
                bad.append(f"{rel}:{n}: {layer} includes {m.group(1)}")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
