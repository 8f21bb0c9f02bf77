"""Drives a Tovrix window under Xvfb through WebKitWebDriver.

Used by the window tests and the page tests alike:

    with harness.Display() as display:
        with harness.App(display, binary, data_home=folder) as app:
            app.driver.execute_script(...)

Display starts a private Xvfb (unless TOVRIX_TEST_DISPLAY names one to use),
so tests run side by side without sharing a pointer. App starts the
program with "--automation" and the given arguments, and a WebKitWebDriver
attached to it. Every wait names what it waits for and gives up after
PATIENCE; a failure carries what the program wrote. Run with
/usr/bin/python3 (Debian's python3-selenium).
"""

import contextlib
import fcntl
import json
import os
import pathlib
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import warnings

from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.webkitgtk.options import Options

# Upper bound for anything the tests wait for; a guard against hangs, not
# a measurement. Every wait is for a named event (the session, a frame, a
# row), and on a loaded machine (twice as many tests as cores, sanitizers)
# those come late but they come: the guard sits far above that.
PATIENCE = 120.0

# How much of the program's output a failure message carries: its last part,
# where a crash or a sanitizer report ends up.
OUTPUT_SHOWN = 20000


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


def wait_until(condition, what, patience=PATIENCE, pause=0.05, seen=None):
    """Polls `condition` until it returns something true, and returns that.
    On giving up, `seen()` (when given) says what there was instead."""
    deadline = time.monotonic() + patience
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            instead = f"; instead: {seen()}" if seen else ""
            raise AssertionError(f"gave up waiting for {what} after {patience:.0f} s{instead}")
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
        with tempfile.TemporaryFile() as log:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=log)
            os.close(write_end)
            with os.fdopen(read_end) as numbers:
                number = numbers.readline().strip()
            if not number:
                self.process.kill()
                self.process.wait()
                log.seek(0)
                raise RuntimeError("Xvfb did not start:\n" + log.read().decode(errors="replace"))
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


def describe_output(output):
    """The program's output as a failure message shows it: the last part."""
    if not output.strip():
        return "The driver and the program wrote nothing."
    shown = output[-OUTPUT_SHOWN:]
    cut = f" (the last {OUTPUT_SHOWN} of {len(output)} characters)" if len(shown) < len(output) else ""
    return f"What the driver and the program wrote{cut}:\n{shown.rstrip()}"


class Port:
    """A TCP port on 127.0.0.1 reserved for one program or driver of a test.

    The ports come from below the kernel's ephemeral range, which bind(0)
    never hands out: the ports WebKitWebDriver picks for itself, and every
    other test's servers, come from that range, so none can take a port
    between its choice here and its use. Among the harnesses of every test
    on the machine, a lock file per port keeps a reserved port to its owner
    until `release`."""

    FOLDER = pathlib.Path(tempfile.gettempdir()) / "tovrix-test-ports"

    def __init__(self):
        self.FOLDER.mkdir(mode=0o777, exist_ok=True)
        low = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
        candidates = list(range(max(1024, low - 12000), low))
        start = random.randrange(len(candidates))
        for port in candidates[start:] + candidates[:start]:
            lock = open(self.FOLDER / str(port), "a")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                lock.close()
                continue
            if self._bindable(port):
                self.number, self.lock = port, lock
                return
            lock.close()
        raise RuntimeError(f"no free port below {low} for the window tests")

    @staticmethod
    def _bindable(port):
        """Not held by some program outside the tests (nor still in TIME_WAIT)."""
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                return False
        return True

    def accepts(self):
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", self.number)) == 0

    def release(self):
        if self.lock is not None:
            self.lock.close()
            self.lock = None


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


class StartError(AssertionError):
    """A program that could not be brought to a driven session; the message
    says what was waited for and carries the program's own output."""


