/*
 * Checks digests against known values, with one message given both whole and in pieces.
 */
#include "updates/sha256.h"

#include <gtest/gtest.h>

namespace tovrix::updates {
namespace {

TEST(Sha256, KnownDigestsWhateverThePieces) {
  static const struct {
    std::vector<std::string> pieces;
    const char* hex;
  } cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    auto digest = Sha256::create();
    // Stops the test on failure, since the lines below dereference digest.
    ASSERT_TRUE(digest.ok()) << digest.error().text();
    // With no pieces add() never runs and hex() finishes a fresh context; "a", "", "bc" must match
    // "abc", so an empty piece changes nothing.
    for (const auto& piece : c.pieces) ASSERT_TRUE(digest->add(piece).ok());
    auto hex = digest->hex();
    ASSERT_TRUE(hex.ok()) << hex.error().text();
    EXPECT_EQ(*hex, c.hex) << ::testing::PrintToString(c.pieces);
  }
}

}  // namespace
}  // namespace tovrix::updates
