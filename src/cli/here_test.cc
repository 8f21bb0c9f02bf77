// `tovrix extract --here` as a file manager runs it: no terminal on standard
// input or standard error, a private session bus whose notification server
// is a stand-in that records every notification it is sent.
#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::exists;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::writeFile;

// One line of shown.txt. shown() fills the members by position, so their order must match the
// order of the fields in that file. The value stays text and is compared as "0" or "-1".
struct Shown {
  std::string id, replaces, summary, body, category, value;
};

// Turns a backslash followed by n or t into a newline or a tab; before another character the
// backslash is dropped, so a doubled one gives one. A lone backslash at the end of the text is
// kept.
std::string unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

class ExtractHere : public ::testing::Test {
 protected:
  ExtractHere() {
    testing::writePrivateBusConfig(dir);
    // The .keep file brings work/ into being, which run and makeZip enter with cd before anything
    // else is put there.
    writeFile(dir / "work/.keep", "");
  }

  // The bus starts the stand-in when the notification service is first
  // called; with `markup` it reads markup in bodies.
  void installServer(bool markup = false) {
    // A second call replaces the service file. Each run starts a bus of its own, so the new markup
    // setting holds from the next run on.
    writeFile(
        dir / "services/org.freedesktop.Notifications.service",
        "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" + testing::fakeNotificationsPath() +
            " " + dir / "shown.txt" + (markup ? " markup" : "") + "\n");
  }

  // Runs the program in work/ with `args`, without a terminal, on the bus.
  int run(const std::string& args) {
    // dbus-run-session passes on the exit status of the program, which is what the tests compare.
    // Standard output and standard error go to separate files, so a test can tell the published
    // path from a complaint.
    return testing::shStatus("cd " + quote(dir / "work") +
                             " && env -u DISPLAY dbus-run-session --config-file=" + quote(dir / "bus.conf") +
                             " -- " + quote(testing::tovrixBinary()) + " " + args + " </dev/null >" +
                             quote(dir / "out.txt") + " 2>" + quote(dir / "err.txt"));
  }

  std::vector<Shown> shown() {
    std::vector<Shown> all;
    std::istringstream lines(readFile(dir / "shown.txt"));
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      std::string field;
      while (std::getline(parts, field, '\t')) fields.push_back(unescaped(field));
      // Fields are split at real tabs before they are unescaped, so an escaped tab inside a body
      // does not split it. getline yields no field after a trailing tab; the padding keeps all six
      // indexes valid and leaves what is missing empty.
      fields.resize(6);
      all.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
    return all;
  }

  // What the command line says about `name` when extracting it fails.
  std::string failureOf(const std::string& name) {
    // Without --here the same failure goes to standard error. Its text, less the final newline,
    // serves as the expected notification body, so the tests need no copy of the wording.
    testing::shStatus("cd " + quote(dir / "work") + " && " + quote(testing::tovrixBinary()) + " extract " +
                      quote(name) + " </dev/null >/dev/null 2>" + quote(dir / "failure.txt"));
    std::string text = readFile(dir / "failure.txt");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  void makeZip(const std::string& name) {
    // Two entries, so that each result is a folder named after its archive.
    testing::sh("cd " + quote(dir / "work") + " && printf 'inside' > inside.txt && printf 'note' > note.txt && zip -q " +
                quote(name) + " inside.txt note.txt && rm inside.txt note.txt");
  }

  // The volumes are stored as film.vol1.rar to film.vol3.rar and copied as film.part1.rar to
  // film.part3.rar, the names the test below uses.
  void copyFilmSet() {
    std::string fixtures = std::string(TOVRIX_TEST_DATA) + "/fixtures/rar";
    for (const char* n : {"1", "2", "3"}) {
      testing::sh("cp " + quote(fixtures + "/film.vol" + n + ".rar") + " " +
                  quote(dir / ("work/film.part" + std::string(n) + ".rar")));
    }
  }

  Scratch dir;
};

TEST_F(ExtractHere, ProgressAndOutcomeGoToOneNotification) {
  makeZip("a.zip");
  copyFilmSet();
  writeFile(dir / "work/bad.zip", std::string("PK\x03\x04", 4) + std::string(200, '\0'));
  std::string badFailure = failureOf("bad.zip");
  ASSERT_FALSE(badFailure.empty());
  installServer();
  // The order matters, as the cases share work/. The first one leaves work/a behind, so the later
  // run of bad.zip and a.zip publishes to "a (1)". The last two are refused before a job starts,
  // hence status 2 and no started names.
  static const struct {
    const char* args;
    int status;
    std::vector<std::string> started;  // the file each job's first notice names
    const char* summary;
    std::string body;  // "@" stands for the work folder
    const char* category;
  } cases[] = {
      {"extract --here a.zip", 0, {"a.zip"}, "解压完成", "已解压到 @/a", "transfer.complete"},
      {"extract --here film.part2.rar",
       0,
       {"film.part1.rar"},
       "解压完成",
       "已解压到 @/film",
       "transfer.complete"},
      {"extract --here bad.zip a.zip",
       1,
       {"bad.zip", "a.zip"},
       "部分文件解压失败",
       badFailure + "\n已解压到 @/a (1)",
       "transfer.error"},
      {"extract --here bad.zip", 1, {"bad.zip"}, "解压失败", badFailure, "transfer.error"},
      {"extract --here", 2, {}, "无法开始解压", "no file given", "transfer.error"},
      {"extract --here -o out a.zip",
       2,
       {},
       "无法开始解压",
       "--here and -o exclude each other",
       "transfer.error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Otherwise a run that showed nothing could pass on the notices of the case before.
    std::remove((dir / "shown.txt").c_str());
    EXPECT_EQ(run(c.args), c.status) << readFile(dir / "err.txt");
    std::vector<Shown> all = shown();
    ASSERT_FALSE(all.empty()) << readFile(dir / "err.txt");
    // One notification throughout: the first gets its id, the rest replace it.
    EXPECT_EQ(all[0].replaces, "0");
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].replaces, all[0].id) << i;
    std::vector<std::string> started;
    for (const Shown& notice : all) {
      // Only progress notices have the plain category "transfer"; the closing ones carry
      // transfer.complete or transfer.error.
      if (notice.category != "transfer") continue;
      EXPECT_NE(notice.value, "-1") << notice.summary;
      // start reports 0% at once, and the step of five points then holds back a second 0, so each
      // job adds its name exactly once. For film.part2.rar that name is the first volume's.
      if (notice.value == "0") started.push_back(notice.summary);
    }
    std::vector<std::string> expected;
    for (const auto& name : c.started) expected.push_back("正在解压 " + name);
    EXPECT_EQ(started, expected);
    std::string body = c.body;
    for (size_t at = body.find('@'); at != std::string::npos; at = body.find('@', at + 1))
      body.replace(at, 1, dir / "work");
    // The last notice is the outcome, sent by end, or by refuse when the run could not start.
    EXPECT_EQ(all.back().summary, c.summary);
    EXPECT_EQ(all.back().body, body);
    EXPECT_EQ(all.back().category, c.category);
  }
  EXPECT_TRUE(exists(dir / "work/film"));
}

