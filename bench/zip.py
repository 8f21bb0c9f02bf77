#!/usr/bin/env python3
"""ZIP extraction side by side: Tovrix against 7zz x, bsdtar -xf and unzip -q.

    bench/zip.py --tovrix build-bench/tovrix [--rounds 5] [--quick] [--markdown out.md]
                 [--compare OLD-TOVRIX] [--cases small,large,many]

Two archives made here from fixed seeds: a deflated ZIP of 20,000 small text
files, and a deflated ZIP of four large mixed files. Every round runs every
side once, each into a fresh empty folder on the same file system (removed
and synced outside the clock), in orders where every side follows every
other equally often: a run pays for part of what the one before it left
behind, so the rounds are as many as that takes (at least --rounds). Tovrix
runs with its
pool as sized for this machine and with TOVRIX_THREADS=2; a second set pins
every side to two cores (taskset -c 0,1), as on a two-core machine. The
table gives medians and each median's ratio to the best reference; the load
average is printed before and after each set.

The "many" case is 100 small ZIPs (one 50-byte text file each) extracted in
one run, `tovrix extract -o OUT *.zip`, beside a shell loop of `unzip -q` and
one of `bsdtar -xf` (a process per archive, each into a folder of its own, as
Tovrix makes) and beside Tovrix with TOVRIX_THREADS=1. With --compare, every
case also runs the program given there (an earlier build) as one more side.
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


def make_many_zips(folder, count):
    """`count` deflated ZIPs of one 50-byte text file each, from a fixed seed."""
    import random
    import zipfile
    rng = random.Random(50)
    os.makedirs(folder)
    paths = []
    for i in range(count):
        path = os.path.join(folder, "note%03d.zip" % i)
        text = "".join(rng.choice("abcdefghij klmnop") for _ in range(49)) + "\n"
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("note%03d.txt" % i, text)
        paths.append(path)
    return paths


def sides(tovrix, archive, compare=None):
    """name -> (argv with OUT for the output folder, extra environment)."""
    out = {
        "tovrix": ([tovrix, "extract", "-o", "OUT", archive], {}),
        "tovrix, 2 threads": ([tovrix, "extract", "-o", "OUT", archive], {"TOVRIX_THREADS": "2"}),
    }
    if compare:
        out["earlier tovrix"] = ([compare, "extract", "-o", "OUT", archive], {})
    out.update({
        "7zz x": (["7zz", "x", "-y", "-bso0", "-bsp0", archive, "-oOUT/x"], {}),
        "bsdtar -xf": (["bsdtar", "-xf", archive, "-C", "OUT/x"], {}),
        "unzip -q": (["unzip", "-q", archive, "-d", "OUT/x"], {}),
    })
    return out


def many_sides(tovrix, archives, compare=None):
    """The sides of the many-archives case: one run of Tovrix over all of
    them, and shell loops of a process per archive."""
    loop = 'for f in "$@"; do n=$(basename "$f" .zip); mkdir "OUT/x/$n" && %s || exit 1; done'
    out = {
        "tovrix": ([tovrix, "extract", "-o", "OUT"] + archives, {}),
        "tovrix, 1 thread": ([tovrix, "extract", "-o", "OUT"] + archives, {"TOVRIX_THREADS": "1"}),
    }
    if compare:
        out["earlier tovrix"] = ([compare, "extract", "-o", "OUT"] + archives, {})
    out.update({
        "unzip -q loop": (["sh", "-c", loop % 'unzip -q "$f" -d "OUT/x/$n"', "sh"] + archives, {}),
        "bsdtar -xf loop": (["sh", "-c", loop % 'bsdtar -xf "$f" -C "OUT/x/$n"', "sh"] + archives, {}),
    })
    return out


REFERENCES = ("7zz x", "bsdtar -xf", "unzip -q")
MANY_REFERENCES = ("unzip -q loop", "bsdtar -xf loop")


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


def balanced_orders(n):
    """Orders of range(n) in which every side comes right after every other
    side equally often (a Williams design: n rows for an even n, 2n for an
    odd one). A run pays for some of what the run before it left behind (a
    slow writer's freed blocks cost the next writer about 10 % here), so a
    side that always followed the same one would carry its cost."""
    first, low, high = [0], 1, n - 1
    while len(first) < n:
        first.append(low)
        low += 1
        if len(first) < n:
            first.append(high)
            high -= 1
    rows = [[(i + k) % n for i in first] for k in range(n)]
    if n % 2:
        rows += [row[::-1] for row in rows]
    return rows


def measure(table, rounds, scratch, pin, log):
    """Medians over at least `rounds` rounds, as many as make the orders
    balanced."""
    names = list(table)
    times = {n: [] for n in names}
    for n in names:  # warm-up: caches and both programs loaded
        run_once(*table[n], os.path.join(scratch, "out"), pin)
    orders = balanced_orders(len(names))
    rounds = -(-max(rounds, 1) // len(orders)) * len(orders)
    for r in range(rounds):
        order = [names[i] for i in orders[r % len(orders)]]
        for n in order:
            times[n].append(run_once(*table[n], os.path.join(scratch, "out"), pin))
        log("    round %d: %s" % (r + 1, ", ".join("%s %.3f" % (n, times[n][-1]) for n in names)))
    return {n: statistics.median(v) for n, v in times.items()}, rounds


def table_lines(names, rows, second, second_label):
    """A Markdown table: every side's median, the best reference and the
    ratios of Tovrix (and of its second and earlier builds) to it."""
    earlier = "earlier tovrix" in names
    head = ("| case | " + " | ".join(names) + " | best reference | tovrix ÷ best | %s ÷ best |" % second_label
            + (" earlier ÷ best |" if earlier else "") + " load before / after |")
    lines = [head, "|" + "---|" * (len(names) + 5 + (1 if earlier else 0))]
    for case, med, best, before, after in rows:
        cells = ["%.3f" % med[n] for n in names]
        ratios = [med["tovrix"] / med[best], med[second] / med[best]]
        if earlier:
            ratios.append(med["earlier tovrix"] / med[best])
        lines.append("| %s | %s | %s | %s | %s / %s |" % (
            case, " | ".join(cells), best, " | ".join("%.3f" % r for r in ratios), before, after))
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tovrix", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--markdown")
    ap.add_argument("--tmp", default=os.environ.get("TMPDIR", "/tmp"))
    ap.add_argument("--compare", help="an earlier tovrix binary to run as one more side")
    ap.add_argument("--cases", default="small,large,many", help="of small, large, many")
    args = ap.parse_args()
    cases = args.cases.split(",")
    log = lambda s: print(s, file=sys.stderr, flush=True)  # noqa: E731

    root = tempfile.mkdtemp(prefix="tovrix-zipbench-", dir=args.tmp)
    rows = []
    many_rows = []
    rounds = {}
    try:
        archives = []
        small = os.path.join(root, "small.zip")
        large = os.path.join(root, "large.zip")
        count = 5000 if args.quick else 20000
        if "small" in cases:
            datagen.make_small_zip(small, count, 12)
            archives.append(("small", small))
            log("data: small.zip %d files %.1f MiB" % (count, os.path.getsize(small) / MiB))
        if "large" in cases:
            make_large_zip(root, large, 4, (32 if args.quick else 256) * MiB)
            archives.append(("large", large))
            log("data: large.zip 4 files %.1f MiB" % (os.path.getsize(large) / MiB))
        if "many" in cases:
            many = make_many_zips(os.path.join(root, "many"), 100)
            before = load()
            log("  100 small ZIPs, load %s" % before)
            med, rounds["100 small ZIPs"] = measure(many_sides(args.tovrix, many, args.compare), args.rounds,
                                                    root, False, log)
            best = min(MANY_REFERENCES, key=lambda n: med[n])
            many_rows.append(("100 small ZIPs", med, best, before, load()))
        for pin in (False, True):
            for label, archive in archives:
                before = load()
                log("  %s%s, load %s" % (label, " on 2 cores" if pin else "", before))
                med, rounds[label] = measure(sides(args.tovrix, archive, args.compare), args.rounds, root, pin, log)
                best = min(REFERENCES, key=lambda n: med[n])
                rows.append((label + (" (2 cores)" if pin else ""), med, best, before, load()))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    lines = []
    if rows:
        lines += table_lines(list(sides("", "", args.compare)), rows, "tovrix, 2 threads", "2 threads")
    if many_rows:
        lines += [""] + table_lines(list(many_sides("", [], args.compare)), many_rows, "tovrix, 1 thread",
                                    "1 thread")
    text = "\n".join(lines)
    print("cores: %d (nproc), seconds are medians of %s" % (
        os.cpu_count(), ", ".join("%d rounds (%s)" % (n, label) for label, n in rounds.items())))
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
