"""The page's own helpers, run in the real page: sizes, names, escaping,
error texts and the toast."""

import pathlib
import unittest

import pagetest
from pagetest import wait_until

APP = pathlib.Path(__file__).resolve().parents[2] / "app"
POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'"

SIZES = [
    (0, "0 B"), (1023, "1023 B"), (1024, "1.00 KB"), (1536, "1.50 KB"), (10239, "10.00 KB"), (10240, "10.0 KB"),
    (1048575, "1024.0 KB"), (1048576, "1.00 MB"), (5 * 1024 ** 3, "5.00 GB"), (123 * 1024 ** 4, "123.0 TB"),
    (3 * 1024 ** 5, "3.00 PB"), (2048 * 1024 ** 5, "2048.0 PB"),
]

NAMES = [
    ("/home/用户/下载/档案.zip", "档案.zip"), ("C:\\Users\\a\\b.rar", "b.rar"), ("plain.7z", "plain.7z"),
    ("/folder/", ""),
]

ERRORS = [
    ("'分卷不完整或压缩包已损坏'", "分卷不完整或压缩包已损坏"),
    ("new Error('boom')", "boom"),
    ("'Error: first Error: 最后一句'", "最后一句"),
    ("new TypeError('x is not a function')", "x is not a function"),
    ("42", "42"),
]


class Helpers(pagetest.PageTest):
    def setUp(self):
        self.page, _ = self.open()

    def helpers(self, expression, *args):
        """`expression` evaluated in the page with `page` the page's own
        helpers module (the instance the page uses) and `args` the arguments."""
        return self.page.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; const args = [...arguments].slice(0, -1);"
            f"import('./helpers.js').then((page) => done({expression}), (e) => done('import failed: ' + e));",
            *args)

    def test_sizes(self):
        for value, text in SIZES:
            self.assertEqual(self.helpers("page.size(args[0])", value), text, value)

    def test_names(self):
        for path, name in NAMES:
            self.assertEqual(self.helpers("page.nameOf(args[0])", path), name, path)

    def test_escaping(self):
        self.assertEqual(self.helpers("page.esc(args[0])", '<a href="x">&\'</a>'),
                         "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;")

    def test_error_texts(self):
        for expression, text in ERRORS:
            self.assertEqual(self.helpers(f"page.errorText({expression})"), text, expression)

    def test_the_toast_hides_after_the_latest_call(self):
        self.helpers("[page.toast('一'), page.toast('二')]")
        self.assertEqual(self.page.toast(), "二")
        wait_until(lambda: self.page.toast() is None, "the toast to hide")

    def test_every_script_is_served_as_javascript_under_the_policy(self):
        # Module scripts load only with a JavaScript type.
        names = sorted(p.name for p in APP.glob("*.js")) + ["icons.js", "shell.js"]
        answers = self.page.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(arguments[0].map((name) => fetch(name).then((r) => [name, r.status,"
            " r.headers.get('content-type'), r.headers.get('content-security-policy')]))).then(done);", names)
        self.assertEqual(answers, [[name, 200, "text/javascript; charset=utf-8", POLICY] for name in names])
        self.assertIn("ui.js", names)
        self.assertEqual(self.page.js("return document.querySelector('script[src=\"ui.js\"]').type"), "module")

    def test_the_page_starts_on_the_extraction_tab_with_an_empty_task_view(self):
        page = self.page
        self.assertEqual(page.js("return document.title"), "Tovrix")
        self.assertEqual(page.js("return document.documentElement.lang"), "zh-CN")
        self.assertEqual(page.js("return document.querySelector('[data-tab].active').dataset.tab"), "extract")
        self.assertEqual(page.text("#title"), "解压文件")
        self.assertEqual(page.text("#start"), "开始解压")
        self.assertEqual(page.text("#location"), "与源文件相同的目录")
        self.assertTrue(page.visible("#method"))
        self.assertFalse(page.visible("#options"))
        self.assertFalse(page.visible("#source"))
        self.assertFalse(page.visible("#tasks"))
        self.assertEqual(page.js("return document.querySelectorAll('i[data-lucide]').length"), 0)
        self.assertGreater(page.js("return document.querySelectorAll('svg.lucide').length"), 10)
        page.tab("tasks")
        self.assertEqual(page.text("#hold"), "暂停队列")
        self.assertTrue(page.js("return document.getElementById('hold').disabled"))
        self.assertEqual(page.text("#list"), "暂无其他任务")
        self.assertEqual(page.text("#badge"), "")
        self.assertIsNone(page.running())
        page.press("#more")
        self.assertTrue(page.visible("#editor"))

    def test_switching_modes_clears_the_password_and_the_eye_unmasks_it(self):
        page = self.page
        page.driver.find_element(pagetest.By.ID, "password").send_keys("秘密 123")
        page.press("#eye")
        self.assertEqual(page.js("return document.getElementById('password').type"), "text")
        page.tab("tasks")
        page.tab("extract")
        self.assertEqual(page.js("return document.getElementById('password').value"), "秘密 123")
        page.tab("pack")
        self.assertEqual(page.js("return document.getElementById('password').value"), "")
        self.assertEqual(page.text("#empty strong"), "拖入文件或文件夹")
        self.assertEqual(page.text("#empty small"), "每项独立打包 · 支持 ZIP 和 7Z")
        page.js("const m = document.getElementById('method'); m.value = 'media';"
                "m.dispatchEvent(new Event('change'));")
        self.assertEqual(page.toast(), "只保留图片、音频和视频，原文件不变")

    def test_the_title_bar_is_the_drag_region_and_no_button_is(self):
        draggable = ("return [...document.querySelectorAll(arguments[0])].map(e =>"
                     " getComputedStyle(e).getPropertyValue('--kelvo-draggable').trim())")
        self.assertEqual(self.page.js(draggable, "header, header .logo, header .product"), ["drag"] * 3)
        self.assertEqual(self.page.js(draggable, "header button, header button svg"), ["no-drag"] * 6)
        self.assertNotIn("drag", self.page.js(draggable, "nav, nav *, main, main *"))


if __name__ == "__main__":
    unittest.main()
