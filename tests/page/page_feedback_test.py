"""What the page says early and plainly: a file that is no archive says so
in its row, a ZIP password a ZIP cannot carry is refused before anything is
queued, a retried packing job comes back with its format and level, the
rows say what a job does and when the queue is paused, a job keeps its
place in the list while it runs and when it ends, the destination chooser
opens where the files are, and many archives at once are summed up without
the engine."""

import subprocess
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

    def test_every_job_keeps_its_place_in_the_list_as_it_runs_and_ends(self):
        folder = self.scratch()
        names = ["slow-一", "slow-二", "三"]
        paths = [pagetest.make_zip(folder / f"{name}.zip", {"a.txt": name}) for name in names]
        page, gates = self.open(dialogs=[[str(p) for p in paths]], gated="x")
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 3, "the files")
        # Every redraw of the list, as (name, state) per row in order.
        page.js("window.lists = []; new MutationObserver(() => lists.push([...document.querySelectorAll("
                "'#list .row b')].map(b => [b.textContent, b.parentElement.querySelector('small').textContent])))"
                ".observe(document.getElementById('list'), {childList: true, subtree: true});")
        page.press("#start")
        gates.wait_held(1)
        wait_until(lambda: page.text("#list .current b") == "slow-一.zip", "the running job's row")
        gates.release_matching("slow-一")
        wait_until(lambda: page.text("#list .current b") == "slow-二.zip", "the second job running")
        gates.release_all()
        page.wait_jobs([("slow-一.zip", "已完成", "good"), ("slow-二.zip", "已完成", "good"), ("三.zip", "已完成", "good")])
        lists = [list_ for list_ in page.js("return lists") if list_]
        self.assertTrue(lists, "the list was drawn")
        for rows in lists:  # never a row moved: each redraw has the queue's order
            self.assertEqual([name for name, _ in rows], [f"{name}.zip" for name in names], rows)
        states = [[state for _, state in rows] for rows in lists]
        self.assertIn(["正在解压", "等待中", "等待中"], states)
        self.assertIn(["已完成", "正在解压", "等待中"], states)
        self.assertEqual(page.js("return document.querySelectorAll('#list .current').length"), 0,
                         "no row is marked running once every job has ended")

    def test_the_running_rows_button_stops_its_job(self):
        folder = self.scratch()
        path = pagetest.make_zip(folder / "slow.zip", {"a.txt": "a"})
        page, gates = self.open(dialogs=[[str(path)]], gated="x")
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 1, "the file")
        page.press("#start")
        gates.wait_held(1)
        wait_until(lambda: page.text("#list .current small") == "正在解压", "the running job's row")
        for width, height in [(1060, 715), (770, 560)]:
            pagetest.resize(page, width, height)
            page.driver.execute_async_script("setTimeout(arguments[0], 500)")  # the whole window redrawn
            picture(page, f"page-queue-running-row-{width}x{height}")
        self.assertEqual(page.js("return document.querySelector('#list .current button').getAttribute('aria-label')"),
                         "停止任务")
        page.press("#list .current button")
        page.wait_jobs([("slow.zip", "已取消", "bad")])

    def test_the_destination_chooser_opens_where_the_files_are_then_where_it_was_left(self):
        folder = self.scratch()
        inner = folder / "来源 目录"
        inner.mkdir()
        destination = folder / "目标"
        destination.mkdir()
        path = pagetest.make_zip(inner / "a.zip", {"a.txt": "a"})
        page, _ = self.open(dialogs=[None, [str(path)], None, str(destination), None])
        page.press("#folder")  # nothing chosen yet: the home folder
        wait_until(lambda: len(page.dialogs()) == 1, "the first chooser")
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 1, "the file")
        for expected in [str(inner), str(inner), str(destination)]:
            asked = len(page.dialogs())
            page.press("#folder")
            wait_until(lambda: len(page.dialogs()) == asked + 1, "the chooser")
            self.assertEqual(page.dialogs()[-1]["start"], expected)
        self.assertEqual(page.dialogs()[0], {"kind": "folder", "title": "选择文件夹", "start": ""})
        self.assertEqual(page.text("#location"), str(destination))

    def test_many_archives_are_summed_up_without_the_engine(self):
        folder = self.scratch()
        content = folder / "content"
        content.mkdir()
        (content / "a.txt").write_text("a" * 1000)
        paths = [pagetest.make_zip(folder / f"z{n:02d}.zip", {"a.txt": "x" * n, "b/c.txt": "c"}) for n in range(40)]
        paths.append(pagetest.make_7z(folder / "s.7z", content))
        tar = folder / "t.tar"
        subprocess.run(["tar", "-cf", str(tar), "-C", str(content), "a.txt"], check=True)
        paths.append(tar)
        page, gates = self.open(dialogs=[[str(p) for p in paths]], gated="x", env={"TOVRIX_ZIP_ENGINE": "0"})
        page.press("#choose")
        rows = page.wait_files(lambda rows: len(rows) == len(paths) and all(" 项" in r[1] for r in rows),
                               "every summary")
        self.assertEqual(rows[0], ("z00.zip", f"ZIP  ·  {pagetest.size(paths[0].stat().st_size)}  ·  "
                                               "解压后约 1 B  ·  2 项"))
        self.assertEqual([call for call in gates.calls() if not call.startswith("done")], [],
                         "no engine command for a summary")
        # Every row is in the page, drawn in slices, and in order.
        self.assertEqual([name for name, _ in rows], [p.name for p in paths])


if __name__ == "__main__":
    unittest.main()
