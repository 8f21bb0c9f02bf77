"""The manual page and `tovrix --help` say the same: every synopsis line of
the help is a synopsis line of the page, and every option has its entry."""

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


def manual():
    """The page as man shows it, wide enough that no line wraps."""
    shown = d.run(["man", "-l", d.DATA / "tovrix.1"], env={"MANWIDTH": "300", "MAN_KEEP_FORMATTING": ""})
    return re.sub(r".\x08", "", shown.stdout)


def section(text, title):
    match = re.search(rf"^{title}\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)", text, re.S | re.M)
    return match.group(1) if match else ""


class Manual(unittest.TestCase):
    def test_the_page_renders_without_complaint(self):
        shown = d.run(["man", "-l", "--warnings", d.DATA / "tovrix.1"], env={"MANWIDTH": "300"})
        self.assertEqual(shown.stderr, "")
        self.assertIn("tovrix - extract archives", shown.stdout)

    def test_every_synopsis_of_the_help_is_in_the_page_and_no_other(self):
        page = [words(line) for line in section(manual(), "SYNOPSIS").splitlines() if line.strip()]
        self.assertEqual(page, help_synopses())

    def test_every_option_of_the_help_has_its_entry(self):
        options = section(manual(), "OPTIONS")
        entries = {line.split()[0].rstrip(",") for line in options.splitlines()
                   if re.match(r"^ {7}-", line)}
        entries |= {word.rstrip(",") for line in options.splitlines() if re.match(r"^ {7}-", line)
                    for word in line.split() if word.startswith("-")}
        helped = help_options()
        self.assertGreater(len(helped), 0)
        for option in helped:
            with self.subTest(option=option):
                self.assertIn(option, entries)
        self.assertIn("--version", entries)
        self.assertIn("--help", entries)


if __name__ == "__main__":
    unittest.main()