class App:
    """One run of a Tovrix window program, driven through WebKitWebDriver.

    `binary` is the program; `args` are added after "--automation" (left
    out when `automation` is false: the session then cannot start);
    `data_home` is the XDG data folder it keeps its web data in (a fresh
    temporary one when None); `env` holds further variables for it.

    The harness starts the program itself, with its inspector server on a
    reserved port, and a WebKitWebDriver that attaches to that port once the
    program listens there (--target). Left to the driver, the program would
    get a port the driver found free and gave up again, which another test's
    driver could find free as well before the program bound it, and the
    session could go to the other test's program. The program's standard output and
    error go to a log that every failure of the start names, and `output()`
    returns.
    """

    def __init__(self, display, binary, args=(), data_home=None, env=None, dialogs=None, automation=True):
        self.display = display
        self.closed = False
        self.pid = None
        self.program = None
        self.driver_process = None
        self.ports = []
        self.saved_output = None  # the logs, kept once the scratch folder is gone
        self.binary = str(binary)
        # The web view's helper processes may still write their caches as the
        # program ends.
        self.scratch = tempfile.TemporaryDirectory(prefix="tovrix-window-", ignore_cleanup_errors=True)
        home = pathlib.Path(self.scratch.name)
        self.data_home = pathlib.Path(data_home) if data_home else home / "data"
        self.dialog_log = home / "dialogs.log"
        self.program_log = home / "program.log"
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
            "GTK_OVERLAY_SCROLLING": "1",  # as WebKitWebDriver starts a program
            # WebKit's default renderer, which the window would leave for the
            # fallback one where OpenGL runs in software (here, under Xvfb):
            # with the fallback renderer WebDriver's screenshots of a page
            # at rest may wait for ever for a frame (WebKitGTK 2.50).
            "WEBKIT_DISABLE_DMABUF_RENDERER": "0",
            **(env or {}),
        }
        (home / "runtime").mkdir(mode=0o700)
        if environment.get("MESA_SHADER_CACHE_DIR"):
            # The shared shader cache (see tests/window/CMakeLists.txt) is
            # reached from the web engine's sandbox only if it exists.
            pathlib.Path(environment["MESA_SHADER_CACHE_DIR"]).mkdir(parents=True, exist_ok=True)
        try:
            self._start_program(environment, (["--automation"] if automation else []) + extra)
            self._start_driver(environment)
            self.driver = self._start_session()
            # Scripts that wait for the page (calls, frames) share the guard.
            self.driver.set_script_timeout(PATIENCE)
            self._wait_started(lambda: self.driver.execute_script("return document.readyState") == "complete",
                               "the page to load")
        except BaseException:
            self._abandon()
            raise

    def _start_program(self, environment, arguments):
        self.inspector = Port()
        self.ports.append(self.inspector)
        with open(self.program_log, "wb") as log:
            self.program = subprocess.Popen(
                [self.binary, *arguments], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                env={**environment, "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{self.inspector.number}"})
        self.pid = self.program.pid

    def _start_driver(self, environment):
        self.port = Port()
        self.ports.append(self.port)
        with open(self.driver_log, "wb") as log:
            self.driver_process = subprocess.Popen(
                ["WebKitWebDriver", f"--port={self.port.number}", f"--target=127.0.0.1:{self.inspector.number}"],
                env=environment, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def listening():
            self._check_running()
            return self.port.accepts()

        self._wait_started(listening, f"WebKitWebDriver to listen on port {self.port.number}")

    def _check_running(self):
        """Fails the start at once when the program or the driver has ended."""
        if self.program.poll() is not None:
            raise self._start_error(f"the session: the program ended with status {self.program.returncode} "
                                    f"before it")
        if self.driver_process.poll() is not None:
            raise self._start_error(f"the session: WebKitWebDriver ended with status "
                                    f"{self.driver_process.returncode}")

    def _start_session(self):
        """Asks the driver for a session, and waits for the answer on another
        thread: the driver connects once the program's inspector server
        listens (the program is ready for it) and keeps trying until then,
        so a program or a driver that ends fails the start at once."""
        options = Options()
        options.binary_location = self.binary
        options.set_capability("browserName", "tovrix")
        answer = {}

        def ask():
            try:
                with warnings.catch_warnings():
                    # Selenium 4.8 warns about its own WebKitGTK capabilities.
                    warnings.simplefilter("ignore", DeprecationWarning)
                    answer["driver"] = webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port.number}",
                                                        options=options)
            except Exception as error:  # handed to the waiting thread
                answer["error"] = error

        asking = threading.Thread(target=ask, name="session", daemon=True)
        asking.start()

        def answered():
            if not asking.is_alive():
                return True
            self._check_running()
            return False

        self._wait_started(answered, "the driver to start a session with the program")
        if "error" in answer:
            error = answer["error"]
            if isinstance(error, WebDriverException):
                context = self._context(f"WebKitWebDriver refused the session; {self._program_state()}")
                raise type(error)(f"{error.msg}\n{context}", error.screen, error.stacktrace) from error
            raise error
        return answer["driver"]

    def _wait_started(self, condition, what):
        try:
            return wait_until(condition, what)
        except StartError:
            raise
        except AssertionError as error:
            raise self._start_error(str(error).removeprefix("gave up waiting for ")) from None
        except WebDriverException as error:
            raise type(error)(f"{error.msg}\n{self._context(f'while waiting for {what}: {self._program_state()}')}",
                              error.screen, error.stacktrace) from error

    def _program_state(self):
        if self.program is None:
            return "the program did not start"
        status = self.program.poll()
        if status is not None:
            return f"the program (pid {self.pid}) ended with status {status}"
        helpers = []
        for pid in process_children(self.pid):
            with contextlib.suppress(OSError):
                helpers.append(f"{pathlib.Path(f'/proc/{pid}/comm').read_text().strip()} {pid}"
                               f"{'' if alive(pid) else ' (ended)'}")
        return f"the program (pid {self.pid}) still runs, its helpers: {', '.join(helpers) or 'none'}"

    def _start_error(self, what):
        return StartError(self._context(f"gave up waiting for {what}"))

    def _context(self, headline):
        """`headline` with the output of the driver and the program, and what
        the program's sanitizers reported."""
        output = self.output()
        text = [headline]
        report = self.sanitizer_report()
        if report and report not in output[-OUTPUT_SHOWN:]:
            text.append("The program's sanitizers reported:\n" + report)
        text.append(describe_output(output))
        return "\n".join(text)

    def _abandon(self):
        """Ends what a failed start left running."""
        self.closed = True
        self._stop_driver()
        if self.program is not None and self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        self.saved_output = self.output()
        self._release_ports()
        remove_when_quiet(pathlib.Path(self.scratch.name))

    def _release_ports(self):
        for port in self.ports:
            port.release()

    def output(self):
        """What the program and the driver wrote so far (all of it, once closed)."""
        if self.saved_output is not None:
            return self.saved_output
        parts = []
        for name, log in (("the program", self.program_log), ("WebKitWebDriver", self.driver_log)):
            try:
                text = log.read_text(errors="replace")
            except OSError:
                continue
            if text.strip():
                parts.append(f"[{name}]\n{text.rstrip()}\n")
        return "".join(parts)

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
        try:
            return self.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "shell.bound[arguments[0]](...arguments[1])"
                ".then((value) => done({value}), (error) => done({error}));", method, list(args))
        except TimeoutException:
            raise AssertionError(f"gave up waiting for the answer to {method}{tuple(args)} "
                                 f"after {PATIENCE:.0f} s") from None

    def screenshot(self, name):
        path = screenshot_folder() / f"{name}.png"
        self.driver.get_screenshot_as_file(str(path))
        return path

    def dialogs_asked(self):
        if not self.dialog_log.exists():
            return []
        return [json.loads(line) for line in self.dialog_log.read_text(encoding="utf-8").splitlines()]

    def wait_frames(self, count=2):
        """Waits until the page has run `count` animation frames from now:
        whatever it was told before is styled, laid out and painted. Polled
        rather than awaited in one script, so a slow first frame (the
        renderer compiling its shaders) is waited for, not cut off by the
        driver's script timeout."""
        token = self.driver.execute_script(
            "const frames = window.__frames || (window.__frames = {next: 0});"
            "const token = 'f' + frames.next++; frames[token] = 0;"
            "const tick = () => { if (++frames[token] < arguments[0]) requestAnimationFrame(tick); };"
            "requestAnimationFrame(tick); return token;", count)
        wait_until(lambda: self.driver.execute_script(
            "const frames = window.__frames; const seen = frames[arguments[0]] >= arguments[1];"
            "if (seen) delete frames[arguments[0]]; return seen;", token, count),
            f"{count} animation frames of the page")

    def wait_exit(self):
        wait_until(lambda: self.program.poll() is not None, "the program to end")

    def close(self):
        if self.closed:
            return
        self.closed = True
        # Closing the window ends the program; the session, attached to a
        # program it did not start, leaves that to the harness.
        with contextlib.suppress(Exception):
            self.driver.close()
        with contextlib.suppress(Exception):
            self.driver.quit()
        self._stop_driver()
        # A program under the sanitizers reports its leaks as it ends: it is
        # given the time to, and one that does not end is a fault of its own.
        lingered = False
        try:
            wait_until(lambda: self.program.poll() is not None, "the program to end once its window was closed")
        except AssertionError:
            lingered = True
            self.program.kill()
            self.program.wait()
        self.saved_output = self.output()
        self._release_ports()
        report = self.sanitizer_report()
        remove_when_quiet(pathlib.Path(self.scratch.name))
        if report:
            raise AssertionError("the program's sanitizers reported:\n" + report)
        if lingered:
            raise AssertionError(f"the program (pid {self.pid}) did not end within {PATIENCE:.0f} s once its "
                                 f"window was closed, and was killed\n{describe_output(self.saved_output)}")

    def sanitizer_report(self):
        """What AddressSanitizer or UndefinedBehaviorSanitizer said, if anything."""
        log = self.output()
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            at = log.find(mark)
            if at >= 0:
                return log[max(0, at - 200):at + 12000]
        return ""

    def _stop_driver(self):
        if self.driver_process is not None and self.driver_process.poll() is None:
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
    given. A test that fails carries the output of the programs it started."""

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
        self._apps.append(app)
        self.addCleanup(app.close)
        return app

    def run(self, result=None):
        self._apps = []
        if result is None:
            result = self.defaultTestResult()
        failures, errors = len(result.failures), len(result.errors)
        outcome = super().run(result)
        if len(result.failures) > failures or len(result.errors) > errors:
            outputs = "".join(f"\n--- program {n} of this test ({app.binary}) ---\n{describe_output(app.output())}\n"
                              for n, app in enumerate(self._apps, 1))
            for found, since in ((result.failures, failures), (result.errors, errors)):
                found[since:] = [(test, text + outputs) for test, text in found[since:]]
        return outcome
