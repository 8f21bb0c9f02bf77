"""The files that put Tovrix on the desktop: the desktop file and the
metainfo as the validators read them, the types it opens as the system's
MIME database names them, and the file managers' actions run for real."""

import pathlib
import re
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

import desktopdata as d

DESKTOP_FILE = d.DATA / f"{d.APP_ID}.desktop"
OUR_MIME = d.DATA / "mime" / f"{d.APP_ID}.xml"
HERE = "用 Tovrix 解压到此处"
ELSEWHERE = "用 Tovrix 解压到新文件夹…"
PACK = "用 Tovrix 压缩…"


def opened_types():
    return d.items(d.desktop_entry(DESKTOP_FILE)["Desktop Entry"]["MimeType"])


class Files(unittest.TestCase):
    def scratch(self):
        return pathlib.Path(self.enterContext(tempfile.TemporaryDirectory(prefix="tovrix-desktop-")))

    def test_the_desktop_file_and_the_metainfo_validate(self):
        checked = d.run(["desktop-file-validate", DESKTOP_FILE])
        self.assertEqual(checked.stdout + checked.stderr, "")
        checked = d.run(["appstreamcli", "validate", "--no-net", d.DATA / f"{d.APP_ID}.metainfo.xml"])
        self.assertIn("Validation was successful", checked.stdout)
        self.assertNotIn("W:", checked.stdout)

    def test_the_metainfo_shows_pictures_the_page_tests_take(self):
        source = (d.ROOT / "tests" / "page" / "page_screenshots_test.py").read_text(encoding="utf-8")
        views = set(re.findall(r'page\.picture\(f"page-([a-z]+)-\{suffix\}"\)', source))
        sizes = set(re.findall(r"\((\d+), (\d+)\)", source.split("SIZES = ", 1)[1].splitlines()[0]))
        tree = ET.parse(d.DATA / f"{d.APP_ID}.metainfo.xml")
        images = tree.getroot().findall("screenshots/screenshot/image")
        self.assertGreater(len(images), 0)
        for image in images:
            with self.subTest(image=image.text):
                match = re.fullmatch(r"https://.+/page-([a-z]+)-(\d+)x(\d+)\.png", image.text)
                self.assertIsNotNone(match)
                self.assertIn(match.group(1), views)
                self.assertIn((match.group(2), match.group(3)), sizes)
                self.assertEqual((image.get("width"), image.get("height")), (match.group(2), match.group(3)))

    def test_the_desktop_file_says_what_the_desktop_needs(self):
        entry = d.desktop_entry(DESKTOP_FILE)["Desktop Entry"]
        self.assertEqual(entry["Exec"], "tovrix %F")
        self.assertEqual(entry["Icon"], d.APP_ID)
        self.assertEqual(entry["StartupWMClass"], "tovrix")
        self.assertEqual(d.items(entry["Categories"]), ["Utility", "Archiving", "Compression", "GTK"])
        for key in ("Name", "Comment", "Keywords"):
            self.assertTrue(entry.get(key), key)
            self.assertTrue(entry.get(f"{key}[zh_CN]"), f"{key}[zh_CN]")

    def test_the_types_opened_are_named_by_the_system_or_by_us_then_by_their_other_names(self):
        system, aliases = d.mime_types(d.SYSTEM_MIME)
        ours, _ = d.mime_types(OUR_MIME)
        opened = opened_types()
        self.assertEqual(len(opened), len(set(opened)), "a type listed twice")
        own = [name for name in opened if name not in aliases]
        others = [name for name in opened if name in aliases]
        # The types' own names first, then their aliases.
        self.assertEqual(opened, own + others)
        for name in own:
            with self.subTest(type=name):
                self.assertTrue(name in system or name in ours, "named nowhere")
        # Every other name the system's database gives a type we open, but
        # the one the validator asks to replace by the type's own name.
        aliases_of = d.mime_aliases(d.SYSTEM_MIME)
        expected = [alias for name in own for alias in aliases_of.get(name, [])
                    if alias != "zz-application/zz-winassoc-cab"]
        self.assertEqual(sorted(others), sorted(expected))
        self.assertIn("application/x-zip-compressed", others)
        system_globs = {g.lower() for globs in system.values() for g in globs}
        for name, globs in ours.items():
            with self.subTest(ours=name):
                self.assertNotIn(name, system)
                self.assertNotIn(name, aliases)
                self.assertIn(name, opened)
                self.assertEqual([g for g in globs if g.lower() in system_globs], [])
        self.assertEqual(sorted(g for globs in ours.values() for g in globs), ["*.br", "*.mdf", "*.mds", "*.nrg"])

    def test_appstreams_own_library_gives_each_language_its_texts(self):
        import gi
        gi.require_version("AppStream", "1.0")
        from gi.repository import AppStream, Gio
        cjk = re.compile(r"[\u3000-\u9fff\uff00-\uffef]")
        for locale in ("C", "zh_CN"):
            with self.subTest(locale=locale):
                metadata = AppStream.Metadata()
                metadata.set_locale(locale)
                metadata.parse_file(Gio.File.new_for_path(str(d.DATA / f"{d.APP_ID}.metainfo.xml")),
                                    AppStream.FormatKind.XML)
                component = metadata.get_component()
                description = ET.fromstring(f"<d>{component.get_description()}</d>")
                paragraphs = [" ".join(p.text.split()) for p in description.findall("p")]
                bullets = [li.text for li in description.findall("ul/li")]
                captions = [shot.get_caption() for shot in component.get_screenshots()]
                self.assertEqual((len(paragraphs), len(bullets), len(captions)), (1, 4, 4))
                texts = [component.get_summary(), *paragraphs, *bullets, *captions]
                if locale == "C":
                    self.assertEqual(component.get_name(), "Tovrix")
                    self.assertEqual([t for t in texts if cjk.search(t)], [])
                    self.assertIn("Extract here", bullets[3])
                else:
                    self.assertEqual(component.get_name(), "Tovrix 解压缩")
                    self.assertEqual([t for t in texts if not cjk.search(t)], [])
                    self.assertIn("解压到此处", bullets[3])

    def test_real_files_are_told_apart_as_types_the_desktop_file_lists(self):
        folder = self.scratch()
        share = folder / "share"
        (share / "mime" / "packages").mkdir(parents=True)
        shutil.copy(d.SYSTEM_MIME, share / "mime" / "packages")
        shutil.copy(OUR_MIME, share / "mime" / "packages")
        d.run(["update-mime-database", share / "mime"])
        files = folder / "files"
        files.mkdir()
        (files / "inside.txt").write_text("inside " * 200)
        with zipfile.ZipFile(files / "a.zip", "w") as archive:
            archive.writestr("a.txt", "a")
        engine = d.BUILD / "engine" / "7zz"
        d.run([engine, "a", "-bd", files / "a.7z", files / "inside.txt"])
        d.run(["tar", "-C", files, "-czf", files / "a.tar.gz", "inside.txt"])
        d.run(["tar", "-C", files, "-cJf", files / "a.tar.xz", "inside.txt"])
        d.run(["tar", "-C", files, "-cf", files / "a.tar", "inside.txt"])
        for tool, suffix in (("gzip", "gz"), ("bzip2", "bz2"), ("xz", "xz"), ("lz4", "lz4"), ("lzip", "lz"),
                             ("brotli", "br")):
            d.run(["sh", "-c", f'{tool} -c < "$0" > "$1"', files / "inside.txt", files / f"inside.txt.{suffix}"])
        d.run(["xorriso", "-outdev", files / "disc.iso", "-map", files / "inside.txt", "/inside.txt"])
        (files / "disc.cue").write_text('FILE "disc.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n')
        (files / "disc.nrg").write_bytes(b"\0" * 4096 + b"NER5" + b"\0" * 8)
        (files / "disc.mdf").write_bytes(b"\0\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\0" + b"\0" * 2340)
        descriptor = b"MEDIA DESCRIPTOR" + b"\x01\x05" + b"\0" * 200
        (files / "disc.mds").write_bytes(descriptor)
        # The descriptor's signature tells it under any name.
        (files / "descriptor.dat").write_bytes(descriptor)
        (files / "a.cso").write_bytes(b"CISO" + b"\0" * 60)
        cases = {
            "a.zip": "application/zip", "a.7z": "application/x-7z-compressed",
            "a.tar": "application/x-tar", "a.tar.gz": "application/x-compressed-tar",
            "a.tar.xz": "application/x-xz-compressed-tar", "inside.txt.gz": "application/gzip",
            "inside.txt.bz2": "application/x-bzip", "inside.txt.xz": "application/x-xz",
            "inside.txt.lz4": "application/x-lz4", "inside.txt.lz": "application/x-lzip",
            "inside.txt.br": "application/x-brotli", "disc.iso": "application/x-cd-image",
            "disc.cue": "application/x-cue", "disc.nrg": "application/x-nrg", "disc.mdf": "application/x-mdf",
            "disc.mds": "application/x-mds", "descriptor.dat": "application/x-mds",
            "a.cso": "application/x-compressed-iso",
        }
        env = {"XDG_DATA_DIRS": str(share), "XDG_DATA_HOME": str(folder / "home")}
        opened = opened_types()
        for name, expected in cases.items():
            with self.subTest(file=name):
                shown = d.run(["gio", "info", "-a", "standard::content-type", files / name], env=env).stdout
                self.assertIn(f"standard::content-type: {expected}\n", shown)
                self.assertIn(expected, opened)

    def test_the_file_managers_offer_the_actions_under_our_names(self):
        dolphin = d.desktop_entry(d.DATA / "dolphin" / f"{d.APP_ID}.desktop")
        self.assertEqual(d.items(dolphin["Desktop Entry"]["Actions"]), ["extractHere", "extractTo"])
        self.assertEqual(dolphin["Desktop Entry"]["MimeType"], ";".join(opened_types()) + ";")
        self.assertEqual((dolphin["Desktop Action extractHere"]["Name"], dolphin["Desktop Action extractHere"]["Exec"]),
                         (HERE, "tovrix extract --here --file-manager %F"))
        self.assertEqual((dolphin["Desktop Action extractTo"]["Name"], dolphin["Desktop Action extractTo"]["Exec"]),
                         (ELSEWHERE, "tovrix %F"))
        # Packing is offered for anything, files and folders alike.
        pack = d.desktop_entry(d.DATA / "dolphin" / f"{d.APP_ID}-pack.desktop")
        self.assertEqual((pack["Desktop Entry"]["MimeType"], d.items(pack["Desktop Entry"]["Actions"])),
                         ("all/all;", ["pack"]))
        self.assertEqual((pack["Desktop Action pack"]["Name"], pack["Desktop Action pack"]["Exec"]),
                         (PACK, "tovrix --pack %F"))
        for action, name, command in (("extract-here", HERE, "tovrix extract --here --file-manager %F"),
                                      ("extract-to", ELSEWHERE, "tovrix %F"), ("pack", PACK, "tovrix --pack %F")):
            with self.subTest(nemo=action):
                entry = d.desktop_entry(d.DATA / "nemo" / f"{d.APP_ID}-{action}.nemo_action")["Nemo Action"]
                self.assertEqual((entry["Name"], entry["Exec"]), (name, command))
                if action == "pack":
                    self.assertEqual((entry.get("Mimetypes"), entry["Extensions"]), (None, "any;"))
                else:
                    self.assertEqual(d.items(entry["Mimetypes"]), opened_types())

    def test_dolphins_open_with_ranks_tovrix_above_the_default(self):
        entry = d.desktop_entry(DESKTOP_FILE)["Desktop Entry"]
        self.assertGreater(int(entry["InitialPreference"]), 1)


