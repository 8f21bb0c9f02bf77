// The listing's safety gate on ZIP names stored without the UTF-8 flag: the
// raw bytes are split on "/" only, the decoded name gets every check.
#include <gtest/gtest.h>

#include "base/messages.h"
#include "engine/listing.h"

namespace tovrix {
namespace {

// The "--" line comes first because a separator on the very first line is not accepted as one.
// "Type = zip" is what makes the reader hold back non-ASCII names until their "Characteristics"
// line.
std::string zipListing(const std::string& entries) {
  return "--\nPath = /d/a.zip\nType = zip\n\n----------\n" + entries;
}

// An unmarked name is split on "/" when its "Path" line arrives and gets the remaining checks only
// once finish has decoded it. The bytes 95 5C therefore pass as one CP932 character, while the GBK
// name fails after decoding because a real backslash is still there.
TEST(ListingReaderNames, LegacyNamesAreCheckedRawAndDecoded) {
  static const struct {
    const char* label;
    std::string entries;
    const char* error;      // null: success
    const char* first_row;  // decoded
    // Empty when no legacy name was left to decode, because decodeLegacyNames then returns before
    // it sets codePage.
    const char* code_page;
  } cases[] = {
      {"a Shift-JIS trail byte 0x5C is no separator", "Path = \x95\x5c.txt\nCharacteristics = \n", nullptr,
       "表.txt", "CP932"},
      {"a GBK name with a real backslash", "Path = ..\\\xb2\xe2\xca\xd4.txt\nCharacteristics = \n",
       msg::kUnsafePath, nullptr, nullptr},
      {"a raw parent component", "Path = \xb2\xe2/../x\nCharacteristics = \n", msg::kUnsafePath, nullptr,
       nullptr},
      {"an absolute raw name", "Path = /\xb2\xe2\xca\xd4\nCharacteristics = \n", msg::kUnsafePath, nullptr,
       nullptr},
      {"a flagged name keeps the ordinary check", "Path = 中\\..\\x\nCharacteristics = UTF8\n",
       msg::kUnsafePath, nullptr, nullptr},
      {"an Info-ZIP Unicode Path name is taken as it is", "Path = 测试.txt\nCharacteristics = up\n", nullptr,
       "测试.txt", ""},
      {"the flag among other marks", "Path = 测试.txt\nCharacteristics = Descriptor UTF8\n", nullptr,
       "测试.txt", ""},
      {"ASCII names stay as they are", "Path = a\\b.txt\nCharacteristics = \n", nullptr, "a\\b.txt", ""},
  };
  for (const auto& c : cases) {
    Listing out;
    // No code page is requested, so "CP932" is the reader's own choice from the raw bytes.
    ListingReader reader("/d/a.zip");
    reader.feed(zipListing(c.entries));
    Status s = reader.finish(&out);
    if (c.error) {
      ASSERT_FALSE(s.ok()) << c.label;
      EXPECT_EQ(s.text(), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.label << ": " << s.text();
    ASSERT_EQ(out.rows.size(), 1u) << c.label;
    EXPECT_EQ(out.rows[0].name, c.first_row) << c.label;
    EXPECT_EQ(out.codePage, c.code_page) << c.label;
  }
}

// Only a ZIP postpones the checks. Here the "Path" line goes straight to the check that splits on
// both separators, which finds ".." as the middle component.
TEST(ListingReaderNames, OtherFormatsKeepTheirChecks) {
  // In a 7Z or TAR listing a backslash still separates, whatever the bytes.
  Listing out;
  ListingReader reader("/d/a.7z");
  reader.feed("--\nPath = /d/a.7z\nType = 7z\n\n----------\nPath = \xb2\xe2\\..\\x\n");
  Status s = reader.finish(&out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), msg::kUnsafePath);
}

TEST(ListingReaderNames, TheRequestedCodePageDecodes) {
  Listing out;
  ListingReader reader("/d/a.zip");
  reader.setCodePage("CP437");
  // Byte 82 is "é" in CP437. The second name is ASCII, so it never joins the names to decode.
  reader.feed(zipListing("Path = Caf\x82.txt\nCharacteristics = \n\nPath = plain.txt\nCharacteristics = \n"));
  ASSERT_TRUE(reader.finish(&out).ok());
  EXPECT_EQ(out.rows[0].name, "Café.txt");
  EXPECT_EQ(out.rows[1].name, "plain.txt");
  // Only names that decoding changed are listed, each with its raw bytes.
  ASSERT_EQ(out.decoded.size(), 1u);
  EXPECT_EQ(out.decoded[0].raw, "Caf\x82.txt");
  EXPECT_EQ(out.decoded[0].decoded, "Café.txt");
}

}  // namespace
}  // namespace tovrix
