"""Bound methods, their answers and errors, events and dialogs."""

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

    def test_malformed_messages_are_refused_and_calls_go_on(self):
        refused = self.app.driver.execute_async_script(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.tovrix.postMessage('{\"window\": \"explode\"}')"
            ".then(() => done('accepted'), (e) => done(String(e.message || e)));")
        self.assertIn("unknown window operation", refused)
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


if __name__ == "__main__":
    unittest.main()
