"""Closing the window while a call is still running: the window goes at
once and the program ends soon after, whatever the call was doing (a
listing held by the stand-in engine, a download held by the update
server)."""

import os
import subprocess
import time
import unittest

import pagetest
from pagetest import harness
from pagetest import wait_until
from page_settings_test import PACKAGE, BODY, UpdateServer

QUESTION = {"kind": "question", "title": "Tovrix", "message": "停止当前任务并退出？", "buttons": ["继续处理", "退出"],
            "default": "继续处理", "cancel": "继续处理"}



# The process ends within a second. Under the sanitizers the leak check that
# runs as it exits scans the whole heap of a WebKit program first, which
# alone took over a second at a load of 60; that scan is given its time.
ENDS_WITHIN = 5.0 if os.environ.get("TOVRIX_SANITIZE") else 1.0

class Closing(pagetest.PageTest):
    def close_and_time(self, page):
        """Closes the window as the window manager does (WM_DELETE_WINDOW);
        returns the seconds until the window was gone and until the process
        had ended."""
        app = page.app
        window = app.window_id()
        pressed = time.monotonic()
        self.display.run(harness.helper(), "close", str(window))

        def shown():
            found = self.display.run("xdotool", "search", "--onlyvisible", "--pid", str(app.pid), check=False)
            return str(window) in found.split()

        wait_until(lambda: not shown(), "the window to go", pause=0.01)
        gone = time.monotonic() - pressed
        wait_until(lambda: not harness.alive(app.pid), "the program to end", pause=0.01)
        ended = time.monotonic() - pressed
        return gone, ended

    def test_closing_during_a_held_listing_ends_it(self):
        folder = self.scratch()
        (folder / "in").mkdir()
        (folder / "in" / "a.txt").write_text("a")
        # A cpio archive: the engine lists it (7Z, ZIP and TAR headers are
        # read without it).
        archive = folder / "slow.cpio"
        with open(archive, "wb") as out:
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], input=b"a.txt\n", stdout=out,
                           cwd=folder / "in", check=True)
        page, gates = self.open(dialogs=[[str(archive)]], gated="l")
        page.press("#choose")
        # The summary's listing is let go; the contents view's is held.
        gates.wait_held(1, "held summary")
        gates.release_all()
        page.wait_files(lambda rows: rows and rows[0][1].endswith("1 项"), "the summary")
        (gates.folder / "all.go").unlink()
        page.press("#files [data-view='0']")
        gates.wait_held(1, "held listing")
        gone, ended = self.close_and_time(page)
        self.assertNotIn("question", [d["kind"] for d in page.app.dialogs_asked()],
                         "a listing is no work to lose: nothing is asked")
        print(f"held listing: window gone after {gone:.2f} s, process after {ended:.2f} s")
        self.assertLess(ended, ENDS_WITHIN, "the process ends within a second")

    def test_closing_during_a_held_download_asks_and_ends_it(self):
        server = self.enterContext(UpdateServer(self.scratch()))
        folder = self.scratch() / "下载"
        folder.mkdir()
        server.offer()
        server.rules({f"/{PACKAGE}": {"gate": {"at": len(BODY) // 2, "file": "go"}}})
        self.addCleanup((server.root / "go").touch)
        page, _ = self.open(dialogs=[str(folder), "退出"])
        page.press("#settings")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the settings dialog")
        field = page.driver.find_element(pagetest.By.ID, "sourceAddress")
        field.clear()
        field.send_keys(server.address)
        page.press("#checkUpdate")
        wait_until(lambda: page.text("#updateStatus") == "发现可用更新", "the check")
        page.press("#downloadUpdate")
        wait_until(lambda: page.text("#updateStatus") == "已下载 50%", "the download to be held")
        gone, ended = self.close_and_time(page)
        asked = page.app.dialogs_asked()
        self.assertEqual(asked[-1], QUESTION, "a download under way is work the user is asked about")
        print(f"held download: window gone after {gone:.2f} s, process after {ended:.2f} s")
        self.assertLess(ended, ENDS_WITHIN, "the process ends within a second")
        self.assertEqual(list(folder.iterdir()), [], "nothing half-downloaded is left")


if __name__ == "__main__":
    unittest.main()
