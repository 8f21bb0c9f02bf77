/*
 * Checks the address rules, the content types and the file lookup with plain strings and a small
 * folder made in place, so no web view is needed. The tables pair each input with its expected
 * result, and a failing row prints its input.
 */
#include "shell/page_files.h"

#include <gtest/gtest.h>

#include <array>

namespace tovrix {
namespace {

TEST(PageFiles, RequestsNameFilesOfThePageOriginOnly) {
  struct Case {
    const char* uri;
    // No value means the address must be refused.
    std::optional<std::string> path;
  };
  // The refused rows cover dot segments, plain and escaped, an empty segment, escaped separators
  // and NUL, broken escapes, and foreign origins or schemes. "application" begins with "app", so
  // it shows that a matching prefix is not enough.
  const Case cases[] = {
      {"tovrix://app", "index.html"},
      {"tovrix://app/", "index.html"},
      {"tovrix://app/?x=1#top", "index.html"},
      {"tovrix://app/style.css", "style.css"},
      {"tovrix://app/img/a%20b.png?v=2", "img/a b.png"},
      {"tovrix://app/%E5%9B%BE.png", "图.png"},
      {"tovrix://app/ui.js#frag", "ui.js"},
      {"tovrix://app/../etc/passwd", std::nullopt},
      {"tovrix://app/a/./b.js", std::nullopt},
      {"tovrix://app/a//b.js", std::nullopt},
      {"tovrix://app/a%2Fb.js", std::nullopt},
      {"tovrix://app/a%5Cb.js", std::nullopt},
      {"tovrix://app/a%00.js", std::nullopt},
      {"tovrix://app/a%2", std::nullopt},
      {"tovrix://app/a%zz", std::nullopt},
      {"tovrix://app/%2e%2e/x", std::nullopt},
      {"tovrix://application/index.html", std::nullopt},
      {"tovrix://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pageFilePath(c.uri), c.path) << c.uri;
}

TEST(PageFiles, OnlyThePageOriginIsThePage) {
  EXPECT_TRUE(isPageAddress("tovrix://app/index.html"));
  EXPECT_TRUE(isPageAddress("tovrix://app"));
  EXPECT_FALSE(isPageAddress("tovrix://app.example/index.html"));
  EXPECT_FALSE(isPageAddress("tovrix://appx/"));
  EXPECT_FALSE(isPageAddress("http://tovrix://app/"));
  EXPECT_FALSE(isPageAddress("about:blank"));
}

// "LOGO.PNG" needs the extension lowered before the lookup. The last three rows reach the fallback
// in different ways: no dot, a dot in the folder name alone, and an extension not in the table.
TEST(PageFiles, TypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"bridge.js", "text/javascript; charset=utf-8"},
      {"icon.png", "image/png"},
      {"LOGO.PNG", "image/png"},
      {"a.svg", "image/svg+xml"},
      {"data.json", "application/json"},
      {"font.woff2", "font/woff2"},
      {"README", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"archive.7z", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mimeTypeOf(path), type) << path;
}

TEST(PageFiles, FilesAreFoundByTheirWholePath) {
  const std::array<EmbeddedFile, 2> files{{{"index.html", "<html>"}, {"img/logo.png", "PNG"}}};
  // The folder is a view of the array, so files must stay in scope while it is used.
  EmbeddedFolder folder(files);
  ASSERT_NE(findPageFile(folder, "img/logo.png"), nullptr);
  EXPECT_EQ(findPageFile(folder, "img/logo.png")->bytes, "PNG");
  // Neither the bare file name nor a shortened extension may match.
  EXPECT_EQ(findPageFile(folder, "logo.png"), nullptr);
  EXPECT_EQ(findPageFile(folder, "index.htm"), nullptr);
}

}  // namespace
}  // namespace tovrix
