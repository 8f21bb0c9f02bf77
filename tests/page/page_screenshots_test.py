"""Pictures of the page at the window's first size and at its smallest, for
a person to look at (build/screenshots/page-*.png), and the layout rules a
picture would show: nothing sticks out of the window or overlaps."""

import unittest

import pagetest
from pagetest import wait_until

SIZES = [(1060, 715), (770, 560)]

# Visible elements that leave the viewport or the box of their scrolling
# parent, and visible sibling pairs that overlap; empty when the layout holds.
LAYOUT_FAULTS = """
const faults = [];
const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
const name = (e) => e.id ? '#' + e.id : e.tagName.toLowerCase() + (e.className && e.className.baseVal === undefined
  ? '.' + String(e.className).split(' ').join('.') : '');
const scroller = (e) => { for (let p = e.parentElement; p; p = p.parentElement) {
  const s = getComputedStyle(p); if (/(auto|scroll|hidden)/.test(s.overflowY + s.overflowX)) return p; } return null; };
for (const e of document.querySelectorAll('header *, nav *, main *, dialog[open] *')) {
  if (!shown(e) || e.closest('svg') && e.tagName !== 'svg') continue;
  const r = e.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) continue;
  if (r.left < -0.5 || r.right > innerWidth + 0.5) faults.push('outside the window: ' + name(e));
  const s = scroller(e);
  if (s && !s.contains(document.activeElement) && s.scrollHeight <= s.clientHeight + 1) {
    const b = s.getBoundingClientRect();
    if (r.bottom > b.bottom + 0.5 || r.right > b.right + 0.5) faults.push(name(e) + ' cut off by ' + name(s));
  }
}
for (const row of document.querySelectorAll('header, nav, .line, .row, .running, button')) {
  if (!shown(row)) continue;
  const kids = [...row.children].filter(shown);
  for (let i = 1; i < kids.length; i++) {
    const a = kids[i - 1].getBoundingClientRect(), b = kids[i].getBoundingClientRect();
    if (a.right > b.left + 0.5 && a.bottom > b.top && b.bottom > a.top && getComputedStyle(kids[i]).position !== 'absolute')
      faults.push(name(kids[i - 1]) + ' overlaps ' + name(kids[i]) + ' in ' + name(row));
  }
}
const main = document.querySelector('main');
if (main.scrollWidth > main.clientWidth + 1) faults.push('the main area scrolls sideways');
return faults;
"""


class Screenshots(pagetest.PageTest):
    def fixtures(self):
        """The first batch: a job to cancel, a volume set, many entries, a
        locked archive, a small one; the second: one to run, one waiting."""
        folder = self.scratch()
        rar = pagetest.copy_rar(["film.part1.rar", "film.part2.rar", "film.part3.rar", "secret.rar"], folder)
        many = pagetest.make_zip(folder / "照片 2024 年度精选合集（高清原图，含旅行与家庭聚会）.zip",
                                 {f"照片/旅行/IMG_{n:04}.jpg": "x" * (n * 37 % 5000) for n in range(3100)})
        small = pagetest.make_zip(folder / "报告.zip", {"报告.docx": "r" * 12000})
        cancelled = pagetest.make_zip(folder / "slow 已取消的任务.zip", {"b.txt": "b"})
        running = pagetest.make_zip(folder / "slow 项目资料.zip", {"资料.txt": "s" * 5000})
        waiting = pagetest.make_zip(folder / "说明.zip", {"说明.txt": "w"})
        return [cancelled, rar[0], many, rar[3], small], [running, waiting]

    def check_layout(self, page, what):
        self.assertEqual(page.js(LAYOUT_FAULTS), [], what)

    def test_pictures_of_every_view_at_both_sizes(self):
        for width, height in SIZES:
            with self.subTest(size=(width, height)):
                self.pictures(width, height)

    def pictures(self, width, height):
        first, second = self.fixtures()
        suffix = f"{width}x{height}"
        page, gates = self.open(dialogs=[[str(p) for p in first], [str(p) for p in second]], gated="x",
                                size=(width, height))
        page.picture(f"page-empty-{suffix}")
        self.check_layout(page, "the empty editor")

        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 5 and sum("项" in r[1] for r in rows) == 4
                        and "已加密" in rows[3][1], "the file list")
        wait_until(lambda: "合计" in page.text("#summary"), "the summary")
        page.picture(f"page-files-{suffix}")
        self.check_layout(page, "the file list")

        page.press("#files [data-view='2']")
        wait_until(lambda: page.js("return document.getElementById('dialog').open"), "the contents")
        page.picture(f"page-contents-{suffix}")
        self.check_layout(page, "the contents")
        page.press("#dismiss")

        # The first job is cancelled, the others finish or fail.
        page.press("#start")
        gates.wait_held(1)
        page.press("#running .stop")
        wait_until(lambda: len([j for j in page.jobs() if j[2]]) == 5, "the first batch to end")
        self.assertEqual([j[1:] for j in page.jobs()],
                         [("已取消", "bad"), ("已完成", "good"), ("已完成", "good"), ("请输入解压密码", "bad"),
                          ("已完成", "good")])

        page.tab("extract")
        page.press("#choose")
        page.wait_files(lambda rows: len(rows) == 2, "the second batch")
        page.press("#start")
        gates.wait_held(1)
        gates.progress(42)
        wait_until(lambda: (page.running() or ["", "", ""])[2].startswith("约 "), "the speed")
        page.picture(f"page-running-{suffix}")
        self.check_layout(page, "the running job")

        gates.release_all()
        wait_until(lambda: page.running() is None and all(j[2] for j in page.jobs()), "every job to end")
        page.picture(f"page-tasks-{suffix}")
        self.check_layout(page, "the task list")
        page.app.close()


if __name__ == "__main__":
    unittest.main()
