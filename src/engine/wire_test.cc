/*
 * Checks the wire unit from both sides by exact text. Outgoing records are dumped and compared as
 * whole strings, so key order, number form and the absence of extra keys all count. Incoming jobs
 * start from the object that pageJob builds; a test changes the fields it cares about and passes
 * the result to jobFromJson, then looks at the decoded fields or the error sentence. Table rows
 * carry a name or label that is printed on failure, so a broken case can be found without a
 * debugger.
 */
#include "engine/wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovrix {
namespace {

using nlohmann::json;

// The fields without a key are set to values other than their defaults, so one that slipped into
// the JSON would change the text. The count of 5000 beside two rows shows that it comes from the
// field and not from the length of the list. The second size is 2^64 - 1, which would come out
// negative if it passed through a signed type.
TEST(Wire, ListingCarriesOnlyFormatCountAndRows) {
  Listing listing;
  listing.format = "ZIP";
  listing.kind = "zip";
  listing.stream = StreamKind::kLz4;
  listing.unknown = true;
  listing.rows = {{"a.txt", 3, false}, {"子目录/b.bin", 18446744073709551615ULL, true}};
  listing.count = 5000;
  listing.total = 99;
  listing.encrypted = true;
  listing.linkedZIP = true;
  EXPECT_EQ(wire::dump(wire::toJson(listing)),
            R"({"format":"ZIP","count":5000,"rows":[{"name":"a.txt","size":3,"locked":false},)"
            R"({"name":"子目录/b.bin","size":18446744073709551615,"locked":true}]})");
}

// With no rows the key must still hold an empty array: a JSON value that is never filled would
// dump as null, and a page looping over it would break.
TEST(Wire, EmptyListingHasAnEmptyRowList) {
  EXPECT_EQ(wire::dump(wire::toJson(Listing{})), R"({"format":"","count":0,"rows":[]})");
}

// Speed is a double and so dumps as 0.0, while the integer p dumps as 0. The file size 1 << 40 is
// 1099511627776, which shows that sizes past 32 bits survive.
TEST(Wire, Records) {
  static const struct {
    const char* name;
    wire::ordered_json value;
    const char* expected;
  } cases[] = {
      {"progress", wire::toJson(Progress{42, 1536.5}), R"({"p":42,"speed":1536.5})"},
      {"progress at 0", wire::toJson(Progress{0, 0}), R"({"p":0,"speed":0.0})"},
      {"file", wire::toJson(SourceInfo{int64_t(1) << 40, false}),
       R"({"bytes":1099511627776,"directory":false})"},
      {"folder", wire::toJson(SourceInfo{0, true}), R"({"bytes":0,"directory":true})"},
      {"archive", wire::toJson(ArchiveInfo{"RAR5", 3, 300, false, 12, 18446744073709551615ULL, true}),
       R"({"format":"RAR5","volumes":3,"volumeBytes":300,"unknown":false,"count":12,)"
       R"("expanded":18446744073709551615,"encrypted":true})"},
      {"disc image", wire::toJson(ArchiveInfo{"CSO · 光盘镜像", 0, 0, true, 0, 0, false}),
       R"({"format":"CSO · 光盘镜像","volumes":0,"volumeBytes":0,"unknown":true,"count":0,)"
       R"("expanded":0,"encrypted":false})"},
      {"paths", wire::toJson(std::vector<std::string>{"/a/b c.zip", "/文件/d.7z"}),
       R"(["/a/b c.zip","/文件/d.7z"])"},
      {"no paths", wire::toJson(std::vector<std::string>{}), "[]"},
      {"path", wire::toJson(std::string("/out/x (1).zip")), R"("/out/x (1).zip")"},
      {"error", wire::errorJson(Error::user("结果不可用")), R"("结果不可用")"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::dump(c.value), c.expected) << c.name;
}

// An ordered object appends new keys behind those it holds, so update leaves bytes and directory
// in front and adds the archive's keys in their own order.
TEST(Wire, SummariesMergeInTheCommandLinesOrder) {
  wire::ordered_json out = wire::toJson(SourceInfo{7, false});
  out.update(wire::toJson(ArchiveInfo{"7Z", 0, 0, false, 1, 9, false}));
  EXPECT_EQ(wire::dump(out),
            R"({"bytes":7,"directory":false,"format":"7Z","volumes":0,"volumeBytes":0,"unknown":false,)"
            R"("count":1,"expanded":9,"encrypted":false})");
}

// Replacement goes by broken sequence: the four bytes of the GBK name cannot begin or continue
// anything valid and give four marks, while the cut-off pair E6 88 is one unfinished character and
// gives one. The literal with the stray byte is split because a hex escape would otherwise take
// the following b as another digit.
TEST(Wire, TextsThatAreNotUtf8AreMended) {
  static const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "plain.txt", "plain.txt"},
      {"chinese", "报告 2024.txt", "报告 2024.txt"},
      {"four-byte", "\xF0\x9F\x93\xA6.zip", "\xF0\x9F\x93\xA6.zip"},
      {"stray byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"GBK name", "\xB2\xE2\xCA\xD4.txt", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
      {"cut short at the end", "x\xE6\x88", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::mendUtf8(c.in), c.out) << c.name;

  // Forms that decoders must refuse come out mended and dumpable too.
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\x80"}) {
    // The inputs are an overlong slash, a surrogate, a code point above U+10FFFF and an overlong
    // null. Only the presence of a mark is asked for, not how many there are.
    std::string mended = wire::mendUtf8(bad);
    EXPECT_NE(mended, bad);
    EXPECT_NE(mended.find("\xEF\xBF\xBD"), std::string::npos);
  }
  // The same mending has to happen inside a record, since row names come from archives in whatever
  // encoding they were stored.
  Listing listing;
  listing.rows = {{"\xB2\xE2.txt", 1, false}};
  EXPECT_EQ(wire::dump(wire::toJson(listing)),
            "{\"format\":\"\",\"count\":0,\"rows\":[{\"name\":\"\xEF\xBF\xBD\xEF\xBF\xBD.txt\",\"size\":1,"
            "\"locked\":false}]}");
}

// The state and output keys are not part of a job and are there to prove that extra keys do no
// harm. Each call parses a fresh object, so a test may change its copy freely.
json pageJob() {
  return json::parse(R"({"mode":"pack","file":"/src/a b","folder":"","deep":false,"media":true,)"
                     R"("password":"密码","format":"7z","level":9,"state":"已取消","output":"/x"})");
}

TEST(Wire, JobFromThePage) {
  auto job = wire::jobFromJson(pageJob());
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(job->mode, JobMode::kPack);
  EXPECT_EQ(job->file, "/src/a b");
  EXPECT_EQ(job->folder, "");
  EXPECT_FALSE(job->deep);
  EXPECT_TRUE(job->media);
  EXPECT_EQ(job->password, "密码");
  EXPECT_EQ(job->format, PackFormat::k7z);
  EXPECT_EQ(job->level, 9);
}

// Optional means the key may be absent, which leaves the text empty. A key that is present must
// still be a text, so the number 936 is refused.
TEST(Wire, JobEncodingIsOptional) {
  auto chosen = wire::jobFromJson(pageJob());
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->encoding, "") << "chosen from the names";
  json page = pageJob();
  page["encoding"] = "gbk";
  auto given = wire::jobFromJson(page);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->encoding, "gbk");
  page["encoding"] = 936;
  auto mistyped = wire::jobFromJson(page);
  ASSERT_FALSE(mistyped.ok());
  EXPECT_EQ(mistyped.error().text(), "任务参数无效");
}

