"""Bound methods, their answers and errors, events and dialogs."""

import os
import pathlib
import tempfile
import unittest

import harness

# Texts that break naive quoting: quotes, backslashes, a closing script tag,
# line and paragraph separators, non-BMP characters.
AWKWARD = "二 \"引号\" 'q' \\ </script> \u2028\u2029 😀 ${x}"


class BoundCalls(harness.WindowTest):
    def setUp(self):
        self.app = self.start()

    def test_arguments_travel_as_json_and_come_back_unchanged(self):
        args = [1, -2.5, AWKWARD, None, True, {"k": [1, {"n": None}], "": "空"}, [], {}]
        self.assertEqual(self.app.call("Echo", *args), {"value": args})
        self.assertEqual(self.app.call("Echo"), {"value": []})

    def test_a_value_reaches_the_page(self):
        self.assertEqual(self.app.call("Value"),
                         {"value": {"number": 42, "text": "压缩包 \"引号\" </script>", "list": [1, True, None]}})

    def test_a_method_without_a_value_resolves_with_null(self):
        self.assertEqual(self.app.call("Nothing"), {"value": None})

    def test_an_error_fails_the_promise_with_its_plain_text(self):
        kind = self.app.driver.execute_async_script(
            "const done = arguments[0];"
            "shell.bound.Fail().then(() => done('resolved'),"
            " (e) => done([typeof e, e instanceof Error, e]));")
        self.assertEqual(kind, ["string", False, "无法读取文件大小"])

    def test_calls_run_on_their_own_threads_and_overlap(self):
        self.assertEqual(self.app.call("Threads"),
                         {"value": {"started": True, "startedOffMain": True, "callOffMain": True}})
        self.app.driver.execute_script(
            "window.held = 'pending';"
            "shell.bound.Hold().then((v) => { window.held = v; }, (e) => { window.held = 'failed: ' + e; });")
        harness.wait_until(lambda: self.app.call("Holding") == {"value": 1}, "the slow call to start")
        # Served while the slow call still waits.
        self.assertEqual(self.app.call("Echo", "meanwhile"), {"value": ["meanwhile"]})
        self.assertEqual(self.app.driver.execute_script("return window.held"), "pending")
        self.app.call("Release")
        harness.wait_until(lambda: self.app.driver.execute_script("return window.held") == "released",
                           "the slow call to end")

    def test_events_reach_their_subscribers_in_order_before_the_answer(self):
        seen = self.app.driver.execute_async_script(
            "const done = arguments[0];"
            "shell.bound.Progress(5).then((n) => done([n, record.events.slice()]));")
        count, events = seen
        self.assertEqual(count, 5)
        self.assertEqual(events, [["progress", {"p": p, "speed": p * 1024}] for p in range(5)] +
                         [["other", ["a", 2]]])

    def test_an_unsubscribed_listener_hears_nothing_more(self):
        heard = self.app.driver.execute_async_script(
            "const done = arguments[0]; const heard = [];"
            "const stop = shell.on('progress', (p) => heard.push(p.p));"
            "shell.bound.Progress(2).then(() => { stop(); return shell.bound.Progress(3); })"
            ".then(() => done(heard));")
        self.assertEqual(heard, [0, 1])

    def test_a_reloaded_page_gets_its_own_events_and_none_of_the_old_pages(self):
        self.assertEqual(self.app.call("Progress", 2), {"value": 2})
        # The old page's request for events is still held when the new page asks.
        self.app.driver.refresh()
        harness.wait_until(lambda: self.app.driver.execute_script("return typeof record") == "object",
                           "the page to load again")
        count, events = self.app.driver.execute_async_script(
            "const done = arguments[0];"
            "shell.bound.Progress(3).then((n) => done([n, record.events.slice()]));")
        self.assertEqual(count, 3)
        self.assertEqual(events, [["progress", {"p": p, "speed": p * 1024}] for p in range(3)] +
                         [["other", ["a", 2]]])

    def test_the_window_process_starts_no_script_engine_of_its_own(self):
        # Calls and their events travel as text over the page's scheme. A script value made in the window's process (a
        # message handler's, or an answer from a script run in the page)
        # starts a JavaScript engine there, which brings in some 5 MiB more
        # of its library's code.
        self.assertEqual(self.app.call("Progress", 3), {"value": 3})
        self.assertEqual(self.app.call("Echo", "x"), {"value": ["x"]})
        resident = 0
        mapped = False
        for line in pathlib.Path(f"/proc/{self.app.pid}/smaps").read_text().splitlines():
            if "-" in line.split(" ", 1)[0] and line[0] in "0123456789abcdef":
                mapped = "libjavascriptcoregtk" in line
            elif mapped and line.startswith("Rss:"):
                resident += int(line.split()[1])
        self.assertLess(resident, 9 * 1024, "KiB of the JavaScript engine's library resident in the window's process")

    def test_malformed_messages_are_refused_in_chinese_and_calls_go_on(self):
        # What the page's channel answers a POST: the JSON answer's error.
        send = ("const done = arguments[1];"
                "fetch('/.channel', {method: 'POST', body: arguments[0]})"
                "  .then((r) => r.json()).then((a) => done('error' in a ? a.error : 'accepted ' + a.value),"
                "                              (e) => done('failed ' + e));")
        deep = '{"call": "Echo", "args": ' + "[" * 100000 + "]" * 100000 + "}"
        cases = [
            ('{"window": "explode"}', "没有这个窗口操作：explode"),
            ("not json", "页面消息格式无效"),
            ("5", "页面消息格式无效"),
            ('{"events": "all"}', "页面消息格式无效"),
            ('{"call": "Echo", "args": "x"}', "调用参数必须是列表"),
            ('{"call": "Nope"}', "没有这个调用：Nope"),
            (deep, "页面消息嵌套过深"),
        ]
        for text, sentence in cases:
            with self.subTest(sentence):
                self.assertEqual(self.app.driver.execute_async_script(send, text), sentence)
        # Only a POST reaches the channel: any other request is a page file's, and there is none.
        self.assertEqual(self.app.driver.execute_async_script(
            "const done = arguments[0];"
            "fetch('/.channel').then((r) => done('answered ' + r.status), () => done('not found'));"), "not found")
        # The program survived the deep one, and calls go on.
        self.assertEqual(self.app.call("Echo", 7), {"value": [7]})


