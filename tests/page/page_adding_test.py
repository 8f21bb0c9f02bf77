"""Adding files to the editor: the file dialog, drops, volume sets, the
metadata readers and what each row and the summary say."""

import shutil
import unittest

import pagetest
from pagetest import wait_until


class Adding(pagetest.PageTest):
    def test_files_from_the_dialog_and_from_a_drop_are_listed_once_each(self):
        folder = self.scratch()
        one = pagetest.make_zip(folder / "一.zip", {"a.txt": "a"})
        two = pagetest.make_zip(folder / "two.zip", {"b.txt": "b" * 3000})
        three = pagetest.make_zip(folder / "three.zip", {"c.txt": "c"})
        page, _ = self.open(dialogs=[[str(one), str(two), str(one)]])
        self.assertEqual(page.text("#empty strong"), "拖入要解压的压缩包")
        self.assertEqual(page.text("#empty small"), "支持 ZIP、RAR、7Z、TAR、ISO 等，分卷任选一卷即可")

        page.press("#choose")
        page.wait_files(lambda rows: [r[0] for r in rows] == ["一.zip", "two.zip"], "the two picked files")
        self.assertFalse(page.visible("#empty"))
        self.assertEqual(page.dialogs(), [{"kind": "files", "title": "选择文件"}])

        page.drop([three, two])
        page.wait_files(lambda rows: [r[0] for r in rows] == ["一.zip", "two.zip", "three.zip"],
                        "the dropped file after them, the known one not again")
        self.assertNotIn("over", page.js("return document.getElementById('drop').className"))
        self.assertEqual(page.js("return [...document.querySelectorAll('#files b')].map(b => b.title)"),
                         [str(one), str(two), str(three)])

    def test_later_volumes_of_a_set_are_listed_once_under_the_first_with_the_whole_size(self):
        folder = self.scratch()
        first, second, third = pagetest.copy_rar(["film.part1.rar", "film.part2.rar", "film.part3.rar"], folder)
        page, _ = self.open()
        page.drop([second, third])
        rows = page.wait_files(lambda rows: len(rows) == 1 and "解压后约" in rows[0][1], "the set's summary")
        self.assertEqual(rows[0][0], "film.part1.rar")
        # 20000 + 20000 + 5498 bytes in all; 45022 bytes inside, in two files.
        self.assertEqual(rows[0][1], "RAR5  ·  3 个分卷  ·  44.4 KB  ·  解压后约 44.0 KB  ·  2 项")
        self.assertEqual(page.js("return document.querySelector('#files .details').title"), "45,498 字节")
        self.assertEqual(page.js("return document.querySelector('#files b').title"), str(first))

    def test_notes_for_a_locked_archive_an_unreadable_one_and_a_broken_set(self):
        folder = self.scratch()
        locked, = pagetest.copy_rar(["secret.rar"], folder)
        broken = folder / "damaged.zip"
        broken.write_bytes(b"PK\x03\x04" + b"\x00" * 200)
        pagetest.copy_rar(["film.part1.rar", "film.part3.rar"], folder)
        page, _ = self.open(dialogs=[[str(locked), str(broken), str(folder / "film.part1.rar")]])
        page.press("#choose")
        rows = page.wait_files(lambda rows: len(rows) == 3 and all("正在计算" not in r[1] for r in rows)
                               and all("·" in r[1] for r in rows), "three notes")
        self.assertEqual(rows[0], ("secret.rar", "270 B  ·  已加密，请输入密码"))
        # A ZIP signature and nothing behind it: no archive the engine can open.
        self.assertEqual(rows[1], ("damaged.zip", "204 B  ·  不是压缩包，或文件已损坏"))
        self.assertEqual(rows[2][0], "film.part1.rar")
        self.assertEqual(rows[2][1], "19.5 KB  ·  缺少分卷 film.part2.rar")

    def test_the_summary_of_two_files(self):
        folder = self.scratch()
        one = pagetest.make_zip(folder / "one.zip", {"a.txt": "a" * 1000})
        two = pagetest.make_zip(folder / "two.zip", {"b.txt": "b" * 2000, "c.txt": "c"})
        total = one.stat().st_size + two.stat().st_size
        page, _ = self.open(dialogs=[[str(one)], [str(two)]])
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 1 and "项" in rows[0][1], "the first file")
        self.assertEqual(page.text("#summary"), "")
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 2 and all("项" in r[1] for r in rows), "both files")
        self.assertEqual(page.text("#summary"), f"2 项 · 合计 {pagetest.size(total)} · 解压后约 2.93 KB")

    def test_a_folder_in_pack_mode_shows_its_size_and_is_never_listed(self):
        folder = self.scratch()
        source = folder / "素材 slow"
        (source / "sub").mkdir(parents=True)
        (source / "a.bin").write_bytes(b"x" * 3000)
        (source / "sub" / "b.bin").write_bytes(b"y" * 2000)
        page, gates = self.open(dialogs=[str(source)], gated="l")
        page.tab("pack")
        self.assertEqual(page.text("#title"), "压缩文件")
        self.assertEqual(page.text("#start"), "开始压缩")
        self.assertFalse(page.visible("#method"))
        self.assertFalse(page.visible("#formats"))
        self.assertTrue(page.visible("#options"))
        page.press("#source")
        rows = page.wait_files(lambda rows: rows and "文件夹" in rows[0][1], "the folder's size")
        self.assertEqual(rows, [("素材 slow", "文件夹 4.88 KB")])
        self.assertEqual(page.dialogs(), [{"kind": "folder", "title": "选择文件夹", "start": ""}])
        self.assertFalse(page.js("return !!document.querySelector('#files [data-view]')"))
        page.round_trip()
        self.assertEqual([call for call in gates.calls() if "素材" in call], [])

    def test_metadata_is_read_three_files_at_a_time(self):
        folder = self.scratch()
        paths = [pagetest.make_zip(folder / f"slow-{n}.zip", {f"{n}.txt": "x" * n}) for n in range(1, 6)]
        page, gates = self.open(dialogs=[[str(p) for p in paths]], gated="l")
        page.press("#choose")
        gates.wait_held(3)
        page.round_trip()
        self.assertEqual(len(gates.held()), 3)
        rows = page.files()
        self.assertEqual([r[1] for r in rows[3:]], ["正在计算大小…", "正在计算大小…"])
        self.assertTrue(all(r[1].endswith(" B") for r in rows[:3]), rows)

        gates.release_matching("slow-2.zip")
        page.wait_files(lambda rows: rows[1][1].endswith("1 项"), "the second file's summary")
        held = gates.wait_held(3)
        self.assertEqual(sorted(c.rsplit("/", 1)[-1] for _, c in held), ["slow-1.zip", "slow-3.zip", "slow-4.zip"])
        gates.release_all()
        page.wait_files(lambda rows: all(r[1].endswith("1 项") for r in rows), "every summary")

    def test_a_file_removed_while_read_and_added_again_shows_only_the_new_answers(self):
        folder = self.scratch()
        path = folder / "slow.zip"
        pagetest.make_zip(path, {f"{n}.txt": "a" for n in range(5)})
        later = pagetest.make_zip(folder / "later.zip", {f"{n}.txt": "b" * 100 for n in range(7)})
        page, gates = self.open(dialogs=[[str(path)], [str(path)]], gated="l")
        page.press("#choose")
        (first, _), = gates.wait_held(1)
        page.press("#files [data-remove='0']")
        wait_until(lambda: page.files() == [], "the row to go")
        self.assertTrue(page.visible("#empty"))
        page.press("#choose")
        held = gates.wait_held(2)
        second = next(marker for marker, _ in held if marker != first)

        gates.release(second)
        rows = page.wait_files(lambda rows: rows and rows[0][1].endswith("5 项"), "the new read's answer")
        # The old read now finds other contents; its answer must not show.
        shutil.copyfile(later, path)
        gates.release(first)
        wait_until(lambda: len([c for c in gates.calls() if c.startswith("done l")]) == 2, "the old read to end")
        page.round_trip()
        self.assertEqual(page.files(), rows)

    def test_a_file_named_like_markup_is_shown_as_text(self):
        folder = self.scratch()
        name = '<img src=x onerror="document.title=1">&amp;.zip'
        path = pagetest.make_zip(folder / name, {"a.txt": "a"})
        page, _ = self.open(dialogs=[[str(path)]])
        page.press("#choose")
        rows = page.wait_files(lambda rows: rows and "项" in rows[0][1], "the row")
        self.assertEqual(rows[0][0], name)
        self.assertEqual(page.js("return document.querySelectorAll('img').length"), 2)  # the two logos
        self.assertEqual(page.js("return document.title"), "Tovrix")
        page.press("#start")
        page.wait_jobs([(name, "已完成", "good")])
        self.assertEqual(page.js("return document.querySelectorAll('img').length"), 2)
        self.assertEqual(page.js("return document.title"), "Tovrix")


if __name__ == "__main__":
    unittest.main()
