"""The pointer: moving the window by its drag region, dropping files on it."""

import os
import pathlib
import subprocess
import tempfile
import time
import unittest

import harness


class DragRegions(harness.WindowTest):
    def press_and_move(self, app, selector):
        app.pointer_to(selector)
        downs = app.driver.execute_script("return record.downs")
        self.display.run("xdotool", "mousedown", "1")
        # A hand moves once the press is down: the page has heard it, and one
        # call later the window has handled what the page asked on it.
        harness.wait_until(lambda: app.driver.execute_script("return record.downs") > downs, "the press")
        app.call("Echo")
        for _ in range(10):
            self.display.run("xdotool", "mousemove_relative", "--", "-12", "-6")
        self.display.run("xdotool", "mouseup", "1")

    def test_the_drag_region_moves_the_window_and_its_buttons_do_not(self):
        app = self.start()
        x, y, _, _ = app.geometry()
        self.press_and_move(app, "#title")
        harness.wait_until(lambda: app.geometry()[:2] == (x - 120, y - 60), "the window to move")
        self.press_and_move(app, "#plain")
        # The button has its press; one call later the window has handled
        # whatever the page asked of it before, and it stays where it was.
        harness.wait_until(lambda: app.driver.execute_script("return record.presses") == ["plain"], "the press")
        app.call("Echo")
        self.assertEqual(app.geometry()[:2], (x - 120, y - 60))


class UnderAWindowManager(harness.WindowTest):
    """Maximising and minimising need a window manager; so does its own move."""

    window_manager = True

    def state(self, app):
        return self.display.run("xprop", "-id", str(app.window_id()), "_NET_WM_STATE")

    def double_click(self, app, selector):
        app.pointer_to(selector)
        self.display.run("xdotool", "click", "--repeat", "2", "--delay", "80", "1")

    def test_a_double_click_on_the_drag_region_toggles_maximised(self):
        app = self.start()
        self.double_click(app, "#title")
        harness.wait_until(lambda: app.geometry() == (0, 0, 1920, 1080), "the window to fill the screen",
                           seen=lambda: (app.geometry(), self.state(app).strip()))
        self.assertIn("_NET_WM_STATE_MAXIMIZED_HORZ", self.state(app))
        app.screenshot("maximised")
        # The second double click aims at where the page now draws the title:
        # it must have laid itself out at the new size first.
        harness.wait_until(lambda: app.driver.execute_script("return innerWidth") == 1920,
                           "the page to be laid out at the maximised width")
        self.double_click(app, "#title")
        harness.wait_until(lambda: app.geometry()[2:] == (1060, 715), "the window to return to its size",
                           seen=lambda: (app.geometry(), self.state(app).strip(),
                                         app.driver.execute_script("return [record.downs, record.clicks]")))
        self.assertNotIn("MAXIMIZED", self.state(app))
        # A double click on a button in the drag region is two clicks.
        self.double_click(app, "#plain")
        harness.wait_until(lambda: app.driver.execute_script("return record.clicks") == ["plain", "plain"],
                           "the clicks")
        app.call("Echo")
        self.assertEqual(app.geometry()[2:], (1060, 715))

    def test_the_window_manager_moves_the_window_by_its_drag_region(self):
        app = self.start()
        x, y, _, _ = app.geometry()
        DragRegions.press_and_move(self, app, "#title")
        harness.wait_until(lambda: app.geometry()[:2] == (x - 120, y - 60), "the window to move")

    def test_the_minimise_button_minimises(self):
        app = self.start()
        window = app.window_id()
        app.click("#min")
        harness.wait_until(lambda: "Iconic" in self.display.run("xprop", "-id", str(window), "WM_STATE"),
                           "the window to be minimised")


