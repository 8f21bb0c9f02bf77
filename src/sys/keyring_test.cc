// The password book against a real Secret Service: GNOME Keyring on a
// private session bus, and the same bus with no service on it.
#include "sys/keyring.h"

#include <gtest/gtest.h>

#include "base/messages.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::PrivateSession;
using testing::quote;

std::vector<std::string> listed(Keyring& keyring) {
  auto book = keyring.list();
  EXPECT_TRUE(book.ok()) << (book.ok() ? "" : book.error().text());
  return book.ok() ? book->items() : std::vector<std::string>{};
}

class KeyringService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session.ready()) GTEST_SKIP() << session.why();
  }
  // The labels of the keyring's items that hold the book, as the service
  // itself tells them.
  std::string labels() {
    std::string out = session.folder() / "labels";
    testing::sh("for item in $(gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets "
                "-m org.freedesktop.Secret.Service.SearchItems \"{'application': 'io.github.tovrix.Tovrix'}\" "
                "| grep -o \"/org/freedesktop/secrets/collection/[^']*\"); do "
                "gdbus call --session -d org.freedesktop.secrets -o $item -m org.freedesktop.DBus.Properties.Get "
                "org.freedesktop.Secret.Item Label; done > " + quote(out));
    return testing::readFile(out);
  }
  PrivateSession session{true};
  Keyring keyring;
};

TEST_F(KeyringService, KeepsTheBookMostRecentlySuccessfulFirst) {
  EXPECT_EQ(listed(keyring), std::vector<std::string>{}) << "a new keyring holds no book";
  for (const char* password : {"www.example.com", "店铺 密码", "p@ss word"}) ASSERT_TRUE(keyring.add(password).ok());
  EXPECT_EQ(listed(keyring), (std::vector<std::string>{"p@ss word", "店铺 密码", "www.example.com"}));

  ASSERT_TRUE(keyring.markUsed("www.example.com").ok());
  EXPECT_EQ(listed(keyring), (std::vector<std::string>{"www.example.com", "p@ss word", "店铺 密码"}));
  ASSERT_TRUE(keyring.markUsed("not in the book").ok());
  EXPECT_EQ(listed(keyring).size(), 3u) << "marking a password the book lacks adds nothing";

  ASSERT_TRUE(keyring.add("店铺 密码").ok());
  EXPECT_EQ(listed(keyring), (std::vector<std::string>{"店铺 密码", "www.example.com", "p@ss word"}))
      << "adding one already kept moves it first, once";

  ASSERT_TRUE(keyring.remove("www.example.com").ok());
  ASSERT_TRUE(keyring.remove("never kept").ok());
  EXPECT_EQ(listed(keyring), (std::vector<std::string>{"店铺 密码", "p@ss word"}));

  // Another process (a second run of the program) reads the same book.
  Keyring other;
  EXPECT_EQ(listed(other), (std::vector<std::string>{"店铺 密码", "p@ss word"}));
}

TEST_F(KeyringService, TheWholeBookIsOneItemWithItsLabel) {
  ASSERT_TRUE(keyring.add("one").ok());
  ASSERT_TRUE(keyring.add("two").ok());
  std::string shown = labels();
  EXPECT_EQ(shown, "(<'Tovrix 密码本'>,)\n");
  // The book's last password taken out leaves no item behind.
  ASSERT_TRUE(keyring.remove("one").ok());
  ASSERT_TRUE(keyring.remove("two").ok());
  EXPECT_EQ(labels(), "");
  EXPECT_EQ(listed(keyring), std::vector<std::string>{});
}

TEST_F(KeyringService, RefusesWhatCannotBeAPassword) {
  struct Case {
    std::string password;
    const char* sentence;
  } cases[] = {{"", msg::kEmptySavedPassword}, {"two\nlines", msg::kBadPassword}, {"cr\rhere", msg::kBadPassword}};
  for (const auto& c : cases) {
    Status added = keyring.add(c.password);
    ASSERT_FALSE(added.ok()) << c.password;
    EXPECT_EQ(added.error().text(), c.sentence);
  }
  EXPECT_EQ(listed(keyring), std::vector<std::string>{});
}

TEST(KeyringMissing, EveryCallSaysTheKeyringIsUnavailable) {
  PrivateSession session(false);  // a bus without any Secret Service
  if (!session.ready()) GTEST_SKIP() << session.why();
  Keyring keyring;
  auto book = keyring.list();
  ASSERT_FALSE(book.ok());
  EXPECT_EQ(book.error().text(), msg::kKeyringUnavailable);
  for (Status s : {keyring.add("x"), keyring.remove("x"), keyring.markUsed("x")}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "系统密钥环不可用，无法保存密码");
  }
}

// No bus named and none at XDG_RUNTIME_DIR/bus: no bus is launched to look.
TEST(KeyringMissing, WithoutASessionBusNoneIsStarted) {
  testing::Scratch runtime;
  testing::ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  testing::ScopedEnv own_runtime("XDG_RUNTIME_DIR", runtime.path().c_str());
  testing::ScopedEnv display("DISPLAY", ":77");  // autolaunch would try this display
  Keyring keyring;
  auto book = keyring.list();
  ASSERT_FALSE(book.ok());
  EXPECT_EQ(book.error().text(), msg::kKeyringUnavailable);
  EXPECT_EQ(keyring.add("x").error().text(), msg::kKeyringUnavailable);
}

TEST(SecretList, WipesWhatItHeld) {
  std::string secret = "a password long enough to live on the heap";
  wipe(secret);
  EXPECT_TRUE(secret.empty());
  SecretList list(std::vector<std::string>{"short", "and another long enough for the heap"});
  SecretList moved = std::move(list);
  EXPECT_EQ(moved.items().size(), 2u);
}

}  // namespace
}  // namespace tovrix
