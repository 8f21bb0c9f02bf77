"""The window itself: size, limits, frame, title, colour, copies, no display."""

import os
import subprocess
import tempfile
import unittest

from selenium.common.exceptions import SessionNotCreatedException

import harness


class WindowBasics(harness.WindowTest):
    def test_opens_centred_at_its_size_frameless_and_titled(self):
        app = self.start()
        x, y, width, height = app.geometry()
        self.assertEqual((width, height), (1060, 715))
        self.assertEqual((x, y), ((1920 - 1060) // 2, (1080 - 715) // 2))
        window = str(app.window_id())
        self.assertIn('"Tovrix"', self.display.run("xprop", "-id", window, "_NET_WM_NAME"))
        # Motif hints: flags 0x2 (decorations given), decorations 0x0.
        hints = self.display.run("xprop", "-id", window, "_MOTIF_WM_HINTS")
        self.assertEqual(hints.split("=")[1].split(",")[:3], [" 0x2", " 0x0", " 0x0"])
        app.screenshot("window-opened")

    def test_cannot_be_made_smaller_than_its_minimum(self):
        app = self.start()
        normal = self.display.run("xprop", "-id", str(app.window_id()), "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 770 by 560", normal)
        app.driver.set_window_rect(width=400, height=300)
        harness.wait_until(lambda: app.geometry()[2:] == (770, 560), "the window to stop at its minimum")
        app.driver.set_window_rect(width=1200, height=800)
        harness.wait_until(lambda: app.geometry()[2:] == (1200, 800), "the window to grow")

    def test_background_is_dark_blue_where_the_page_paints_nothing(self):
        app = self.start()
        x, y, width, height = app.geometry()
        pixel = self.display.run(harness.helper(), "pixel", str(x + width // 2), str(y + height - 20))
        self.assertEqual(pixel.split(), ["10", "17", "40"])

    def test_two_copies_run_side_by_side(self):
        data = self.enterContext(tempfile.TemporaryDirectory())
        first = self.start(data_home=data)
        second = self.start(data_home=data)
        self.assertNotEqual(first.pid, second.pid)
        self.assertTrue(harness.alive(first.pid) and harness.alive(second.pid))
        self.assertEqual(first.call("Echo", "一"), {"value": ["一"]})
        self.assertEqual(second.call("Echo", "二"), {"value": ["二"]})
        self.display.screenshot("two-copies")

    def test_automation_needs_its_flag(self):
        with self.assertRaisesRegex(SessionNotCreatedException, "Failed to match capabilities"):
            self.start(automation=False)


class WithoutWindow(unittest.TestCase):
    def test_without_a_display_one_fatal_line_and_status_1(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        result = subprocess.run([os.environ["TOVRIX_WINDOW_BINARY"]], env=env, capture_output=True, text=True,
                                timeout=harness.PATIENCE)
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertEqual(lines[0], "tovrix: fatal: cannot open the display")

    def test_scripted_dialogs_need_automation(self):
        result = subprocess.run([os.environ["TOVRIX_WINDOW_BINARY"], "--dialog-script", "/nonexistent"],
                                capture_output=True, text=True, timeout=harness.PATIENCE)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr, "tovrix_shell_host: --dialog-script and --dialog-log need --automation\n")


if __name__ == "__main__":
    unittest.main()
