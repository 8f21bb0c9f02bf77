// Browsing and testing whole archives on every route, against the real
// engine and archives made here by the usual packers.
#include "engine/contents.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "archive/own_headers_test.h"
#include "sys/file.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::listNames;
using testing::quote;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

std::string fixture(const std::string& name) { return std::string(TOVRIX_TEST_DATA) + "/fixtures/rar/" + name; }

// Gives a folder's direct children in the catalogue's name order. The slash put after a folder's
// name lets one comparison with a list of strings check names, order and folder type together. A
// folder that can't be read fails the test and yields an empty list, so the result is not
// dereferenced.
std::vector<std::string> childNames(const Contents& contents, const std::string& folder) {
  std::vector<std::string> out;
  auto children = contents.catalogue.children(folder, SortKey::kName, false);
  EXPECT_TRUE(children.ok()) << folder;
  if (!children.ok()) return out;
  for (const CatalogueEntry* entry : *children) {
    out.push_back(std::string(entryName(*entry)) + (entry->type == EntryType::kFolder ? "/" : ""));
  }
  return out;
}

// The temporary folder is ours, so the tests see that nothing stays behind.
class Contents_ : public ::testing::Test {
 protected:
  // Runs before each test. The environment variable is set before any archive is opened, and child
  // processes inherit it, so what the shell commands put in the temporary folder lands in `tmp` as
  // well.
  void SetUp() override {
    // TearDown expects to find exactly this name. Since it starts with a dot, the check also
    // proves that hidden names are listed, so a hidden folder left behind would show up.
    writeFile(tmp / ".keep", "");
    setenv("TMPDIR", tmp.path().c_str(), 1);
    // One tree, packed by each packer.
    writeFile(dir / "tree/文档/报告.txt", "report body");
    writeFile(dir / "tree/文档/草稿/初稿.txt", "draft");
    writeFile(dir / "tree/empty.bin", "");
    // 5000 equal bytes deflate to far less, which the packed size check of the ZIP case relies on.
    writeFile(dir / "tree/z.dat", std::string(5000, 'z'));
    // The link's target is relative and lies in the same tree, so it still resolves inside
    // whatever archive the tree is packed into. The empty folder reaches a catalogue only through
    // its own entry, as no file path passes through it.
    sh("mkdir -p " + quote(dir / "tree/空文件夹") + " && ln -s z.dat " + quote(dir / "tree/link"));
  }
  void TearDown() override {
    // Runs while `tmp` still exists, because the fixture's members are destroyed only after
    // TearDown.
    EXPECT_EQ(listNames(tmp.path()), std::vector<std::string>{".keep"}) << "temporary folders left behind";
    unsetenv("TMPDIR");
  }
  Status open(const std::string& path, Contents* out, const std::string& password = "") {
    return openContents(engine, Context::background(), path, password, "", out);
  }
  Status test(const std::string& path, const std::string& password = "") {
    return testArchive(engine, Context::background(), path, password, "", nullptr);
  }
  // Packers run inside the tree so that entry names are relative to it; an archive written to
  // `../` lands in `dir`, outside the tree being packed.
  std::string in(const std::string& command) { return "cd " + quote(dir / "tree") + " && " + command; }

  Scratch dir;
  Scratch tmp;
  Engine engine = testing::realEngine();
};

