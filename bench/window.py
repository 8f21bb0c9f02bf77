"""The window beside File Roller and beside a bare WebKit window, in one run.

    bench/window.py --tovrix build-bench/tovrix [--runs 5] [--first-runs 3] [--rows 300] [--row-runs 3]

start-up  Each program is started by tovrix_window_watch (bench/window_watch.cc),
          which says when its window was mapped and when it first showed
          more than a flat colour (painted), counted from just before the
          fork. Warm: the program's own XDG cache, data and config folders
          were used by an untimed start before. First start: fresh, empty
          ones (no shader cache, no web cache, no font cache of the user).
          Then, SETTLE_SECONDS after the paint, the PSS of every process of
          the program: the UI process, WebKit's web and network processes,
          the sandbox's helpers.
          The programs: tovrix (which picks its renderer from the machine),
          the bare probe (tovrix_window_probe: GTK 3 + WebKitGTK 4.1 showing
          the same page, nothing else) drawing as tovrix does here
          (--fallback) and with WebKit's defaults, and File Roller.
rows      300 small ZIPs (made here from a fixed seed) added at once through
          the file dialog, answered by the dialog script, driven through
          WebKitWebDriver as the window tests drive it: the time until every
          row shows its summary, the longest gap between animation frames
          meanwhile, and the PSS idle before the press and with the 300 rows
          listed.

Run with /usr/bin/python3 (Debian's python3-selenium).
"""

import argparse
import os
import pathlib
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "window"))
import harness  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

# How long after the first paint the memory counts as the idle figure: the
# icons, the first calls through the bridge and the page's start are over.
SETTLE_SECONDS = 3.0

# The aims, from the issue that set them.
AIM_PAINTED_WARM_MS = 450
AIM_PAINTED_FIRST_MS = 800
AIM_TOTAL_VS_BARE = 1.05
AIM_UI_ABOVE_BARE_MIB = 5.0
AIM_ROWS_VS_IDLE = 1.2
AIM_SUMMARIES_MS = 1500
AIM_FRAME_GAP_MS = 50

# Injected before the press on "add files": collects every animation frame's
# timestamp, notes the press and the moment every row has its summary.
FRAME_PROBE = """
const rows = arguments[0];
const probe = (window.__bench = { frames: [], start: null, listed: null, done: null });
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
  if (probe.listed === null) probe.listed = performance.now();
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


def role(name):
    """Which part of the application a process is, by its name."""
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    if name in ("bwrap", "xdg-dbus-proxy"):
        return "sandbox"
    return "other"


def application_memory(pid):
    """{"ui", "web", "network", "sandbox", "other": PSS KiB} over the program
    (the UI process) and its descendants."""
    totals = {"ui": pss_kib(pid)}
    for each in descendants(pid)[1:]:
        part = role(comm(each))
        totals[part] = totals.get(part, 0) + pss_kib(each)
    return totals


def end_processes(pids):
    """Ends the program and whatever of it is left, by their ids."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(pathlib.Path(f"/proc/{pid}").exists() for pid in pids):
        time.sleep(0.05)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def xdg_env(home):
    """The user folders of one program's runs under `home`."""
    env = {}
    for name, sub in (("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_RUNTIME_DIR", "runtime")):
        folder = home / sub
        folder.mkdir(parents=True, exist_ok=True, mode=0o700)
        env[name] = str(folder)
    return env


