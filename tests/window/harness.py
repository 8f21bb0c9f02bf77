"""Drives a Tovrix window under Xvfb through WebKitWebDriver.

Used by the window tests and the page tests alike:

    with harness.Display() as display:
        with harness.App(display, binary, data_home=folder) as app:
            app.driver.execute_script(...)

Display starts a private Xvfb (unless TOVRIX_TEST_DISPLAY names one to use),
so tests run side by side without sharing a pointer. App starts
WebKitWebDriver, which starts the program with "--automation" and the
given arguments; everything the program should see in its environment is
set on the driver. Run with /usr/bin/python3 (Debian's python3-selenium).
"""

import contextlib
import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import warnings

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

# Upper bound for anything the tests wait for; a guard against hangs, not
# a measurement.
PATIENCE = 30.0


def remove_when_quiet(folder, patience=10):
    """Removes a scratch folder once nothing writes into it any more: the web
    engine's helper processes of a window that has just ended may still be
    writing their caches there for a moment. Gives up quietly."""
    deadline = time.monotonic() + patience
    while True:
        shutil.rmtree(folder, ignore_errors=True)
        if not folder.exists() or time.monotonic() > deadline:
            return
        time.sleep(0.2)


def wait_until(condition, what, patience=PATIENCE, pause=0.05):
    """Polls `condition` until it returns something true, and returns that."""
    deadline = time.monotonic() + patience
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(pause)


def helper():
    """The X11 stand-in program (tests/window/window_helper.cc)."""
    return os.environ["TOVRIX_WINDOW_HELPER"]


def screenshot_folder():
    folder = pathlib.Path(os.environ.get("TOVRIX_SCREENSHOTS", "screenshots"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


class Display:
    """A private X server (Xvfb) for one test process, or TOVRIX_TEST_DISPLAY."""

    def __init__(self, width=1920, height=1080, window_manager=False):
        self.process = None
        self.manager = None
        self.name = os.environ.get("TOVRIX_TEST_DISPLAY", "")
        if self.name:
            return
        if shutil.which("Xvfb") is None:
            raise RuntimeError("Xvfb is not installed")
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        if window_manager:
            self.start_window_manager()

    def start_window_manager(self):
        """Openbox, for what only a window manager does: maximise, minimise."""
        self.manager = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, **self.env()},
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False),
                   "the window manager")

    def env(self):
        return {"DISPLAY": self.name, "NO_AT_BRIDGE": "1"}

    def run(self, *command, check=True):
        """Runs an X client (xdotool, xprop) on this display; returns its output."""
        result = subprocess.run(list(command), env={**os.environ, **self.env()}, capture_output=True,
                                text=True, check=False)
        if check and result.returncode != 0:
            raise AssertionError(f"{command} failed: {result.stderr}")
        return result.stdout

    def screenshot(self, name):
        """The whole screen, dialogs included, as build/screenshots/NAME.png."""
        path = screenshot_folder() / f"{name}.png"
        self.run(helper(), "screenshot", str(path))
        return path

    def close(self):
        if self.manager is not None:
            self.manager.terminate()
            self.manager.wait()
            self.manager = None
        if self.process is not None:
            self.process.terminate()
            self.process.wait()
            self.process = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def process_children(pid):
    """Pids whose parent is `pid`."""
    children = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            children.append(int(entry.name))
    return children


def alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return state[state.rindex(")") + 2] != "Z"