TEST_F(Contents_, EveryRouteShowsFoldersFilesAndLinksAsTheyAre) {
  const std::string z = quote(engine.path);
  const struct {
    const char* name;
    std::string make;
    const char* route;
  } cases[] = {
      {"a.zip", in("zip -qry ../a.zip ."), "zip"},
      {"a.tar", in("tar cf ../a.tar *"), "tar"},
      {"a.tar.gz", in("tar czf ../a.tar.gz *"), "tar"},
      {"a.tar.xz", in("tar cJf ../a.tar.xz ./*"), "tar"},
      {"a.7z", in(z + " a -snl -bd ../a.7z . >/dev/null"), "engine-links"},
  };
  for (const auto& c : cases) {
    sh(c.make);
    Contents contents;
    Status s = open(dir / c.name, &contents);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.text();
    EXPECT_EQ(contents.route, c.route) << c.name;
    EXPECT_TRUE(contents.catalogue.complete());
    // Folders come before files, and names are ordered within each group, so `空文件夹/` stands ahead
    // of `empty.bin`.
    EXPECT_EQ(childNames(contents, ""),
              (std::vector<std::string>{"文档/", "空文件夹/", "empty.bin", "link", "z.dat"}))
        << c.name;
    EXPECT_EQ(childNames(contents, "文档"), (std::vector<std::string>{"草稿/", "报告.txt"})) << c.name;
    const CatalogueEntry* link = contents.catalogue.find("link");
    ASSERT_NE(link, nullptr) << c.name;
    EXPECT_EQ(link->type, EntryType::kLink) << c.name;
    const CatalogueEntry* big = contents.catalogue.find("z.dat");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->size, 5000u) << c.name;
    // The files were written moments ago, so a lower bound in September 2001, as Unix time, is
    // enough to catch a time left at zero.
    EXPECT_GT(big->modified, 1000000000) << c.name;
    if (std::string(c.route) == "zip") {
      ASSERT_TRUE(big->packed.has_value());
      EXPECT_LT(*big->packed, 5000u);
    }
    int64_t found = 0;
    // Only the file matches: its folder `草稿` shares just one of the two characters searched for.
    // The hit lies two folders deep, so the search has to reach below the top level.
    auto hits = contents.catalogue.search("初稿", 10, &found);
    ASSERT_EQ(hits.size(), 1u) << c.name;
    EXPECT_EQ(hits[0]->path, "文档/草稿/初稿.txt");
    EXPECT_EQ(entryFolder(*hits[0]), "文档/草稿");
  }
}

TEST_F(Contents_, RarArchivesFromTheirFixtures) {
  Contents contents;
  Status s = open(fixture("chinese.rar"), &contents);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(childNames(contents, ""), std::vector<std::string>{"资料/"});
  EXPECT_EQ(childNames(contents, "资料"), std::vector<std::string>{"说明文档.txt"});
  EXPECT_EQ(contents.catalogue.find("资料/说明文档.txt")->size, 28u);

  // Encrypted headers: the password opens them, none asks for it.
  s = open(fixture("secret.rar"), &contents);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "请输入解压密码");
  // `contents` has already held another archive. Finding `note.txt` alone below shows that opening
  // replaces the earlier catalogue instead of adding to it.
  s = open(fixture("secret.rar"), &contents, "secret");
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(childNames(contents, ""), std::vector<std::string>{"note.txt"});
  EXPECT_TRUE(contents.catalogue.find("note.txt")->encrypted);

  // Any volume of a set shows the whole set.
  for (int i = 1; i <= 3; ++i) {
    // The copies share one folder and one `film.partN.rar` naming pattern, which is how the other
    // volumes can be found from the second one, opened below.
    sh("cp " + quote(fixture("film.vol" + std::to_string(i) + ".rar")) + " " +
       quote(dir / ("film.part" + std::to_string(i) + ".rar")));
  }
  s = open(dir / "film.part2.rar", &contents);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(childNames(contents, "film"), (std::vector<std::string>{"a.bin", "readme.txt"}));
  EXPECT_EQ(contents.catalogue.find("film/a.bin")->size, 45000u);
}

// Every entry of a catalogue, made-up folders included, in path order.
std::vector<const CatalogueEntry*> everyEntry(const Catalogue& catalogue) {
  // Walks the tree with a stack of folders still to read, starting at the root. The pointers are
  // borrowed, so the catalogue must outlive the result.
  std::vector<const CatalogueEntry*> out;
  std::vector<std::string> folders = {""};
  while (!folders.empty()) {
    std::string folder = std::move(folders.back());
    folders.pop_back();
    auto children = catalogue.children(folder, SortKey::kName, false);
    EXPECT_TRUE(children.ok()) << folder;
    if (!children.ok()) break;
    for (const CatalogueEntry* entry : *children) {
      out.push_back(entry);
      if (entry->type == EntryType::kFolder) folders.push_back(entry->path);
    }
  }
  // The stack visits folders in no useful order; sorting by path lets two catalogues be compared
  // index by index.
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->path < b->path; });
  return out;
}

