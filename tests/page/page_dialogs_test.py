"""The shared dialog: the supported formats, an archive's contents, and
drops while it is open; closing the window from the page while a job runs."""

import io
import tarfile
import unittest

import pagetest
from pagetest import wait_until

FORMAT_GROUPS = [
    ["常用压缩包", "ZIP、ZIPX、RAR、RAR5、7Z、TAR、CAB、ARJ、LZH、LHA"],
    ["分卷", "part1.rar、r00、z01、7z.001、zip.001、001、0001、part1、split1。请把所有分卷放在同一目录。"],
    ["压缩流和组合包", "GZ、BZ2、XZ、ZST、LZMA、LZ4、BR、LZ、Z，以及 TAR 组合包和 TGZ、TBZ2、TXZ、TZST 等简写。"],
    ["镜像", "ISO、IMG、DMG、WIM、SWM、ESD、UDF。部分单数据轨 BIN/CUE、MDF/MDS、NRG 和 CSO v1 可提取，"
             "描述文件需配套同名数据文件。"],
    ["安装包", "APK、XAPK、APKS、APKM、AAB、AAR、IPA、PKG、XIP、APPX、MSIX、APPXBUNDLE、MSIXBUNDLE、NUPKG、MSI、"
               "MSP 及部分自解压 EXE。"],
    ["办公与电子书", "DOCX、DOCM、XLSX、XLSM、PPTX、PPTM、ODT、ODS、ODP、EPUB、CBZ、CBR、CB7、CBT。"
                     "仅提取素材会保留常见图片、音频和视频。"],
    ["其他归档", "JAR、WAR、EAR、XPI、WHL、DEB、RPM、AR、CPIO、XAR、OVA。"],
    ["多层解压", "最多 6 层、128 个包、10 万项、累计 32 GB。源文件保留。加密算法、链接和文件结构会影响兼容性。"],
]


def make_tar_gz(path, files):
    with tarfile.open(path, "w:gz") as archive:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return path


class Dialogs(pagetest.PageTest):
    def dialog_rows(self, page):
        return page.js("return [...document.querySelectorAll('#content .row')].map(r =>"
                       " [r.querySelector('b').textContent, r.querySelector('small').textContent])")

    def test_the_supported_formats(self):
        page, _ = self.open()
        page.press("#formats")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the dialog")
        self.assertEqual(page.text("#caption"), "支持的解压格式")
        groups = page.js("return [...document.querySelectorAll('#content .group')].map(g =>"
                         " [g.querySelector('b').textContent, g.querySelector('p').textContent])")
        self.assertEqual(groups, FORMAT_GROUPS)
        self.assertEqual(page.js("const s = getComputedStyle(document.querySelector('.group p'));"
                                 "return s.userSelect || s.webkitUserSelect"), "text")
        self.assertEqual(page.js("const s = getComputedStyle(document.getElementById('caption'));"
                                 "return s.userSelect || s.webkitUserSelect"), "none")
        page.press("#dismiss")
        wait_until(lambda: not page.js("return document.getElementById('dialog').open"), "the dialog to close")

    def browser_rows(self, page):
        return page.js("return [...document.querySelectorAll('#rows .entry')]"
                       ".sort((a, b) => a.dataset.index - b.dataset.index)"
                       ".map(r => [r.querySelector('b').textContent, r.querySelector('.col.size').textContent])")

    def test_the_contents_of_a_compressed_tar(self):
        folder = self.scratch()
        path = make_tar_gz(folder / "备份.tar.gz", {"文档/说明.txt": "你好".encode() * 100, "b.bin": b"\0" * 5000})
        page, _ = self.open(dialogs=[[str(path)]])
        page.press("#choose")
        rows = page.wait_files(lambda rows: rows and "中间包约" in rows[0][1], "the summary")
        self.assertTrue(rows[0][1].startswith("TAR + GZIP  ·  "), rows)
        self.assertNotIn("项", rows[0][1])
        page.press("#files [data-view='0']")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the contents")
        # The folder that only appears inside a path is shown as a folder.
        self.assertEqual(page.text("#caption"), "备份.tar.gz · TAR + GZIP · 3 项")
        wait_until(lambda: self.browser_rows(page) == [["文档", ""], ["b.bin", "4.88 KB"]] or None, "the root")
        self.assertEqual(page.text(".browser .note"), None)

    def test_every_entry_of_an_archive_with_more_than_3000_entries(self):
        folder = self.scratch()
        path = pagetest.make_zip(folder / "many.zip", {f"f{n:05}.txt": "x" * (n % 3) for n in range(3210)})
        page, _ = self.open(dialogs=[[str(path)]])
        page.press("#choose")
        page.wait_files(lambda rows: rows and rows[0][1].endswith("3,210 项"), "the summary")
        page.press("#files [data-view='0']")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the contents")
        self.assertEqual(page.text("#caption"), "many.zip · ZIP · 3210 项")
        rows = wait_until(lambda: self.browser_rows(page) or None, "the rows")
        self.assertEqual(rows[:3], [["f00000.txt", "0 B"], ["f00001.txt", "1 B"], ["f00002.txt", "2 B"]])
        page.js("const r = document.getElementById('rows'); r.scrollTop = r.scrollHeight;")
        rows = wait_until(lambda: (lambda r: r if r and r[-1][0] == "f03209.txt" else None)(self.browser_rows(page)),
                          "the last entry, past the old 3000")
        self.assertEqual(rows[-1], ["f03209.txt", "2 B"])

    def test_a_drop_while_the_dialog_is_open_is_ignored(self):
        folder = self.scratch()
        path = pagetest.make_zip(folder / "one.zip", {"a": "a"})
        page, _ = self.open()
        page.press("#formats")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the dialog")
        page.drop([path], selector="#caption")
        page.round_trip()
        self.assertEqual(page.files(), [])
        page.press("#dismiss")
        page.drop([path])
        page.wait_files(lambda rows: [r[0] for r in rows] == ["one.zip"], "the later drop")

    def test_the_close_button_asks_first_while_a_job_runs(self):
        folder = self.scratch()
        path = pagetest.make_zip(folder / "slow.zip", {"a": "a"})
        page, gates = self.open(dialogs=[[str(path)], "继续处理"], gated="x")
        page.press("#choose")
        page.wait_files(lambda rows: rows and "项" in rows[0][1], "the file")
        page.press("#start")
        gates.wait_held(1)
        page.press('[data-window="close"]')
        asked = wait_until(lambda: [d for d in page.dialogs() if d["kind"] == "question"], "the question")
        self.assertEqual(asked[0]["message"], "停止当前任务并退出？")
        page.round_trip()
        self.assertEqual(page.running()[0], "slow.zip")
        gates.release_all()
        page.wait_jobs([("slow.zip", "已完成", "good")])
        self.assertTrue((folder / "a").is_file())  # the archive's one file, by itself

    def test_the_close_button_without_a_job_closes_at_once(self):
        page, _ = self.open(dialogs=[])
        pid = page.app.pid
        page.app.click('[data-window="close"]')  # a real click: the window is gone before any answer
        wait_until(lambda: not pagetest.harness.alive(pid), "the program to end")
        self.assertEqual(page.dialogs(), [])


if __name__ == "__main__":
    unittest.main()