// Decoding looks at types and not at meaning: level 3 arrives unchanged, and the additional depth
// key does not make the object invalid.
TEST(Wire, JobKeepsOutOfRangeValuesForTheJobToRefuse) {
  json page = pageJob();
  page["level"] = 3;
  page["depth"] = 4;
  auto job = wire::jobFromJson(page);
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(job->level, 3);
}

// Matching is case-sensitive, and the two fields fail with different sentences: a bad mode is a
// bad job, a bad format is a bad packing parameter. An empty format is refused even though the key
// is present.
TEST(Wire, ModeAndFormatAreReadExactly) {
  static const struct {
    const char* mode;
    const char* format;
    const char* error;  // null: accepted
  } cases[] = {
      {"extract", "zip", nullptr}, {"extract", "rar", nullptr}, {"pack", "7z", nullptr},
      {"Extract", "zip", "任务参数无效"}, {"unpack", "zip", "任务参数无效"},
      {"pack", "ZIP", "压缩参数无效"}, {"pack", "", "压缩参数无效"},
  };
  for (const auto& c : cases) {
    json page = pageJob();
    page["mode"] = c.mode;
    page["format"] = c.format;
    auto job = wire::jobFromJson(page);
    std::string label = std::string(c.mode) + "/" + c.format;
    if (c.error) {
      // An accepted job yields an empty text here, so the comparison fails cleanly without asking
      // a successful result for its error.
      EXPECT_EQ(job.ok() ? "" : job.error().text(), c.error) << label;
    } else {
      EXPECT_TRUE(job.ok()) << label;
    }
  }
}

