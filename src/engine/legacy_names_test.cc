// ZIP archives whose names are stored without the UTF-8 flag, as Windows
// packers write them: listed and extracted under their decoded names.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/messages.h"
#include "base/paths.h"
#include "engine/engine.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::listNames;
using testing::RawZipEntry;
using testing::readFile;
using testing::Scratch;
using testing::writeFile;

std::string encode(const std::string& text, const std::string& code_page) {
  return testing::encodeText(text, code_page);
}

// One archive: its names as a packer in `code_page` stores them.
struct Group {
  const char* what;
  const char* code_page;           // the packer's; "UTF-8" stores the UTF-8 bytes
  std::vector<std::string> names;  // UTF-8; a trailing "/" makes a folder
  std::string format;              // the listing's format line
};

class LegacyNames : public ::testing::Test, public testing::ZipWays {
 protected:
  std::string makeZip(const std::vector<RawZipEntry>& entries) {
    std::string path = scratch / ("a" + std::to_string(++made) + ".zip");
    writeFile(path, testing::rawZip(entries));
    return path;
  }
  std::string makeZip(const Group& group) {
    std::vector<RawZipEntry> entries;
    for (const auto& name : group.names) {
      bool folder = name.back() == '/';
      entries.push_back(RawZipEntry{encode(name, group.code_page), folder ? "" : "data of " + name});
    }
    return makeZip(entries);
  }
  Result<std::string> extract(const std::string& zip, const std::string& folder,
                              const std::string& encoding = "") {
    Job job;
    job.keepFolder = true;  // the names are read inside the published folder
    job.mode = JobMode::kExtract;
    job.file = zip;
    job.folder = folder;
    job.encoding = encoding;
    return engine.execute(Context::background(), nullptr, job);
  }
  static std::vector<std::string> rowNames(const Listing& listing) {
    std::vector<std::string> out;
    for (const Entry& row : listing.rows) out.push_back(row.name);
    return out;
  }
  // The names as the listing shows them: folders without their "/".
  static std::vector<std::string> shown(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (std::string name : names) {
      if (name.back() == '/') name.pop_back();
      out.push_back(name);
    }
    return out;
  }
  // The tree an extraction makes: every folder on the way, sorted.
  static std::vector<std::string> tree(const std::vector<std::string>& names) {
    std::set<std::string> out;
    for (const std::string& name : names) {
      for (size_t pos = name.find('/'); pos != std::string::npos; pos = name.find('/', pos + 1)) {
        out.insert(name.substr(0, pos + 1));
      }
      out.insert(name);
    }
    return {out.begin(), out.end()};
  }

  Scratch scratch;
  int made = 0;
  Engine engine = testing::realEngine();
};

INSTANTIATE_TEST_SUITE_P(Zip, LegacyNames, ::testing::ValuesIn(testing::kZipWays), testing::zipWayName);

TEST_P(LegacyNames, EachCodePageListsAndExtractsUnderItsNames) {
  const Group groups[] = {
      {"GBK", "GB18030", {"中文目录/", "中文目录/测试文件.txt", "照片/2024年春节.jpg"}, "ZIP · GBK"},
      {"GBK with 0x5C trail bytes",
       "GB18030",
       {"乗车指南.txt", "说明/誠信守则.doc", "淺色背景.png"},
       "ZIP · GBK"},
      {"Shift-JIS", "CP932", {"日本語.txt", "表.txt"}, "ZIP · Shift-JIS"},
      {"Big5", "BIG5", {"繁體中文/", "繁體中文/說明.txt", "資料.doc"}, "ZIP · Big5"},
      {"CP866", "CP866", {"Документы/отчёт.txt"}, "ZIP · CP866"},
      {"CP437", "CP437", {"Café.txt"}, "ZIP · CP437"},
      {"UTF-8 without the flag", "UTF-8", {"中文目录/测试文件.txt", "Café.txt"}, "ZIP"},
      {"ASCII and GBK", "GB18030", {"readme.txt", "src/main.c", "文档/说明.txt"}, "ZIP · GBK"},
      {"ASCII only", "GB18030", {"readme.txt", "src/main.c"}, "ZIP"},
      // Valid UTF-8 stays UTF-8 even where GBK would read it as ideographs.
      {"UTF-8 Western without the flag", "UTF-8", {"ÄÖÜäöüßćçĉéèêëē.txt", "Straße/Grüße.txt"}, "ZIP"},
      // CP437 (the ZIP default) and CP866 tie on these; the Latin reading wins.
      {"CP437 Western", "CP437", {"filename_with_æoå.txt"}, "ZIP · CP437"},
      {"Windows-1252", "CP1252", {"Café crème.txt", "Résumé/Noël.doc"}, "ZIP · Windows-1252"},
  };
  for (const Group& group : groups) {
    SCOPED_TRACE(group.what);
    std::string zip = makeZip(group);
    Listing listing;
    ASSERT_TRUE(engine.list(Context::background(), zip, "", &listing).ok());
    EXPECT_EQ(listing.format, group.format);
    EXPECT_EQ(rowNames(listing), shown(group.names));

    std::string out = scratch / (std::string("out-") + std::to_string(made));
    testing::sh("mkdir -p " + testing::quote(out));
    auto published = extract(zip, out);
    ASSERT_TRUE(published.ok()) << published.error().text();
    EXPECT_EQ(listNames(*published, true), tree(group.names));
    for (const std::string& name : group.names) {
      if (name.back() != '/') {
        EXPECT_EQ(readFile(*published + "/" + name), "data of " + name);
      }
    }
    EXPECT_EQ(listNames(out), std::vector<std::string>{std::string(baseName(*published))}) << "nothing else";
  }
}

