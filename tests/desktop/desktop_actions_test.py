"""The file managers' actions as the package installs them, run the way
each file manager runs them: Dolphin's service menu and Nemo's actions by
their command lines, Thunar's archive plugin by the script it finds in its
own folders with its own words, Files by the commands its extension runs.
A file manager started from a terminal passes it on to what it runs: the
commands run under a pseudo-terminal, on a private session bus whose
notification server is the stand-in that records what it is shown."""

import os
import pathlib
import shlex
import signal
import subprocess
import sys
import tempfile
import unittest
import zipfile

import desktopdata as d

sys.path.insert(0, os.environ["TOVRIX_HARNESS"])
import harness  # noqa: E402  (the window tests' harness)

# Debian 12's thunar-archive-plugin (0.5.0), as its own strings give them:
# the folders it looks in, in this order, for the script named after the
# chosen application's desktop file (less its last dot and what follows),
# and the word it runs the script with for each of its menu items. It runs
# the script itself (no shell, no search of PATH) in the folder shown, as
# SCRIPT WORD FOLDER FILE..., and reads no exit status.
THUNAR_FOLDERS = ("usr/libexec/thunar-archive-plugin", "usr/lib/thunar-archive-plugin")
THUNAR_WORDS = {"here": "extract-here", "elsewhere": "extract-to", "pack": "create"}
THUNAR_PLUGIN = pathlib.Path("/usr/lib/x86_64-linux-gnu/thunarx-3/thunar-archive-plugin.so")

LABELS = {"here": "用 Tovrix 解压到此处", "elsewhere": "用 Tovrix 解压到新文件夹…", "pack": "用 Tovrix 压缩…"}
MANAGERS = ("dolphin", "nemo", "thunar", "files")


