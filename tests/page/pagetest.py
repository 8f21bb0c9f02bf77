"""What the page tests share: the real program on a private display, the real
engine behind a gate the test controls, fixtures made at test time, and
short ways to read and press what the page shows.

The program is started from a copy in a scratch folder, with engine/7zz
beside it a small script that logs every engine command and holds the ones
whose file name contains "slow" until the test lets them go; then the real
engine does the work. Held extractions can be made to report a percentage,
which reaches the page through the service as real progress events.
"""

import contextlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.environ["TOVRIX_HARNESS"])
import harness  # noqa: E402  (the window tests' harness)

from selenium.webdriver.common.by import By  # noqa: E402

wait_until = harness.wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"

GATE = r"""#!/bin/sh
# Stand-in engine: logs each command; holds those of the commands named in
# $gates/commands that are about a "slow" file.
gates=@GATES@
real=@REAL@
# The banner (no arguments: the credit line's engine version) is no command.
[ $# -eq 0 ] && exec "$real"
printf '%s\n' "$*" >> "$gates/calls.log"
held=""
case " $(cat "$gates/commands") :: $* " in
  *" $1 "*::*slow*)
    held=$(mktemp "$gates/held.XXXXXX")
    printf '%s\n' "$*" > "$held"
    shown=""
    while [ ! -e "$held.go" ] && [ ! -e "$gates/all.go" ]; do
      if [ -e "$gates/progress" ]; then
        p=$(cat "$gates/progress")
        if [ "$p" != "$shown" ]; then printf ' %s%%' "$p" >&2; shown="$p"; fi
      fi
      sleep 0.02
    done
    rm -f "$held" "$held.go"
    ;;
esac
case "$1" in
  x|a) exec "$real" "$@" ;;
esac
"$real" "$@"
status=$?
printf 'done %s\n' "$*" >> "$gates/calls.log"
exit $status
"""


def real_engine():
    return pathlib.Path(os.environ["TOVRIX_WINDOW_BINARY"]).parent / "engine" / "7zz"


class Gates:
    """The stand-in engine's folder: its call log and the held commands."""

    def __init__(self, folder, commands):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        (self.folder / "commands").write_text(" ".join(commands))

    def calls(self):
        log = self.folder / "calls.log"
        return log.read_text(encoding="utf-8").splitlines() if log.exists() else []

    def held(self):
        """The held commands, oldest first: [(marker, command line)]."""
        markers = sorted(self.folder.glob("held.??????"), key=lambda p: p.stat().st_mtime_ns)
        found = []
        for marker in markers:
            with contextlib.suppress(OSError):
                found.append((marker, marker.read_text(encoding="utf-8").strip()))
        return found

    def wait_held(self, count, what="held engine commands"):
        return wait_until(lambda: (lambda h: h if len(h) == count and all(c for _, c in h) else None)(self.held()),
                          f"{count} {what}")

    def release(self, marker):
        pathlib.Path(f"{marker}.go").touch()

    def release_matching(self, text):
        for marker, command in self.held():
            if text in command:
                self.release(marker)
                return
        raise AssertionError(f"no held command about {text}: {self.held()}")

    def release_all(self):
        (self.folder / "all.go").touch()

    def progress(self, percent):
        scratch = self.folder / "progress.new"
        scratch.write_text(str(percent))
        scratch.rename(self.folder / "progress")


def installed_copy(folder, commands):
    """A copy of the program in `folder` whose engine is the gate, holding
    the engine commands in `commands` ("l" lists, "x" extracts, "a" packs);
    returns (binary, gates)."""
    folder = pathlib.Path(folder)
    (folder / "engine").mkdir(parents=True)
    binary = folder / "tovrix"
    program = pathlib.Path(os.environ["TOVRIX_WINDOW_BINARY"])
    shutil.copy2(program, binary)
    # The window is a module beside the program.
    shutil.copy2(program.parent / "tovrix-window.so", folder / "tovrix-window.so")
    # The window lives in a module beside the program.
    module = pathlib.Path(os.environ["TOVRIX_WINDOW_BINARY"]).parent / "tovrix-window.so"
    if module.exists():
        shutil.copy2(module, folder / "tovrix-window.so")
    gates = Gates(folder / "gates", commands)
    script = folder / "engine" / "7zz"
    script.write_text(GATE.replace("@GATES@", shquote(gates.folder)).replace("@REAL@", shquote(real_engine())))
    script.chmod(0o755)
    return binary, gates


