"""The settings dialog and its update panel: the two preferences, the update
address, checks by hand and at start, and the download of a newer version
from a local update server on 127.0.0.1 (plain http is allowed there)."""

import hashlib
import json
import pathlib
import subprocess
import unittest

import pagetest
from pagetest import wait_until
from selenium.webdriver.common.keys import Keys

SERVER = pagetest.ROOT / "tests" / "update_server.py"
NEWER = "99.1231.2359"
PACKAGE = "Tovrix-Linux-x64.zip"
SAVED = f"Tovrix-Linux-x64-{NEWER}.zip"
NOTES = "修复了分卷解压的问题\n新增 ZSTD 支持"
BODY = bytes(range(256)) * 4000  # 1,024,000 bytes: "1000.0 KB"

# The dialog's texts in order, as a person reads them.
READ_DIALOG = """
const content = document.querySelector('#content .preferences');
return content ? content.innerText.split('\\n').map(s => s.trim()).filter(Boolean) : null;
"""


class UpdateServer:
    """tests/update_server.py on a port of its own, serving `root`."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.process = subprocess.Popen(["/usr/bin/python3", str(SERVER), "--root", str(self.root)],
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.address = f"http://127.0.0.1:{self.port}/"

    def offer(self, version=NEWER, body=BODY, notes=NOTES):
        (self.root / PACKAGE).write_bytes(body)
        manifest = {"product": "tovrix", "version": version, "notes": notes,
                    "packages": {"linux-amd64": {"size": len(body), "sha256": hashlib.sha256(body).hexdigest()}}}
        (self.root / "latest.json").write_text(json.dumps(manifest, ensure_ascii=False), encoding="utf-8")

    def rules(self, rules):
        (self.root / "rules.json.new").write_text(json.dumps(rules))
        (self.root / "rules.json.new").rename(self.root / "rules.json")

    def asked(self, path):
        log = self.root / "requests.jsonl"
        lines = log.read_text(encoding="utf-8").splitlines() if log.exists() else []
        return sum(json.loads(line)["path"] == path for line in lines)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


class Settings(pagetest.PageTest):
    def setUp(self):
        self.data = self.scratch() / "data"
        self.server = self.enterContext(UpdateServer(self.scratch()))

    def run_program(self, dialogs=None, env=None, size=None):
        """The real program on a data folder kept across its runs."""
        app = self.start(data_home=self.data, dialogs=dialogs, env=env)
        page = pagetest.Page(self, app)
        if size:
            pagetest.resize(page, *size)
        return page

    def open_settings(self, page):
        page.press("#settings")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the settings dialog")
        wait_until(lambda: page.text("#current").startswith("当前版本 "), "the version")
        # The password book's section (or its problem line) appears once the
        # keyring has answered, and moves what lies below it.
        wait_until(lambda: page.js("return !document.getElementById('book').hidden ||"
                                   " !document.getElementById('bookProblem').hidden"), "the keyring's answer")

    def wait_status(self, page, text):
        wait_until(lambda: page.text("#updateStatus") == text,
                   f"the status {text!r}, have {page.text('#updateStatus')!r}")

    def type_address(self, page, text):
        # The dialog grows as the password book's section appears; the field
        # may then sit below the fold, where WebDriver cannot type into it.
        page.js("document.getElementById('sourceAddress').scrollIntoView({block: 'nearest'})")
        field = page.driver.find_element(pagetest.By.ID, "sourceAddress")
        field.clear()
        field.send_keys(text)

    def check_by_hand(self, page):
        self.type_address(page, self.server.address)
        self.assertEqual(page.text("#updateStatus"), "地址已修改，请重新检查更新。")
        page.press("#checkUpdate")
        self.wait_status(page, "发现可用更新")

    def loaded(self, page, soname):
        """Whether the program's own process has the library `soname` mapped
        (as its file, named "libcurl.so.4.8.0" for "libcurl.so.4")."""
        maps = pathlib.Path(f"/proc/{page.app.pid}/maps").read_text()
        files = {line.rsplit("/", 1)[-1] for line in maps.splitlines() if "/" in line}
        return any(name == soname or name.startswith(soname + ".") for name in files)

    def gear(self, page):
        return page.js("const g = document.getElementById('settings');"
                       "return [g.classList.contains('available'), g.title];")

    def test_an_empty_storage_shows_the_defaults_and_asks_for_an_address(self):
        page = self.run_program()
        self.open_settings(page)
        self.assertEqual(page.text("#caption"), "设置")
        version = page.app.call("UpdateConfig")["value"]
        # No keyring on this test's session: the password book says so.
        wait_until(lambda: page.visible("#bookProblem"), "the password book's state")
        self.assertEqual(page.js(READ_DIALOG), [
            "完成后在文件管理器中显示结果",
            "批量处理时只显示最后一项。密码只在你选择记住时保存到系统密钥环。",
            "智能解压：只有一个文件夹时不再套一层",
            "密码本", "保存在系统密钥环中", "系统密钥环不可用，无法保存密码",
            "软件更新", f"当前版本 {version['current']}", "检查更新",
            "启动时自动检查更新",
            "更新地址", "点击「检查更新」验证成功后自动保存。",
            "尚未配置更新地址。",
            f"本地处理 · 7-Zip {version['engine']} · 7-Zip 由 Igor Pavlov 开发",
        ])
        self.assertRegex(version["engine"], r"^\d+\.\d+$")
        self.assertEqual(page.js("return [reveal.checked, autoUpdate.checked]"), [False, True])
        field = page.js("const f = document.getElementById('sourceAddress');"
                        "return [f.type, f.autocomplete, f.placeholder, f.value];")
        self.assertEqual(field, ["url", "off", "填写可信的官网 HTTPS 地址或 latest.json 地址", ""])
        self.assertEqual(page.js("return document.getElementById('updateStatus').getAttribute('role')"), "status")
        self.assertFalse(page.visible("#newRelease"))

        page.press("#checkUpdate")
        self.wait_status(page, "请先填写官网更新地址。")
        self.assertEqual(page.js("return document.getElementById('updateStatus').className"), "bad")
        self.assertEqual(self.server.asked("/latest.json"), 0)

        # Each box stores its state as text on every change.
        page.press("#reveal")
        page.press("#autoUpdate")
        self.assertEqual(page.js("return [localStorage.getItem('reveal'), localStorage.getItem('autoUpdate')]"),
                         ["true", "false"])
        page.press("#dismiss")
        self.open_settings(page)
        self.assertEqual(page.js("return [reveal.checked, autoUpdate.checked]"), [True, False])

    def test_a_manual_check_stores_the_address_and_the_next_start_checks_it_with_a_toast_and_the_dot(self):
        self.server.offer()
        page = self.run_program()
        self.open_settings(page)
        self.assertEqual(self.gear(page), [False, "设置"])
        self.check_by_hand(page)
        self.assertEqual(page.js("return localStorage.getItem('updateSource')"), self.server.address)
        self.assertEqual(page.text("#latestVersion"), f"新版本 {NEWER} · 1000.0 KB")
        self.assertEqual(page.js("return document.getElementById('notes').innerText"), NOTES)
        self.assertEqual(page.text("#downloadUpdate"), "下载新版")
        self.assertEqual(self.gear(page), [True, f"发现新版本 {NEWER}"])
        # A check found with the dialog open says so only in the panel.
        self.assertIsNone(page.toast())
        page.app.close()

        page = self.run_program()
        toast = wait_until(page.toast, "the toast")
        self.assertEqual(toast, f"发现新版本 {NEWER}，请在设置中下载")
        self.assertEqual(self.gear(page), [True, f"发现新版本 {NEWER}"])
        self.assertEqual(self.server.asked("/latest.json"), 2)
        page.picture("page-update-dot-1060x715")
        self.open_settings(page)
        self.assertEqual(page.text("#updateStatus"), "发现可用更新")
        self.assertEqual(page.js("return document.getElementById('sourceAddress').value"), self.server.address)
        self.assertTrue(page.visible("#newRelease"))

    def test_no_check_at_start_when_automatic_checks_are_off(self):
        self.server.offer()
        page = self.run_program()
        self.open_settings(page)
        self.check_by_hand(page)
        page.press("#autoUpdate")
        self.assertEqual(page.js("return localStorage.getItem('autoUpdate')"), "false")
        page.app.close()

        page = self.run_program()
        self.open_settings(page)
        self.assertEqual(page.js("return [autoUpdate.checked, document.getElementById('sourceAddress').value]"),
                         [False, self.server.address])
        self.assertEqual(page.text("#updateStatus"), "")
        self.assertEqual(self.gear(page), [False, "设置"])
        # The network and crypto libraries of the update checker wait for
        # its first request (libcrypto itself comes with libzip).
        self.assertFalse(self.loaded(page, "libcurl.so.4"))
        self.assertFalse(self.loaded(page, "libssl.so.3"))
        # Only the check by hand reaches the server: none ran at start.
        page.press("#checkUpdate")
        self.wait_status(page, "发现可用更新")
        self.assertEqual(self.server.asked("/latest.json"), 2)
        self.assertTrue(self.loaded(page, "libcurl.so.4"))

    def test_an_up_to_date_version_and_a_failing_server(self):
        page = self.run_program()
        self.server.offer(version="00.0101.0000")
        self.open_settings(page)
        self.type_address(page, self.server.address)
        page.press("#checkUpdate")
        self.wait_status(page, "当前已是最新版本")
        self.assertFalse(page.visible("#newRelease"))
        self.assertEqual(self.gear(page), [False, "设置"])

        self.server.rules({"/latest.json": {"status": 503}})
        page.press("#checkUpdate")
        self.wait_status(page, "更新服务返回 HTTP 503，请核对地址或稍后重试")
        self.assertEqual(page.js("return document.getElementById('updateStatus').className"), "bad")

    def test_emptying_the_address_removes_it_at_once(self):
        self.server.offer()
        page = self.run_program()
        self.open_settings(page)
        self.check_by_hand(page)
        field = page.driver.find_element(pagetest.By.ID, "sourceAddress")
        field.send_keys(Keys.END, Keys.BACKSPACE)
        self.assertEqual(page.text("#updateStatus"), "地址已修改，请重新检查更新。")
        self.assertEqual(page.js("return localStorage.getItem('updateSource')"), self.server.address)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        self.assertEqual(page.text("#updateStatus"), "已清除更新地址。")
        self.assertIsNone(page.js("return localStorage.getItem('updateSource')"))
        # Editing forgets the last check.
        self.assertFalse(page.visible("#newRelease"))
        self.assertEqual(self.gear(page), [False, "设置"])

    def test_the_download_shows_its_progress_and_then_the_file(self):
        folder = self.scratch() / "下载"
        folder.mkdir()
        record = folder.parent / "shown.txt"
        bus = self.enterContext(pagetest.SessionBus(record))
        self.server.offer()
        self.server.rules({f"/{PACKAGE}": {"gate": {"at": len(BODY) // 2, "file": "go"}}})
        page = self.run_program(dialogs=[str(folder)], env=bus.env())
        self.addCleanup((self.server.root / "go").touch)
        self.open_settings(page)
        self.check_by_hand(page)
        page.press("#downloadUpdate")
        self.wait_status(page, "已下载 50%")
        self.assertEqual(page.js("const d = document.getElementById('downloadUpdate');"
                                 "const e = (id) => document.getElementById(id);"
                                 "return [d.textContent, d.disabled, e('checkUpdate').disabled, e('sourceAddress').disabled]"),
                         ["下载中…", True, True, True])
        page.picture("page-settings-download-1060x715")
        (self.server.root / "go").touch(exist_ok=True)
        self.wait_status(page, "下载及校验完成。请解压新版，退出当前程序后再替换。")
        self.assertEqual(page.text("#downloadUpdate"), "显示文件")
        self.assertEqual((folder / SAVED).read_bytes(), BODY)
        self.assertEqual(page.dialogs(), [{"kind": "folder", "title": "选择新版安装包的保存位置", "start": ""}])
        self.assertIsNone(page.toast())

        page.press("#downloadUpdate")
        wait_until(lambda: record.exists() and record.read_text().splitlines(), "the file manager")
        self.assertEqual(record.read_text().splitlines(), [(folder / SAVED).as_uri()])
        self.assertEqual(self.server.asked(f"/{PACKAGE}"), 1)

        # A new check forgets the saved package.
        page.press("#checkUpdate")
        self.wait_status(page, "发现可用更新")
        self.assertEqual(page.text("#downloadUpdate"), "下载新版")

    def test_a_cancelled_folder_choice_leaves_the_download_button_as_it_was(self):
        self.server.offer()
        page = self.run_program(dialogs=[None])
        self.open_settings(page)
        self.check_by_hand(page)
        # Half below the dialog's fold, the button's middle would be hidden
        # from the driver's press; a person scrolls to it first.
        page.js("document.getElementById('downloadUpdate').scrollIntoView({block: 'nearest'})")
        page.press("#downloadUpdate")
        self.wait_status(page, "已取消下载")
        self.assertEqual(page.js("const d = document.getElementById('downloadUpdate');"
                                 "return [d.textContent, d.disabled, document.getElementById('updateStatus').className]"),
                         ["下载新版", False, "muted"])
        self.assertEqual(self.server.asked(f"/{PACKAGE}"), 0)

    def test_pictures_of_the_settings_dialog_at_both_sizes(self):
        from page_screenshots_test import LAYOUT_FAULTS, SIZES

        self.server.offer()
        for width, height in SIZES:
            with self.subTest(size=(width, height)):
                page = self.run_program(size=(width, height))
                self.open_settings(page)
                page.picture(f"page-settings-{width}x{height}")
                self.assertEqual(page.js(LAYOUT_FAULTS), [], "the settings dialog")
                self.check_by_hand(page)
                page.picture(f"page-settings-update-{width}x{height}")
                self.assertEqual(page.js(LAYOUT_FAULTS), [], "the settings dialog with an update")
                page.app.close()
                self.data = self.scratch() / "data"


if __name__ == "__main__":
    unittest.main()
