#include "updates/address.h"

#include <gtest/gtest.h>

#include "updates/updates.h"

namespace tovrix::updates {
namespace {

constexpr const char* kInvalid = "请填写有效的官网 HTTPS 地址，不包含账号、参数或片段";
constexpr const char* kHttpsOnly = "更新地址必须使用 HTTPS";

TEST(Endpoint, NormalisesToTheManifestAddress) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://example.com", "https://example.com/latest.json"},
      {"https://example.com/", "https://example.com/latest.json"},
      {"  https://example.com/updates \t\n", "https://example.com/updates/latest.json"},
      {"https://example.com/updates/", "https://example.com/updates/latest.json"},
      {"https://example.com/updates/latest.json", "https://example.com/updates/latest.json"},
      {"https://example.com/latest.json", "https://example.com/latest.json"},
      {"https://example.com/a//b/./c/..", "https://example.com/a/b/latest.json"},
      {"https://example.com/a/../../b", "https://example.com/b/latest.json"},
      {"https://example.com/LATEST.JSON", "https://example.com/LATEST.JSON/latest.json"},
      {"https://example.com/latest.json.old", "https://example.com/latest.json.old/latest.json"},
      {"https://example.com/mylatest.json", "https://example.com/mylatest.json/latest.json"},
      {"HTTPS://Example.com:8443/x", "https://Example.com:8443/x/latest.json"},
      {"http://127.0.0.1", "http://127.0.0.1/latest.json"},
      {"http://127.0.0.1:8080/u/", "http://127.0.0.1:8080/u/latest.json"},
      {"http://localhost/", "http://localhost/latest.json"},
      {"http://localhost:99/latest.json", "http://localhost:99/latest.json"},
      {"http://[::1]:9/u", "http://[::1]:9/u/latest.json"},
      {"http://[::1]", "http://[::1]/latest.json"},
      {"https://[2001:db8::1]/", "https://[2001:db8::1]/latest.json"},
      {"\xE3\x80\x80https://example.com\xC2\xA0", "https://example.com/latest.json"},
  };
  for (const auto& c : cases) {
    auto out = Endpoint(c.in);
    ASSERT_TRUE(out.ok()) << c.in << ": " << out.error().text();
    EXPECT_EQ(*out, c.out) << c.in;
  }
}

TEST(Endpoint, RefusesWhatIsNoPlainWebAddress) {
  static const struct {
    const char* in;
    const char* message;
  } cases[] = {
      {"", kInvalid},
      {"   ", kInvalid},
      {"example.com", kInvalid},
      {"example.com/latest.json", kInvalid},
      {"//example.com/latest.json", kInvalid},
      {"https://", kInvalid},
      {"https:///latest.json", kInvalid},
      {"https:/example.com", kInvalid},
      {"https:example.com", kInvalid},
      {"https://user@example.com", kInvalid},
      {"https://user:secret@example.com/", kInvalid},
      {"https://@example.com/", kInvalid},
      {"https://example.com/?", kInvalid},
      {"https://example.com/latest.json?v=2", kInvalid},
      {"https://example.com/#top", kInvalid},
      {"https://example.com#", kInvalid},
      {"mailto:me@example.com", kInvalid},
      {"file:///etc/passwd", kInvalid},
      {"https://exa mple.com/", kInvalid},
      {"https://example.com/a b", kInvalid},
      {"https://example.com:99999/", kInvalid},
      {"https://:443/", kInvalid},
      {"1https://example.com/", kInvalid},
      {"http://example.com", kHttpsOnly},
      {"http://example.com:80/latest.json", kHttpsOnly},
      {"ftp://example.com/", kHttpsOnly},
      {"ws://localhost/", kHttpsOnly},
      {"http://127.0.0.2/", kHttpsOnly},
      {"http://LOCALHOST/", kHttpsOnly},
      {"http://localhost.example.com/", kHttpsOnly},
      {"http://127.0.0.1.example.com/", kHttpsOnly},
      {"http://[::2]/", kHttpsOnly},
  };
  for (const auto& c : cases) {
    auto out = Endpoint(c.in);
    ASSERT_FALSE(out.ok()) << c.in << " gave " << out.value();
    EXPECT_EQ(out.error().text(), c.message) << c.in;
    EXPECT_TRUE(out.error().is(ErrorKind::kUser)) << c.in;
  }
}

TEST(SiblingAddress, ThePackageLiesBesideTheManifest) {
  static const struct {
    const char* manifest;
    const char* out;
  } cases[] = {
      {"https://example.com/latest.json", "https://example.com/Tovrix-Linux-x64.zip"},
      {"https://example.com/a/b/latest.json", "https://example.com/a/b/Tovrix-Linux-x64.zip"},
      {"https://example.com//a//latest.json", "https://example.com/a/Tovrix-Linux-x64.zip"},
      {"http://127.0.0.1:81/x/latest.json", "http://127.0.0.1:81/x/Tovrix-Linux-x64.zip"},
      {"http://[::1]:81/latest.json", "http://[::1]:81/Tovrix-Linux-x64.zip"},
  };
  for (const auto& c : cases) {
    auto out = siblingAddress(c.manifest, "Tovrix-Linux-x64.zip");
    ASSERT_TRUE(out.ok()) << c.manifest << ": " << out.error().text();
    EXPECT_EQ(*out, c.out) << c.manifest;
  }
}

TEST(TrimSpace, TakesUnicodeWhiteSpaceFromBothEnds) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xE3\x80\x80 a b \xE2\x80\x83", "a b"},
      {"\xC2\xA0\xC2\x85x\xE2\x80\xAF", "x"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},  // a letter, not a space
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovrix::updates
