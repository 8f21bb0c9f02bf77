"""The window's two benchmark cases: start-up and many rows.

    bench/window --tovrix build-bench/tovrix [--runs 9] [--rows 300] [--row-runs 3]

start-up  Time from the exec of the program to the page's load event, and the
          memory (PSS) of the whole application once the page is idle: the
          tovrix process and every process below it (the WebKit web and
          network processes), summed.
rows      300 small ZIPs (made here from a fixed seed) added at once through
          the file dialog, answered by the dialog script: the time until every
          row shows its summary, and the longest gap between animation frames
          meanwhile.

The program runs under a private Xvfb and is driven by WebKitWebDriver, the
way the window tests drive it (tests/window/harness.py). Run with
/usr/bin/python3 (Debian's python3-selenium).
"""

import argparse
import os
import pathlib
import random
import shutil
import statistics
import sys
import tempfile
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "window"))
import harness  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

# How long the page must have been loaded before its memory counts as the
# idle figure: the first paint, the icons and the first calls through the
# bridge are over by then.
SETTLE_SECONDS = 3.0

# Under Xvfb WebKit's default DMA-BUF renderer never runs animation frames
# (requestAnimationFrame callbacks do not fire at all); its fallback renderer
# does, at 60 per second. The frame gaps are measured with the fallback.
FALLBACK_RENDERER = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}

# Takes a wall-clock stamp (CLOCK_REALTIME, ns) just before the exec, in the
# same clock the page's performance.timeOrigin is counted in.
STAMPING_WRAPPER = """#!/bin/sh
date +%s%N > @STAMP@
exec @BINARY@ "$@"
"""

# Injected before the press on "add files": collects every animation frame's
# timestamp, notes the press and the moment every row has its summary.
FRAME_PROBE = """
const rows = arguments[0];
const probe = (window.__bench = { frames: [], start: null, done: null });
const tick = (now) => {
  probe.frames.push(now);
  if (probe.done === null || now < probe.done + 200) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
document.getElementById("choose").addEventListener("click", () => { probe.start = performance.now(); }, true);
const check = () => {
  if (probe.start === null || probe.done !== null) return;
  const lines = document.querySelectorAll("#files .details");
  if (lines.length !== rows) return;
  for (const line of lines) {
    const text = line.textContent;
    if (!/\\d 项/.test(text) || text.includes("正在计算")) return;
  }
  probe.done = performance.now();
};
new MutationObserver(check).observe(document.getElementById("files"),
                                    { childList: true, subtree: true, characterData: true });
"""


def descendants(pid):
    """`pid` and every process below it."""
    found, frontier = [pid], [pid]
    while frontier:
        children = []
        for parent in frontier:
            children += harness.process_children(parent)
        found += children
        frontier = children
    return found


def pss_kib(pid):
    try:
        for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def application_memory(pid):
    """{process name: PSS KiB} over the program and its descendants."""
    totals = {}
    for each in descendants(pid):
        name = comm(each)
        totals[name] = totals.get(name, 0) + pss_kib(each)
    return totals


def start_up_run(display, binary, scratch, env):
    stamp = scratch / "exec.stamp"
    stamp.unlink(missing_ok=True)
    wrapper_folder = scratch / "wrapper"
    wrapper_folder.mkdir(exist_ok=True)
    # Named like the program, so the harness recognises the process after the exec.
    wrapper = wrapper_folder / "tovrix"
    wrapper.write_text(STAMPING_WRAPPER.replace("@STAMP@", harness_quote(stamp))
                       .replace("@BINARY@", harness_quote(binary)))
    wrapper.chmod(0o755)
    with harness.App(display, wrapper, env=env) as app:
        timing = harness.wait_until(lambda: app.driver.execute_script(
            "const n = performance.getEntriesByType('navigation')[0];"
            "return n && n.loadEventEnd > 0 ? [performance.timeOrigin, n.domContentLoadedEventEnd, n.loadEventEnd]"
            " : null;"), "the load event to end")
        exec_ms = int(stamp.read_text().strip()) / 1e6
        origin, ready, loaded = timing
        time.sleep(max(0.0, SETTLE_SECONDS - (time.time() * 1000 - (origin + loaded)) / 1000))
        memory = application_memory(app.pid)
    return {"origin": origin - exec_ms, "ready": origin + ready - exec_ms, "load": origin + loaded - exec_ms,
            "memory": memory}


def harness_quote(path):
    return "'" + str(path).replace("'", "'\\''") + "'"


def make_archives(folder, count, seed=20261219):
    """`count` deflated ZIPs of two to four small text files each."""
    rng = random.Random(seed)
    words = ["档案", "alpha", "beta", "gamma", "delta", "log", "备份", "report", "2026", "data"]
    paths = []
    for n in range(count):
        path = folder / f"item-{n:03d}.zip"
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            for k in range(rng.randint(2, 4)):
                text = " ".join(rng.choice(words) for _ in range(rng.randint(20, 400)))
                archive.writestr(f"folder/file-{k}.txt", text)
        paths.append(path)
    return paths


