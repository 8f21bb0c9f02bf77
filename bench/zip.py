#!/usr/bin/env python3
"""ZIP extraction side by side: Tovrix against 7zz x, bsdtar -xf and unzip -q.

    bench/zip.py --tovrix build-bench/tovrix [--rounds 5] [--quick] [--markdown out.md]

Two archives made here from fixed seeds: a deflated ZIP of 20,000 small text
files, and a deflated ZIP of four large mixed files. Every round runs every
side once, in a rotating order, each into a fresh empty folder on the same
file system (removed and synced outside the clock); the order is rotated
and reversed every other round. Tovrix runs with its
pool as sized for this machine and with TOVRIX_THREADS=2; a second set pins
every side to two cores (taskset -c 0,1), as on a two-core machine. The
table gives medians and each median's ratio to the best reference; the load
average is printed before and after each set.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datagen  # noqa: E402

MiB = 1 << 20


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def make_large_zip(root, path, files, size):
    folder = os.path.join(root, "large")
    os.makedirs(folder)
    for i in range(files):
        datagen.make_mixed_file(os.path.join(folder, "part%d.dat" % i), size, 31 + i, random_fraction=0.3)
    subprocess.run(["7zz", "a", "-tzip", "-mx=5", "-bso0", "-bsp0", path, "large"], cwd=root, check=True)
    shutil.rmtree(folder)


def sides(tovrix, archive):
    """name -> (argv with OUT for the output folder, extra environment)."""
    return {
        "tovrix": ([tovrix, "extract", "-o", "OUT", archive], {}),
        "tovrix, 2 threads": ([tovrix, "extract", "-o", "OUT", archive], {"TOVRIX_THREADS": "2"}),
        "7zz x": (["7zz", "x", "-y", "-bso0", "-bsp0", archive, "-oOUT/x"], {}),
        "bsdtar -xf": (["bsdtar", "-xf", archive, "-C", "OUT/x"], {}),
        "unzip -q": (["unzip", "-q", archive, "-d", "OUT/x"], {}),
    }


REFERENCES = ("7zz x", "bsdtar -xf", "unzip -q")


def run_once(argv, env_extra, out, pin):
    os.makedirs(os.path.join(out, "x"))
    argv = [a.replace("OUT", out) for a in argv]
    if pin:
        argv = ["taskset", "-c", "0,1"] + argv
    env = dict(os.environ)
    env.pop("TZ", None)
    env.update(env_extra)
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    shutil.rmtree(out)
    os.sync()
    return seconds


def measure(tovrix, archive, rounds, scratch, pin, log):
    table = sides(tovrix, archive)
    names = list(table)
    times = {n: [] for n in names}
    for n in names:  # warm-up: caches and both programs loaded
        run_once(*table[n], os.path.join(scratch, "out"), pin)
    for r in range(rounds):
        # Rotated, and reversed every other round, so that no side always
        # follows the same one (and its writeback).
        order = names[r % len(names):] + names[:r % len(names)]
        if r % 2:
            order.reverse()
        for n in order:
            times[n].append(run_once(*table[n], os.path.join(scratch, "out"), pin))
        log("    round %d: %s" % (r + 1, ", ".join("%s %.3f" % (n, times[n][-1]) for n in names)))
    return {n: statistics.median(v) for n, v in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tovrix", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--markdown")
    ap.add_argument("--tmp", default=os.environ.get("TMPDIR", "/tmp"))
    args = ap.parse_args()
    log = lambda s: print(s, file=sys.stderr, flush=True)  # noqa: E731

    root = tempfile.mkdtemp(prefix="tovrix-zipbench-", dir=args.tmp)
    rows = []
    try:
        small = os.path.join(root, "small.zip")
        large = os.path.join(root, "large.zip")
        count = 5000 if args.quick else 20000
        datagen.make_small_zip(small, count, 12)
        make_large_zip(root, large, 4, (32 if args.quick else 256) * MiB)
        log("data: small.zip %d files %.1f MiB, large.zip 4 files %.1f MiB"
            % (count, os.path.getsize(small) / MiB, os.path.getsize(large) / MiB))
        for pin in (False, True):
            for label, archive in (("small", small), ("large", large)):
                before = load()
                log("  %s%s, load %s" % (label, " on 2 cores" if pin else "", before))
                med = measure(args.tovrix, archive, args.rounds, root, pin, log)
                best = min(REFERENCES, key=lambda n: med[n])
                rows.append((label + (" (2 cores)" if pin else ""), med, best, before, load()))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    names = list(sides("", ""))
    head = "| case | " + " | ".join(names) + " | best reference | tovrix ÷ best | 2 threads ÷ best | load before / after |"
    lines = [head, "|" + "---|" * (len(names) + 5)]
    for case, med, best, before, after in rows:
        cells = ["%.3f" % med[n] for n in names]
        lines.append("| %s | %s | %s | %.3f | %.3f | %s / %s |" % (
            case, " | ".join(cells), best, med["tovrix"] / med[best], med["tovrix, 2 threads"] / med[best],
            before, after))
    text = "\n".join(lines)
    print("cores: %d (nproc), seconds are medians of %d rounds" % (os.cpu_count(), args.rounds))
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
