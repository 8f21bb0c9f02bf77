"""The page by keyboard alone, keys typed through the X server: the two
long dialogs scroll and let the focus go round, the focus stays where the
user was after removing, starting and stopping, Enter in the password field
starts, and the arrows move along the tab strip."""

import unittest

import pagetest
from pagetest import wait_until


def picture(page, name):
    """A screenshot a little after the last change. (Not after animation
    frames: under Xvfb WebKit's default renderer may run none.)"""
    page.driver.execute_async_script("setTimeout(arguments[0], 150)")
    return page.app.screenshot(name)

ACTIVE = """
const e = document.activeElement;
if (!e || e === document.body) return 'body';
return e.id ? '#' + e.id : e.dataset.remove !== undefined ? 'remove ' + e.dataset.remove
  : e.dataset.job !== undefined ? 'job ' + e.dataset.job : e.className || e.tagName;
"""
SCROLL = "const c = document.getElementById('content'); return [c.scrollTop, c.scrollHeight - c.clientHeight];"
ROWS_SCROLL = "const c = document.getElementById('rows'); return [c.scrollTop, c.scrollHeight - c.clientHeight];"


class Keyboard(pagetest.PageTest):
    def keys(self, page, *keys):
        for key in keys:
            self.display.run("xdotool", "key", key)
        page.round_trip()

    def focused(self, page):
        return page.js(ACTIVE)

    def focus(self, page, selector):
        page.js("document.querySelector(arguments[0]).focus()", selector)

    def walk_the_dialog(self, page, opener, shot):
        """Opens the dialog from `opener` by keyboard and scrolls it with
        every key a reader uses; Escape brings the focus back."""
        self.focus(page, opener)
        self.keys(page, "Return")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the dialog")
        self.assertEqual(self.focused(page), "#content", "the body takes the focus, ready to scroll")
        top, bottom = page.js(SCROLL)
        self.assertGreater(bottom, 0, "the dialog's body is longer than the dialog")
        steps = []
        for key in ["Down", "Next", "space", "End"]:
            self.keys(page, key)
            # Each key scrolls on, unless the end was reached already.
            # (Scrolling may be animated: End is waited for to the end.)
            goal = bottom - 1 if key == "End" else min(top + 1, bottom - 1)
            now = wait_until(lambda: (lambda s: s if s[0] >= goal else None)(page.js(SCROLL)), f"{key} to scroll")
            steps.append((key, now[0]))
            top = now[0]
        self.assertAlmostEqual(top, bottom, delta=1, msg="End reaches the end")
        self.assertGreater(steps[0][1], 0, "Down scrolls")
        picture(page, shot)
        self.keys(page, "Home")
        wait_until(lambda: page.js(SCROLL)[0] == 0, "Home to go back to the top")
        # Tab goes round the dialog: its body and its close button.
        self.keys(page, "Tab")
        self.assertEqual(self.focused(page), "#dismiss")
        self.keys(page, "Tab")
        self.assertEqual(self.focused(page), "#content")
        self.keys(page, "Escape")
        wait_until(lambda: not page.js("return document.getElementById('dialog').open"), "the dialog to close")
        self.assertTrue(page.js("return document.activeElement === document.querySelector(arguments[0])", opener),
                        f"the focus back on {opener}, have {self.focused(page)}")
        return steps

    def walk_the_browser(self, page, opener, shot):
        """Opens the contents view from `opener` by keyboard: its rows take
        the focus, the keyboard's row moves with every key a reader uses and
        the list scrolls with it; Escape brings the focus back."""
        self.focus(page, opener)
        self.keys(page, "Return")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the dialog")
        wait_until(lambda: page.js("return document.querySelectorAll('#rows .entry').length") or None, "the rows")
        self.assertEqual(self.focused(page), "#rows", "the rows take the focus, ready to scroll")
        top, bottom = page.js(ROWS_SCROLL)
        self.assertGreater(bottom, 0, "the folder is longer than the view")
        active = "return document.getElementById('rows').getAttribute('aria-activedescendant')"
        self.keys(page, "Down")
        wait_until(lambda: page.js(active) == "entry-1" or None, "Down to move to the second row")
        for key in ["Next", "End"]:
            self.keys(page, key)
            goal = bottom - 1 if key == "End" else min(top + 1, bottom - 1)
            now = wait_until(lambda: (lambda s: s if s[0] >= goal else None)(page.js(ROWS_SCROLL)), f"{key} to scroll")
            top = now[0]
        self.assertAlmostEqual(top, bottom, delta=1, msg="End reaches the end")
        wait_until(lambda: page.js(active) == "entry-399" or None, "End to move to the last row")
        wait_until(lambda: page.js("return [...document.querySelectorAll('#rows .entry b')]"
                                   ".some(b => b.textContent === '第0399个.txt')") or None, "the last row drawn")
        picture(page, shot)
        self.keys(page, "Home")
        wait_until(lambda: page.js(ROWS_SCROLL)[0] == 0, "Home to go back to the top")
        self.keys(page, "Escape")
        wait_until(lambda: not page.js("return document.getElementById('dialog').open"), "the dialog to close")
        self.assertTrue(page.js("return document.activeElement === document.querySelector(arguments[0])", opener),
                        f"the focus back on {opener}, have {self.focused(page)}")

    def test_both_long_dialogs_scroll_by_keyboard(self):
        folder = self.scratch()
        archive = pagetest.make_zip(folder / "many.zip", {f"第{n:04}个.txt": "x" * n for n in range(400)})
        for width, height in [(1060, 715), (770, 560)]:
            with self.subTest(f"{width}x{height}"):
                page, _ = self.open(dialogs=[[str(archive)]], size=(width, height))
                if height == 560:
                    self.walk_the_dialog(page, "#formats", f"page-keyboard-formats-{width}x{height}")
                page.press("#choose")
                page.wait_files(lambda rows: rows and rows[0][1].endswith("400 项"), "the summary")
                self.walk_the_browser(page, "#files [data-view='0']", f"page-keyboard-contents-{width}x{height}")
                page.app.close()

    def test_the_focus_stays_after_remove_start_and_stop(self):
        folder = self.scratch()
        files = [pagetest.make_zip(folder / name, {"a.txt": "a"}) for name in ["一.zip", "二.zip", "三.zip"]]
        slow = pagetest.make_zip(folder / "slow.zip", {"b.txt": "b" * 1000})
        page, gates = self.open(dialogs=[[str(f) for f in files], [str(slow)]], gated="x")
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 3, "three rows")
        self.focus(page, "[data-remove='1']")
        self.keys(page, "Return")
        self.assertEqual([r[0] for r in page.files()], ["一.zip", "三.zip"])
        self.assertEqual(self.focused(page), "remove 1", "on the row that took its place")
        self.keys(page, "Return")
        self.assertEqual(self.focused(page), "remove 0", "on the row before, the last one gone")
        self.keys(page, "Return")
        self.assertEqual(page.files(), [])
        self.assertEqual(self.focused(page), "#choose", "the empty list leaves it on 添加文件")

        # Enter in the password field starts; the focus follows the job.
        self.keys(page, "Return")
        page.wait_files(lambda rows: len(rows) == 1, "the slow archive")
        self.focus(page, "#password")
        self.keys(page, "p", "w", "Return")
        gates.wait_held(1)
        wait_until(lambda: page.running() is not None, "the running card")
        self.assertFalse(page.visible("#editor"))
        wait_until(lambda: page.js("return document.activeElement.classList.contains('stop')"),
                   "the focus on 停止任务")
        picture(page, "page-keyboard-running-1060x715")

        # Stopping keeps the keyboard on the job, now a row of the list.
        self.keys(page, "Return")
        page.wait_jobs([("slow.zip", "已取消", "bad")])
        wait_until(lambda: self.focused(page) == "job 0", f"the focus on the stopped job, have {self.focused(page)}")
        pagetest.resize(page, 770, 560)
        picture(page, "page-keyboard-stopped-770x560")

    def test_the_arrows_move_along_the_tab_strip(self):
        page, _ = self.open()
        tabs = "return [...document.querySelectorAll('[data-tab]')].map(t => [t.dataset.tab, t.tabIndex, t.getAttribute('aria-selected')])"
        self.assertEqual(page.js(tabs), [["extract", 0, "true"], ["pack", -1, "false"], ["tasks", -1, "false"]],
                         "one tab stop: the selected tab")
        self.focus(page, "#tab-extract")
        for key, expected in [("Right", "pack"), ("Right", "tasks"), ("Right", "extract"), ("Left", "tasks"),
                              ("Home", "extract"), ("End", "tasks"), ("Left", "pack")]:
            self.keys(page, key)
            self.assertEqual(self.focused(page), f"#tab-{expected}", key)
            self.assertEqual(page.js("return document.querySelector('[aria-selected=true]').dataset.tab"), expected)
        self.assertTrue(page.visible("#editor"))
        self.assertEqual(page.text("#title"), "压缩文件")
        # Tab leaves the strip for what follows it.
        self.keys(page, "Tab")
        self.assertEqual(self.focused(page), "#settings")


if __name__ == "__main__":
    unittest.main()
