"""The manual pages, English and Chinese, and `tovrix --help` say the same:
every synopsis line of the help is a synopsis line of each page, and every
option has its entry."""

import re
import unittest

import desktopdata as d

CJK = re.compile(r"[\u3000-\u9fff\uff00-\uffef]")


def words(text):
    return " ".join(text.split())


def help_text():
    return d.run([d.BINARY, "--help"]).stdout


def help_synopses():
    """The command lines of the help, without their descriptions."""
    found = []
    for line in help_text().splitlines():
        if line.startswith("  tovrix"):
            cut = CJK.search(line)
            found.append(words(line[:cut.start()] if cut else line))
    return found


def help_options():
    """The options the help explains, as their first word."""
    return [line.split()[0] for line in help_text().splitlines() if re.match(r"^  --?[a-z]", line)]


# Each page, and the headings of its synopsis and its options.
PAGES = {"C": (d.DATA / "tovrix.1", "SYNOPSIS", "OPTIONS"),
         "zh_CN": (d.DATA / "zh_CN" / "tovrix.1", "概要", "选项")}


def manual(page):
    """The page as man shows it, wide enough that no line wraps."""
    shown = d.run(["man", "-l", page], env={"MANWIDTH": "300", "MAN_KEEP_FORMATTING": "", "LC_ALL": "C.UTF-8"})
    return re.sub(r".\x08", "", shown.stdout)


def section(text, title):
    match = re.search(rf"^{title}\n(.*?)(?=^\S|\Z)", text, re.S | re.M)
    return match.group(1) if match else ""


class Manual(unittest.TestCase):
    def test_the_pages_render_without_complaint(self):
        for language, (page, _, _) in PAGES.items():
            with self.subTest(language=language):
                # At the usual width: a Chinese line must break where it may.
                shown = d.run(["man", "-l", "--warnings", page], env={"MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
                self.assertEqual(shown.stderr, "")
                self.assertIn("tovrix - ", shown.stdout)

    def test_every_synopsis_of_the_help_is_in_each_page_and_no_other(self):
        for language, (page, synopsis, _) in PAGES.items():
            with self.subTest(language=language):
                lines = [words(line) for line in section(manual(page), synopsis).splitlines() if line.strip()]
                self.assertEqual(lines, help_synopses())

    def test_every_option_of_the_help_has_its_entry_in_each_page(self):
        helped = help_options()
        self.assertGreater(len(helped), 0)
        for language, (page, _, heading) in PAGES.items():
            options = section(manual(page), heading)
            entries = {word.rstrip(",") for line in options.splitlines() if re.match(r"^ {7}-", line)
                       for word in line.split() if word.startswith("-")}
            for option in helped + ["--version", "--help"]:
                with self.subTest(language=language, option=option):
                    self.assertIn(option, entries)

    def test_the_chinese_page_is_chinese(self):
        shown = manual(PAGES["zh_CN"][0])
        self.assertIn("解压到此处", shown)
        self.assertNotIn("DESCRIPTION", shown)


if __name__ == "__main__":
    unittest.main()