TEST_P(LegacyNames, UnicodeNamesAreTakenAsTheyAre) {
  // The flag set on UTF-8 bytes, and an Info-ZIP Unicode Path field beside
  // a GBK name: both are Unicode already and are never decoded again.
  std::string zip = makeZip({
      RawZipEntry{"中文/说明.txt", "flagged", true},
      RawZipEntry{encode("测试.txt", "GB18030"), "extra field", false, "测试.txt"},
      RawZipEntry{"plain.txt", "ascii"},
  });
  Listing listing;
  ASSERT_TRUE(engine.list(Context::background(), zip, "", &listing).ok());
  EXPECT_EQ(listing.format, "ZIP");
  EXPECT_EQ(rowNames(listing), (std::vector<std::string>{"中文/说明.txt", "测试.txt", "plain.txt"}));
  auto published = extract(zip, scratch.path());
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(listNames(*published, true),
            (std::vector<std::string>{"plain.txt", "中文/", "中文/说明.txt", "测试.txt"}));
  EXPECT_EQ(readFile(*published + "/测试.txt"), "extra field");
}

// The Info-ZIP Unicode Path field names the entry whatever the stored
// bytes decode to, also in an archive with links, and beside names that
// have no such field.
TEST_P(LegacyNames, UnicodePathFieldsNameTheirEntriesOnEveryRoute) {
  for (bool with_link : {false, true}) {
    SCOPED_TRACE(with_link ? "with a link" : "without links");
    std::vector<RawZipEntry> entries = {
        RawZipEntry{"File 1 - a.txt", "one"},
        RawZipEntry{encode("File 2 - ö.txt", "CP437"), "two", false, "File 2 - ö.txt"},
        RawZipEntry{encode("Füße.txt", "CP437"), "three"},
    };
    if (with_link) {
      RawZipEntry link{"link", "File 1 - a.txt"};
      link.unix_mode = 0120777;
      entries.push_back(link);
    }
    std::string zip = makeZip(entries);
    std::string out = scratch / ("unicode-" + std::to_string(made));
    testing::sh("mkdir -p " + testing::quote(out));
    auto published = extract(zip, out);
    ASSERT_TRUE(published.ok()) << published.error().text();
    EXPECT_EQ(readFile(*published + "/File 2 - ö.txt"), "two");
    EXPECT_EQ(readFile(*published + "/Füße.txt"), "three");
  }
}