// RAR 5 as Windows packers and others write times: a Windows file time in
// the time record, the header's Unix time, and time records without a
// modification time or cut short, which leave the header's.
std::string windowsTimesRar() {
  using testing::Rar5File;
  using testing::rar5Record;
  using testing::vint;
  // A Windows file time counts 100-nanosecond ticks from 1601. Dividing by 10,000,000 and taking
  // off 11,644,473,600 seconds leaves 981156645.7 as Unix time, so the fraction is tested too.
  const std::string filetime = testing::le64Bytes(126256302457000000ull);  // 2001-02-03 04:04:05.7 UTC
  Rar5File folder{"Docs", "", 0x10, 0, 0x01};
  folder.extra = rar5Record(3, vint(0x02) + filetime);
  Rar5File windows{"Docs/report.txt", "forty-two bytes of a report, more or less", 0x20, 0};
  windows.extra = rar5Record(3, vint(0x02) + filetime);
  Rar5File header_time{"header.txt", "unix time in the header"};
  header_time.unixTime = 1700000000;
  Rar5File hidden{"hidden.txt", "a record without a modification time"};
  hidden.unixTime = 1700000000;
  // Flag 0x04 marks a creation time. The record is well formed and holds eight bytes of time, but
  // a reader must not take them for the modification time.
  hidden.extra = rar5Record(3, vint(0x04) + filetime);
  Rar5File cut{"cut.txt", "a record cut short"};
  cut.unixTime = 1700000000;
  // The flag promises an eight-byte time, but only five bytes follow.
  cut.extra = rar5Record(3, vint(0x02) + filetime.substr(0, 5));
  Rar5File two{"two.txt", "two time records"};
  // The two records disagree, one from 2001 and one from 2020, so our reader has to settle on the
  // same one as the engine.
  two.extra = rar5Record(3, vint(0x02) + filetime) + rar5Record(3, vint(0x03) + testing::le32Bytes(1600000000));
  Rar5File unix_record{"unix.txt", "unix time and nanoseconds"};
  // 0x13 combines 0x01 for Unix time, 0x02 for a modification time and 0x10 for nanoseconds. With
  // 999999999 of them, rounding up would give 1600000001 where cutting gives 1600000000.
  unix_record.extra = rar5Record(3, vint(0x13) + testing::le32Bytes(1600000000) + testing::le32Bytes(999999999));
  return testing::rar5Archive({folder, windows, header_time, hidden, cut, two, unix_record});
}

