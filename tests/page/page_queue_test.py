"""The task queue: jobs one at a time, the ring, cancelling, pausing,
retrying, clearing, the badge and revealing results."""

import os
import pathlib
import subprocess
import unittest
import urllib.parse

import pagetest
from pagetest import wait_until

# Records, in the page, every state the running card goes through.
WATCH_CARD = """
window.cards = [];
new MutationObserver(() => {
  const card = document.querySelector('#running .running');
  const seen = card ? [card.querySelector('strong').textContent, card.querySelector('.ring b').textContent,
                       card.querySelector('.speed').textContent] : null;
  const last = cards[cards.length - 1];
  if (JSON.stringify(last) !== JSON.stringify(seen)) cards.push(seen);
}).observe(document.getElementById('running'), {subtree: true, childList: true, characterData: true});
"""


def archives(folder, names):
    return [pagetest.make_zip(pathlib.Path(folder) / f"{name}.zip", {f"{name}.txt": name * 50}) for name in names]


class Queue(pagetest.PageTest):
    def start_jobs(self, page, paths):
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == len(paths), "the files")
        page.press("#start")
        wait_until(lambda: page.visible("#tasks"), "the task view")

    def test_three_files_run_one_after_another_and_only_the_last_result_is_revealed(self):
        folder = self.scratch()
        paths = archives(folder, ["a", "b", "c"])
        record = folder / "shown.txt"
        bus = self.enterContext(pagetest.SessionBus(record))
        page, _ = self.open(dialogs=[[str(p) for p in paths]], env=bus.env())
        page.js("localStorage.setItem('reveal', 'true')")
        page.js(WATCH_CARD)
        self.start_jobs(page, paths)
        page.wait_jobs([("a.zip", "已完成", "good"), ("b.zip", "已完成", "good"), ("c.zip", "已完成", "good")])
        # The running card showed the jobs one after another, in queue order.
        names = [card[0] for card in page.js("return cards") if card]
        self.assertEqual(sorted(set(names), key=names.index), ["a.zip", "b.zip", "c.zip"])
        self.assertIsNone(page.running())
        self.assertEqual(page.text("#badge"), "")
        for name in "abc":  # each archive's one file, published by itself
            self.assertTrue((folder / f"{name}.txt").is_file(), name)
        wait_until(lambda: record.exists() and record.read_text().splitlines(), "the file manager")
        page.round_trip()
        self.assertEqual(record.read_text().splitlines(), [pathlib.Path(folder / "c.txt").as_uri()])

    def test_the_ring_rises_to_at_most_99_percent_with_the_speed(self):
        folder = self.scratch()
        path, = archives(folder, ["slow"])
        page, gates = self.open(dialogs=[[str(path)]], gated="x")
        self.start_jobs(page, [path])
        gates.wait_held(1)
        wait_until(lambda: page.running(), "the running card")
        self.assertEqual(page.running(), ["slow.zip", "正在解压", "正在处理文件…", "0%", "0%"])
        self.assertEqual(page.text("#badge"), "1")
        page.js(WATCH_CARD)
        for percent in (12, 47, 99):
            gates.progress(percent)
            card = wait_until(lambda: (lambda c: c if c and c[3] == f"{percent}%" else None)(page.running()),
                              f"the ring at {percent}%")
            self.assertEqual(card[4], f"{percent}%")
            self.assertRegex(card[2], pagetest.SPEED)
        gates.release_all()
        page.wait_jobs([("slow.zip", "已完成", "good")])
        rings = [int(c[1].rstrip("%")) for c in page.js("return cards") if c]
        self.assertEqual(rings, sorted(rings))
        self.assertLessEqual(max(rings), 99)
        self.assertIsNone(page.running())

    def test_cancelling_a_waiting_job_and_then_the_running_one(self):
        folder = self.scratch()
        paths = archives(folder, ["slow-1", "slow-2", "slow-3", "four"])
        page, gates = self.open(dialogs=[[str(p) for p in paths]], gated="x")
        self.start_jobs(page, paths)
        gates.wait_held(1)
        wait_until(lambda: page.running(), "the first job")
        self.assertEqual(page.jobs(), [("slow-2.zip", "等待中", ""), ("slow-3.zip", "等待中", ""),
                                       ("four.zip", "等待中", "")])
        self.assertEqual(page.text("#badge"), "4")
        page.press("#list [data-job='1']")
        page.wait_jobs([("slow-2.zip", "已取消", "bad"), ("slow-3.zip", "等待中", ""), ("four.zip", "等待中", "")])
        self.assertEqual(page.running()[0], "slow-1.zip")
        self.assertEqual(page.text("#badge"), "3")

        page.press("#running .stop")
        wait_until(lambda: (page.running() or [None])[0] == "slow-3.zip", "the next waiting job to start")
        self.assertEqual(page.jobs(), [("slow-1.zip", "已取消", "bad"), ("slow-2.zip", "已取消", "bad"),
                                       ("four.zip", "等待中", "")])
        self.assertFalse((folder / "slow-1").exists())
        gates.release_all()
        page.wait_jobs([("slow-1.zip", "已取消", "bad"), ("slow-2.zip", "已取消", "bad"),
                        ("slow-3.zip", "已完成", "good"), ("four.zip", "已完成", "good")])
        self.assertFalse(any("slow-2.zip" in call for call in gates.calls() if call.startswith("x ")))
        self.assertEqual(page.text("#badge"), "")

    def test_pausing_during_a_job_lets_it_finish_and_starts_nothing_else(self):
        folder = self.scratch()
        paths = archives(folder, ["slow", "next"])
        page, gates = self.open(dialogs=[[str(p) for p in paths]], gated="x")
        self.start_jobs(page, paths)
        gates.wait_held(1)
        self.assertEqual(page.text("#hold"), "暂停队列")
        page.press("#hold")
        self.assertEqual(page.toast(), "当前文件处理完后暂停")
        self.assertEqual(page.text("#hold"), "继续队列")
        gates.release_all()
        page.wait_jobs([("slow.zip", "已完成", "good"), ("next.zip", "已暂停", "")])
        page.round_trip()
        self.assertIsNone(page.running())
        self.assertTrue(page.js("return !document.getElementById('hold').disabled"))
        self.assertFalse((folder / "next").exists())
        page.press("#hold")
        page.wait_jobs([("slow.zip", "已完成", "good"), ("next.zip", "已完成", "good")])
        self.assertEqual(page.text("#hold"), "暂停队列")
        self.assertTrue(page.js("return document.getElementById('hold').disabled"))

    def test_retrying_a_failed_job_puts_its_file_folder_and_method_back(self):
        folder = self.scratch()
        locked, = pagetest.copy_rar(["secret.rar"], folder)
        target = folder / "结果"
        target.mkdir()
        page, _ = self.open(dialogs=[str(target), [str(locked)]])
        page.press("#folder")
        wait_until(lambda: page.text("#location") == str(target), "the chosen folder")
        page.press("#choose")
        page.wait_files(lambda rows: rows and "已加密" in rows[0][1], "the locked archive")
        page.js("const m = document.getElementById('method'); m.value = 'deep';"
                "m.dispatchEvent(new Event('change'));")
        self.assertEqual(page.toast(), "自动展开内层压缩包，最多 6 层，保留原始文件")
        page.press("#start")
        self.assertEqual(page.js("return document.getElementById('method').value"), "normal")
        failed = wait_until(lambda: (lambda j: j if j and j[0][2] == "bad" else None)(page.jobs()), "the failure")
        self.assertIn("密码", failed[0][1])
        # The retry brings the job's folder back, whatever the editor has now.
        page.tab("extract")
        page.press("#reset")
        self.assertEqual(page.text("#location"), "与源文件相同的目录")
        page.tab("tasks")
        page.press("#list [data-job='0']")
        page.wait_files(lambda rows: [r[0] for r in rows] == ["secret.rar"], "the file back in the editor")
        self.assertTrue(page.visible("#editor"))
        self.assertEqual(page.text("#location"), str(target))
        self.assertEqual(page.js("return document.getElementById('method').value"), "deep")
        self.assertEqual(page.js("return document.activeElement.id"), "password")
        self.assertEqual(page.js("return document.getElementById('password').value"), "")
        page.tab("tasks")
        self.assertEqual(page.jobs(), failed)

    def test_clearing_ended_jobs_keeps_the_waiting_and_running_ones(self):
        folder = self.scratch()
        locked, = pagetest.copy_rar(["secret.rar"], folder)
        done, slow, waiting = archives(folder, ["done", "slow", "waiting"])
        page, gates = self.open(dialogs=[[str(done), str(locked)], [str(slow), str(waiting)]], gated="x")
        self.start_jobs(page, [done, locked])
        wait_until(lambda: len([j for j in page.jobs() if j[2]]) == 2, "two ended jobs")
        page.tab("extract")
        self.start_jobs(page, [slow, waiting])
        gates.wait_held(1)
        page.press("#clear")
        page.wait_jobs([("waiting.zip", "等待中", "")])
        self.assertEqual(page.running()[0], "slow.zip")
        page.press("#clear")
        page.round_trip()
        self.assertEqual(page.jobs(), [("waiting.zip", "等待中", "")])
        gates.release_all()
        page.wait_jobs([("slow.zip", "已完成", "good"), ("waiting.zip", "已完成", "good")])
        page.press("#clear")
        wait_until(lambda: page.text("#list") == "暂无其他任务", "the empty list")
        self.assertEqual(page.text("#badge"), "")

    def test_a_pack_job_of_a_folder_keeps_its_speed_line_and_sends_format_and_level(self):
        folder = self.scratch()
        source = folder / "slow 素材"
        source.mkdir()
        (source / "a.txt").write_text("素材" * 1000, encoding="utf-8")
        page, gates = self.open(dialogs=[str(source)], gated="a")
        page.tab("pack")
        page.press("#source")
        page.wait_files(lambda rows: rows and rows[0][1].startswith("文件夹 "), "the folder")
        page.js("document.getElementById('format').value = '7Z'; document.getElementById('level').value = '9'")
        page.press("#start")
        gates.wait_held(1)
        self.assertIn(" -mx=9 ", f" {gates.held()[0][1]} ")
        gates.progress(30)
        card = wait_until(lambda: (lambda c: c if c and c[3] == "30%" else None)(page.running()), "the ring at 30%")
        self.assertEqual(card[:3], ["slow 素材", "正在压缩", "正在处理文件…"])
        gates.release_all()
        page.wait_jobs([("slow 素材", "已完成", "good")])
        self.assertTrue((folder / "slow 素材.7z").is_file())
        page.tab("pack")
        self.assertEqual(page.files(), [])
        self.assertEqual(page.js("return document.getElementById('format').value"), "7Z")

    def test_smart_folders_publish_the_lone_file_and_the_setting_keeps_the_folder(self):
        folder = self.scratch()
        path, = archives(folder, ["one"])
        page, _ = self.open(dialogs=[[str(path)], [str(path)]])
        self.start_jobs(page, [path])
        page.wait_jobs([("one.zip", "已完成", "good")])
        # The archive's one file, by itself, and the row says so.
        self.assertEqual((folder / "one.txt").read_text(), "one" * 50)
        self.assertEqual(page.js("return document.querySelector('#list .published').textContent"), "→ one.txt")

        page.press("#settings")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the settings dialog")
        self.assertTrue(page.js("return document.getElementById('smartFolders').checked"))
        page.press("#smartFolders")
        self.assertEqual(page.js("return localStorage.getItem('smartFolders')"), "false")
        page.press("#dismiss")
        page.tab("extract")
        self.start_jobs(page, [path])
        page.wait_jobs([("one.zip", "已完成", "good"), ("one.zip", "已完成", "good")])
        self.assertEqual((folder / "one" / "one.txt").read_text(), "one" * 50)
        shown = page.js("return [...document.querySelectorAll('#list .published')].map(p => p.textContent)")
        self.assertEqual(shown, ["→ one.txt", "→ one"])

    def test_the_start_button_with_nothing_chosen_opens_the_file_dialog(self):
        folder = self.scratch()
        path, = archives(folder, ["one"])
        page, _ = self.open(dialogs=[[str(path)]])
        page.press("#start")
        page.wait_files(lambda rows: len(rows) == 1, "the picked file")
        self.assertEqual(page.dialogs(), [{"kind": "files", "title": "选择文件"}])
        self.assertFalse(page.visible("#tasks"))


if __name__ == "__main__":
    unittest.main()