class FilesExtension(unittest.TestCase):
    """The nautilus-python extension with a stand-in for its loader, which
    this machine need not have; the commands it runs are run for real."""

    def load(self):
        return d.load_files_extension(d.DATA / "nautilus" / "tovrix-nautilus.py")

    def test_archives_get_both_extract_items_and_anything_local_the_pack_item(self):
        scope = self.load()
        menu = scope["TovrixMenu"]()
        zip_file = d.FakeFile("/data/a.zip", "application/zip")
        text = d.FakeFile("/data/c.txt", "text/plain")
        folder = d.FakeFile("/data/folder", "inode/directory", directory=True)
        cases = [
            ([zip_file], [HERE, ELSEWHERE, PACK]),
            ([zip_file, d.FakeFile("/data/b.part2.rar", "application/vnd.rar")], [HERE, ELSEWHERE, PACK]),
            ([text], [PACK]),
            ([zip_file, text], [PACK]),
            ([folder], [PACK]),
            ([folder, text], [PACK]),
            ([d.FakeFile("/remote/a.zip", "application/zip", local=False)], []),
            ([text, d.FakeFile("/remote/b.txt", "text/plain", local=False)], []),
        ]
        for files, labels in cases:
            with self.subTest(files=[f.path for f in files]):
                self.assertEqual([item.label for item in menu.get_file_items(files)], labels)
                # Nautilus before 43 passes its window first.
                self.assertEqual([item.label for item in menu.get_file_items(object(), files)], labels)
        self.assertEqual(scope["TYPES"], frozenset(opened_types()))

    def test_the_items_run_the_program_as_the_other_file_managers_do(self):
        files = [d.FakeFile("/data/a.zip", "application/zip"), d.FakeFile("/data/b.zip", "application/zip")]
        commands = d.files_extension_commands(d.DATA / "nautilus" / "tovrix-nautilus.py", files)
        self.assertEqual(commands, {
            HERE: ["tovrix", "extract", "--here", "--file-manager", "--", "/data/a.zip", "/data/b.zip"],
            ELSEWHERE: ["tovrix", "--", "/data/a.zip", "/data/b.zip"],
            PACK: ["tovrix", "--pack", "--", "/data/a.zip", "/data/b.zip"]})


if __name__ == "__main__":
    unittest.main()
