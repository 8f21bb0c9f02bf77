"""The contents view as an archive browser, in the real window: walking
into a folder and back, sorting, searching in Chinese, choosing rows with
Shift and Ctrl through the X server, extracting only the choice, testing a
damaged archive, and a folder of 100,000 entries that draws only the rows
in view; the same by keyboard alone, keys typed through the X server; and
an archive with encrypted names opened by the password typed in the
dialog."""

import pathlib
import subprocess
import unittest

import pagetest
import page_passwords_test
from selenium.webdriver.common.by import By
from pagetest import wait_until

ROWS = ("return [...document.querySelectorAll('#rows .entry')]"
        ".sort((a, b) => a.dataset.index - b.dataset.index)"
        ".map(r => [r.querySelector('b').textContent, r.dataset.type, r.getAttribute('aria-selected') === 'true'])")
CRUMBS = "return [...document.querySelectorAll('#crumbs .crumb')].map(c => c.textContent)"
# The keyboard's row: its name, as the listbox names it, and whether it is ringed.
FOCUSED = ("const id = document.getElementById('rows').getAttribute('aria-activedescendant');"
           "const r = id && document.getElementById(id);"
           "return r && [r.querySelector('b').textContent, r.classList.contains('focused'),"
           " getComputedStyle(r).outlineStyle !== 'none']")
ACTIVE = "const e = document.activeElement; return e.id || e.dataset.sort || e.className || e.tagName"


def picture(page, name):
    """A screenshot a little after the last change."""
    page.driver.execute_async_script("setTimeout(arguments[0], 150)")
    return page.app.screenshot(name)