def watched_start(display, watch, command, home):
    """One start of `command` with its user folders in `home`: mapped and
    painted (ms from the fork) and the idle PSS by part."""
    env = {**os.environ, **display.env(), **xdg_env(home), "GTK_A11Y": "none"}
    watcher = subprocess.Popen([str(watch), *map(str, command)], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    seen = {}
    pid = None
    try:
        deadline = time.monotonic() + 60
        while "painted" not in seen and time.monotonic() < deadline:
            line = watcher.stdout.readline()
            if not line:
                break
            key, value = line.split()
            if key == "pid":
                pid = int(value)
            else:
                seen[key] = float(value)
        if "painted" not in seen:
            raise RuntimeError(f"{command[0]} did not paint: {seen}")
        time.sleep(SETTLE_SECONDS)
        memory = application_memory(pid)
        everything = descendants(pid)
    finally:
        if pid is not None:
            end_processes(everything if "everything" in locals() else [pid])
        watcher.wait(timeout=30)
    return {"mapped": seen["mapped"], "painted": seen["painted"], "memory": memory}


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
    # The renderer tovrix chooses here (the harness keeps WebKit's default).
    renderer = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1" if software_rendering() else "0"}
    with harness.App(display, binary, dialogs=[[str(p) for p in paths]], env=renderer) as app:
        driver = app.driver
        harness.wait_until(lambda: driver.execute_script(
            "const n = performance.getEntriesByType('navigation')[0]; return n && n.loadEventEnd > 0"),
            "the load event")
        time.sleep(SETTLE_SECONDS)
        idle = application_memory(app.pid)
        driver.execute_script(FRAME_PROBE, len(paths))
        driver.find_element(By.CSS_SELECTOR, "#choose").click()
        harness.wait_until(lambda: driver.execute_script("return window.__bench.done !== null"),
                           "every row's summary", patience=600, pause=0.1)
        time.sleep(0.3)  # a few frames after the last row
        start, listed, done, frames = driver.execute_script(
            "const p = window.__bench; return [p.start, p.listed, p.done, p.frames];")
        time.sleep(SETTLE_SECONDS)
        rows = application_memory(app.pid)
    before = [f for f in frames if f <= start]
    after = [f for f in frames if f >= done]
    window = ([before[-1]] if before else []) + [f for f in frames if start < f < done] + after[:1]
    gaps = [b - a for a, b in zip(window, window[1:])]
    # Where the longest gap began, counted from the press.
    at = window[gaps.index(max(gaps))] - start if gaps else float("nan")
    return {"fill": done - start, "listed": (listed - start) if listed is not None else float("nan"),
            "longest": max(gaps) if gaps else float("nan"), "at": at, "frames": len(window),
            "median_gap": statistics.median(gaps) if gaps else float("nan"), "idle": idle, "rows": rows}


def software_rendering():
    """As the window decides it (sys/graphics.h)."""
    if os.environ.get("LIBGL_ALWAYS_SOFTWARE", "") not in ("", "0"):
        return True
    if os.environ.get("GALLIUM_DRIVER") in ("llvmpipe", "softpipe", "swrast"):
        return True
    nodes = list(pathlib.Path("/dev/dri").glob("renderD*")) if pathlib.Path("/dev/dri").is_dir() else []
    return not any(os.access(node, os.R_OK | os.W_OK) for node in nodes)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def mib(kib):
    return kib / 1024


def main():
    parser = argparse.ArgumentParser(description="The window beside File Roller and a bare WebKit window.")
    parser.add_argument("--tovrix", required=True, help="the program (tovrix-window.so and app/ beside it)")
    parser.add_argument("--probe", help="tovrix_window_probe (default: beside the program)")
    parser.add_argument("--watch", help="tovrix_window_watch (default: beside the program)")
    parser.add_argument("--runs", type=int, default=5, help="warm starts of each program (median)")
    parser.add_argument("--first-runs", type=int, default=3, help="first starts, empty caches (median)")
    parser.add_argument("--rows", type=int, default=300, help="archives added at once")
    parser.add_argument("--row-runs", type=int, default=3, help="many-rows runs (median)")
    args = parser.parse_args()
    binary = pathlib.Path(args.tovrix).resolve()
    probe = pathlib.Path(args.probe or binary.parent / "tovrix_window_probe").resolve()
    watch = pathlib.Path(args.watch or binary.parent / "tovrix_window_watch").resolve()
    page = binary.parent / "app"
    for helper in (probe, watch):
        if not helper.exists():
            sys.exit(f"{helper} is missing: ninja -C {binary.parent} tovrix_window_probe tovrix_window_watch")
    programs = {"tovrix": [binary], "bare probe, as tovrix draws here": [probe, page, "--fallback"],
                "bare probe, WebKit's defaults": [probe, page]}
    if shutil.which("file-roller"):
        programs["File Roller"] = [shutil.which("file-roller")]
    else:
        print("file-roller is not installed (bench/packages.txt lists it): its rows are left out")

    print(f"cores {os.cpu_count()}, load average {load_average()} at the start", flush=True)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="tovrix-winbench-"))
    warm = {name: [] for name in programs}
    first = {name: [] for name in programs}
    loads = [load_average()]
    try:
        with harness.Display() as display:
            for name, command in programs.items():  # untimed: fills each program's own caches
                watched_start(display, watch, command, scratch / "warm" / name)
            for n in range(args.runs):
                for name, command in programs.items():
                    run = watched_start(display, watch, command, scratch / "warm" / name)
                    warm[name].append(run)
                    print(f"warm {n + 1}/{args.runs} {name}: mapped {run['mapped']:.0f} ms, painted "
                          f"{run['painted']:.0f} ms, PSS {mib(sum(run['memory'].values())):.1f} MiB", flush=True)
            for n in range(args.first_runs):
                for name, command in programs.items():
                    home = scratch / "first" / f"{name}-{n}"
                    run = watched_start(display, watch, command, home)
                    shutil.rmtree(home, ignore_errors=True)
                    first[name].append(run)
                    print(f"first {n + 1}/{args.first_runs} {name}: mapped {run['mapped']:.0f} ms, painted "
                          f"{run['painted']:.0f} ms", flush=True)
            loads.append(load_average())
            archives = scratch / "archives"
            archives.mkdir()
            paths = make_archives(archives, args.rows)
            fills = []
            for n in range(args.row_runs):
                run = rows_run(display, binary, paths)
                fills.append(run)
                print(f"rows {n + 1}/{args.row_runs}: listed {run['listed']:.0f} ms, every summary "
                      f"{run['fill']:.0f} ms, longest frame gap {run['longest']:.0f} ms (from {run['at']:+.0f} ms), "
                      f"median gap {run['median_gap']:.1f} ms, {run['frames']} frames, PSS idle "
                      f"{mib(sum(run['idle'].values())):.1f} → {mib(sum(run['rows'].values())):.1f} MiB", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    loads.append(load_average())

    def med(runs, key):
        return statistics.median(r[key] for r in runs)

    def part(runs, name, key="memory"):
        return mib(statistics.median(r[key].get(name, 0) for r in runs))

    def total(runs, key="memory"):
        return mib(statistics.median(sum(r[key].values()) for r in runs))

    print()
    print("| program | mapped, warm | painted, warm | painted, first start | PSS UI | web | network | sandbox "
          "| total PSS, idle |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in programs:
        print(f"| {name} | {med(warm[name], 'mapped') / 1000:.2f} s | {med(warm[name], 'painted') / 1000:.2f} s "
              f"| {med(first[name], 'painted') / 1000:.2f} s | {part(warm[name], 'ui'):.1f} "
              f"| {part(warm[name], 'web'):.1f} | {part(warm[name], 'network'):.1f} "
              f"| {part(warm[name], 'sandbox'):.1f} | {total(warm[name]):.1f} MiB |")
    print()
    ours, bare = warm["tovrix"], warm["bare probe, as tovrix draws here"]
    idle, rows = total(fills, "idle"), total(fills, "rows")
    aims = [
        ("painted, warm", f"{med(ours, 'painted') / 1000:.2f} s", f"≤ {AIM_PAINTED_WARM_MS / 1000:.2f} s",
         med(ours, "painted") <= AIM_PAINTED_WARM_MS),
        ("painted, first start", f"{med(first['tovrix'], 'painted') / 1000:.2f} s",
         f"≤ {AIM_PAINTED_FIRST_MS / 1000:.2f} s", med(first["tovrix"], "painted") <= AIM_PAINTED_FIRST_MS),
        ("idle PSS ÷ bare probe's", f"{total(ours) / total(bare):.3f}", f"≤ {AIM_TOTAL_VS_BARE}",
         total(ours) / total(bare) <= AIM_TOTAL_VS_BARE),
        ("UI process − bare probe's", f"{part(ours, 'ui') - part(bare, 'ui'):+.1f} MiB",
         f"≤ {AIM_UI_ABOVE_BARE_MIB:.0f} MiB", part(ours, "ui") - part(bare, "ui") <= AIM_UI_ABOVE_BARE_MIB),
        (f"PSS with {args.rows} rows ÷ idle", f"{rows / idle:.3f} ({rows:.1f} ÷ {idle:.1f} MiB)",
         f"≤ {AIM_ROWS_VS_IDLE}", rows / idle <= AIM_ROWS_VS_IDLE),
        (f"{args.rows} archives → every summary", f"{med(fills, 'fill') / 1000:.2f} s",
         f"≤ {AIM_SUMMARIES_MS / 1000:.1f} s", med(fills, "fill") <= AIM_SUMMARIES_MS),
        ("longest frame gap meanwhile", f"{med(fills, 'longest'):.0f} ms", f"≤ {AIM_FRAME_GAP_MS} ms",
         med(fills, "longest") <= AIM_FRAME_GAP_MS),
    ]
    print("| tovrix | measured | aim | verdict |")
    print("|---|---|---|---|")
    for what, value, aim, met in aims:
        print(f"| {what} | {value} | {aim} | {'met' if met else 'NOT MET'} |")
    print()
    print(f"rows: listed after {med(fills, 'listed'):.0f} ms; PSS by part idle → with rows (MiB): "
          + ", ".join(f"{k} {part(fills, k, 'idle'):.1f} → {part(fills, k, 'rows'):.1f}"
                      for k in ("ui", "web", "network", "sandbox")))
    print(f"warm runs {args.runs}, first starts {args.first_runs}, rows runs {args.row_runs}; "
          f"load average at the start, after the start-ups, at the end: {' / '.join(loads)}")


if __name__ == "__main__":
    main()