// Where bsdtar, 7-Zip and unzip agree on what a name is, ours is theirs:
// UTF-8 without the flag (bsdtar and 7-Zip; unzip writes its CP437
// reading), and a Unicode Path field whose CRC matches (all three). Names
// stored in CP437 itself are written raw by all of them (bytes that are
// no UTF-8); those come out decoded, as EachCodePageListsAndExtractsUnderItsNames shows.
TEST_P(LegacyNames, WhereTheReferenceToolsAgreeTheTreeIsTheirs) {
  static const struct {
    const char* what;
    std::vector<RawZipEntry> entries;
    bool unzip_agrees;
  } cases[] = {
      {"UTF-8 without the flag",
       {RawZipEntry{"ÄÖÜäöüßćçĉéèêëē.txt", "a"}, RawZipEntry{"Straße/Grüße.txt", "b"}},
       false},
      {"Unicode Path fields",
       {RawZipEntry{"File 1 - a.txt", "one"},
        RawZipEntry{encode("File 2 - ö.txt", "CP437"), "two", false, "File 2 - ö.txt"},
        RawZipEntry{encode("数据/表.txt", "GB18030"), "three", false, "数据/表.txt"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zip = makeZip(c.entries);
    const std::string refs = scratch / ("refs-" + std::to_string(made));
    const std::string q = testing::quote(zip);
    testing::sh("mkdir -p " + refs + "/bsdtar " + refs + "/7zz " + refs + "/unzip && cd " + refs +
                "/bsdtar && LC_ALL=C.UTF-8 bsdtar -xf " + q + " && cd ../7zz && " +
                testing::quote(testing::realEnginePath()) + " x -bd -bso0 " + q + " && cd ../unzip && unzip -qq " + q);
    const auto bsdtar = testing::listTree(refs + "/bsdtar");
    ASSERT_EQ(bsdtar, testing::listTree(refs + "/7zz"));
    EXPECT_EQ(bsdtar == testing::listTree(refs + "/unzip"), c.unzip_agrees);

    const std::string out = scratch / ("agree-" + std::to_string(made));
    testing::sh("mkdir -p " + testing::quote(out));
    auto published = extract(zip, out);
    ASSERT_TRUE(published.ok()) << published.error().text();
    EXPECT_EQ(testing::listTree(*published), bsdtar);
  }
}

TEST_P(LegacyNames, TheRequestedCodePageWins) {
  std::string zip = makeZip(Group{"", "GB18030", {"中文目录/测试文件.txt"}, ""});
  Listing listing;
  ASSERT_TRUE(engine.list(Context::background(), zip, "", &listing, "cp437").ok());
  EXPECT_EQ(listing.format, "ZIP · CP437");
  EXPECT_EQ(rowNames(listing), (std::vector<std::string>{"╓╨╬──┐┬╝/▓Γ╩╘╬─╝■.txt"}));
  ASSERT_TRUE(engine.list(Context::background(), zip, "", &listing, "GBK").ok());
  EXPECT_EQ(rowNames(listing), (std::vector<std::string>{"中文目录/测试文件.txt"}));

  auto published = extract(zip, scratch.path(), "cp437");
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(listNames(*published, true), (std::vector<std::string>{"╓╨╬──┐┬╝/", "╓╨╬──┐┬╝/▓Γ╩╘╬─╝■.txt"}));
}

TEST_P(LegacyNames, ANameTheCodePageCannotDecodeIsRefused) {
  std::string zip = makeZip(Group{"", "GB18030", {"中文目录/测试文件.txt"}, ""});
  std::string out = scratch / "out";
  testing::sh("mkdir -p " + testing::quote(out));
  Listing listing;
  Status listed = engine.list(Context::background(), zip, "", &listing, "utf-8");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), msg::kUndecodableName);
  auto published = extract(zip, out, "utf-8");
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().text(), msg::kUndecodableName);
  EXPECT_TRUE(listNames(out).empty()) << "nothing written";

  Status unknown = engine.list(Context::background(), zip, "", &listing, "ebcdic");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), std::string(msg::kUnknownEncoding) + "ebcdic");
}

TEST_P(LegacyNames, ADecodedBackslashOrParentIsRefused) {
  // "..\" before a GBK name: no trail byte takes the 0x5C, so it is a real
  // backslash once decoded.
  const std::string names[] = {"..\\" + encode("测试.txt", "GB18030"),
                               encode("目录", "GB18030") + "/../../" + encode("逃逸.txt", "GB18030")};
  for (const std::string& name : names) {
    std::string zip = makeZip({RawZipEntry{name, "x"}});
    std::string out = scratch / ("out" + std::to_string(made));
    testing::sh("mkdir -p " + testing::quote(out));
    Listing listing;
    Status listed = engine.list(Context::background(), zip, "", &listing);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().text(), msg::kUnsafePath);
    auto published = extract(zip, out);
    ASSERT_FALSE(published.ok());
    EXPECT_EQ(published.error().text(), msg::kUnsafePath);
    EXPECT_TRUE(listNames(out).empty()) << "nothing written";
  }
}

