"""What the page may load and do: its own origin only, no browser behaviour."""

import http.server
import os
import pathlib
import tempfile
import threading
import time
import unittest

from selenium.common.exceptions import NoSuchFrameException

import harness

POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'"


class ForeignOrigin:
    """A web server on the loopback address that counts its requests."""

    def __init__(self):
        self.requests = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                origin.requests.append(self.path)
                body = b"window.foreignRan = true;"
                self.send_response(200)
                self.send_header("Content-Type", "text/javascript")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


LOAD = """
const [tag, attribute, url, done] = arguments;
const element = document.createElement(tag);
if (tag === 'link') element.rel = 'stylesheet';
element.addEventListener('load', () => done('loaded'));
element.addEventListener('error', () => done('refused'));
element[attribute] = url;
document.head.appendChild(element);
"""


class PageOrigin(harness.WindowTest):
    def setUp(self):
        self.foreign = ForeignOrigin()
        self.addCleanup(self.foreign.close)
        self.app = self.start()

    def script(self, code, *args):
        return self.app.driver.execute_async_script(code, *args)

    def test_same_origin_scripts_load_and_inline_scripts_do_not(self):
        driver = self.app.driver
        self.assertIsNone(driver.execute_script("return window.inlineScriptRan"))
        self.assertEqual(self.script(LOAD, "script", "src", "extra.js"), "loaded")
        self.assertTrue(driver.execute_script("return window.extraLoaded"))
        violations = self.script(
            "const done = arguments[0]; const seen = [];"
            "document.addEventListener('securitypolicyviolation', (e) => { seen.push(e.violatedDirective);"
            " done(seen); });"
            "const s = document.createElement('script'); s.textContent = 'window.lateInline = true;';"
            "document.head.appendChild(s);")
        self.assertTrue(violations)
        self.assertIsNone(driver.execute_script("return window.lateInline"))

    def test_nothing_loads_from_another_origin(self):
        self.assertEqual(self.script(LOAD, "script", "src", self.foreign.url + "/evil.js"), "refused")
        self.assertEqual(self.script(LOAD, "img", "src", self.foreign.url + "/evil.png"), "refused")
        self.assertEqual(self.script(LOAD, "link", "href", self.foreign.url + "/evil.css"), "refused")
        fetched = self.script("const done = arguments[1];"
                              "fetch(arguments[0]).then(() => done('fetched'), () => done('refused'));",
                              self.foreign.url + "/data")
        self.assertEqual(fetched, "refused")
        self.assertIsNone(self.app.driver.execute_script("return window.foreignRan"))
        self.assertEqual(self.foreign.requests, [])

    def test_inline_styles_work(self):
        width = self.app.driver.execute_script(
            "document.body.insertAdjacentHTML('beforeend', '<div id=styled style=\"width: 37px\"></div>');"
            "return getComputedStyle(document.getElementById('styled')).width;")
        self.assertEqual(width, "37px")

    def test_files_carry_their_type_and_the_policy(self):
        answers = self.script(
            "const done = arguments[0];"
            "Promise.all(['', 'index.html', 'style.css', 'test.js', 'icon.png'].map((name) =>"
            " fetch(name).then((r) => [name, r.status, r.headers.get('content-type'),"
            " r.headers.get('content-security-policy')]))).then(done);")
        self.assertEqual(answers, [
            ["", 200, "text/html; charset=utf-8", POLICY],
            ["index.html", 200, "text/html; charset=utf-8", POLICY],
            ["style.css", 200, "text/css; charset=utf-8", POLICY],
            ["test.js", 200, "text/javascript; charset=utf-8", POLICY],
            ["icon.png", 200, "image/png", POLICY],
        ])
        missing = self.script("const done = arguments[0];"
                              "fetch('missing.js').then((r) => done(r.status), () => done('refused'));")
        self.assertEqual(missing, "refused")

    def test_the_page_never_navigates_away(self):
        driver = self.app.driver
        driver.execute_script("location.href = arguments[0]", self.foreign.url + "/away")
        # A later navigation of the page's own origin loads only after the
        # foreign one has been decided.
        # Deferred, so that the script's answer is sent before the page unloads.
        driver.execute_script("setTimeout(() => { location.href = 'tovrix://app/index.html?again'; }, 0)")

        def search():
            try:
                return driver.execute_script("return location.search")
            except NoSuchFrameException:
                # The poll met the very unload it waits for: the driver
                # drops a script whose page goes away while it runs.
                return None

        harness.wait_until(lambda: search() == "?again", "the page's own navigation",
                           seen=lambda: f"location.search {search()!r}")
        self.assertEqual(self.foreign.requests, [])

    def test_browser_shortcuts_do_nothing(self):
        driver = self.app.driver
        driver.execute_script("window.marker = 'kept'")
        self.app.click("#field")
        for key in ("F5", "ctrl+r", "ctrl+shift+r", "alt+Left", "alt+Right", "ctrl+plus", "ctrl+minus",
                    "ctrl+f", "ctrl+p", "ctrl+u", "F12", "ctrl+shift+i", "F7"):
            self.display.run("xdotool", "key", key)
        self.display.run("xdotool", "type", "ok")
        harness.wait_until(lambda: driver.execute_script("return document.getElementById('field').value") == "ok",
                           "the typed text")
        self.assertEqual(driver.execute_script("return [window.marker, location.href, devicePixelRatio]"),
                         ["kept", "tovrix://app/index.html", 1])

    def test_editing_keys_work_in_text_fields(self):
        driver = self.app.driver
        value = lambda: driver.execute_script("return document.getElementById('field').value")
        self.app.click("#field")
        self.display.run("xdotool", "type", "abc")
        harness.wait_until(lambda: value() == "abc", "the typed text")
        self.display.run("xdotool", "key", "ctrl+a", "ctrl+c", "End", "ctrl+v")
        harness.wait_until(lambda: value() == "abcabc", "the pasted text")
        self.display.run("xdotool", "key", "ctrl+z")
        harness.wait_until(lambda: value() == "abc", "the paste undone")
        self.display.run("xdotool", "key", "ctrl+shift+z")
        harness.wait_until(lambda: value() == "abcabc", "the paste redone")
        self.display.run("xdotool", "key", "ctrl+a", "ctrl+x")
        harness.wait_until(lambda: value() == "", "the text cut")

    def test_no_context_menu(self):
        # A menu would be a new window of the program's own X connection.
        client = self.app.window_id() & ~0x1FFFFF

        def windows():
            listing = self.display.run("xwininfo", "-root", "-children")
            ids = {int(word, 16) for word in listing.split() if word.startswith("0x")}
            return {w for w in ids if w & ~0x1FFFFF == client}

        before = windows()
        self.app.pointer_to("#drop")
        self.display.run("xdotool", "click", "3")
        # The page hears the click, so the window had it to act on; one call
        # later the window has handled whatever the page sent it before.
        harness.wait_until(lambda: self.app.driver.execute_script("return record.contextMenus") == 1,
                           "the page to hear the click")
        self.app.call("Echo")
        self.assertEqual(windows(), before)


class ExternalLinks(harness.WindowTest):
    def test_an_https_link_opens_in_the_default_browser(self):
        home = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        opened = home / "opened"
        applications = home / "data" / "applications"
        applications.mkdir(parents=True)
        (applications / "test-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Test browser\n"
            f"Exec=/bin/sh -c 'echo \"$0\" > {opened}' %u\n"
            "MimeType=x-scheme-handler/https;\n")
        (home / "config").mkdir()
        (home / "config" / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n")
        app = self.start(data_home=home / "data", env={"XDG_CONFIG_HOME": str(home / "config")})
        app.click("#external")
        harness.wait_until(opened.exists, "the browser to be started")
        harness.wait_until(lambda: opened.read_text().strip(), "the address")
        self.assertEqual(opened.read_text().strip(), "https://tovrix.invalid/")
        self.assertEqual(app.driver.execute_script("return location.href"), "tovrix://app/index.html")


if __name__ == "__main__":
    unittest.main()