def shquote(path):
    return "'" + str(path).replace("'", "'\\''") + "'"


# Fixtures, made at test time.

def make_zip(path, files):
    """A ZIP archive of {name: bytes or text}."""
    path = pathlib.Path(path)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return path


def make_7z(path, folder, *options):
    """A 7Z archive of the contents of `folder`, made by the real engine."""
    path = pathlib.Path(path)
    subprocess.run([str(real_engine()), "a", "-bd", *options, str(path), "."], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return path


def copy_rar(names, folder):
    """Copies RAR fixtures into `folder`; the film set is kept as film.volN.rar
    and copied under its volume names film.partN.rar."""
    for name in names:
        kept = re.sub(r"^film\.part(\d)\.rar$", r"film.vol\1.rar", name)
        shutil.copy2(FIXTURES / "rar" / kept, pathlib.Path(folder) / name)
    return [pathlib.Path(folder) / name for name in names]


def size(count):
    """A byte count as the page writes it."""
    value, unit = float(count), 0
    units = ["B", "KB", "MB", "GB", "TB", "PB"]
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    digits = 0 if unit == 0 else 2 if value < 10 else 1
    return f"{value:.{digits}f} {units[unit]}"


# The page as a person sees it.

class Page:
    """One started program and the page in its window."""

    def __init__(self, test, app):
        self.test = test
        self.app = app
        self.driver = app.driver

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def press(self, selector):
        """A WebDriver click, as a person's press on the element."""
        self.driver.find_element(By.CSS_SELECTOR, selector).click()

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                       selector)

    def visible(self, selector):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return !!e && e.getClientRects().length > 0;", selector)

    def tab(self, name):
        self.press(f'[data-tab="{name}"]')

    def files(self):
        """The editor's rows: [(name, details)]."""
        return [tuple(row) for row in self.js(
            "return [...document.querySelectorAll('#files .row')].map(r =>"
            " [r.querySelector('b').textContent, r.querySelector('.details').textContent]);")]

    def wait_files(self, condition, what):
        return wait_until(lambda: (lambda rows: rows if condition(rows) else None)(self.files()), what)

    def jobs(self):
        """The task list but the running job's row (which the running card
        shows): [(name, state, class of the state)]."""
        return [tuple(row) for row in self.js(
            "return [...document.querySelectorAll('#list .row:not(.current)')].filter(r => r.querySelector('b')).map(r =>"
            " [r.querySelector('b').textContent, r.querySelector('small').textContent,"
            "  r.querySelector('small').className]);")]

    def wait_jobs(self, expected, what="the task list"):
        return wait_until(lambda: self.jobs() == expected or None, f"{what}: {expected}, have {self.jobs()}")

    def running(self):
        """The running card as (name, doing, speed line, ring text, --p), or None."""
        return self.js(
            "const c = document.querySelector('#running .running'); if (!c) return null;"
            "const p = c.querySelectorAll('p');"
            "return [c.querySelector('strong').textContent, p[0].textContent, p[1].textContent,"
            " c.querySelector('.ring b').textContent, c.querySelector('.ring').style.getPropertyValue('--p')];")

    def toast(self):
        return self.js("const t = document.getElementById('toast'); return t.hidden ? null : t.textContent;")

    def round_trip(self):
        """One call through the window and back: whatever the page was told
        before has been delivered."""
        self.app.call("GroupFiles", [])
        self.js("return 0")

    def drop(self, paths, selector="#drop"):
        """A real drag of `paths` from a stand-in file manager onto `selector`."""
        source = subprocess.Popen([harness.helper(), "drag-source", "1700", "20", *map(str, paths)],
                                  env={**os.environ, **self.app.display.env()}, stdout=subprocess.PIPE, text=True)
        self.test.addCleanup(source.stdout.close)
        self.test.addCleanup(source.kill)
        self.test.assertEqual(source.stdout.readline().strip(), "ready")
        display = self.app.display
        display.run("xdotool", "mousemove", "1800", "80")
        display.run("xdotool", "mousedown", "1")
        box = self.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                      "return [r.left + r.width / 2, r.top + r.height / 2];", selector)
        x, y, _, _ = self.app.geometry()
        target = (x + box[0], y + box[1])
        for step in range(1, 21):
            display.run("xdotool", "mousemove", str(int(1800 + (target[0] - 1800) * step / 20)),
                        str(int(80 + (target[1] - 80) * step / 20)))
        display.run("xdotool", "mouseup", "1")
        self.test.assertEqual(source.stdout.readline().strip(), "dropped")
        source.wait(harness.PATIENCE)  # the helper ends once its drop is done

    def dialogs(self):
        return self.app.dialogs_asked()

    def picture(self, name):
        """A screenshot once the page has painted what it holds now."""
        self.app.wait_frames(2)
        return self.app.screenshot(name)