class App:
    """One run of a Tovrix window program, driven through WebKitWebDriver.

    `binary` is the program; `args` are added after "--automation" (left
    out when `automation` is false: the session then cannot start);
    `data_home` is the XDG data folder it keeps its web data in (a fresh
    temporary one when None); `env` holds further variables for it.
    """

    def __init__(self, display, binary, args=(), data_home=None, env=None, dialogs=None, automation=True):
        self.display = display
        self.closed = False
        self.binary = str(binary)
        # The web view's helper processes may still write their caches as the
        # program ends.
        self.scratch = tempfile.TemporaryDirectory(prefix="tovrix-window-", ignore_cleanup_errors=True)
        home = pathlib.Path(self.scratch.name)
        self.data_home = pathlib.Path(data_home) if data_home else home / "data"
        self.dialog_log = home / "dialogs.log"
        self.driver_log = home / "driver.log"
        extra = list(args)
        if dialogs is not None:
            script = home / "dialogs.json"
            script.write_text(json.dumps(dialogs, ensure_ascii=False), encoding="utf-8")
            extra += ["--dialog-script", str(script), "--dialog-log", str(self.dialog_log)]
        environment = {
            **os.environ,
            **display.env(),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CACHE_HOME": str(home / "cache"),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_RUNTIME_DIR": str(home / "runtime"),
            "NO_AT_BRIDGE": "1",  # no accessibility bus under Xvfb
            "GTK_A11Y": "none",
            **(env or {}),
        }
        (home / "runtime").mkdir(mode=0o700)
        self.port = free_port()
        with open(self.driver_log, "wb") as log:
            self.driver_process = subprocess.Popen(
                ["WebKitWebDriver", f"--port={self.port}"], env=environment, stdout=log, stderr=subprocess.STDOUT)
        wait_until(self._driver_listening, "WebKitWebDriver to listen")
        options = Options()
        options.binary_location = self.binary
        if automation:
            options.add_argument("--automation")
        for arg in extra:
            options.add_argument(arg)
        options.set_capability("browserName", "tovrix")
        try:
            with warnings.catch_warnings():
                # Selenium 4.8 warns about its own WebKitGTK capabilities.
                warnings.simplefilter("ignore", DeprecationWarning)
                self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port}", options=options)
        except Exception:
            self._stop_driver()
            self.scratch.cleanup()
            raise
        self.pid = wait_until(self._app_pid, "the program to start")
        wait_until(lambda: self.driver.execute_script("return document.readyState") == "complete",
                   "the page to load")

    def _driver_listening(self):
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", self.port)) == 0

    def _app_pid(self):
        name = pathlib.Path(self.binary).name[:15]
        for pid in process_children(self.driver_process.pid):
            try:
                if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == name:
                    return pid
            except OSError:
                pass
        return None

    # The window as the X server sees it.

    def window_id(self):
        def find():
            ids = self.display.run("xdotool", "search", "--onlyvisible", "--pid", str(self.pid), check=False)
            ids = [int(line) for line in ids.split()]
            return ids[0] if ids else None
        return wait_until(find, "the window to show")

    def geometry(self):
        """(x, y, width, height) of the window on the screen."""
        info = self.display.run("xwininfo", "-id", str(self.window_id()))
        fields = {}
        for line in info.splitlines():
            if ":" in line:
                key, _, value = line.strip().partition(":")
                fields[key] = value.strip()
        return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
                int(fields["Width"]), int(fields["Height"]))

    def pointer_to(self, selector, dx=0, dy=0):
        """Moves the real pointer onto the middle of the element `selector`."""
        box = self.driver.execute_script(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2];", selector)
        x, y, _, _ = self.geometry()
        self.display.run("xdotool", "mousemove", str(int(x + box[0] + dx)), str(int(y + box[1] + dy)))

    def click(self, selector):
        """A real click (through the X server) on the element `selector`."""
        self.pointer_to(selector)
        self.display.run("xdotool", "click", "1")

    # Calls into the page.

    def call(self, method, *args):
        """Calls a bound method through the page's runtime; returns
        {"value": V} or {"error": E} as the page's promise settled."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "shell.bound[arguments[0]](...arguments[1])"
            ".then((value) => done({value}), (error) => done({error}));", method, list(args))

    def screenshot(self, name):
        path = screenshot_folder() / f"{name}.png"
        self.driver.get_screenshot_as_file(str(path))
        return path

    def dialogs_asked(self):
        if not self.dialog_log.exists():
            return []
        return [json.loads(line) for line in self.dialog_log.read_text(encoding="utf-8").splitlines()]

    def wait_exit(self):
        wait_until(lambda: not alive(self.pid), "the program to end")

    def close(self):
        if self.closed:
            return
        self.closed = True
        with contextlib.suppress(Exception):
            self.driver.quit()
        self._stop_driver()
        if alive(self.pid):
            with contextlib.suppress(Exception):
                wait_until(lambda: not alive(self.pid), "the program to end", patience=10)
        if alive(self.pid):
            os.kill(self.pid, 9)
        report = self.sanitizer_report()
        remove_when_quiet(pathlib.Path(self.scratch.name))
        if report:
            raise AssertionError("the program's sanitizers reported:\n" + report)

    def sanitizer_report(self):
        """What AddressSanitizer or UndefinedBehaviorSanitizer said, if anything."""
        try:
            log = self.driver_log.read_text(errors="replace")
        except OSError:
            return ""
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            at = log.find(mark)
            if at >= 0:
                return log[max(0, at - 200):at + 12000]
        return ""

    def _stop_driver(self):
        if self.driver_process.poll() is None:
            self.driver_process.terminate()
            try:
                self.driver_process.wait(10)
            except subprocess.TimeoutExpired:
                self.driver_process.kill()
                self.driver_process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class WindowTest(unittest.TestCase):
    """A test case with a private display for its class (with a window
    manager when `window_manager` is set) and programs started on it, each
    ended when its test ends. The program is TOVRIX_WINDOW_BINARY unless
    given."""

    display = None
    window_manager = False

    @classmethod
    def setUpClass(cls):
        cls.display = Display(window_manager=cls.window_manager)

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def start(self, binary=None, **options):
        app = App(self.display, binary or os.environ["TOVRIX_WINDOW_BINARY"], **options)
        self.addCleanup(app.close)
        return app