// Each row spoils one thing in an otherwise good job. The large level 4294967301 is 2^32 + 5 and
// would turn into a plausible 5 if cut to 32 bits, so the range has to be checked before
// narrowing; the negative row does the same below zero.
TEST(Wire, BadJobObjects) {
  static const struct {
    const char* name;
    std::function<void(json&)> change;
  } cases[] = {
      {"not an object", [](json& j) { j = json::array({1}); }},
      {"null", [](json& j) { j = nullptr; }},
      {"no mode", [](json& j) { j.erase("mode"); }},
      {"no file", [](json& j) { j.erase("file"); }},
      {"no folder", [](json& j) { j.erase("folder"); }},
      {"no deep", [](json& j) { j.erase("deep"); }},
      {"no media", [](json& j) { j.erase("media"); }},
      {"no password", [](json& j) { j.erase("password"); }},
      {"no format", [](json& j) { j.erase("format"); }},
      {"no level", [](json& j) { j.erase("level"); }},
      {"deep as text", [](json& j) { j["deep"] = "true"; }},
      {"media as number", [](json& j) { j["media"] = 1; }},
      {"file null", [](json& j) { j["file"] = nullptr; }},
      {"folder as list", [](json& j) { j["folder"] = json::array(); }},
      {"password as number", [](json& j) { j["password"] = 1234; }},
      {"level as text", [](json& j) { j["level"] = "5"; }},
      {"level fractional", [](json& j) { j["level"] = 5.5; }},
      {"level too large", [](json& j) { j["level"] = 4294967301ULL; }},
      {"level too small", [](json& j) { j["level"] = -4294967301LL; }},
  };
  for (const auto& c : cases) {
    json page = pageJob();
    c.change(page);
    auto job = wire::jobFromJson(page);
    ASSERT_FALSE(job.ok()) << c.name;
    EXPECT_EQ(job.error().text(), "任务参数无效") << c.name;
  }
}

TEST(Wire, CallArguments) {
  json args = json::parse(R"(["/a.zip", ["/b", "/c"], {"x":1}, 5])");
  EXPECT_EQ(wire::textArg(args, 0).value(), "/a.zip");
  EXPECT_EQ(wire::textListArg(args, 1).value(), (std::vector<std::string>{"/b", "/c"}));
  // An empty list is a valid argument, unlike a missing one.
  EXPECT_EQ(wire::textListArg(json::parse("[[]]"), 0).value(), std::vector<std::string>{});

  // The table keeps only the status because the three readers return different result types. An
  // object with the key "0" must not pass for an array, and one bad item spoils a whole list.
  static const struct {
    const char* name;
    Status status;
  } cases[] = {
      {"text missing", wire::textArg(args, 4).status()},
      {"text is a list", wire::textArg(args, 1).status()},
      {"text is a number", wire::textArg(args, 3).status()},
      {"arguments not a list", wire::textArg(json::object({{"0", "/a"}}), 0).status()},
      {"list is a text", wire::textListArg(args, 0).status()},
      {"list holds a number", wire::textListArg(json::parse(R"([["/a", 1]])"), 0).status()},
      {"list holds null", wire::textListArg(json::parse(R"([[null]])"), 0).status()},
      {"job missing", wire::jobArg(args, 9).status()},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.name;
    EXPECT_EQ(c.status.text(), "参数无效") << c.name;
  }
  // Item 2 is an object, so it gets as far as job decoding and fails with the job's sentence
  // instead of the argument's.
  auto job = wire::jobArg(args, 2);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().text(), "任务参数无效");
}

}  // namespace
}  // namespace tovrix