// Legacy names are checked as they will be written, decoded, before
// anything is: a name of 200 GBK bytes is 300 bytes of UTF-8, more than a
// name may have, and a folder and a file of one decoded name cannot both be
// written (the engine would rename one and leave it undecoded).
TEST_P(LegacyNames, DecodedNamesAreMeasuredAndComparedBeforeWriting) {
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "资";
  ASSERT_EQ(encode(long_name, "GB18030").size(), 200u);
  const struct {
    const char* what;
    std::vector<std::string> names;
    const char* error;
  } cases[] = {
      {"a name too long once decoded", {"短.txt", long_name + ".txt"}, msg::kNameOver255},
      {"a folder and a file of one name", {"资料/", "资料/说明.txt", "资料"}, msg::kDecodedNameTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = makeZip(Group{"", "GB18030", c.names, ""});
    std::string out = scratch / ("out" + std::to_string(made));
    testing::sh("mkdir -p " + testing::quote(out));
    auto published = extract(zip, out);
    ASSERT_FALSE(published.ok()) << *published;
    EXPECT_EQ(published.error().text(), c.error);
    EXPECT_TRUE(listNames(out).empty()) << "nothing written";
  }
}

TEST_P(LegacyNames, TheExtractorForLinkedZipsUsesTheDecodedNames) {
  RawZipEntry link("link", "docs/a.txt");
  link.unix_mode = 0120777;
  std::string zip =
      makeZip({RawZipEntry{"docs/a.txt", "a"}, RawZipEntry{encode("文档/说明.txt", "GB18030"), "gbk"}, link});
  Listing listing;
  ASSERT_TRUE(engine.list(Context::background(), zip, "", &listing).ok());
  EXPECT_TRUE(listing.linkedZIP);
  EXPECT_EQ(listing.format, "ZIP · GBK");
  EXPECT_EQ(rowNames(listing), (std::vector<std::string>{"docs/a.txt", "文档/说明.txt", "link"}));
  auto published = extract(zip, scratch.path());
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(listNames(*published), (std::vector<std::string>{"docs", "link", "文档"}));
  EXPECT_EQ(listNames(*published + "/文档"), std::vector<std::string>{"说明.txt"});
  EXPECT_EQ(readFile(*published + "/文档/说明.txt"), "gbk");
  EXPECT_EQ(std::filesystem::read_symlink(*published + "/link").string(), "docs/a.txt");
}

TEST_P(LegacyNames, NestedZipsDecideOnTheirOwn) {
  // The outer archive is read as CP866 as asked; the GBK archive inside it
  // still gets its own choice.
  std::string inner = testing::rawZip({RawZipEntry{encode("中文目录/测试文件.txt", "GB18030"), "inner"}});
  std::string outer = makeZip({RawZipEntry{encode("Документы/", "CP866"), ""},
                               RawZipEntry{encode("Документы/", "CP866") + "inner.zip", inner}});
  Job job;
  job.mode = JobMode::kExtract;
  job.file = outer;
  job.folder = scratch.path();
  job.deep = true;
  job.encoding = "cp866";
  auto published = engine.execute(Context::background(), nullptr, job);
  ASSERT_TRUE(published.ok()) << published.error().text();
  // Each layer's one folder is published by itself: the outer archive's
  // folder in the destination, the inner archive's in its place.
  EXPECT_EQ(*published, scratch / "Документы");
  EXPECT_EQ(readFile(*published + "/中文目录/测试文件.txt"), "inner");
}

TEST_P(LegacyNames, SevenZipNamesAreUntouched) {
  writeFile(scratch / "src/中文/说明.txt", "seven");
  std::string archive = scratch / "a.7z";
  testing::sh("cd " + testing::quote(scratch / "src") + " && " + testing::quote(testing::realEnginePath()) +
              " a -t7z " + testing::quote(archive) + " 中文 >/dev/null");
  Listing listing;
  ASSERT_TRUE(engine.list(Context::background(), archive, "", &listing).ok());
  EXPECT_EQ(listing.format, "7Z");
  EXPECT_TRUE(listing.codePage.empty());
  EXPECT_TRUE(listing.decoded.empty());
}

}  // namespace
}  // namespace tovrix
