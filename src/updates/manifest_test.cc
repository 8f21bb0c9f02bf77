/*
 * Feeds short JSON texts to parseManifest and checks the resulting fields or the refusal, covering
 * name matching, duplicates, nulls, wrong types, nesting depth and the range of sizes.
 */
#include "updates/manifest.h"

#include <gtest/gtest.h>

namespace tovrix::updates {
namespace {

TEST(ParseManifest, MatchesMemberNamesWithoutRegardToCase) {
  auto m = parseManifest(R"({"PRODUCT": "tovrix", "Version": "26.1218.0930", "nOtEs": "fixes\nmore",
      "unknown": [1, {"x": 2}], "Packages": {"linux-amd64": {"SIZE": 10, "Sha256": "AB"}}})");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->product, "tovrix");
  EXPECT_EQ(m->version, "26.1218.0930");
  EXPECT_EQ(m->notes, "fixes\nmore");
  ASSERT_EQ(m->packages.count("linux-amd64"), 1u);
  EXPECT_EQ(m->packages["linux-amd64"].size, 10);
  EXPECT_EQ(m->packages["linux-amd64"].sha256, "AB");
}

TEST(ParseManifest, ALaterDuplicateWinsAndNullLeavesAFieldAlone) {
  // To the JSON library "version" and "VERSION" are two keys. The reader maps both to one field in
  // document order, so "2" overwrites "1".
  auto m = parseManifest(R"({"version": "1", "VERSION": "2", "notes": "kept", "Notes": null,
      "packages": {"a": {"size": 1}}, "packages": null})");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->version, "2");
  EXPECT_EQ(m->notes, "kept");
  EXPECT_TRUE(m->packages.empty());
}

TEST(ParseManifest, PackageKeysAreExact) {
  auto m = parseManifest(R"({"packages": {"Linux-AMD64": {"size": 1}, "linux-amd64": null}})");
  ASSERT_TRUE(m.ok()) << m.error().text();
  // Counted before the lookups below, since operator[] would itself add a missing key. The null
  // package still counts as an entry.
  EXPECT_EQ(m->packages.size(), 2u);
  EXPECT_EQ(m->packages["linux-amd64"].size, 0);
  EXPECT_EQ(m->packages["Linux-AMD64"].size, 1);
}

TEST(ParseManifest, RefusesWhatDoesNotFitTheFields) {
  // Some cases are less plain: 1e3 is a whole number but parses as floating point,
  // 9223372036854775808 is one above the int64_t maximum, and the last text is not valid UTF-8.
  static const char* const cases[] = {
      "",
      "{",
      "[]",
      "\"tovrix\"",
      R"({"product": "tovrix"} {})",
      R"({"product": 1})",
      R"({"version": 26.1218})",
      R"({"notes": ["a"]})",
      R"({"packages": []})",
      R"({"packages": {"linux-amd64": 5}})",
      R"({"packages": {"linux-amd64": {"size": 1.5}}})",
      R"({"packages": {"linux-amd64": {"size": 1e3}}})",
      R"({"packages": {"linux-amd64": {"size": "10"}}})",
      R"({"packages": {"linux-amd64": {"size": 9223372036854775808}}})",
      R"({"packages": {"linux-amd64": {"sha256": 12}}})",
      "{\"notes\": \"\xff\"}",
  };
  for (const char* c : cases) EXPECT_FALSE(parseManifest(c).ok()) << c;
}

TEST(ParseManifest, DeepNestingWithinTheSizeLimitIsRefusedSafely) {
  // The text is 10 + 32760 + 32760 + 1 = 65531 bytes long. It is refused because "notes" holds an
  // array, not for its depth, as the equally deep unknown member below shows.
  std::string deep = R"({"notes": )" + std::string(32760, '[') + std::string(32760, ']') + "}";
  EXPECT_FALSE(parseManifest(deep).ok());
  std::string unknown = R"({"extra": )" + std::string(32760, '[') + std::string(32760, ']') + "}";
  EXPECT_TRUE(parseManifest(unknown).ok()) << "unknown members are ignored, however deep";
}

TEST(ParseManifest, SizesKeepTheirSignAndRange) {
  // Covers both branches of the size reader: -5 is stored as signed, while the largest int64_t
  // arrives as unsigned and just passes the range check.
  auto m = parseManifest(R"({"packages": {"a": {"size": -5}, "b": {"size": 9223372036854775807}}})");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->packages["a"].size, -5);
  EXPECT_EQ(m->packages["b"].size, INT64_MAX);
}

}  // namespace
}  // namespace tovrix::updates
