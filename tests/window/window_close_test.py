"""Every way to quit passes the before-close hook; a running job asks first."""

import unittest

import harness

QUESTION = {"kind": "question", "title": "Tovrix", "message": "停止当前任务并退出？", "buttons": ["继续处理", "退出"],
            "default": "继续处理", "cancel": "继续处理"}


class Closing(harness.WindowTest):
    def wm_close(self, app):
        """The window manager's close command (WM_DELETE_WINDOW)."""
        self.display.run(harness.helper(), "close", str(app.window_id()))

    def start_job(self, app):
        app.driver.execute_script(
            "window.job = 'running';"
            "shell.bound.Job().then((v) => { window.job = 'ended'; }, (e) => { window.job = e; });")
        # Asked without starting one: calls run on threads of their own, so a
        # second "Job" could take the place of the first.
        harness.wait_until(lambda: app.call("JobRunning") == {"value": True}, "the job to run")

    def test_without_a_job_every_way_to_quit_ends_at_once(self):
        for name, close in [("page", lambda app: app.click("#close")),
                            ("window manager", self.wm_close),
                            ("service", lambda app: app.click("#quit"))]:
            with self.subTest(name):
                app = self.start(dialogs=[])
                close(app)
                app.wait_exit()
                self.assertEqual(app.dialogs_asked(), [])

    def test_with_a_job_the_user_is_asked_and_may_keep_the_window(self):
        app = self.start(dialogs=["继续处理", None, "退出"])
        self.start_job(app)
        self.wm_close(app)
        harness.wait_until(lambda: len(app.dialogs_asked()) == 1, "the question")
        self.assertEqual(app.dialogs_asked(), [QUESTION])
        self.assertEqual(app.call("Echo", "still open"), {"value": ["still open"]})
        self.assertEqual(app.driver.execute_script("return window.job"), "running")
        # Dismissing the question keeps the window as well.
        app.click("#close")
        harness.wait_until(lambda: len(app.dialogs_asked()) == 2, "the second question")
        self.assertEqual(app.call("Echo", "open"), {"value": ["open"]})
        app.screenshot("close-kept-open")
        # "退出": the job is cancelled, and once it has ended the window closes.
        app.click("#close")
        app.wait_exit()
        self.assertEqual(app.dialogs_asked(), [QUESTION] * 3)

    def test_the_question_is_a_real_dialog_over_the_window(self):
        app = self.start()
        self.start_job(app)
        window = app.window_id()
        self.wm_close(app)

        def dialog():
            shown = self.display.run("xdotool", "search", "--onlyvisible", "--pid", str(app.pid), check=False)
            others = [int(line) for line in shown.split() if int(line) != window]
            return others[0] if others else None

        question = harness.wait_until(dialog, "the question dialog")
        transient = self.display.run("xprop", "-id", str(question), "WM_TRANSIENT_FOR")
        self.assertIn(hex(window), transient)
        self.display.screenshot("close-question")
        # Return takes the default button, "继续处理": the job goes on.
        self.display.run("xdotool", "windowfocus", "--sync", str(question))
        self.display.run("xdotool", "key", "Return")
        harness.wait_until(lambda: dialog() is None, "the dialog to close")
        self.assertEqual(app.call("Echo", "kept"), {"value": ["kept"]})
        self.assertEqual(app.driver.execute_script("return window.job"), "running")
        app.call("Cancel")
        harness.wait_until(lambda: app.driver.execute_script("return window.job") == "已取消", "the job to end")
        self.wm_close(app)
        app.wait_exit()


if __name__ == "__main__":
    unittest.main()
