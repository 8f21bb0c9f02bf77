#!/usr/bin/python3
"""Tovrix side by side with the tools a user would otherwise run.

Started by bench/run, which installs what is missing and builds the binary.
See bench/README.md for what each case measures and how to read the table.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datagen  # noqa: E402
from rarlab import fetch_rar  # noqa: E402

MiB = 1 << 20

# Data sizes of a full and of a quick run.
SIZES = {
    "full": dict(large=1600 * MiB, small=20000, pack=24 * MiB, split=600 * MiB, part=64 * MiB,
                 disc=500 * MiB, stream=500 * MiB, listing=100000),
    "quick": dict(large=160 * MiB, small=5000, pack=6 * MiB, split=96 * MiB, part=16 * MiB,
                  disc=64 * MiB, stream=48 * MiB, listing=25000),
}
# Seconds of timed pairs aimed at per case, and the bounds on the pair count.
BUDGET = {"full": 36.0, "quick": 3.0}
PAIRS = {"full": (3, 15), "quick": (3, 7)}
# Cases whose aim is tight next to their run-to-run spread get more pairs.
MIN_PAIRS_FULL = {"pack": 5}

# Debian's plzip, once installed, takes over the name "lzip" (the lzip
# alternative); the single-member case is made by and measured beside the
# sequential lzip, under its own name, the multi-member one by and beside
# plzip, on every core.
LZIP = "lzip.lzip" if shutil.which("lzip.lzip") else "lzip"
PLZIP = "plzip"

# Each release tarball is measured beside bsdtar and beside GNU tar.
TARBALLS = [("tar", "", []), ("targz", "gz", ["-z"]), ("tarxz", "xz", ["-J"]), ("tarzst", "zst", ["--zstd"])]
TARBALL_CASES = [k + side for k, _, _ in TARBALLS for side in ("", "-gnu")]
# .tar.xz written by xz on every core (several blocks), beside GNU tar
# running xz -T0 and beside xz -d -T0 piped into tar.
XZ_TARBALL_CASES = ["tarxz-mt", "tarxz-pipe"]
STREAM_CASES = ["brotli", "lz4", "lzip", "plzip", "xz"]
# A .tar.gz of folder members nested 1,500 deep, each with a file: 3,000
# members whose paths grow with every level, beside GNU tar.
CHAIN_LEVELS = 1500
# The contents view: time to the first folder of an archive whose one folder
# holds the listing's entries, beside the engine's plain listing. The RAR
# is made by RARLAB's rar, fetched from Debian's non-free component.
BROWSE_CASES = ["browse-zip", "browse-7z", "browse-rar"]
# Wanted cases whose data could not be made, and why.
SKIPPED = {}
CASE_ORDER = (["large", "small", "pack", "split", "disc", "cso"] + STREAM_CASES + ["listing"] + BROWSE_CASES +
              TARBALL_CASES + XZ_TARBALL_CASES + ["chain"])


class Step:
    """One program run: argv, working folder, and where standard output goes
    (a file path, or None for /dev/null)."""

    def __init__(self, argv, cwd=None, stdout=None):
        self.argv = [str(a) for a in argv]
        self.cwd = cwd
        self.stdout = stdout

    def text(self):
        out = " > " + self.stdout if self.stdout else ""
        return " ".join(self.argv) + out


class RunFailed(Exception):
    pass


class Run:
    """What one side of a pair took: wall seconds and, when measured, the
    peak resident set that wait4() reported through /usr/bin/time (KiB; Linux
    folds the largest waited-for descendant into it) and the process's own
    sampled high-water mark (KiB)."""

    def __init__(self, seconds, maxrss, own, stdout_text):
        self.seconds = seconds
        self.maxrss = maxrss
        self.own = own
        self.stdout_text = stdout_text


def _child_of(pid, give_up):
    """The pid of `pid`'s child, found by scanning /proc (no children file here)."""
    while not give_up.is_set():
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                return int(entry)
        give_up.wait(0.0005)
    return None


def _own_peak_sampler(parent, stop, box):
    """Samples VmHWM of the program that /usr/bin/time (pid `parent`) started,
    every 2 ms until `stop` is set; keeps the largest value seen (KiB)."""
    pid = _child_of(parent, stop)
    if pid is None:
        return
    path = "/proc/%d/status" % pid
    while not stop.is_set():
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        box[0] = max(box[0], int(line.split()[1]))
                        break
        except OSError:
            return
        stop.wait(0.002)


