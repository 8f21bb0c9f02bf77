#!/usr/bin/env python3
"""Checks that none of the given files names one of the given libraries
among the shared libraries it needs (readelf -d, NEEDED).

    check_not_linked.py LIBRARY... -- FILE...

A LIBRARY is a soname's start ("libcurl" matches "libcurl.so.4"). Prints
each file and library that matched and exits 1.
"""
import subprocess
import sys


def needed(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def main(args):
    if "--" not in args:
        sys.exit(__doc__)
    split = args.index("--")
    libraries, files = args[:split], args[split + 1:]
    bad = [(path, name) for path in files for name in needed(path)
           if any(name.startswith(library + ".") for library in libraries)]
    for path, name in bad:
        print(f"{path} needs {name}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
