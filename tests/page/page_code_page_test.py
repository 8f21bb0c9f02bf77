"""The code page of an archive's names, chosen in the contents view: a ZIP of
KOI8-R names, which the automatic choice reads as Windows-1252, is read
again as KOI8-R, and its job writes the right names; a code page that cannot
read the names says so and changes nothing."""

import unittest
import zipfile

import pagetest
from pagetest import resize, wait_until

NAMES = ["Привет.txt", "документы/отчёт.txt"]
ROWS = ("return [...document.querySelectorAll('#rows .entry')]"
        ".sort((a, b) => a.dataset.index - b.dataset.index).map(r => r.querySelector('b').textContent)")


class Raw(zipfile.ZipInfo):
    """An entry whose name is stored as given bytes, without the UTF-8 flag."""

    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits


def koi8_zip(path):
    with zipfile.ZipFile(path, "w") as z:
        for name in NAMES:
            info = Raw(name)
            info.raw = name.encode("koi8-r")
            z.writestr(info, name.encode())
    return path


def picture(page, name):
    """A screenshot a little after the last change."""
    page.driver.execute_async_script("setTimeout(arguments[0], 200)")
    return page.app.screenshot(name)


class CodePage(pagetest.PageTest):
    def open_view(self, page):
        page.press("#files [data-view='0']")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the contents")
        return wait_until(lambda: page.js(ROWS) or None, "the first folder")

    def choose(self, page, value):
        page.js("const s = document.getElementById('codePage'); s.value = arguments[0];"
                "s.dispatchEvent(new Event('change'))", value)

    def test_choosing_the_code_page_reads_the_names_again_and_the_job_uses_it(self):
        folder = self.scratch()
        archive = koi8_zip(folder / "отчёты.zip")
        page, _ = self.open(dialogs=[[str(archive)]])
        page.press("#choose")
        page.wait_files(lambda rows: rows and "项" in rows[0][1], "the summary")
        first = self.open_view(page)
        self.assertNotIn("Привет.txt", first, "the automatic choice reads them wrong")
        self.assertIn("Windows-1252", page.text("#caption"))
        for size in ((1060, 715), (770, 560)):
            resize(page, *size)
            picture(page, f"page-code-page-auto-{size[0]}")

        self.choose(page, "koi8-r")
        wait_until(lambda: page.js(ROWS) == ["документы", "Привет.txt"] or None, "the names read as KOI8-R")
        self.assertIn("KOI8-R", page.text("#caption"))
        self.assertEqual(page.js("return document.getElementById('codePage').value"), "koi8-r")
        for size in ((1060, 715), (770, 560)):
            resize(page, *size)
            picture(page, f"page-code-page-koi8-{size[0]}")

        # A code page that cannot read them: said in the view, nothing changes.
        self.choose(page, "utf-8")
        wait_until(lambda: page.text("#codePageState") or None, "the refusal")
        self.assertEqual(page.text("#codePageState"), "压缩包中有文件名无法按所选编码识别，请换一种编码")
        self.assertEqual(page.js("return document.getElementById('codePage').value"), "koi8-r")
        self.assertEqual(page.js(ROWS), ["документы", "Привет.txt"])
        picture(page, "page-code-page-refused")

        # The row's job extracts with the choice: the names are right on disk.
        page.press("#dismiss")
        page.press("#start")
        page.wait_jobs([("отчёты.zip", "已完成", "good")])
        result = folder / "отчёты"
        written = sorted(str(p.relative_to(result)).encode() for p in result.rglob("*"))
        self.assertEqual(written, sorted(n.encode() for n in ["Привет.txt", "документы", "документы/отчёт.txt"]))
        self.assertEqual((result / "документы" / "отчёт.txt").read_text(), "документы/отчёт.txt")


if __name__ == "__main__":
    unittest.main()
