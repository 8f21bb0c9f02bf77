"""The contents view as an archive browser, in the real window: walking
into a folder and back, sorting, searching in Chinese, choosing rows with
Shift and Ctrl through the X server, extracting only the choice, testing a
damaged archive, and a folder of 100,000 entries that draws only the rows
in view."""

import pathlib
import subprocess
import unittest

import pagetest
from selenium.webdriver.common.by import By
from pagetest import wait_until

ROWS = ("return [...document.querySelectorAll('#rows .entry')]"
        ".sort((a, b) => a.dataset.index - b.dataset.index)"
        ".map(r => [r.querySelector('b').textContent, r.dataset.type, r.getAttribute('aria-selected') === 'true'])")
CRUMBS = "return [...document.querySelectorAll('#crumbs .crumb')].map(c => c.textContent)"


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

    def test_pictures_at_both_sizes(self):
        folder = self.scratch()
        path = self.archive(folder)
        for width, height in [(1060, 715), (770, 560)]:
            with self.subTest(f"{width}x{height}"):
                page, _ = self.open(dialogs=[[str(path)]], size=(width, height))
                page.press("#choose")
                page.wait_files(lambda rows: rows and "项" in rows[0][1], "the summary")
                self.open_view(page)
                self.real_click(page, "big.bin")
                picture(page, f"page-browser-{width}x{height}")
                box = page.js("const r = document.getElementById('dialog').getBoundingClientRect();"
                              "return [r.right <= innerWidth, r.bottom <= innerHeight,"
                              " document.getElementById('extractChosen').getBoundingClientRect().bottom <= r.bottom]")
                self.assertEqual(box, [True, True, True])


if __name__ == "__main__":
    unittest.main()