// A 7Z or RAR 5 archive that our own header readers list is browsed from
// those headers, read once while its route is opened, and its catalogue is,
// entry by entry, the one the engine's listing gives; so is what a job
// over chosen entries reads.
TEST_F(Contents_, OwnHeaderCataloguesAreTheEnginesEntryByEntry) {
  // This tree has no link, unlike the shared one, whose 7Z takes the `engine-links` route in the
  // first test.
  writeFile(dir / "own/文档/报告.txt", "report body");
  writeFile(dir / "own/文档/草稿/初稿.txt", "draft");
  writeFile(dir / "own/empty.bin", "");
  writeFile(dir / "own/z.dat", std::string(5000, 'z'));
  writeFile(dir / "own/noise.bin", testing::sampleBytes(70000));
  // The 1965 time is negative as Unix time, and its half second tells rounding down from rounding
  // towards zero: -1.5 becomes -2 or -1. Both readers must agree on it.
  sh("mkdir -p " + quote(dir / "own/空文件夹") + " && cd " + quote(dir / "own") +
     " && touch -d '2001-02-03 04:05:06.7' z.dat && touch -d '1965-05-06 07:08:09.5' 文档/报告.txt");
  writeFile(dir / "windows.rar", windowsTimesRar());
  // The 7Z options vary what a header reader meets: solid blocks of two files with a plain header,
  // stored data, no modification times, extra times, and encrypted data. `-ppw` alone leaves the
  // names readable, so that archive opens without its password.
  const struct {
    const char* name;
    const char* options;  // for 7zz a; null for a RAR
    std::string path;
  } cases[] = {
      {"solid.7z", "-mx1", dir / "solid.7z"},
      {"blocks.7z", "-ms=2f -mhc=off", dir / "blocks.7z"},
      {"stored.7z", "-mx0 -ms=off", dir / "stored.7z"},
      {"untimed.7z", "-mtm=off", dir / "untimed.7z"},
      {"alltimes.7z", "-mtc=on -mta=on", dir / "alltimes.7z"},
      {"locked.7z", "-ppw", dir / "locked.7z"},
      {"chinese.rar", nullptr, fixture("chinese.rar")},
      {"solid.rar", nullptr, std::string(TOVRIX_TEST_DATA) + "/fixtures/rar-headers/solid.rar"},
      {"encrypted.rar", nullptr, std::string(TOVRIX_TEST_DATA) + "/fixtures/rar-headers/encrypted.rar"},
      {"extras.rar", nullptr, std::string(TOVRIX_TEST_DATA) + "/fixtures/rar-headers/extras.rar"},
      {"windows.rar", nullptr, dir / "windows.rar"},
  };
  for (const auto& c : cases) {
    if (c.options) {
      sh("cd " + quote(dir / "own") + " && " + quote(engine.path) + " a -bd " + c.options + " " + quote(c.path) +
         " . >/dev/null");
    }
    Contents contents;
    Status s = open(c.path, &contents);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.text();
    // Without this, a fallback to the engine's listing would compare the engine with itself and
    // pass.
    EXPECT_TRUE(contents.own_headers) << c.name;
    Catalogue listed;
    s = engineCatalogueOf(engine, Context::background(), c.path, "", &listed);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.text();
    EXPECT_EQ(contents.catalogue.seen(), listed.seen()) << c.name;
    std::vector<const CatalogueEntry*> own = everyEntry(contents.catalogue);
    std::vector<const CatalogueEntry*> engines = everyEntry(listed);
    // Stops here on a mismatch, because the loop below indexes both lists with one counter.
    ASSERT_EQ(own.size(), engines.size()) << c.name;
    for (size_t i = 0; i < own.size(); ++i) {
      const CatalogueEntry& a = *own[i];
      const CatalogueEntry& b = *engines[i];
      const std::string at = std::string(c.name) + ": " + b.path;
      EXPECT_EQ(a.path, b.path) << at;
      EXPECT_EQ(a.type, b.type) << at;
      EXPECT_EQ(a.size, b.size) << at;
      EXPECT_EQ(a.packed, b.packed) << at;
      EXPECT_EQ(a.modified, b.modified) << at;
      EXPECT_EQ(a.encrypted, b.encrypted) << at;
      EXPECT_EQ(a.listed, b.listed) << at;
    }

    // A job over chosen entries reads the same headers again.
    Route route;
    ASSERT_TRUE(openRoute(engine, Context::background(), RouteRequest{c.path, "", "", "", RouteDepth::kPlan}, &route).ok());
    EXPECT_TRUE(route.own_headers) << c.name;
    std::vector<std::string> top;
    auto root = listed.children("", SortKey::kName, false);
    ASSERT_TRUE(root.ok());
    // Only top-level paths are asked for, so the choice matches the full entry count only if each
    // folder is expanded down to its deepest entries.
    for (const CatalogueEntry* entry : *root) top.push_back(entry->path);
    Choice choice;
    s = chooseEntries(engine, Context::background(), route, "", top, &choice);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.text();
    uint64_t total = 0;
    // Folders are summed too, while `choice.total` counts files alone, so equality also requires
    // that folders add no bytes.
    for (const CatalogueEntry* entry : engines) total += entry->size;
    EXPECT_EQ(choice.paths.size(), engines.size()) << c.name;
    EXPECT_EQ(choice.total, total) << c.name;
  }
}