def rows_run(display, binary, paths):
    with harness.App(display, binary, dialogs=[[str(p) for p in paths]], env=FALLBACK_RENDERER) as app:
        driver = app.driver
        time.sleep(1.0)  # let the start-up work settle before the probe
        driver.execute_script(FRAME_PROBE, len(paths))
        driver.find_element(By.CSS_SELECTOR, "#choose").click()
        harness.wait_until(lambda: driver.execute_script("return window.__bench.done !== null"),
                           "every row's summary", patience=600, pause=0.1)
        time.sleep(0.3)  # a few frames after the last row
        start, done, frames = driver.execute_script(
            "const p = window.__bench; return [p.start, p.done, p.frames];")
    before = [f for f in frames if f <= start]
    after = [f for f in frames if f >= done]
    window = ([before[-1]] if before else []) + [f for f in frames if start < f < done] + after[:1]
    gaps = [b - a for a, b in zip(window, window[1:])]
    # Where the longest gap began, counted from the press.
    at = window[gaps.index(max(gaps))] - start if gaps else float("nan")
    return {"fill": done - start, "longest": max(gaps) if gaps else float("nan"), "at": at,
            "frames": len(window), "median_gap": statistics.median(gaps) if gaps else float("nan")}


def main():
    parser = argparse.ArgumentParser(description="The window's start-up and many-rows benchmark.")
    parser.add_argument("--tovrix", required=True, help="the program (tovrix-window.so beside it)")
    parser.add_argument("--runs", type=int, default=9, help="start-up runs (median)")
    parser.add_argument("--rows", type=int, default=300, help="archives added at once")
    parser.add_argument("--row-runs", type=int, default=3, help="many-rows runs (median)")
    args = parser.parse_args()
    binary = pathlib.Path(args.tovrix).resolve()

    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"cores {os.cpu_count()}, load average {' '.join(load)} at the start", flush=True)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="tovrix-winbench-"))
    try:
        with harness.Display() as display:
            harness.App(display, binary).close()  # warm-up: caches, fonts, WebKit's own files
            series = {"default": [], "fallback": []}
            for n in range(args.runs):
                for renderer, runs in series.items():
                    run = start_up_run(display, binary, scratch, FALLBACK_RENDERER if renderer == "fallback" else {})
                    runs.append(run)
                    mib = sum(run["memory"].values()) / 1024
                    print(f"start-up {n + 1}/{args.runs} ({renderer} renderer): navigation {run['origin']:.0f} ms, "
                          f"DOMContentLoaded {run['ready']:.0f} ms, load {run['load']:.0f} ms, PSS {mib:.1f} MiB",
                          flush=True)
            archives = scratch / "archives"
            archives.mkdir()
            paths = make_archives(archives, args.rows)
            fills = []
            for n in range(args.row_runs):
                run = rows_run(display, binary, paths)
                fills.append(run)
                print(f"rows {n + 1}/{args.row_runs}: {args.rows} rows in {run['fill']:.0f} ms, "
                      f"longest frame gap {run['longest']:.0f} ms (from {run['at']:+.0f} ms), median gap {run['median_gap']:.1f} ms, "
                      f"{run['frames']} frames", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    def med(runs, key):
        return statistics.median(r[key] for r in runs)

    def split(starts):
        names = sorted({name for r in starts for name in r["memory"]})
        return ", ".join(f"{name} {statistics.median(r['memory'].get(name, 0) for r in starts) / 1024:.1f}"
                         for name in names)

    print()
    print("| case | measured | median | runs |")
    print("|---|---|---|---|")
    for renderer, starts in series.items():
        total = statistics.median(sum(r["memory"].values()) for r in starts) / 1024
        print(f"| start-up ({renderer} renderer) | exec → navigation start | {med(starts, 'origin'):.0f} ms "
              f"| {len(starts)} |")
        print(f"| start-up ({renderer} renderer) | exec → load event end | {med(starts, 'load'):.0f} ms "
              f"| {len(starts)} |")
        print(f"| start-up ({renderer} renderer) | PSS of the application, idle | {total:.1f} MiB | {len(starts)} |")
    print(f"| rows | {args.rows} archives → every summary shown | {med(fills, 'fill'):.0f} ms | {len(fills)} |")
    print(f"| rows | longest gap between frames meanwhile | {med(fills, 'longest'):.0f} ms | {len(fills)} |")
    print()
    for renderer, starts in series.items():
        print(f"PSS by process, {renderer} renderer (MiB, medians): {split(starts)}")
    with open("/proc/loadavg") as f:
        print(f"load average {' '.join(f.read().split()[:3])} at the end")


if __name__ == "__main__":
    main()