class Browser(pagetest.PageTest):
    def archive(self, folder):
        return pagetest.make_zip(folder / "资料.zip", {
            "文档/年度报告.txt": "report " * 100,
            "文档/草稿/报告初稿.txt": "draft",
            "图片/a.png": b"\x89PNG" + b"\0" * 3000,
            "图片/b.png": b"\x89PNG" + b"\0" * 10,
            "readme.txt": "hello",
            "big.bin": b"\1" * 50000,
        })

    def open_view(self, page, index=0):
        page.press(f"#files [data-view='{index}']")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the contents")
        return wait_until(lambda: page.js(ROWS) or None, "the first folder")

    def rows(self, page):
        return page.js(ROWS)

    def wait_rows(self, page, condition, what):
        return wait_until(lambda: (lambda rows: rows if condition(rows) else None)(self.rows(page)), what)

    def row_selector(self, page, name):
        index = page.js("const r = [...document.querySelectorAll('#rows .entry')]"
                        ".find(r => r.querySelector('b').textContent === arguments[0]); return r && r.dataset.index;",
                        name)
        self.assertIsNotNone(index, f"a row named {name}")
        return f"#rows .entry[data-index='{index}'] b"

    def keys(self, page, *keys):
        for key in keys:
            self.display.run("xdotool", "key", key)
        page.round_trip()

    def chosen(self, page):
        return [r[0] for r in self.rows(page) if r[2]]

    def wait_focused(self, page, name, what):
        return wait_until(lambda: (lambda f: f if f and f[0] == name else None)(page.js(FOCUSED)), what)

    def real_click(self, page, name, *modifiers):
        """A press through the X server, with modifier keys held."""
        page.app.pointer_to(self.row_selector(page, name))
        for key in modifiers:
            self.display.run("xdotool", "keydown", key)
        self.display.run("xdotool", "click", "1")
        for key in reversed(modifiers):
            self.display.run("xdotool", "keyup", key)
        page.round_trip()

    def test_walk_sort_search_and_choose(self):
        folder = self.scratch()
        path = self.archive(folder)
        page, _ = self.open(dialogs=[[str(path)]])
        page.press("#choose")
        page.wait_files(lambda rows: rows and "项" in rows[0][1], "the summary")
        first = self.open_view(page)
        self.assertEqual(page.text("#caption"), "资料.zip · ZIP · 9 项")
        self.assertEqual([r[:2] for r in first], [["图片", "folder"], ["文档", "folder"], ["big.bin", "file"],
                                                  ["readme.txt", "file"]])
        self.assertEqual(page.js(CRUMBS), ["资料.zip"])

        # Into a folder by a double click, and back by the breadcrumb.
        page.app.pointer_to(self.row_selector(page, "文档"))
        self.display.run("xdotool", "click", "--repeat", "2", "--delay", "80", "1")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["草稿", "年度报告.txt"], "the folder 文档")
        self.assertEqual(page.js(CRUMBS), ["资料.zip", "文档"])
        picture(page, "page-browser-folder")
        page.press("#crumbs [data-crumb='0']")
        self.wait_rows(page, lambda rows: [r[0] for r in rows][:2] == ["图片", "文档"], "the root again")

        # Sorting by size: folders stay first, the largest file leads.
        page.press("#columns [data-sort='size']")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["图片", "文档", "big.bin", "readme.txt"],
                       "the root by size, largest first")
        self.assertEqual(page.js("return document.querySelector('#columns [data-sort=size]')"
                                 ".getAttribute('aria-sort')"), "descending")
        page.press("#columns [data-sort='size']")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["图片", "文档", "readme.txt", "big.bin"],
                       "the root by size, smallest first")

        # A search across the whole archive, in Chinese, shows each result's folder.
        page.js("const f = document.getElementById('find'); f.focus();")
        page.driver.find_element(By.ID, "find").send_keys("报告")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["年度报告.txt", "报告初稿.txt"], "the results")
        self.assertEqual(page.js("return [...document.querySelectorAll('#rows .entry .where')].map(w => w.textContent)"),
                         ["文档", "文档/草稿"])
        self.assertEqual(page.text("#found"), "找到 2 项")
        page.driver.find_element(By.ID, "find").clear()
        page.js("document.getElementById('find').dispatchEvent(new Event('input'))")
        self.wait_rows(page, lambda rows: len(rows) == 4, "the root once the search is cleared")

        # Shift and Ctrl as in a file manager.
        page.press("#columns [data-sort='name']")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["图片", "文档", "big.bin", "readme.txt"], "by name")
        self.real_click(page, "图片")
        self.real_click(page, "big.bin", "shift")
        self.assertEqual([r[0] for r in self.rows(page) if r[2]], ["图片", "文档", "big.bin"])
        self.real_click(page, "文档", "ctrl")
        self.assertEqual([r[0] for r in self.rows(page) if r[2]], ["图片", "big.bin"])
        self.assertEqual(page.text("#picked"), "已选 2 项")
        self.real_click(page, "readme.txt")
        self.assertEqual([r[0] for r in self.rows(page) if r[2]], ["readme.txt"])

        # "解压所选": a job over the chosen entries, and only they on disk.
        self.real_click(page, "图片", "ctrl")
        page.press("#extractChosen")
        page.wait_jobs([("资料.zip", "已完成", "good")])
        result = folder / "资料"
        self.assertEqual(sorted(str(p.relative_to(result)) for p in result.rglob("*")),
                         ["readme.txt", "图片", "图片/a.png", "图片/b.png"])
        self.assertEqual((result / "readme.txt").read_text(), "hello")

    def test_a_failed_choice_is_retried_with_the_same_entries(self):
        folder = self.scratch()
        (folder / "in" / "文档").mkdir(parents=True)
        (folder / "in" / "文档" / "a.txt").write_text("chosen")
        (folder / "in" / "b.txt").write_text("not chosen")
        archive = folder / "密.zip"
        subprocess.run(["zip", "-qr", "-P", "secret", str(archive), "文档", "b.txt"], cwd=folder / "in", check=True)
        page, _ = self.open(dialogs=[[str(archive)]])
        page.press("#choose")
        page.wait_files(lambda rows: rows and "项" in rows[0][1], "the summary")
        self.open_view(page)
        self.real_click(page, "文档")
        page.press("#extractChosen")
        page.wait_jobs([("密.zip", "请输入解压密码", "bad")], "the job without its password")
        # The password in the field, then the row's retry: the same choice again.
        page.tab("extract")
        page.driver.find_element(By.ID, "password").send_keys("secret")
        page.tab("tasks")
        page.press("#list [data-job='0']")
        wait_until(lambda: ("密.zip", "已完成", "good") in page.jobs() or None, "the retried job")
        # One folder chosen: published as that folder (the smart-folder rule).
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["in", "密.zip", "文档"])
        self.assertEqual(sorted(str(p.relative_to(folder / "文档")) for p in (folder / "文档").rglob("*")), ["a.txt"])
        self.assertEqual((folder / "文档" / "a.txt").read_text(), "chosen")

    def test_testing_a_whole_and_a_damaged_archive(self):
        folder = self.scratch()
        whole = self.archive(folder)
        noise = subprocess.run(["head", "-c", "300000", "/dev/urandom"], capture_output=True, check=True).stdout
        damaged = pagetest.make_zip(folder / "坏.zip", {"a.txt": "a", "noise.bin": noise})
        data = bytearray(damaged.read_bytes())
        data[150000:150016] = b"X" * 16
        damaged.write_bytes(bytes(data))
        page, _ = self.open(dialogs=[[str(whole), str(damaged)]])
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 2 and all("项" in r[1] for r in rows), "the summaries")
        self.open_view(page, 0)
        page.press("#testArchive")
        wait_until(lambda: page.text("#testState") == "压缩包完好" or None, "the test of the whole archive")
        self.assertEqual(page.js("return document.getElementById('testState').className"), "good")
        page.press("#dismiss")
        self.open_view(page, 1)
        page.press("#testArchive")
        wait_until(lambda: "损坏" in (page.text("#testState") or "") or None, "the test of the damaged archive")
        self.assertEqual(page.text("#testState"), "压缩包已损坏：noise.bin")
        self.assertEqual(page.js("return document.getElementById('testState').className"), "bad")
        self.assertFalse(page.js("return document.getElementById('testArchive').hidden"))

    def test_a_test_is_cancelled_like_a_job(self):
        folder = self.scratch()
        (folder / "in").mkdir()
        (folder / "in" / "a.txt").write_text("a" * 1000)
        archive = pagetest.make_7z(folder / "slow.7z", folder / "in")
        page, gates = self.open(dialogs=[[str(archive)]], gated="t")
        page.press("#choose")
        page.wait_files(lambda rows: rows and "项" in rows[0][1], "the summary")
        self.open_view(page)
        page.press("#testArchive")
        gates.wait_held(1, "the held test")
        gates.progress(42)
        wait_until(lambda: page.text("#testState") == "正在测试… 42%" or None, "the test's progress")
        self.assertTrue(page.visible("#stopTest"))
        self.assertFalse(page.visible("#testArchive"))
        page.press("#stopTest")
        wait_until(lambda: page.text("#testState") == "已取消" or None, "the cancelled test")
        self.assertEqual(page.js("return document.getElementById('testState').className"), "bad")
        self.assertTrue(page.visible("#testArchive"))

    def test_the_keyboard_walks_chooses_and_extracts(self):
        folder = self.scratch()
        path = self.archive(folder)
        page, _ = self.open(dialogs=[[str(path)]])
        page.press("#choose")
        page.wait_files(lambda rows: rows and "项" in rows[0][1], "the summary")
        page.js("document.querySelector(\"#files [data-view='0']\").focus()")
        self.keys(page, "Return")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the contents")
        self.wait_rows(page, lambda rows: len(rows) == 4, "the root")
        self.assertEqual(page.js(ACTIVE), "rows")
        self.assertEqual(self.wait_focused(page, "图片", "the first row focused"), ["图片", True, True])
        self.assertEqual(self.chosen(page), [], "opening chooses nothing")

        # Down moves and chooses; Enter opens the folder; Backspace goes up
        # and lands on the folder just left; Alt+Up as well.
        self.keys(page, "Down")
        self.wait_focused(page, "文档", "Down")
        self.assertEqual(self.chosen(page), ["文档"])
        self.keys(page, "Return")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["草稿", "年度报告.txt"], "the folder 文档")
        self.assertEqual(page.js(CRUMBS), ["资料.zip", "文档"])
        self.wait_focused(page, "草稿", "the first row of the folder")
        self.keys(page, "Return")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["报告初稿.txt"], "the folder 文档/草稿")
        self.keys(page, "BackSpace")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["草稿", "年度报告.txt"], "back in 文档")
        self.wait_focused(page, "草稿", "on the folder just left")
        self.assertEqual(self.chosen(page), ["草稿"])
        self.keys(page, "alt+Up")
        self.wait_rows(page, lambda rows: len(rows) == 4, "back at the root")
        self.wait_focused(page, "文档", "on the folder just left")
        self.assertEqual(page.js(ACTIVE), "rows", "the keyboard stays in the rows")
        picture(page, "page-browser-keyboard-1060x715")

        # Ctrl+A chooses the whole folder; Home alone again.
        self.keys(page, "ctrl+a")
        wait_until(lambda: len(self.chosen(page)) == 4 or None, "all chosen")
        self.assertEqual(page.text("#picked"), "已选 4 项")
        self.keys(page, "Home")
        self.wait_focused(page, "图片", "Home")
        self.assertEqual(self.chosen(page), ["图片"])
        # Shift+Down extends from the anchor; Ctrl moves without choosing;
        # Ctrl+Space toggles the keyboard's row.
        self.keys(page, "Down", "shift+Down")
        self.wait_focused(page, "big.bin", "Shift+Down")
        self.assertEqual(self.chosen(page), ["文档", "big.bin"])
        self.keys(page, "ctrl+Down")
        self.wait_focused(page, "readme.txt", "Ctrl+Down")
        self.assertEqual(self.chosen(page), ["文档", "big.bin"], "Ctrl moves only")
        self.keys(page, "ctrl+space")
        wait_until(lambda: self.chosen(page) == ["文档", "big.bin", "readme.txt"] or None, "Ctrl+Space to choose")
        self.keys(page, "ctrl+space")
        wait_until(lambda: self.chosen(page) == ["文档", "big.bin"] or None, "Ctrl+Space to leave it out")
        self.keys(page, "ctrl+Up")
        self.wait_focused(page, "big.bin", "Ctrl+Up")

        # Sorting keeps the keyboard's row on its entry and the choice.
        page.press("#columns [data-sort='size']")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["图片", "文档", "big.bin", "readme.txt"], "by size")
        self.wait_focused(page, "big.bin", "the same entry after sorting")
        self.assertEqual(self.chosen(page), ["文档", "big.bin"])
        page.press("#columns [data-sort='name']")
        self.wait_rows(page, lambda rows: [r[0] for r in rows][2:] == ["big.bin", "readme.txt"], "by name")

        # Tab reaches the search field, the sort buttons, the rows and the buttons.
        page.js("document.getElementById('find').focus()")
        stops = []
        for _ in range(7):
            self.keys(page, "Tab")
            stops.append(page.js(ACTIVE))
        self.assertEqual(stops, ["name", "size", "packed", "modified", "rows", "testArchive", "extractChosen"])
        # Down from the search results goes into them, on the first.
        page.js("document.getElementById('find').focus()")
        self.display.run("xdotool", "type", "--delay", "30", "report")
        page.js("document.getElementById('find').value = '报告';"
                "document.getElementById('find').dispatchEvent(new Event('input'))")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["年度报告.txt", "报告初稿.txt"], "the results")
        self.keys(page, "Down")
        self.assertEqual(page.js(ACTIVE), "rows")
        self.wait_focused(page, "年度报告.txt", "the first result")
        self.keys(page, "Down")
        self.wait_focused(page, "报告初稿.txt", "Down in the results")
        self.assertEqual(self.chosen(page), ["报告初稿.txt"])
        # Enter on a file opens nothing; Escape closes; a new choice by keyboard.
        page.js("const f = document.getElementById('find'); f.value = '';"
                "f.dispatchEvent(new Event('input')); document.getElementById('rows').focus()")
        self.wait_rows(page, lambda rows: len(rows) == 4 and rows[0][0] == "图片", "the root again")
        self.keys(page, "Home", "Down", "shift+Down")
        wait_until(lambda: self.chosen(page) == ["文档", "big.bin"] or None, "the choice")
        self.keys(page, "Tab", "Tab")
        self.assertEqual(page.js(ACTIVE), "extractChosen")
        self.keys(page, "Return")
        page.wait_jobs([("资料.zip", "已完成", "good")])
        result = folder / "资料"
        self.assertEqual(sorted(str(p.relative_to(result)) for p in result.rglob("*")),
                         ["big.bin", "文档", "文档/年度报告.txt", "文档/草稿", "文档/草稿/报告初稿.txt"])
        self.assertEqual((result / "big.bin").read_bytes(), b"\1" * 50000)

        # Ctrl+A in a folder, one left out by Ctrl+Space, then all again: the
        # job writes the whole folder, as choosing the folder itself would.
        page.tab("extract")
        page.wait_files(lambda rows: rows and rows[0][0] == "资料.zip", "the row still there")
        page.js("document.querySelector(\"#files [data-view='0']\").focus()")
        self.keys(page, "Return")
        self.wait_focused(page, "图片", "the first row of the view opened again")
        self.keys(page, "Down", "Return")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["草稿", "年度报告.txt"], "the folder 文档")
        self.keys(page, "ctrl+a")
        wait_until(lambda: self.chosen(page) == ["草稿", "年度报告.txt"] or None, "all chosen")
        self.keys(page, "ctrl+space")
        wait_until(lambda: self.chosen(page) == ["年度报告.txt"] or None, "草稿 left out")
        self.assertEqual(page.text("#picked"), "已选 1 项")
        self.keys(page, "ctrl+a")
        wait_until(lambda: page.text("#picked") == "已选 2 项" or None, "all chosen again")
        page.press("#extractChosen")
        page.wait_jobs([("资料.zip", "已完成", "good"), ("资料.zip", "已完成", "good")])
        whole = folder / "文档"
        self.assertEqual(sorted(str(p.relative_to(whole)) for p in whole.rglob("*")),
                         ["年度报告.txt", "草稿", "草稿/报告初稿.txt"])

    def test_encrypted_names_are_opened_by_the_password_typed_in_the_dialog(self):
        folder = self.scratch()
        (folder / "in" / "秘密").mkdir(parents=True)
        (folder / "in" / "秘密" / "a.txt").write_text("chosen")
        (folder / "in" / "b.txt").write_text("not chosen")
        archive = pagetest.make_7z(folder / "锁.7z", folder / "in", "-mhe=on", "-pright")
        page, _ = self.open(dialogs=[[str(archive)]])
        page.press("#choose")
        page.wait_files(lambda rows: rows and rows[0][0] == "锁.7z", "the row")
        page.press("#files [data-view='0']")
        wait_until(lambda: page.visible("#unlockPassword") or None, "the dialog to ask for the password")
        self.assertEqual(page.text("#unlockSaid"), "请输入解压密码")
        self.assertEqual(page.js(ACTIVE), "unlockPassword")
        self.assertEqual(page.js("return document.getElementById('unlockPassword').type"), "password")

        # Escape gives up; asked again, a wrong password says so and asks again.
        self.keys(page, "Escape")
        wait_until(lambda: not page.js("return document.getElementById('dialog').open"), "the dialog to close")
        page.press("#files [data-view='0']")
        wait_until(lambda: page.visible("#unlockPassword") or None, "the dialog asking again")
        self.display.run("xdotool", "type", "--delay", "30", "wrong")
        self.keys(page, "Return")
        wait_until(lambda: page.text("#unlockSaid") == "请检查解压密码" or None, "the wrong password said")
        self.assertEqual(page.js("return document.getElementById('unlockPassword').value"), "", "the field empty")
        self.assertEqual(page.js(ACTIVE), "unlockPassword", "ready for the next")
        self.display.run("xdotool", "type", "--delay", "30", "right")
        self.keys(page, "Return")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["秘密", "b.txt"], "the archive opened")
        self.assertEqual(page.text("#caption"), "锁.7z · 7Z · 3 项")
        self.assertEqual(page.js("return document.getElementById('password').value"), "", "the editor's field untouched")
        self.assertFalse(page.js("return document.documentElement.outerHTML.includes('right')"), "shown nowhere")

        # The password is kept for the dialog: the test and the chosen entries.
        page.press("#testArchive")
        wait_until(lambda: page.text("#testState") == "压缩包完好" or None, "the test with the typed password")
        self.real_click(page, "秘密")
        page.press("#extractChosen")
        page.wait_jobs([("锁.7z", "已完成", "good")])
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["in", "秘密", "锁.7z"])
        self.assertEqual((folder / "秘密" / "a.txt").read_text(), "chosen")

    def test_encrypted_names_open_with_a_saved_password_without_asking(self):
        folder = self.scratch()
        keyring = self.enterContext(page_passwords_test.Keyring(self.scratch()))
        archive = page_passwords_test.locked_7z(folder, "店", "saved one")
        page, _ = self.open(env=keyring.env(), dialogs=[[str(archive)]])
        page.driver.execute_async_script("window.desktop.addPassword(arguments[0]).then(arguments[1])", "saved one")
        page.press("#choose")
        page.wait_files(lambda rows: rows and rows[0][0] == "店.7z", "the row")
        page.press("#files [data-view='0']")
        self.wait_rows(page, lambda rows: [r[0] for r in rows] == ["note.txt", "readme.txt"], "the archive opened")
        self.assertFalse(page.js("return !!document.getElementById('unlock')"), "nothing asked")
        wait_until(lambda: page.toast() == "已使用密码本中的密码" or None, "the toast of the saved password")
        self.assertNotIn("saved one", page.js("return document.documentElement.outerHTML"))
        page.press("#testArchive")
        wait_until(lambda: page.text("#testState") == "压缩包完好" or None, "the test with the saved password")
        self.real_click(page, "note.txt")
        page.press("#extractChosen")
        page.wait_jobs([("店.7z", "已完成", "good")])
        self.assertEqual((folder / "note.txt").read_text(), "locked away\n")
        self.assertFalse((folder / "readme.txt").exists())

    def test_a_folder_of_a_hundred_thousand_entries(self):
        folder = self.scratch()
        path = pagetest.make_zip(folder / "many.zip", {f"大/{n:06}.txt": "" for n in range(100000)})
        page, _ = self.open(dialogs=[[str(path)]])
        page.press("#choose")
        page.wait_files(lambda rows: rows and "项" in rows[0][1], "the summary")
        self.open_view(page)
        page.app.pointer_to(self.row_selector(page, "大"))
        self.display.run("xdotool", "click", "--repeat", "2", "--delay", "80", "1")
        rows = self.wait_rows(page, lambda rows: rows and rows[0][0] == "000000.txt", "the big folder")
        self.assertLess(len(rows), 80, "only the rows in view are drawn")
        self.assertEqual(page.js("return document.querySelector('#rows .spacer').style.height"), f"{100000 * 34}px")
        page.js("const r = document.getElementById('rows'); r.scrollTop = r.scrollHeight;")
        rows = self.wait_rows(page, lambda rows: rows and rows[-1][0] == "099999.txt", "the end of the folder")
        self.assertLess(len(rows), 80)

        # By keyboard: the list follows the keyboard's row to either end and
        # a page at a time; Ctrl+A chooses all 100,000.
        in_view = ("const r = document.getElementById('rows');"
                   "const e = document.getElementById(r.getAttribute('aria-activedescendant'));"
                   "const a = r.getBoundingClientRect(), b = e.getBoundingClientRect();"
                   "return b.top >= a.top - 1 && b.bottom <= a.bottom + 1")
        page.js("document.getElementById('rows').focus()")
        self.keys(page, "Home")
        self.wait_focused(page, "000000.txt", "Home")
        self.assertEqual(page.js("return document.getElementById('rows').scrollTop"), 0)
        self.keys(page, "Next", "Next")
        shown = page.js("return Math.floor(document.getElementById('rows').clientHeight / 34) - 1")
        self.wait_focused(page, f"{2 * shown:06}.txt", "two pages down")
        self.assertTrue(page.js(in_view))
        self.keys(page, "End")
        self.wait_focused(page, "099999.txt", "End")
        self.assertTrue(page.js(in_view))
        self.keys(page, "Prior", "Up")
        self.wait_focused(page, f"{99999 - shown - 1:06}.txt", "a page and a row up")
        self.assertTrue(page.js(in_view))
        self.keys(page, "ctrl+a")
        wait_until(lambda: page.text("#picked") == "已选 100000 项" or None, "all 100,000 chosen")
        self.assertLess(len(self.rows(page)), 80, "still only the rows in view drawn")

    def test_pictures_at_both_sizes(self):
        folder = self.scratch()
        path = self.archive(folder)
        (folder / "in").mkdir()
        (folder / "in" / "a.txt").write_text("a")
        locked = pagetest.make_7z(folder / "锁.7z", folder / "in", "-mhe=on", "-pright")
        for width, height in [(1060, 715), (770, 560)]:
            with self.subTest(f"{width}x{height}"):
                page, _ = self.open(dialogs=[[str(path), str(locked)]], size=(width, height))
                page.press("#choose")
                page.wait_files(lambda rows: len(rows) == 2 and "项" in rows[0][1], "the summary")
                self.open_view(page)
                self.real_click(page, "big.bin")
                picture(page, f"page-browser-{width}x{height}")
                box = page.js("const r = document.getElementById('dialog').getBoundingClientRect();"
                              "return [r.right <= innerWidth, r.bottom <= innerHeight,"
                              " document.getElementById('extractChosen').getBoundingClientRect().bottom <= r.bottom]")
                self.assertEqual(box, [True, True, True])
                # The keyboard's row ringed apart from the chosen one.
                self.keys(page, "ctrl+Up")
                self.wait_focused(page, "文档", "Ctrl+Up")
                picture(page, f"page-browser-keys-{width}x{height}")
                # The password asked for again after a wrong one.
                self.keys(page, "Escape")
                page.press("#files [data-view='1']")
                wait_until(lambda: page.visible("#unlockPassword") or None, "the dialog to ask for the password")
                self.display.run("xdotool", "type", "--delay", "30", "wrong")
                self.keys(page, "Return")
                wait_until(lambda: page.text("#unlockSaid") == "请检查解压密码" or None, "the wrong password said")
                picture(page, f"page-browser-password-{width}x{height}")


if __name__ == "__main__":
    unittest.main()
