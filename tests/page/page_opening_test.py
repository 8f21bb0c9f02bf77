"""Files handed to the program at start, as the file manager's "Open With"
does: they join the extraction list, grouped by volume set, in a window of
their own; opened to pack, the packing list; opened for their password, the
extraction list with the password field ready."""

import re
import subprocess
import unittest

import pagetest
from pagetest import harness


class Opening(pagetest.PageTest):
    def test_files_given_at_start_are_listed_once_per_volume_set(self):
        folder = self.scratch()
        single = pagetest.make_zip(folder / "a.zip", {"a.txt": "a"})
        first, second, _ = pagetest.copy_rar(["film.part1.rar", "film.part2.rar", "film.part3.rar"], folder)
        renamed = [first.rename(folder / "b.part1.rar"), second.rename(folder / "b.part2.rar"),
                   (folder / "film.part3.rar").rename(folder / "b.part3.rar")]
        page, _ = self.open(files=[single, renamed[1]])
        rows = page.wait_files(lambda rows: len(rows) == 2 and all("项" in r[1] for r in rows),
                               "both files with their summaries")
        self.assertEqual([r[0] for r in rows], ["a.zip", "b.part1.rar"])
        self.assertIn("3 个分卷", rows[1][1])
        self.assertEqual(page.js("return [...document.querySelectorAll('#files b')].map(b => b.title)"),
                         [str(single), str(renamed[0])])
        self.assertEqual(page.js("return document.querySelector('[data-tab=\"extract\"]')"
                                 ".getAttribute('aria-selected')"), "true")
        # The page takes them once: a second ask finds none.
        self.assertEqual(page.app.call("StartFiles"), {"value": []})
        # The desktop file's StartupWMClass names the window's class.
        wm_class = page.app.display.run("xprop", "-id", str(page.app.window_id()), "WM_CLASS")
        self.assertEqual(wm_class.strip(), 'WM_CLASS(STRING) = "tovrix", "Tovrix"')
        # The taskbar's icon is the logo at every usual size, none too large
        # for X to take.
        icon = page.app.display.run("xprop", "-len", "2000000", "-id", str(page.app.window_id()), "_NET_WM_ICON")
        self.assertEqual(re.findall(r"Icon \((\d+) x \1\):", icon), ["16", "24", "32", "48", "64", "128", "256"])
        page.picture("page-opened-with-files")

    def test_files_opened_to_pack_join_the_packing_list(self):
        folder = self.scratch()
        single = pagetest.make_zip(folder / "a.zip", {"a.txt": "a"})
        (folder / "photos").mkdir()
        (folder / "photos" / "p.txt").write_text("p")
        page = pagetest.Page(self, self.start(args=["--pack", "--", str(single), str(folder / "photos")]))
        rows = page.wait_files(lambda rows: [r[0] for r in rows] == ["a.zip", "photos"], "both in the packing list")
        self.assertEqual(len(rows), 2)
        self.assertEqual(page.js("return document.querySelector('[data-tab=\"pack\"]')"
                                 ".getAttribute('aria-selected')"), "true")
        self.assertEqual(page.app.call("StartMode"), {"value": "pack"})

    def test_a_file_opened_for_its_password_waits_with_the_password_field_focused(self):
        folder = self.scratch()
        locked = folder / "locked.zip"
        (folder / "secret.txt").write_text("secret")
        subprocess.run(["zip", "-q", "-j", "-P", "pass word", str(locked), str(folder / "secret.txt")],
                                check=True)
        page = pagetest.Page(self, self.start(args=["--ask-password", "--", str(locked)]))
        page.wait_files(lambda rows: [r[0] for r in rows] == ["locked.zip"], "the file in the extraction list")
        self.assertEqual(page.js("return document.querySelector('[data-tab=\"extract\"]')"
                                 ".getAttribute('aria-selected')"), "true")
        harness.wait_until(lambda: page.js("return document.activeElement.id") == "password",
                                    "the password field to have the focus")
        page.picture("page-opened-for-password")

    def test_each_start_is_a_window_of_its_own_with_its_own_files(self):
        folder = self.scratch()
        first = pagetest.make_zip(folder / "first.zip", {"a.txt": "a"})
        second = pagetest.make_zip(folder / "second.zip", {"b.txt": "b"})
        one, _ = self.open(files=[first])
        two, _ = self.open(files=[second])
        for page, name in ((one, "first.zip"), (two, "second.zip")):
            page.wait_files(lambda rows, name=name: [r[0] for r in rows] == [name], f"{name} alone in its window")
        self.assertNotEqual(one.app.pid, two.app.pid)
        self.assertNotEqual(one.app.window_id(), two.app.window_id())

    def test_without_files_the_list_stays_empty(self):
        page, _ = self.open()
        page.round_trip()
        self.assertEqual(page.files(), [])
        self.assertTrue(page.visible("#empty"))

    def test_a_missing_file_is_listed_with_its_note_and_the_others_stay(self):
        folder = self.scratch()
        present = pagetest.make_zip(folder / "here.zip", {"a.txt": "a"})
        page, _ = self.open(files=[folder / "gone.zip", present])
        rows = page.wait_files(lambda rows: len(rows) == 2 and "项" in rows[1][1]
                               and "正在计算" not in rows[0][1], "both rows with their notes")
        self.assertEqual(rows[0], ("gone.zip", "大小不可用"))
        self.assertEqual(rows[1][0], "here.zip")


if __name__ == "__main__":
    unittest.main()