class ScriptedDialogs(harness.WindowTest):
    def test_file_and_folder_dialogs_answer_paths_or_nothing(self):
        app = self.start(dialogs=[["/数据/一.zip", "/b c/二.rar"], None, "/导出", None])
        self.assertEqual(app.call("PickFiles"), {"value": ["/数据/一.zip", "/b c/二.rar"]})
        self.assertEqual(app.call("PickFiles"), {"value": []})
        self.assertEqual(app.call("PickFolder"), {"value": "/导出"})
        self.assertEqual(app.call("PickFolder"), {"value": ""})
        self.assertEqual([(d["kind"], d["title"]) for d in app.dialogs_asked()],
                         [("files", "选择文件"), ("files", "选择文件"), ("folder", "选择文件夹"),
                          ("folder", "选择文件夹")])


class SystemDialogs(harness.WindowTest):
    """The system's own file chooser, over the window, driven with the keyboard."""

    def pick(self, app, method):
        app.driver.execute_script(
            "window.picked = 'pending';"
            "shell.bound[arguments[0]]().then((v) => { window.picked = v; }, (e) => { window.picked = 'failed: ' + e; });",
            method)
        main = app.window_id()

        def dialog():
            shown = self.display.run("xdotool", "search", "--onlyvisible", "--pid", str(app.pid), check=False)
            others = [int(line) for line in shown.split() if int(line) != main]
            return others[0] if others else None

        chooser = harness.wait_until(dialog, "the file chooser")
        properties = self.display.run("xprop", "-id", str(chooser), "WM_NAME", "WM_TRANSIENT_FOR")
        self.assertIn(hex(main), properties)
        # Keys go to the chooser once it has the focus and shows its files.
        harness.wait_until(lambda: self.display.run("xdotool", "getwindowfocus", check=False).strip()
                           == str(chooser) or self.display.run("xdotool", "windowfocus", str(chooser)) and False,
                           "the chooser to take the focus")
        return chooser, properties

    def answer(self, app):
        harness.wait_until(lambda: app.driver.execute_script("return window.picked") != "pending", "the answer")
        return app.driver.execute_script("return window.picked")

    @unittest.skipIf(os.environ.get("TOVRIX_SANITIZE"),
                     "the system's file chooser leaks by itself and takes typing too slowly under the sanitizers")
    def test_the_file_chooser_answers_the_chosen_path(self):
        folder = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        # Typed through xdotool, which may lose non-ASCII characters under load.
        chosen = folder / "chosen file.zip"
        chosen.write_text("x")
        app = self.start()
        focus = lambda: self.display.run("xdotool", "getwindowfocus", check=False).strip()
        # Keys typed before the location entry has appeared are lost, and
        # the chooser ignores Return while it still reads the folder: type
        # again until it answers. A stray key may make it answer with
        # nothing chosen; then the user picks again.
        for attempt in range(3):
            chooser, properties = self.pick(app, "PickFiles")
            self.assertIn('"选择文件"', properties)
            if attempt == 0:
                self.display.screenshot("file-chooser")

            def answered():
                if app.driver.execute_script("return window.picked") != "pending":
                    return True
                if focus() == str(chooser):
                    self.display.run("xdotool", "key", "ctrl+l", "ctrl+a")
                    self.display.run("xdotool", "type", "--delay", "20", str(chosen))
                    self.display.run("xdotool", "key", "Return")
                return False

            harness.wait_until(answered, "the chooser to answer", pause=2.0)
            if self.answer(app) != []:
                break
        self.assertEqual(self.answer(app), [str(chosen)])

    def test_a_cancelled_folder_chooser_answers_nothing(self):
        app = self.start()
        _, properties = self.pick(app, "PickFolder")
        self.assertIn('"选择文件夹"', properties)
        self.display.run("xdotool", "key", "Escape")
        self.assertEqual(self.answer(app), "")


if __name__ == "__main__":
    unittest.main()
