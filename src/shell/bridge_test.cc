#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace tovrix {
namespace {

using nlohmann::json;

TEST(Bridge, CallsCarryTheirMethodAndArguments) {
  auto call = parsePageMessage(R"({"call": "Inspect", "args": ["/a/一.zip", ""]})");
  ASSERT_TRUE(call.ok());
  EXPECT_TRUE(call->isCall);
  EXPECT_EQ(call->method, "Inspect");
  EXPECT_EQ(call->args, json::array({"/a/一.zip", ""}));

  auto bare = parsePageMessage(R"({"call": "Cancel"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->args, json::array());
}

TEST(Bridge, WindowOperationsAreNamed) {
  const std::pair<const char*, WindowAction> cases[] = {
      {"minimise", WindowAction::kMinimise},
      {"maximise", WindowAction::kToggleMaximise},
      {"quit", WindowAction::kQuit},
      {"move", WindowAction::kMove},
  };
  for (const auto& [name, action] : cases) {
    auto message = parsePageMessage(json{{"window", name}}.dump());
    ASSERT_TRUE(message.ok()) << name;
    EXPECT_FALSE(message->isCall);
    EXPECT_EQ(message->action, action);
  }
}

TEST(Bridge, MalformedMessagesAreRefused) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "\"call\"",
      R"({"call": 3})",
      R"({"call": "Echo", "args": {"a": 1}})",
      R"({"call": "Echo", "args": "x"})",
      R"({"window": "explode"})",
      R"({"window": 1})",
      R"({})",
  };
  for (const char* text : cases) EXPECT_FALSE(parsePageMessage(text).ok()) << text;
  EXPECT_EQ(parsePageMessage(R"({"window": "explode"})").error().text(),
            "unknown window operation \"explode\"");
}

TEST(Bridge, AnswersAreValuesOrErrorTexts) {
  EXPECT_EQ(json::parse(encodeAnswer(json{{"bytes", 5}})), json({{"value", {{"bytes", 5}}}}));
  EXPECT_EQ(json::parse(encodeAnswer(json())), json({{"value", nullptr}}));
  EXPECT_EQ(json::parse(encodeAnswer(Error::user("结果不可用"))), json({{"error", "结果不可用"}}));
  // Broken UTF-8 from a file name is repaired, never refused.
  std::string text = encodeAnswer(json("bad \xff name"));
  EXPECT_EQ(json::parse(text)["value"], "bad \xEF\xBF\xBD name");
}

TEST(Bridge, TheRuntimeIsCalledWithTheBoundNames) {
  std::vector<Binding> bindings{{"Pick", nullptr}, {"名\u2028", nullptr}};
  std::string script = runtimeScript("(function (names) {})\n", bindings);
  EXPECT_EQ(script, "(function (names) {})\n([\"Pick\",\"\\u540d\\u2028\"]);\n");
}

TEST(Bridge, DroppedUrisBecomeLocalPaths) {
  std::vector<std::string> uris{"file:///home/u/%E6%A1%A3%E6%A1%88%20%E4%B8%80.zip",
                                "file:///tmp/b%2520c.rar", "https://example.com/x.zip",
                                "file:///srv/%E5%AD%90/", "not a uri"};
  EXPECT_EQ(localPathsFromUris(uris),
            (std::vector<std::string>{"/home/u/档案 一.zip", "/tmp/b%20c.rar", "/srv/子/"}));
}

}  // namespace
}  // namespace tovrix
