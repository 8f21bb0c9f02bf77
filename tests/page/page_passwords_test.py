"""The password book in the window: remembering a typed password after its
job, managing the book in the settings (masked until the eye is pressed),
an archive with encrypted headers added and extracted without typing, and
the settings without a keyring. The book lives in GNOME Keyring, started
unlocked on a private session bus that only this test's program uses."""

import os
import pathlib
import subprocess
import unittest

import pagetest
from pagetest import wait_until

PASSWORD = "www.shop.example"


class Keyring:
    """A private session bus with GNOME Keyring's Secret Service on it, its
    login keyring made afresh and unlocked in `folder`."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.processes = []

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def _daemon_env(self):
        return {**os.environ, **self.env(), "HOME": str(self.folder / "home"),
                "XDG_DATA_HOME": str(self.folder / "home" / "data"), "XDG_RUNTIME_DIR": str(self.folder / "run")}

    def _ready(self):
        answer = subprocess.run(
            ["gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o", "/org/freedesktop/secrets",
             "-m", "org.freedesktop.Secret.Service.ReadAlias", "default"],
            env=self._daemon_env(), capture_output=True, text=True, check=False)
        return "login" in answer.stdout

    def __enter__(self):
        (self.folder / "services").mkdir(parents=True)
        (self.folder / "home" / "data").mkdir(parents=True)
        (self.folder / "run").mkdir(mode=0o700)
        config = self.folder / "bus.conf"
        config.write_text(
            "<busconfig><type>session</type><listen>unix:dir=" + str(self.folder) + "</listen>"
            "<auth>EXTERNAL</auth><servicedir>" + str(self.folder / "services") + "</servicedir>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(bus)
        self.address = bus.stdout.readline().strip()
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--login", "--foreground", "--components=secrets"],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=self._daemon_env())
        keyring.stdin.write(b"test")
        keyring.stdin.close()
        self.processes.insert(0, keyring)
        wait_until(lambda: (self.folder / "run" / "keyring" / "control").exists(), "the keyring's control socket")
        subprocess.run(["gnome-keyring-daemon", "--start", "--components=secrets"], env=self._daemon_env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        wait_until(self._ready, "the Secret Service on the private bus")
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                process.wait(10)
        self.processes[-1].stdout.close()


def locked_7z(folder, name, password):
    """A 7Z with encrypted headers holding note.txt and readme.txt (two
    entries: the result is published as a folder)."""
    content = folder / f"{name}-content"
    content.mkdir()
    (content / "note.txt").write_text("locked away\n")
    (content / "readme.txt").write_text("read me\n")
    return pagetest.make_7z(folder / f"{name}.7z", content, "-mhe=on", f"-p{password}")


class Passwords(pagetest.PageTest):
    def setUp(self):
        self.folder = self.scratch()
        self.keyring = self.enterContext(Keyring(self.scratch()))

    def run_program(self, files):
        page, _ = self.open(env=self.keyring.env(), files=files)
        page.wait_files(lambda rows: len(rows) == len(files), "the files")
        return page

    def open_settings(self, page):
        page.press("#settings")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the settings dialog")

    def entries(self, page):
        return page.js("return [...document.querySelectorAll('#bookEntries .saved .secret')].map(e => e.textContent)")

    def test_a_typed_password_is_remembered_after_its_job_and_managed_in_the_settings(self):
        archive = locked_7z(self.folder, "shop", PASSWORD)
        page = self.run_program([archive])
        page.wait_files(lambda rows: "已加密，请输入密码" in rows[0][1], "the summary asking for the password")
        page.js("document.getElementById('password').value = arguments[0]", PASSWORD)
        page.press("#start")
        page.wait_jobs([("shop.7z", "已完成", "good")])
        self.assertEqual((self.folder / "shop" / "note.txt").read_text(), "locked away\n")
        wait_until(lambda: page.visible("#list .remember"), "the offer to remember the password")
        self.assertEqual(page.text("#list .remember"), "记住此密码")
        page.picture("page-passwords-remember")
        page.press("#list .remember")
        wait_until(lambda: page.toast() == "已记住此密码", "the toast")
        self.assertFalse(page.visible("#list .remember"), "offered once")

        self.open_settings(page)
        wait_until(lambda: self.entries(page) == ["••••••••"], "the one saved password, masked")
        self.assertTrue(page.js("return document.getElementById('autoTry').checked"))
        self.assertNotIn(PASSWORD, page.js("return document.body.innerHTML"))
        page.press("#bookEntries [data-eye]")
        wait_until(lambda: self.entries(page) == [PASSWORD], "the password shown")
        page.press("#bookEntries [data-eye]")
        wait_until(lambda: self.entries(page) == ["••••••••"], "masked again")
        self.assertNotIn(PASSWORD, page.js("return document.body.innerHTML"))

        page.js("document.getElementById('newPassword').value = 'second one'")
        page.press("#addPassword")
        wait_until(lambda: len(self.entries(page)) == 2, "two saved passwords")
        page.press("#bookEntries [data-eye]")
        wait_until(lambda: self.entries(page)[0] == "second one", "the one added last comes first")
        page.picture("page-passwords-settings")
        page.press("#bookEntries [data-delete]")
        wait_until(lambda: self.entries(page) == ["••••••••"], "one left after the delete")
        page.press("#bookEntries [data-eye]")
        wait_until(lambda: self.entries(page) == [PASSWORD], "the remembered one stays")
        for key in page.js("return Object.keys(localStorage)"):
            self.assertNotIn(PASSWORD, page.js("return localStorage.getItem(arguments[0])", key))

    def test_an_encrypted_archive_is_extracted_with_a_saved_password_without_typing(self):
        page, _ = self.open(env=self.keyring.env())
        self.open_settings(page)
        wait_until(lambda: page.text("#bookEntries") == "尚未保存密码", "the empty book")
        self.assertTrue(page.js("return document.getElementById('autoTry').disabled"), "nothing to try yet")
        for count, password in enumerate(("other", PASSWORD, "newest"), start=1):
            page.js("document.getElementById('newPassword').value = arguments[0]", password)
            page.press("#addPassword")
            wait_until(lambda n=count: len(self.entries(page)) == n, f"{count} saved passwords")
        self.assertTrue(page.js("return document.getElementById('autoTry').checked"), "on once the book holds one")
        page.press("#dismiss")

        archives = [locked_7z(self.folder, name, PASSWORD) for name in ("first", "second")]
        page.drop(archives)
        page.wait_files(lambda rows: len(rows) == 2 and all("已使用密码本中的密码" in row[1] for row in rows),
                        "the summaries found by a saved password")
        self.assertIn("2 项", page.files()[0][1])
        page.picture("page-passwords-summary")
        page.press("#start")
        page.wait_jobs([("first.7z", "已完成", "good"), ("second.7z", "已完成", "good")])
        for name in ("first", "second"):
            self.assertEqual((self.folder / name / "note.txt").read_text(), "locked away\n")
        self.assertFalse(page.visible("#list .remember"), "nothing typed, nothing to remember")

        # Switched off, the next archive asks again.
        self.open_settings(page)
        wait_until(lambda: len(self.entries(page)) == 3, "the book")
        page.press("#autoTry")
        self.assertEqual(page.js("return localStorage.getItem('autoTryPasswords')"), "false")
        page.press("#dismiss")
        page.tab("extract")
        page.drop([locked_7z(self.folder, "third", PASSWORD)])
        page.wait_files(lambda rows: len(rows) == 1 and "已加密，请输入密码" in rows[0][1], "the summary asking")


class WithoutKeyring(pagetest.PageTest):
    def test_the_settings_say_the_keyring_is_unavailable(self):
        page, _ = self.open()
        page.press("#settings")
        wait_until(lambda: page.visible("#bookProblem"), "the keyring's absence")
        self.assertEqual(page.text("#bookProblem"), "系统密钥环不可用，无法保存密码")
        self.assertFalse(page.visible("#book"))
        page.picture("page-passwords-unavailable")


if __name__ == "__main__":
    unittest.main()