TEST_F(ExtractHere, NamesReachAServerThatReadsMarkupAsTheyAre) {
  makeZip("a&<b>.zip");
  // The plain round must come first: it publishes "a&<b>", so the markup round finds that name
  // taken and gets "a&<b> (1)".
  for (bool markup : {false, true}) {
    SCOPED_TRACE(markup ? "markup" : "plain text");
    installServer(markup);
    std::remove((dir / "shown.txt").c_str());
    EXPECT_EQ(run("extract --here 'a&<b>.zip'"), 0) << readFile(dir / "err.txt");
    std::vector<Shown> all = shown();
    ASSERT_FALSE(all.empty());
    // The summary is expected unescaped in both rounds; only the body changes to entities such as
    // &amp; when the server reads markup.
    EXPECT_EQ(all.front().summary, "正在解压 a&<b>.zip");
    std::string folder = markup ? dir / "work/a&amp;&lt;b&gt; (1)" : dir / "work/a&<b>";
    EXPECT_EQ(all.back().body, "已解压到 " + folder);
  }
}

TEST_F(ExtractHere, WithoutANotificationServerTheJobStillRunsAndSaysSoOnStandardError) {
  // installServer is not called here, so the private bus has no notification service to start.
  makeZip("a.zip");
  EXPECT_EQ(run("extract --here a.zip"), 0);
  EXPECT_TRUE(exists(dir / "work/a/inside.txt"));
  // The newline belongs to the expected output: the published path is printed as one line.
  EXPECT_EQ(readFile(dir / "out.txt"), dir / "work/a\n");
  EXPECT_NE(readFile(dir / "err.txt").find("tovrix: cannot show the notification: "), std::string::npos)
      << readFile(dir / "err.txt");
}

TEST_F(ExtractHere, ExtractsBesideEachSourceWhereverTheProgramRuns) {
  makeZip("a.zip");
  writeFile(dir / "elsewhere/.keep", "");
  installServer();
  // run() would start in work/, where the current folder and the archive's folder are the same, so
  // this command is spelled out to keep them apart.
  int status =
      testing::shStatus("cd " + quote(dir / "elsewhere") +
                        " && env -u DISPLAY dbus-run-session --config-file=" + quote(dir / "bus.conf") +
                        " -- " + quote(testing::tovrixBinary()) + " extract --here " +
                        quote(dir / "work/a.zip") + " </dev/null >/dev/null 2>&1");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(dir / "work/a/inside.txt"), "inside");
  // Finding .keep alone shows that nothing was written to the folder the program ran in.
  EXPECT_EQ(testing::listNames(dir / "elsewhere"), std::vector<std::string>{".keep"});
}

}  // namespace
}  // namespace tovrix