class PageTest(harness.WindowTest):
    """A window test of the real program with its page."""

    def scratch(self):
        return pathlib.Path(self.enterContext(tempfile.TemporaryDirectory(prefix="tovrix-page-")))

    def open(self, dialogs=None, gated=None, env=None, size=None, files=()):
        """Starts the program, with `files` on its command line; with `gated`
        (engine commands to hold, such as "x"), behind the stand-in engine;
        returns (page, gates or None)."""
        binary, gates = (None, None)
        if gated is not None:
            binary, gates = installed_copy(self.scratch() / "install", gated.split())
            # ZIPs too go to the gated engine, not the in-process extractor.
            env = {"TOVRIX_ZIP_ENGINE": "1", **(env or {})}
        app = self.start(binary=binary, dialogs=dialogs, env=env, args=[str(f) for f in files])
        page = Page(self, app)
        self.addCleanup(self.assert_every_icon_drawn, page)  # before the program is closed
        if gates is not None:
            self.addCleanup(settle, page, gates)  # before the program is closed
        if size:
            resize(page, *size)
        return page, gates

    def assert_every_icon_drawn(self, page):
        """icons.js holds only the icons the page's files name: whatever state
        a test left the page in, no icon placeholder stayed undrawn."""
        if page.app.closed:
            return
        try:
            left = page.js("return [...document.querySelectorAll('i[data-lucide]')].map((i) => i.dataset.lucide)")
        except Exception:  # the test ended with the window closing
            return
        self.assertEqual(left, [], "icons that icons.js does not hold")


def settle(page, gates):
    """Lets every held command go and waits for the running job to end, so
    the program closes without asking."""
    gates.release_all()
    with contextlib.suppress(Exception):
        wait_until(lambda: page.js("return !document.querySelector('#running .running')"), "the job to end")


def resize(page, width, height):
    page.driver.set_window_rect(width=width, height=height)
    wait_until(lambda: page.js("return [innerWidth, innerHeight]") == [width, height],
               f"the page to be {width} x {height}")


SPEED = re.compile(r"^约 \d+(\.\d+)? (B|KB|MB|GB|TB)/s$")


class SessionBus:
    """A private D-Bus session bus with the stand-in file manager on it; the
    file manager writes each item it is asked to show to `record`."""

    def __init__(self, record):
        self.record = pathlib.Path(record)
        self.daemon = None
        self.manager = None
        self.address = ""

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def _manager_ready(self):
        answer = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.FileManager1"],
            env={**os.environ, **self.env()}, capture_output=True, text=True, check=False)
        return "boolean true" in answer.stdout

    def __enter__(self):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.manager = subprocess.Popen([os.environ["TOVRIX_FILE_MANAGER"], "serve", str(self.record)],
                                        env={**os.environ, **self.env()})
        wait_until(self._manager_ready, "the stand-in file manager on the bus")
        return self

    def __exit__(self, *exc):
        for process in (self.manager, self.daemon):
            if process is not None and process.poll() is None:
                process.terminate()
                process.wait(10)
        if self.daemon is not None:
            self.daemon.stdout.close()