class FileDrop(harness.WindowTest):
    def drag_files(self, app, paths, selector):
        """A real XDND drag from a stand-in file manager onto `selector`."""
        source = subprocess.Popen([harness.helper(), "drag-source", "1700", "20", *map(str, paths)],
                                  env={**os.environ, **self.display.env()}, stdout=subprocess.PIPE, text=True)
        def stop():
            source.kill()
            source.wait()
            source.stdout.close()

        self.addCleanup(stop)
        self.assertEqual(source.stdout.readline().strip(), "ready")
        self.display.run("xdotool", "mousemove", "1800", "80")
        self.display.run("xdotool", "mousedown", "1")
        box = app.driver.execute_script(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2];", selector)
        x, y, _, _ = app.geometry()
        target = (x + box[0], y + box[1])
        for step in range(1, 21):
            self.display.run("xdotool", "mousemove", str(int(1800 + (target[0] - 1800) * step / 20)),
                             str(int(80 + (target[1] - 80) * step / 20)))
        point = [int(target[0]) - x, int(target[1]) - y]

        # The drop lands where the page last heard the drag; the web view may
        # leave the last of a quick run of motions unreported, so nudge the
        # pointer until the page has heard the final position.
        def arrived():
            if app.driver.execute_script("return record.lastOver") == point:
                return True
            self.display.run("xdotool", "mousemove", str(int(target[0]) + 1), str(int(target[1])))
            self.display.run("xdotool", "mousemove", str(int(target[0])), str(int(target[1])))
            return False

        harness.wait_until(arrived, "the drag to reach its target", pause=0.2)
        return source, tuple(point)

    def test_dropped_files_reach_the_page_as_full_paths(self):
        folder = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        paths = [folder / "档案 一.zip", folder / "b%20c.rar", folder / "子文件夹"]
        paths[0].write_text("x")
        paths[1].write_text("y")
        paths[2].mkdir()
        app = self.start()
        source, point = self.drag_files(app, paths, "#drop")
        # The page's own marking sees the drag as it hovers.
        harness.wait_until(lambda: app.driver.execute_script("return document.getElementById('drop').className")
                           == "over", "the drop area to be marked")
        app.screenshot("drop-hover")
        self.display.run("xdotool", "mouseup", "1")
        self.assertEqual(source.stdout.readline().strip(), "dropped")
        drops = harness.wait_until(lambda: app.driver.execute_script("return record.drops"), "the drop")
        self.assertEqual(drops, [{"x": point[0], "y": point[1], "paths": [str(p) for p in paths]}])
        self.assertEqual(app.driver.execute_script("return [record.pageDrops, location.href]"),
                         [1, "tovrix://app/index.html"])

    def test_files_dropped_outside_any_drop_target_arrive_too(self):
        folder = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        path = folder / "一.7z"
        path.write_text("z")
        app = self.start()
        source, _ = self.drag_files(app, [path], "#title")
        self.display.run("xdotool", "mouseup", "1")
        self.assertEqual(source.stdout.readline().strip(), "dropped")
        drops = harness.wait_until(lambda: app.driver.execute_script("return record.drops"), "the drop")
        self.assertEqual([d["paths"] for d in drops], [[str(path)]])
        self.assertEqual(app.driver.execute_script("return [record.pageDrops, location.href]"),
                         [0, "tovrix://app/index.html"])

    def test_every_drop_of_a_long_run_arrives(self):
        # GDK often gives a drag's context the address the one before had:
        # each drop must still count as a drop of its own.
        folder = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        app = self.start()
        expected = []
        for number in range(1, 21):
            path = folder / f"第{number}个.zip"
            path.write_text(str(number))
            source, _ = self.drag_files(app, [path], "#drop")
            self.display.run("xdotool", "mouseup", "1")
            self.assertEqual(source.stdout.readline().strip(), "dropped")
            expected.append([str(path)])
            drops = harness.wait_until(
                lambda: (lambda d: d if len(d) >= number else None)(app.driver.execute_script("return record.drops")),
                f"drop {number}")
            self.assertEqual([d["paths"] for d in drops], expected, f"after drop {number}")


if __name__ == "__main__":
    unittest.main()