TEST_F(Contents_, EncryptedEntriesAreShownAndMarkedWithoutThePassword) {
  // Both archives use the password `pw`; in `-ppw` the first `p` belongs to the switch.
  sh(in("zip -qr -P pw ../locked.zip . && " + quote(engine.path) + " a -bd -ppw ../locked.7z . >/dev/null"));
  for (const char* name : {"locked.zip", "locked.7z"}) {
    Contents contents;
    Status s = open(dir / name, &contents);
    ASSERT_TRUE(s.ok()) << name << ": " << s.text();
    EXPECT_TRUE(contents.encrypted) << name;
    ASSERT_NE(contents.catalogue.find("z.dat"), nullptr) << name;
    EXPECT_TRUE(contents.catalogue.find("z.dat")->encrypted) << name;
    EXPECT_EQ(test(dir / name).text(), "请输入解压密码") << name;
    EXPECT_TRUE(test(dir / name, "pw").ok()) << name;
    EXPECT_EQ(test(dir / name, "wrong").text(), "请检查解压密码") << name;
  }
}

TEST_F(Contents_, AFolderOfAHundredThousandEntriesIsKeptWhole) {
  // The names 1 to 100000 go into `big`, and `-0` stores without compressing. The archive is
  // written outside `many`, so it does not pack itself.
  sh("mkdir -p " + quote(dir / "many/big") + " && cd " + quote(dir / "many/big") +
     " && seq 1 100000 | xargs touch && cd .. && echo x > lone.txt && zip -qr0 " + quote(dir / "many.zip") + " .");
  Contents contents;
  Status s = open(dir / "many.zip", &contents);
  ASSERT_TRUE(s.ok()) << s.text();
  auto big = contents.catalogue.children("big", SortKey::kName, false);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 100000u);
  EXPECT_EQ(childNames(contents, ""), (std::vector<std::string>{"big/", "lone.txt"}));
}

TEST_F(Contents_, TestSaysWholeOrNamesTheFirstDamagedEntry) {
  const std::string z = quote(engine.path);
  // The other files are too small to reach the offset damaged below; this one makes each archive
  // long enough for it.
  writeFile(dir / "tree/noise.bin", testing::sampleBytes(200000));
  sh(in("zip -qr ../a.zip . && tar czf ../a.tar.gz * && " + z + " a -snl -bd ../a.7z . >/dev/null"));
  for (const char* name : {"a.zip", "a.tar.gz", "a.7z"}) {
    Status s = test(dir / name);
    EXPECT_TRUE(s.ok()) << name << ": " << s.text();
  }
  EXPECT_TRUE(test(fixture("chinese.rar")).ok());
  EXPECT_TRUE(test(fixture("secret.rar"), "secret").ok());
  EXPECT_EQ(test(fixture("secret.rar")).text(), "请输入解压密码");

  // Bytes in the middle of the noise's compressed data, which none of the
  // directories or headers hold.
  auto damage = [&](const char* name, const char* damaged) {
    // Works on a copy, so the good archive stays intact. With `bs=1` the seek counts bytes, so
    // bytes 100000 to 100015 are overwritten. `conv=notrunc` keeps the rest; without it the file
    // would end there and the test would be of a truncated archive.
    sh("cp " + quote(dir / name) + " " + quote(dir / damaged) + " && printf 'XXXXXXXXXXXXXXXX' | dd of=" +
       quote(dir / damaged) + " bs=1 seek=100000 conv=notrunc 2>/dev/null");
  };
  damage("a.zip", "bad.zip");
  damage("a.tar.gz", "bad.tar.gz");
  damage("a.7z", "bad.7z");
  const struct {
    const char* name;
    const char* text;
  } damaged[] = {
      {"bad.zip", "压缩包已损坏：noise.bin"},
      {"bad.7z", "压缩包已损坏：noise.bin"},
  };
  for (const auto& c : damaged) {
    Status s = test(dir / c.name);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.text(), c.text) << c.name;
  }
  // A gzip stream names no entry; it is damaged all the same.
  Status s = test(dir / "bad.tar.gz");
  EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace tovrix
