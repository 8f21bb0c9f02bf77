/*
 * Checks VersionValid against a table of good and bad strings and against the running version.
 */
#include <gtest/gtest.h>

#include "updates/updates.h"

namespace tovrix::updates {
namespace {

// Leap days follow the two-digit year: 72 is read as 1972 and 00 as 2000, both leap years, while
// 25 is 2025 and its 29 February is refused. "26.1215.+226" has the right length but a sign where
// a digit belongs.
TEST(VersionValid, OnlyRealDatesInTheFixedForm) {
  static const struct {
    const char* version;
    bool valid;
  } cases[] = {
      {"26.1215.1226", true},   {"26.0101.0000", true},    {"26.1231.2359", true},  {"24.0229.1200", true},
      {"00.0229.0000", true},   {"72.0229.0000", true},    {"26.1315.1226", false}, {"26.0015.1226", false},
      {"26.0230.1200", false},  {"25.0229.1200", false},   {"26.0431.1200", false}, {"26.0100.1200", false},
      {"26.1215.2400", false},  {"26.1215.1260", false},   {"26.115.1226", false},  {"26.1215.926", false},
      {"6.1215.1226", false},   {"26.1215.12260", false},  {"26-1215-1226", false}, {"26.1215.1226 ", false},
      {" 26.1215.1226", false}, {"2026.1215.1226", false}, {"26.12a5.1226", false}, {"", false},
      {"v26.1215.1226", false}, {"26.1215.+226", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionValid(c.version), c.valid) << c.version;
}

TEST(VersionValid, TheRunningVersionIsValid) {
  EXPECT_TRUE(VersionValid(config().current)) << config().current;
}

}  // namespace
}  // namespace tovrix::updates
