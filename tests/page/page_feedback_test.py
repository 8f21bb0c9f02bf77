"""What the page says early and plainly: a file that is no archive says so
in its row, a ZIP password a ZIP cannot carry is refused before anything is
queued, a retried packing job comes back with its format and level, the
rows say what a job does and when the queue is paused."""

import unittest

import pagetest
from pagetest import wait_until


def picture(page, name):
    """A screenshot a little after the last change. (Not after animation
    frames: under Xvfb WebKit's default renderer may run none.)"""
    page.driver.execute_async_script("setTimeout(arguments[0], 150)")
    return page.app.screenshot(name)


class Feedback(pagetest.PageTest):
    def test_a_text_file_named_zip_says_in_its_row_that_it_is_no_archive(self):
        folder = self.scratch()
        fake = folder / "报告.zip"
        fake.write_text("这只是一个文本文件，不是压缩包。\n" * 20, encoding="utf-8")
        page, _ = self.open(dialogs=[[str(fake)]])
        page.press("#choose")
        rows = page.wait_files(lambda rows: rows and "不是" in rows[0][1], "the row's verdict")
        self.assertTrue(rows[0][1].endswith("不是压缩包，或文件已损坏"), rows)
        self.assertNotIn("解压后大小未知", rows[0][1])
        picture(page, "page-not-an-archive-1060x715")

    def test_a_zip_password_a_zip_cannot_carry_is_refused_in_the_editor(self):
        folder = self.scratch()
        source = folder / "资料.txt"
        source.write_text("x" * 100)
        page, _ = self.open(dialogs=[[str(source)]])
        page.tab("pack")
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 1, "the file")
        page.driver.find_element(pagetest.By.ID, "password").send_keys("密码123")
        page.press("#start")
        self.assertEqual(page.toast(), "ZIP 密码请使用英文、数字或半角符号，中文密码请选择 7Z")
        self.assertTrue(page.visible("#editor"), "nothing was queued")
        self.assertEqual(page.js("return document.activeElement.id"), "password")
        self.assertEqual(len(page.files()), 1)
        self.assertEqual(page.text("#badge"), "")

    def test_a_retried_packing_job_brings_back_its_format_and_level(self):
        folder = self.scratch()
        source = folder / "slow-资料.txt"
        source.write_text("x" * 100)
        page, gates = self.open(dialogs=[[str(source)]], gated="a")
        page.tab("pack")
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 1, "the file")
        page.js("document.getElementById('format').value = '7Z'; document.getElementById('level').value = '9';")
        page.press("#start")
        gates.wait_held(1)
        self.assertEqual(page.js("return document.querySelector('#running .stop') !== null"), True)
        page.press("#running .stop")
        page.wait_jobs([("slow-资料.txt", "已取消", "bad")])
        self.assertEqual(page.text("#list .row .kind"), "压缩")
        page.press("#list [data-job='0']")
        wait_until(lambda: page.visible("#editor"), "the editor")
        self.assertEqual(page.js("return [document.getElementById('format').value,"
                                 " document.getElementById('level').value]"), ["7Z", "9"])

    def test_waiting_rows_say_the_queue_is_paused_and_what_they_do(self):
        folder = self.scratch()
        long = "下一个" + "非常长的文件名" * 5
        paths = [pagetest.make_zip(folder / f"{name}.zip", {"a.txt": name}) for name in ["slow", long]]
        page, gates = self.open(dialogs=[[str(p) for p in paths]], gated="x")
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 2, "the files")
        page.press("#start")
        gates.wait_held(1)
        page.wait_jobs([(f"{long}.zip", "等待中", "")])
        page.press("#hold")
        page.wait_jobs([(f"{long}.zip", "已暂停", "")])
        self.assertEqual(page.text("#list .row .kind"), "解压")
        for width, height in [(1060, 715), (770, 560)]:
            pagetest.resize(page, width, height)
            picture(page, f"page-queue-paused-{width}x{height}")
            # The state keeps its one line beside a name that gives way.
            one_line = page.js("const s = document.querySelector('#list .row small');"
                               "return s.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(s).fontSize)")
            self.assertTrue(one_line, f"{width}x{height}")
        page.press("#hold")
        page.wait_jobs([(f"{long}.zip", "等待中", "")])


if __name__ == "__main__":
    unittest.main()