def run_steps(steps, logs, measure_memory=False):
    """Runs the steps one after another and returns a Run; the clock covers
    all of them, from the first start to the last exit.

    With `measure_memory` (untimed runs only) each step runs under
    /usr/bin/time -f %M: a child of this Python process would carry this
    process's own peak into its ru_maxrss (exec records the old image's
    high-water mark), so a small parent is needed for an honest number."""
    maxrss = 0
    own = 0
    captured = ""
    err_path = os.path.join(logs, "stderr")
    rss_path = os.path.join(logs, "rss")
    start = time.perf_counter()
    for step in steps:
        argv = step.argv
        if measure_memory:
            argv = ["/usr/bin/time", "-f", "%M", "-o", rss_path, "--"] + argv
        out = open(step.stdout, "wb") if step.stdout else subprocess.DEVNULL
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(argv, cwd=step.cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            sampler = None
            box = [0]
            stop = threading.Event()
            if measure_memory:
                sampler = threading.Thread(target=_own_peak_sampler, args=(proc.pid, stop, box))
                sampler.start()
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            stop.set()
            if sampler:
                sampler.join()
        if out is not subprocess.DEVNULL:
            out.close()
        if measure_memory:
            with open(rss_path) as f:
                lines = [l for l in f.read().split() if l.isdigit()]
            maxrss = max(maxrss, int(lines[-1]) if lines else 0)
        own = max(own, box[0])
        if proc.returncode != 0:
            with open(err_path, "rb") as f:
                tail = f.read()[-600:].decode("utf-8", "replace")
            raise RunFailed("%s exited with %d: %s" % (step.text(), proc.returncode, tail.strip()))
    seconds = time.perf_counter() - start
    if steps[-1].stdout:
        with open(steps[-1].stdout, "rb") as f:
            captured = f.read(1 << 20).decode("utf-8", "replace")
    return Run(seconds, maxrss, own, captured)


def tree_print(root):
    """A fingerprint of what a run produced: (relative path, size) of every
    file. The walk keeps its own stack: trees may nest deeper than Python's
    recursion allows."""
    if os.path.isfile(root):
        return [(os.path.basename(root), os.path.getsize(root))]
    # A folder holding one folder alone is that folder: Tovrix publishes it
    # without the wrapper (the smart-folder rule), the tools keep it.
    while True:
        names = os.listdir(root)
        if len(names) != 1 or not os.path.isdir(os.path.join(root, names[0])):
            break
        root = os.path.join(root, names[0])
    rows = []
    pending = [root]
    while pending:
        folder = pending.pop()
        with os.scandir(folder) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    pending.append(entry.path)
                elif entry.is_file(follow_symlinks=False):
                    rows.append((os.path.relpath(entry.path, root), entry.stat(follow_symlinks=False).st_size))
    return sorted(rows)


def remove_tree(path):
    """Removes a tree of any depth (shutil.rmtree recurses)."""
    subprocess.run(["rm", "-rf", "--", path], check=False)


def human_bytes(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return ("%.0f %s" if unit == "B" else "%.1f %s") % (n, unit)
        n /= 1024.0


class Case:
    """One row of the table: how Tovrix and the reference are run on the
    case's data, and how their results are compared."""

    def __init__(self, key, title, reference, aim, tovrix, ref, tovrix_result, ref_result):
        self.key = key
        self.title = title
        self.reference = reference  # the label shown in the table
        self.aim = aim              # ratio to meet, or None: reported only
        self.tovrix = tovrix        # out folder, logs folder -> [Step]
        self.ref = ref
        self.tovrix_result = tovrix_result  # out folder, Run -> what to fingerprint
        self.ref_result = ref_result


def published(out, run):
    """The path Tovrix printed last: where its result was published."""
    lines = [l for l in run.stdout_text.splitlines() if l.strip()]
    if not lines:
        raise RunFailed("tovrix printed no published path")
    return lines[-1]


def engine_of(tovrix):
    """The engine the measured Tovrix runs (engine/7zz beside it, else the
    system's 7zz): the reference commands run the same program."""
    bundled = os.path.join(os.path.dirname(tovrix), "engine", "7zz")
    return bundled if os.access(bundled, os.X_OK) else "7zz"


def build_cases(tovrix, data, sizes):
    seven = engine_of(tovrix)
    T = lambda *args: Step([tovrix] + list(args))  # noqa: E731
    cases = {}

    def extract_case(key, title, reference, aim, source, ref_steps, ref_root="x"):
        cases[key] = Case(
            key, title, reference, aim,
            tovrix=lambda out, logs: [Step([tovrix, "extract", "-o", out, source],
                                           stdout=os.path.join(logs, "stdout"))],
            ref=ref_steps,
            tovrix_result=published,
            ref_result=lambda out, run: os.path.join(out, ref_root))

    extract_case("large", "large archive (7Z, %s)" % human_bytes(os.path.getsize(data["large"])) if "large" in data else "",
                 "7zz x", 1.03, data.get("large"),
                 lambda out, logs: [Step([seven, "x", data["large"], "-o" + os.path.join(out, "x")])])
    extract_case("small", "many small files (ZIP, %d files)" % sizes["small"], "7zz x", 1.10, data.get("small"),
                 lambda out, logs: [Step([seven, "x", data["small"], "-o" + os.path.join(out, "x")])])

    if "pack" in data:
        folder = data["pack"]
        cases["pack"] = Case(
            "pack", "pack 7Z -l 5 (%s folder)" % human_bytes(sum(s for _, s in tree_print(folder))),
            "7zz a -t7z -mx=5", 1.02,
            tovrix=lambda out, logs: [Step([tovrix, "pack", "-f", "7z", "-l", "5", "-o", out, folder],
                                           stdout=os.path.join(logs, "stdout"))],
            ref=lambda out, logs: [Step([seven, "a", "-t7z", "-mx=5", os.path.join(out, "pack.7z"),
                                         os.path.basename(folder)], cwd=os.path.dirname(folder))],
            tovrix_result=published,
            ref_result=lambda out, run: os.path.join(out, "pack.7z"))

    if "split" in data:
        parts = data["split"]
        extract_case("split", "raw split set (stored ZIP, %d parts)" % len(parts), "cat + 7zz x", 1.02, parts[0],
                     lambda out, logs: [Step(["cat"] + parts, stdout=os.path.join(out, "archive.zip")),
                                        Step([seven, "x", os.path.join(out, "archive.zip"),
                                              "-o" + os.path.join(out, "x")])])
    if "disc" in data:
        bin_path, cue_path = data["disc"]
        extract_case("disc", "disc image (BIN/CUE 2352, %s)" % human_bytes(os.path.getsize(bin_path)),
                     "bchunk + 7zz x", 1.00, cue_path,
                     lambda out, logs: [Step(["bchunk", bin_path, cue_path, os.path.join(out, "image")]),
                                        Step([seven, "x", os.path.join(out, "image01.iso"),
                                              "-o" + os.path.join(out, "x")])])
    if "cso" in data:
        cso_path, iso_path = data["cso"]
        extract_case("cso", "CSO image (%s)" % human_bytes(os.path.getsize(cso_path)),
                     "7zz x plain ISO (floor)", None, cso_path,
                     lambda out, logs: [Step([seven, "x", iso_path, "-o" + os.path.join(out, "x")])])
    stream_tools = (("brotli", "brotli -d"), ("lz4", "lz4 -d"), ("lzip", LZIP + " -d"), ("plzip", "plzip -d"),
                    ("xz", "xz -d -T0"))
    for key, tool in stream_tools:
        if key not in data:
            continue
        src = data[key]
        name = "stream.dat"

        def ref(out, logs, key=key, src=src):
            os.mkdir(os.path.join(out, "x"))
            target = os.path.join(out, "x", name)
            return [{"brotli": Step(["brotli", "-d", "-o", target, src]),
                     "lz4": Step(["lz4", "-d", "-q", src, target]),
                     "lzip": Step([LZIP, "-d", "-o", target, src]),
                     "plzip": Step([PLZIP, "-d", "-o", target, src]),
                     "xz": Step(["xz", "-d", "-T0", "-c", src], stdout=target)}[key]]

        label = {"brotli": "Brotli", "lzip": "LZIP", "plzip": "LZIP, multi-member", "xz": "XZ, multi-block"}
        extract_case(key, "%s stream (%s → %s)" % (label.get(key, key.upper()),
                                                   human_bytes(os.path.getsize(src)), human_bytes(sizes["stream"])),
                     tool, 1.00, src, ref)
    for key, tool in (("tarxz-mt", "tar -I 'xz -T0' -xf"), ("tarxz-pipe", "xz -d -T0 | tar -x")):
        if key not in data:
            continue
        src = data[key]

        def ref(out, logs, key=key, src=src):
            target = os.path.join(out, "x")
            os.mkdir(target)
            if key == "tarxz-mt":
                return [Step(["tar", "-I", "xz -T0", "-xf", src, "-C", target])]
            return [Step(["sh", "-c", 'xz -d -T0 -c "$1" | tar -xf - -C "$2"', "sh", src, target])]

        extract_case(key, "release tarball (.tar.xz by xz -T0, %d files)" % sizes["small"], tool, 1.00, src, ref,
                     ref_root="x/release-1.0")
    for key, ext, _ in TARBALLS:
        for side, tool in (("", "bsdtar"), ("-gnu", "tar")):
            if key + side not in data:
                continue
            src = data[key + side]

            def ref(out, logs, src=src, tool=tool):
                os.mkdir(os.path.join(out, "x"))
                return [Step([tool, "-xf", src, "-C", os.path.join(out, "x")])]

            # The one folder inside is what Tovrix publishes.
            extract_case(key + side, "release tarball (.tar%s, %d files)" % ("." + ext if ext else "", sizes["small"]),
                         tool + " -xf", 1.00, src, ref, ref_root="x/release-1.0")
    if "chain" in data:
        src = data["chain"]

        def ref(out, logs, src=src):
            os.mkdir(os.path.join(out, "x"))
            return [Step(["tar", "-xf", src, "-C", os.path.join(out, "x")])]

        extract_case("chain", "nested folders (.tar.gz, %d levels, %d members)" % (CHAIN_LEVELS, 2 * CHAIN_LEVELS),
                     "tar -xf", 3.00, src, ref, ref_root="x/d")
    if "listing" in data:
        archive = data["listing"]
        cases["listing"] = Case(
            "listing", "listing (ZIP, %d entries)" % sizes["listing"], "7zz l -slt", 1.10,
            tovrix=lambda out, logs: [Step([tovrix, "list", "--json", archive], stdout=os.path.join(logs, "stdout"))],
            ref=lambda out, logs: [Step([seven, "l", "-slt", archive])],
            tovrix_result=None, ref_result=None)
    for key in BROWSE_CASES:
        if key not in data:
            continue
        archive = data[key]
        kind = key.split("-")[1].upper()
        cases[key] = Case(
            key, "first folder (%s, %d entries in one folder)" % (kind, sizes["listing"]), "7zz l", 1.10,
            tovrix=lambda out, logs, archive=archive: [
                Step([tovrix, "list", "--tree", archive], stdout=os.path.join(logs, "stdout"))],
            ref=lambda out, logs, archive=archive: [Step([seven, "l", archive])],
            tovrix_result=None, ref_result=None)
    return {k: v for k, v in cases.items() if k in data}


# ---------------------------------------------------------------- data

def make_data(root, sizes, wanted, log):
    """Makes the inputs of the wanted cases under root; returns their paths."""
    data = {}
    src = os.path.join(root, "src")
    os.makedirs(src)
    background = []

    def tree(name, size, seed, random_fraction, base=src, **kw):
        path = os.path.join(base, name)
        os.makedirs(path)
        count, written = datagen.make_tree(path, size, seed, random_fraction=random_fraction, **kw)
        log("  %-8s %6d files, %s" % (name, count, human_bytes(written)))
        return path

    streams = [k for k in STREAM_CASES if k in wanted]
    if streams:
        folder = os.path.join(root, "streams")
        os.makedirs(os.path.join(folder, "members"))
        plain = os.path.join(src, "stream.dat")
        datagen.make_mixed_file(plain, sizes["stream"], 21, random_fraction=0.1)
        commands = {
            "brotli": (["brotli", "-q", "5", "-o", os.path.join(folder, "stream.dat.br"), plain], None),
            "lz4": (["lz4", "-1", "-q", plain, os.path.join(folder, "stream.dat.lz4")], None),
            "lzip": ([LZIP, "-0", "-c", plain], os.path.join(folder, "stream.dat.lz")),
            "plzip": ([PLZIP, "-0", "-c", plain], os.path.join(folder, "members", "stream.dat.lz")),
            "xz": (["xz", "-T0", "-3", "-c", plain], os.path.join(folder, "stream.dat.xz")),
        }
        for key in streams:
            argv, stdout = commands[key]
            out = open(stdout, "wb") if stdout else subprocess.DEVNULL
            background.append((key, subprocess.Popen(argv, stdout=out), out))
        data.update({"brotli": os.path.join(folder, "stream.dat.br"),
                     "lz4": os.path.join(folder, "stream.dat.lz4"),
                     "lzip": os.path.join(folder, "stream.dat.lz"),
                     "plzip": os.path.join(folder, "members", "stream.dat.lz"),
                     "xz": os.path.join(folder, "stream.dat.xz")})
        log("  streams  %s plain, compressing in the background" % human_bytes(sizes["stream"]))

    if "large" in wanted:
        path = tree("large", sizes["large"], 11, 0.5)
        data["large"] = os.path.join(root, "large.7z")
        quiet_run(["7zz", "a", "-t7z", "-mx=1", "-bso0", "-bsp0", data["large"], "large"], cwd=src)
        shutil.rmtree(path)
        log("  large.7z %s (LZMA2 -mx=1: quick to make, decodes like any 7Z)"
            % human_bytes(os.path.getsize(data["large"])))
    if "small" in wanted:
        data["small"] = os.path.join(root, "small.zip")
        datagen.make_small_zip(data["small"], sizes["small"], 12)
        log("  small.zip %d files, %s" % (sizes["small"], human_bytes(os.path.getsize(data["small"]))))
    if "pack" in wanted:
        # The folder to pack stays for the whole run, inside a folder of its own.
        holder = os.path.join(root, "packsrc")
        os.makedirs(holder)
        data["pack"] = tree("pack", sizes["pack"], 13, 0.5, base=holder, min_size=16 << 10, max_size=4 << 20)
    if "split" in wanted:
        path = tree("split", sizes["split"], 14, 0.3)
        whole = os.path.join(src, "split.zip")
        quiet_run(["7zz", "a", "-tzip", "-mx=0", "-bso0", "-bsp0", whole, "split"], cwd=src)
        shutil.rmtree(path)
        folder = os.path.join(root, "split")
        os.makedirs(folder)
        data["split"] = datagen.split_file(whole, sizes["part"], os.path.join(folder, "archive.zip.part%d"))
        os.remove(whole)
        log("  split    %d parts of %s" % (len(data["split"]), human_bytes(sizes["part"])))
    if "disc" in wanted or "cso" in wanted:
        path = tree("disc", sizes["disc"], 15, 0.3)
        iso_folder = os.path.join(root, "iso")
        os.makedirs(iso_folder)
        iso = os.path.join(iso_folder, "image.iso")
        quiet_run(["xorriso", "-as", "mkisofs", "-quiet", "-r", "-J", "-V", "BENCH", "-o", iso, path])
        shutil.rmtree(path)
        if "disc" in wanted:
            folder = os.path.join(root, "disc")
            os.makedirs(folder)
            bin_path, cue_path = os.path.join(folder, "image.bin"), os.path.join(folder, "image.cue")
            sectors = datagen.make_raw_bin(iso, bin_path, cue_path)
            data["disc"] = (bin_path, cue_path)
            log("  disc     %d raw Mode 1 sectors, %s" % (sectors, human_bytes(os.path.getsize(bin_path))))
        if "cso" in wanted:
            folder = os.path.join(root, "cso")
            os.makedirs(folder)
            cso = os.path.join(folder, "image.cso")
            blocks, stored = datagen.make_cso(iso, cso)
            data["cso"] = (cso, iso)
            log("  cso      %d blocks (%d stored), %s from a %s ISO"
                % (blocks, stored, human_bytes(os.path.getsize(cso)), human_bytes(os.path.getsize(iso))))
    tarballs = [t for t in TARBALLS if t[0] in wanted or t[0] + "-gnu" in wanted]
    xz_tarballs = [k for k in XZ_TARBALL_CASES if k in wanted]
    if tarballs or xz_tarballs:
        release = os.path.join(src, "release")
        os.makedirs(release)
        written = datagen.make_release_tree(release, sizes["small"], 17)
        log("  release  %d files, %s" % (sizes["small"], human_bytes(written)))
        folder = os.path.join(root, "tarballs")
        os.makedirs(folder)
        for key, ext, flags in tarballs:
            path = os.path.join(folder, "release-1.0.tar" + ("." + ext if ext else ""))
            quiet_run(["tar", "-c"] + flags + ["-f", path, "release-1.0"], cwd=release)
            data[key] = data[key + "-gnu"] = path
            log("  %-8s %s" % (os.path.basename(path), human_bytes(os.path.getsize(path))))
        if xz_tarballs:
            path = os.path.join(folder, "release-1.0-mt.tar.xz")
            quiet_run(["tar", "-I", "xz -T0", "-cf", path, "release-1.0"], cwd=release)
            for key in xz_tarballs:
                data[key] = path
            log("  %-8s %s" % (os.path.basename(path), human_bytes(os.path.getsize(path))))
        shutil.rmtree(release)
    if "chain" in wanted:
        data["chain"] = os.path.join(root, "chain.tar.gz")
        datagen.make_folder_chain(data["chain"], CHAIN_LEVELS)
        log("  chain.tar.gz %d levels, %s" % (CHAIN_LEVELS, human_bytes(os.path.getsize(data["chain"]))))
    if "listing" in wanted:
        data["listing"] = os.path.join(root, "listing.zip")
        datagen.make_listing_zip(data["listing"], sizes["listing"], 16)
        log("  listing.zip %d entries, %s" % (sizes["listing"], human_bytes(os.path.getsize(data["listing"]))))

    if any(key in wanted for key in BROWSE_CASES):
        # One folder of tiny files, packed once by each packer.
        folder = os.path.join(root, "browse")
        datagen.make_flat_folder(os.path.join(folder, "big"), sizes["listing"], 17)
        packers = [("browse-zip", ["zip", "-q0r", "../browse.zip", "big"]),
                   ("browse-7z", [shutil.which("7zz") or "7zz", "a", "-bd", "-mx=1", "../browse.7z", "big"])]
        rar_home = os.path.join(root, "rarlab")
        rar = None
        if "browse-rar" in wanted:
            # apt's download user must reach the scratch folder: the folders
            # above it hold generated data only.
            for parent in (os.path.dirname(root), root):
                os.chmod(parent, 0o755)
            rar = fetch_rar(rar_home)
            if rar:
                version = subprocess.run([rar, "-iver"], capture_output=True, text=True).stdout.strip()
                log("  rar     %s (RARLAB, Debian non-free)" % version)
                packers.append(("browse-rar", [rar, "a", "-cfg-", "-ma5", "-idq", "-r", "../browse.rar", "big"]))
            else:
                SKIPPED["browse-rar"] = "rar could not be fetched from Debian non-free (it needs root and the mirror)"
                log("  browse.rar skipped: %s" % SKIPPED["browse-rar"])
        for key, argv in packers:
            if key in wanted:
                quiet_run(argv, cwd=folder, env=dict(os.environ, HOME=rar_home) if key == "browse-rar" else None)
                data[key] = os.path.join(root, key.replace("-", "."))
                log("  %s %d entries, %s" % (os.path.basename(data[key]), sizes["listing"],
                                             human_bytes(os.path.getsize(data[key]))))
        shutil.rmtree(folder)
        if rar:
            shutil.rmtree(rar_home)

    for key, proc, out in background:
        if proc.wait() != 0:
            raise RunFailed("making the %s stream failed" % key)
        if out is not subprocess.DEVNULL:
            out.close()
        log("  %-8s %s" % (os.path.basename(data[key]), human_bytes(os.path.getsize(data[key]))))
    shutil.rmtree(src, ignore_errors=True)
    return {k: v for k, v in data.items() if k in wanted}


def quiet_run(argv, cwd=None, env=None):
    done = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RunFailed("%s failed: %s" % (" ".join(argv), done.stderr.decode("utf-8", "replace")[-400:]))


# ---------------------------------------------------------------- timing

class Outcome:
    def __init__(self, case):
        self.case = case
        self.tovrix = []
        self.ref = []
        self.maxrss = 0
        self.own = 0
        self.note = ""
        self.failed = ""

    def ratios(self):
        return [t / r for t, r in zip(self.tovrix, self.ref)]

    def ratio(self):
        return statistics.median(self.ratios()) if self.tovrix else None

    def verdict(self):
        if self.failed:
            return "FAILED"
        if self.case.aim is None:
            return "report"
        return "met" if self.ratio() <= self.case.aim else "NOT MET"


class Bench:
    def __init__(self, root, mode, log, forced_pairs=None):
        self.root = root
        self.runs = os.path.join(root, "runs")
        self.logs = os.path.join(root, "logs")
        os.makedirs(self.runs)
        os.makedirs(self.logs)
        self.mode = mode
        self.log = log
        self.forced_pairs = forced_pairs
        self.serial = 0

    def fresh(self, side):
        """A new, empty output folder for one run (made outside the clock)."""
        self.serial += 1
        path = os.path.join(self.runs, "%s-%d" % (side, self.serial))
        os.mkdir(path)
        return path

    def clear(self, path):
        """Removes one run's output and writes back whatever is dirty, so the
        next run starts from the same state (outside the clock)."""
        remove_tree(path)
        os.sync()

    def one(self, case, side, check=False, measure_memory=False):
        out = self.fresh(side)
        make = case.tovrix if side == "tovrix" else case.ref
        steps = make(out, self.logs)
        try:
            run = run_steps(steps, self.logs, measure_memory=measure_memory)
            fingerprint = None
            if check:
                result = case.tovrix_result if side == "tovrix" else case.ref_result
                if result:
                    fingerprint = tree_print(result(out, run))
                elif side == "tovrix" and case.key in BROWSE_CASES:
                    fingerprint = max(0, len(run.stdout_text.splitlines()) - 1)  # the entries under the format line
                elif side == "tovrix":
                    fingerprint = json.loads(run.stdout_text).get("count")
            return run, fingerprint
        finally:
            self.clear(out)

    def measure(self, case):
        outcome = Outcome(case)
        try:
            # Warm-up: one run of each side, untimed; it reads every input into
            # the page cache, loads both programs, checks that the results
            # agree and measures Tovrix's memory.
            warm_t, print_t = self.one(case, "tovrix", check=True, measure_memory=True)
            warm_r, print_r = self.one(case, "ref", check=True)
            outcome.own = warm_t.own
            outcome.maxrss = warm_t.maxrss
            outcome.note = compare(case, print_t, print_r)
            lo, hi = PAIRS[self.mode]
            if self.mode == "full":
                lo = max(lo, MIN_PAIRS_FULL.get(case.key, lo))
            pairs = self.forced_pairs or max(lo, min(hi, int(BUDGET[self.mode] / (warm_t.seconds + warm_r.seconds))))
            for _ in range(pairs):
                t, _ = self.one(case, "tovrix")
                r, _ = self.one(case, "ref")
                outcome.tovrix.append(t.seconds)
                outcome.ref.append(r.seconds)
        except (RunFailed, OSError, ValueError) as e:
            outcome.failed = str(e)
        return outcome


def compare(case, tovrix_print, ref_print):
    """A short note when the two sides did not produce the same thing."""
    if case.key == "listing" or case.key in BROWSE_CASES:
        return "" if tovrix_print and tovrix_print >= 1 else "tovrix listed nothing"
    if case.key == "pack":
        (_, a), (_, b) = tovrix_print[0], ref_print[0]
        return "" if abs(a - b) <= max(a, b) * 0.01 else "archive sizes differ: %d vs %d" % (a, b)
    if tovrix_print == ref_print:
        return ""
    files_t, files_r = len(tovrix_print), len(ref_print)
    bytes_t, bytes_r = sum(s for _, s in tovrix_print), sum(s for _, s in ref_print)
    return "outputs differ: %d files/%d bytes vs %d files/%d bytes" % (files_t, bytes_t, files_r, bytes_r)


# ---------------------------------------------------------------- output

HEADER = ["case", "reference", "tovrix s", "ref s", "ratio", "aim", "verdict", "RSS MiB", "own MiB", "pairs"]


def table_rows(outcomes):
    rows = []
    for o in outcomes:
        if o.failed:
            rows.append([o.case.key, o.case.reference, "-", "-", "-", fmt_aim(o.case.aim), "FAILED", "-", "-", "0"])
            continue
        rows.append([o.case.key, o.case.reference,
                     "%.3f" % statistics.median(o.tovrix), "%.3f" % statistics.median(o.ref),
                     "%.3f" % o.ratio(), fmt_aim(o.case.aim), o.verdict(),
                     "%.1f" % (o.maxrss / 1024.0), "%.1f" % (o.own / 1024.0), str(len(o.tovrix))])
    return rows


def fmt_aim(aim):
    return "report" if aim is None else "≤ %.2f" % aim


def text_table(rows):
    widths = [max(len(r[i]) for r in [HEADER] + rows) for i in range(len(HEADER))]
    line = lambda r: "  ".join(c.ljust(w) if i < 2 or i == 6 else c.rjust(w)  # noqa: E731
                               for i, (c, w) in enumerate(zip(r, widths)))
    return "\n".join([line(HEADER), line(["-" * w for w in widths])] + [line(r) for r in rows])


def markdown_table(rows):
    out = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def tool_versions(tovrix):
    def first(argv, pattern=None):
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
            text = (done.stdout + done.stderr).decode("utf-8", "replace")
        except (OSError, subprocess.TimeoutExpired):
            return "?"
        lines = [l.strip() for l in text.splitlines() if l.strip()]
        if pattern:
            lines = [l for l in lines if re.search(pattern, l)] or lines
        return lines[0] if lines else "?"
    return [
        ("tovrix", first([tovrix, "--version"])),
        ("7zz", engine_of(tovrix) + ": " + first([engine_of(tovrix)], r"7-Zip")),
        ("bchunk", first(["bchunk"], r"binchunker")),
        ("brotli", first(["brotli", "--version"])),
        ("lz4", first(["lz4", "--version"])),
        ("lzip", first([LZIP, "--version"])),
        ("plzip", first([PLZIP, "--version"])),
        ("xz", first(["xz", "--version"])),
        ("tar", first(["tar", "--version"])),
    ]


# ---------------------------------------------------------------- profiling

def perf_report(args, limit):
    done = subprocess.run(["perf", "report", "--stdio"] + args, capture_output=True)
    lines = [l.rstrip()[:160] for l in done.stdout.decode("utf-8", "replace").splitlines()
             if l.strip() and not l.startswith("#")]
    return "\n".join(lines[:limit])


def profile(bench, case, profiler, log):
    """Runs the case once more under perf (stat, then record) or callgrind,
    both sides for perf stat; prints what the tools report."""
    log("\n=== profile: %s (%s) ===" % (case.key, profiler))
    pdir = os.path.join(bench.root, "profile-" + case.key)
    os.makedirs(pdir, exist_ok=True)

    def wrapped(side, prefix, label):
        out = bench.fresh(side + "-profile")
        make = case.tovrix if side == "tovrix" else case.ref
        try:
            for step in make(out, bench.logs):
                report = os.path.join(pdir, "%s-%s.txt" % (side, label))
                argv = [a.replace("{report}", report) for a in prefix] + step.argv
                stdout = open(step.stdout, "wb") if step.stdout else subprocess.DEVNULL
                done = subprocess.run(argv, cwd=step.cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                                      stderr=subprocess.PIPE)
                if stdout is not subprocess.DEVNULL:
                    stdout.close()
                if done.returncode != 0:
                    log("  %s failed (%d): %s" % (" ".join(argv[:3]), done.returncode,
                                                  done.stderr.decode("utf-8", "replace")[-400:]))
                if os.path.exists(report) and label == "stat":
                    with open(report) as f:
                        log("--- %s: %s\n%s" % (side, step.text(), f.read().strip()))
        finally:
            bench.clear(out)

    if profiler == "perf":
        events = "task-clock,context-switches,cpu-migrations,page-faults"
        wrapped("tovrix", ["perf", "stat", "-e", events, "-o", "{report}", "--"], "stat")
        wrapped("ref", ["perf", "stat", "-e", events, "-o", "{report}", "--"], "stat")
        everything = os.path.join(pdir, "perf-all.data")
        wrapped("tovrix", ["perf", "record", "-q", "-F", "2000", "-o", everything, "--"], "record")
        log("--- perf report: tovrix and the programs it starts, self time >= 1%")
        log(perf_report(["-i", everything, "--no-children", "--sort", "comm,dso,symbol", "--percent-limit", "1"], 40))
        own = os.path.join(pdir, "perf-tovrix.data")
        wrapped("tovrix", ["perf", "record", "-q", "--no-inherit", "-F", "2000", "--call-graph", "dwarf,16384",
                           "-o", own, "--"], "record")
        log("--- perf report: the tovrix process alone, inclusive time >= 2%")
        log(perf_report(["-i", own, "--children", "--sort", "symbol", "--percent-limit", "2", "-g", "none"], 40))
        log("--- perf report: the tovrix process alone, self time >= 1%")
        log(perf_report(["-i", own, "--no-children", "--sort", "dso,symbol", "--percent-limit", "1", "-g", "none"],
                        30))
    else:
        out_file = os.path.join(pdir, "callgrind.out")
        wrapped("tovrix", ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, "--"], "callgrind")
        done = subprocess.run(["callgrind_annotate", "--inclusive=yes", out_file], capture_output=True)
        lines = done.stdout.decode("utf-8", "replace").splitlines()
        log("--- callgrind_annotate (the tovrix process only, inclusive)\n" + "\n".join(lines[:60]))


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description="Tovrix side by side with 7zz, cat, bchunk, brotli, lz4, lzip, plzip, xz, tar.")
    parser.add_argument("--tovrix", required=True, help="the tovrix binary to measure")
    parser.add_argument("--quick", action="store_true", help="small data: the whole table in about a minute")
    parser.add_argument("--cases", default=",".join(CASE_ORDER), help="comma-separated cases (default: all)")
    parser.add_argument("--pairs", type=int, help="timed pairs per case (default: from the warm-up time)")
    parser.add_argument("--profile", action="append", default=[], metavar="CASE",
                        help="after the table, run CASE once more under a profiler (repeatable)")
    parser.add_argument("--profiler", choices=("perf", "callgrind"), default="perf")
    parser.add_argument("--markdown", metavar="FILE", help="also write the table as Markdown to FILE")
    parser.add_argument("--tmp", default=None, help="folder for the temporary data (default: $TMPDIR or /tmp)")
    args = parser.parse_args()

    tovrix = os.path.abspath(args.tovrix)
    # Both sides run with the same environment. TZ is left unset, as in a
    # stock Debian session: glibc then re-reads /etc/localtime for every
    # time stamp it converts, which shows in 7zz's listings.
    tz = os.environ.pop("TZ", None)
    wanted = [c.strip() for c in args.cases.split(",") if c.strip()]
    unknown = [c for c in wanted + args.profile if c not in CASE_ORDER]
    if unknown:
        parser.error("unknown case(s): %s (known: %s)" % (", ".join(unknown), ", ".join(CASE_ORDER)))
    for c in args.profile:
        if c not in wanted:
            wanted.append(c)
    wanted = [c for c in CASE_ORDER if c in wanted]
    help_text = subprocess.run([tovrix, "--help"], capture_output=True).stdout.decode("utf-8", "replace")
    if "extract" not in help_text:
        sys.exit("bench: %s has no command line (tovrix --help does not list extract)" % tovrix)

    mode = "quick" if args.quick else "full"
    sizes = SIZES[mode]
    log = lambda text="": print(text, flush=True)  # noqa: E731
    began = time.time()
    root = tempfile.mkdtemp(prefix="tovrix-bench-", dir=args.tmp)
    try:
        log("Tovrix benchmark (%s run) on %d cores; data in %s" % (mode, os.cpu_count(), root))
        for name, version in tool_versions(tovrix):
            log("  %-7s %s" % (name, version))
        log("Making data:")
        data = make_data(os.path.join(root, "data"), sizes, wanted, log)
        os.sync()
        log("Data ready in %.0f s.\n" % (time.time() - began))
        cases = build_cases(tovrix, data, sizes)
        bench = Bench(root, mode, log, args.pairs)
        outcomes = []
        for key, reason in SKIPPED.items():
            log("%-8s skipped: %s" % (key, reason))
        for key in (k for k in wanted if k in cases):
            case = cases[key]
            t0 = time.time()
            load_before = os.getloadavg()[0]
            outcome = bench.measure(case)
            outcome.load = (load_before, os.getloadavg()[0])
            outcomes.append(outcome)
            if outcome.failed:
                log("%-8s FAILED: %s" % (key, outcome.failed))
            else:
                log("%-8s %-44s tovrix %.3f s, %s %.3f s, ratio %.3f, %d pairs (%.0f s, load %.0f → %.0f)%s"
                    % (key, case.title, statistics.median(outcome.tovrix), case.reference,
                       statistics.median(outcome.ref), outcome.ratio(), len(outcome.tovrix), time.time() - t0,
                       outcome.load[0], outcome.load[1], "  [" + outcome.note + "]" if outcome.note else ""))
        rows = table_rows(outcomes)
        log()
        log(text_table(rows))
        notes = [
            "cores: %d (nproc); %s run; total %.0f s" % (os.cpu_count(), mode, time.time() - began),
            "Page caches cannot be dropped without privileges: one untimed warm-up run of each side makes "
            "both hot; timed runs then alternate tovrix, reference, tovrix, reference ...",
            "tovrix s / ref s: median wall time; ratio: median of the per-pair ratios tovrix ÷ reference.",
            "RSS MiB: peak resident memory of the tovrix process, /usr/bin/time -f %M (wait4()'s ru_maxrss) in "
            "the warm-up run; Linux folds in its largest waited-for child, the 7zz engine. own MiB: tovrix's "
            "own VmHWM alone, sampled every 2 ms in the same run.",
            "Each run writes into a fresh folder on the same file system; it is removed and sync(2) is "
            "called between runs, outside the clock.",
            "TZ is unset for both sides (it was %s in the calling shell)." % ("unset" if tz is None else repr(tz)),
            "load average (1 min) before and after each case: %s" % ", ".join(
                "%s %.0f→%.0f" % (o.case.key, o.load[0], o.load[1]) for o in outcomes if hasattr(o, "load")),
        ]
        for key, reason in SKIPPED.items():
            notes.append("%s skipped: %s" % (key, reason))
        for o in outcomes:
            if o.note:
                notes.append("%s: %s" % (o.case.key, o.note))
            if o.failed:
                notes.append("%s failed: %s" % (o.case.key, o.failed))
        log()
        for n in notes:
            log("* " + n)
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write("| case | data |\n|---|---|\n")
                for o in outcomes:
                    f.write("| %s | %s |\n" % (o.case.key, o.case.title))
                f.write("\n" + markdown_table(rows) + "\n\n")
                for n in notes:
                    f.write("* " + n + "\n")
                f.write("\nPer-pair times (tovrix / reference, seconds):\n\n")
                for o in outcomes:
                    if o.tovrix:
                        f.write("* %s: %s\n" % (o.case.key, ", ".join(
                            "%.3f/%.3f" % p for p in zip(o.tovrix, o.ref))))
        for key in args.profile:
            if key in cases:
                profile(bench, cases[key], args.profiler, log)
        return 0 if all(not o.failed for o in outcomes) else 1
    finally:
        remove_tree(root)


if __name__ == "__main__":
    sys.exit(main())