class Actions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="tovrix-actions-")
        cls.deb, cls.root = d.make_package(cls.scratch.name)
        cls.usr = cls.root / "usr"

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def work(self):
        """A folder with a.zip and a private bus, and the environment the
        installed program runs in."""
        folder = pathlib.Path(tempfile.mkdtemp(prefix="tovrix-action-"))
        self.addCleanup(harness.remove_when_quiet, folder)
        files = folder / "files"
        files.mkdir()
        # Two entries: the result is the folder a/ (one would be published by itself).
        with zipfile.ZipFile(files / "a.zip", "w") as archive:
            archive.writestr("a.txt", "from the menu")
            archive.writestr("b.txt", "b")
        bus = d.NotificationBus(folder / "bus")
        self.addCleanup(bus.close)
        env = {"PATH": f"{self.usr / 'bin'}:{os.environ['PATH']}", "XDG_DATA_HOME": str(folder / "data"),
               "XDG_CONFIG_HOME": str(folder / "config"), "XDG_CACHE_HOME": str(folder / "cache"),
               "XDG_RUNTIME_DIR": str(folder), "GTK_A11Y": "none", **bus.env()}
        return files, bus, env

    def thunar_script(self):
        """The script the plugin finds for our desktop file, the first of
        its folders that holds an executable one."""
        name = f"{d.APP_ID}.desktop".rsplit(".", 1)[0] + ".tap"
        for folder in THUNAR_FOLDERS:
            script = self.root / folder / name
            if script.is_file() and os.access(script, os.X_OK):
                return script
        self.fail(f"no {name} in {', '.join(THUNAR_FOLDERS)}")

    def command(self, manager, kind, paths):
        """What `manager` runs for its `kind` item on `paths`, and where."""
        folder = pathlib.Path(paths[0]).parent
        if manager == "thunar":
            return [self.thunar_script(), THUNAR_WORDS[kind], folder, *paths], folder
        if manager == "files":
            files = [d.FakeFile(p, "application/zip") for p in paths]
            commands = d.files_extension_commands(
                self.usr / "share" / "nautilus-python" / "extensions" / "tovrix-nautilus.py", files)
            return commands[LABELS[kind]], "/"
        if manager == "dolphin":
            menu = f"{d.APP_ID}-pack.desktop" if kind == "pack" else f"{d.APP_ID}.desktop"
            entry = d.desktop_entry(self.usr / "share" / "kio" / "servicemenus" / menu)
            actions = {"here": "extractHere", "elsewhere": "extractTo", "pack": "pack"}
            line = entry[f"Desktop Action {actions[kind]}"]["Exec"]
            self.assertEqual(entry[f"Desktop Action {actions[kind]}"]["Name"], LABELS[kind])
            # %F: the local paths, each one argument.
            words = shlex.split(line)
            at = words.index("%F")
            return words[:at] + [str(p) for p in paths] + words[at + 1:], "/"
        actions = {"here": "extract-here", "elsewhere": "extract-to", "pack": "pack"}
        entry = d.desktop_entry(self.usr / "share" / "nemo" / "actions" / f"{d.APP_ID}-{actions[kind]}.nemo_action")
        self.assertEqual(entry["Nemo Action"]["Name"], LABELS[kind])
        self.assertEqual(entry["Nemo Action"]["Quote"], "double")
        # Nemo puts the paths, each in double quotes, into the line and splits it.
        quoted = " ".join(f'"{p}"' for p in paths)
        return shlex.split(entry["Nemo Action"]["Exec"].replace("%F", quoted)), "/"

    def test_extract_here_from_a_file_manager_under_a_terminal_still_notifies(self):
        for manager in MANAGERS:
            with self.subTest(manager=manager):
                files, bus, env = self.work()
                command, cwd = self.command(manager, "here", [files / "a.zip"])
                status, shown = d.run_in_terminal(command, env=env, cwd=cwd)
                self.assertEqual(status, 0, shown)
                self.assertEqual((files / "a" / "a.txt").read_text(), "from the menu")
                self.assertEqual(bus.shown()[-1], ("解压完成", f"已解压到 {files / 'a'}", "transfer.complete"))

    def test_extract_here_typed_in_a_terminal_tells_the_terminal_only(self):
        files, bus, env = self.work()
        status, shown = d.run_in_terminal(["tovrix", "extract", "--here", files / "a.zip"], env=env)
        self.assertEqual(status, 0, shown)
        self.assertIn(str(files / "a"), shown)
        self.assertEqual(bus.shown(), [])

    def test_the_thunar_script_says_what_it_cannot_do(self):
        files, bus, env = self.work()
        script = self.thunar_script()
        for words in (["add-to", files, files / "a.zip"], ["extract-here", files], []):
            with self.subTest(words=words):
                done = d.run([script, *words], env=env, cwd=files, check=False)
                self.assertEqual(done.returncode, 2)
                self.assertIn("tovrix", done.stderr)
        self.assertFalse((files / "a").exists())

    @unittest.skipUnless(THUNAR_PLUGIN.exists(), "thunar-archive-plugin is not installed")
    def test_the_installed_thunar_plugin_has_these_folders_and_words(self):
        plugin = THUNAR_PLUGIN.read_bytes()
        for folder in THUNAR_FOLDERS:
            self.assertIn(f"/{folder}/%s.tap\0".encode(), plugin)
        for word in THUNAR_WORDS.values():
            self.assertIn(f"{word}\0".encode(), plugin)

    def window_on(self, display, path):
        """The installed program's window process started on `path`, once
        its window shows: its pid and arguments."""
        real = str((self.usr / "lib" / "tovrix" / "tovrix").resolve())

        def started():
            for entry in pathlib.Path("/proc").iterdir():
                try:
                    if entry.name.isdigit() and os.readlink(entry / "exe") == real:
                        args = (entry / "cmdline").read_bytes().split(b"\0")[1:-1]
                        if str(path).encode() in args:
                            return int(entry.name), [a.decode() for a in args]
                except OSError:
                    continue
            return None

        pid, args = harness.wait_until(started, f"a window on {path}")
        self.addCleanup(lambda: harness.alive(pid) and os.kill(pid, signal.SIGTERM))
        harness.wait_until(
            lambda: display.run("xdotool", "search", "--onlyvisible", "--pid", str(pid), check=False).split(),
            "its window")
        return pid, args

    def test_an_encrypted_archive_through_extract_here_opens_in_the_window(self):
        with harness.Display() as display:
            for manager in MANAGERS:
                with self.subTest(manager=manager):
                    files, bus, env = self.work()
                    (files / "secret.txt").write_text("secret")
                    d.run(["zip", "-q", "-j", "-P", "pass word", files / "locked.zip", files / "secret.txt"])
                    command, cwd = self.command(manager, "here", [files / "locked.zip"])
                    status, shown = d.run_in_terminal(command, env={**env, **display.env()}, cwd=cwd)
                    self.assertEqual(status, 1, shown)
                    pid, args = self.window_on(display, files / "locked.zip")
                    self.assertEqual(args, ["--ask-password", "--", str(files / "locked.zip")])
                    self.assertEqual(bus.shown()[-1][1], "locked.zip：需要密码，已在 Tovrix 窗口中打开，请在窗口中输入密码")
                    self.assertFalse((files / "locked").exists())
                    os.kill(pid, signal.SIGTERM)
                    harness.wait_until(lambda: not harness.alive(pid), "the window to close")

    def test_the_pack_actions_open_the_window_in_pack_mode_with_the_items(self):
        with harness.Display() as display:
            for manager in MANAGERS:
                with self.subTest(manager=manager):
                    files, bus, env = self.work()
                    (files / "photos").mkdir()
                    (files / "photos" / "p.txt").write_text("p")
                    chosen = [files / "a.zip", files / "photos"]
                    command, cwd = self.command(manager, "pack", chosen)
                    log = self.enterContext(open(files.parent / "window.log", "wb"))
                    started = subprocess.Popen([str(c) for c in command], env={**os.environ, **env, **display.env()},
                                               cwd=cwd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
                    self.addCleanup(started.wait)
                    pid, args = self.window_on(display, files / "photos")
                    self.assertEqual(args[0], "--pack")
                    self.assertEqual(args[-2:], [str(p) for p in chosen])
                    self.assertNotIn("--here", args)
                    os.kill(pid, signal.SIGTERM)
                    harness.wait_until(lambda: not harness.alive(pid), "the window to close")


if __name__ == "__main__":
    unittest.main()
