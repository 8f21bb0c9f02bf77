/*
 * Checks the text that passes between page and window by parsing messages and reading the answers
 * back as JSON. Key order and spacing therefore do not matter, except in the runtime script, which
 * is compared character by character. The PageEvents tests drive one queue through push and
 * collect, and since collecting lets items go, the order of the expectations is part of each test.
 * No window or main loop is involved.
 */
#include "shell/bridge.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace tovrix {
namespace {

using nlohmann::json;

TEST(Bridge, CallsCarryTheirMethodAndArguments) {
  auto call = parsePageMessage(R"({"call": "Inspect", "args": ["/a/一.zip", ""]})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->kind, PageMessage::Kind::kCall);
  EXPECT_EQ(call->method, "Inspect");
  EXPECT_EQ(call->args, json::array({"/a/一.zip", ""}));

  // A call without "args" is valid and keeps the empty list that PageMessage starts with.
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
    EXPECT_EQ(message->kind, PageMessage::Kind::kWindow);
    EXPECT_EQ(message->action, action);
  }
}

TEST(Bridge, MalformedMessagesAreRefused) {
  // First text that is no JSON, then JSON that is no object, then objects with a wrong type or an
  // unknown action, and last one with none of the known keys. The count -1 must be refused,
  // because the unsigned `seen` would turn it into a huge number.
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
      R"({"events": -1})",
      R"({"events": "3"})",
      R"({})",
  };
  for (const char* text : cases) EXPECT_FALSE(parsePageMessage(text).ok()) << text;
  // The page's user reads these: they come from the catalogue.
  const std::pair<const char*, const char*> sentences[] = {
      {R"({"window": "explode"})", "没有这个窗口操作：explode"},
      {"not json", "页面消息格式无效"},
      {R"({"call": 3})", "页面消息格式无效"},
      {R"({"call": "Echo", "args": "x"})", "调用参数必须是列表"},
  };
  for (const auto& [text, sentence] : sentences) EXPECT_EQ(parsePageMessage(text).error().text(), sentence) << text;
}

TEST(Bridge, DeeplyNestedMessagesAreRefusedWithoutRecursion) {
  // A million levels make about 2 MB of text, far below kLargestPageMessage, so it is the nesting
  // that gets refused and not the size.
  for (size_t depth : {size_t(100), size_t(100000), size_t(1000000)}) {
    std::string text = R"({"call": "Echo", "args": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto message = parsePageMessage(text);
    ASSERT_FALSE(message.ok()) << depth;
    EXPECT_EQ(message.error().text(), "页面消息嵌套过深") << depth;
  }
  // The page's own messages nest a few levels.
  auto fine = parsePageMessage(R"({"call": "Execute", "args": [{"files": [["a", {"b": [1]}]]}]})");
  // Seven containers deep, counting the message object itself.
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->args[0]["files"][0][1]["b"][0], 1);
}

TEST(Bridge, LongErrorTextsAreShortenedInTheMiddle) {
  std::string path = "/home/u/" + std::string(16 << 20, 'a') + "/结尾.zip";
  std::string answer = json::parse(encodeAnswer(Error::user("无法读取：" + path), 0))["error"];
  EXPECT_LE(answer.size(), 1100u);
  EXPECT_TRUE(answer.starts_with("无法读取：/home/u/aaa")) << answer.substr(0, 40);
  EXPECT_TRUE(answer.ends_with("aaa/结尾.zip")) << answer;
  EXPECT_NE(answer.find("…"), std::string::npos);
  // Cut between characters, never inside one.
  std::string wide(3000, 'x');
  // Each of these characters takes three bytes, so the text has 3000 + 6000 bytes and the kept end
  // starts among them. A cut at a byte count not divisible by three would split one.
  for (int i = 0; i < 2000; ++i) wide += "档";
  std::string shortened = json::parse(encodeAnswer(Error::user(wide), 0))["error"];
  EXPECT_TRUE(g_utf8_validate(shortened.data(), gssize(shortened.size()), nullptr));
}

TEST(Bridge, AnswersAreValuesOrErrorTextsAfterTheItemsSentBefore) {
  EXPECT_EQ(json::parse(encodeAnswer(json{{"bytes", 5}}, 7)), json({{"value", {{"bytes", 5}}}, {"after", 7}}));
  // A method that returns nothing still answers with a "value" key, which is what tells success
  // from an error.
  EXPECT_EQ(json::parse(encodeAnswer(json(), 0)), json({{"value", nullptr}, {"after", 0}}));
  EXPECT_EQ(json::parse(encodeAnswer(Error::user("结果不可用"), 2)), json({{"error", "结果不可用"}, {"after", 2}}));
  // Broken UTF-8 from a file name is repaired, never refused.
  std::string text = encodeAnswer(json("bad \xff name"), 0);
  // The byte 0xFF never occurs in UTF-8; U+FFFD, three bytes long, takes its place.
  EXPECT_EQ(json::parse(text)["value"], "bad \xEF\xBF\xBD name");
}

TEST(Bridge, ARequestForEventsCountsWhatThePageHasHad) {
  auto events = parsePageMessage(R"({"events": 12})");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->kind, PageMessage::Kind::kEvents);
  EXPECT_EQ(events->seen, 12u);
}

// What a page that has had `seen` items collects: none while it waits.
json collected(PageEvents& events, uint64_t seen) {
  std::optional<std::string> batch = events.collect(seen);
  // No batch becomes JSON null, which stays distinct from a batch whose event list is empty.
  return batch ? json::parse(*batch) : json();
}

TEST(PageEvents, APageGetsTheItemsItHasNotHadInOrderAndWaitsForMore) {
  PageEvents events;
  EXPECT_EQ(collected(events, 0), json()) << "nothing sent yet: the page waits";
  events.push(json::array({"event", "progress", {1}}));
  events.push(json::array({"drop", 3, 4, {"/a"}}));
  // These braces become lists because each item has more than two elements. nlohmann::json turns a
  // list made only of pairs that start with text into an object.
  EXPECT_EQ(collected(events, 0),
            json({{"next", 2}, {"events", {{"event", "progress", {1}}, {"drop", 3, 4, {"/a"}}}}}));
  EXPECT_EQ(collected(events, 2), json());
  events.push(json::array({"event", "done", json::array()}));
  EXPECT_EQ(collected(events, 2), json({{"next", 3}, {"events", {{"event", "done", json::array()}}}}));
  // Counts pushes, not what is still kept: items 0 and 1 have been let go by now.
  EXPECT_EQ(events.sent(), 3u);
}

TEST(PageEvents, ANewPageGetsWhatIsKeptAndALostOneCatchesUp) {
  PageEvents events(2);
  for (int i = 0; i < 3; ++i) events.push(json::array({"event", "n", {i}}));
  // Only the two newest are kept for a page that never asked.
  EXPECT_EQ(collected(events, 0),
            json({{"next", 3}, {"events", {{"event", "n", {1}}, {"event", "n", {2}}}}}));
  // Once had, items are let go: a page loaded afterwards starts at the end.
  EXPECT_EQ(collected(events, 3), json());
  // An empty batch and not a wait: the page still counts from 0 and learns from "next" to ask with
  // 3.
  EXPECT_EQ(collected(events, 0), json({{"next", 3}, {"events", json::array()}}));
  // A count beyond what was sent is a page that lost track: it gets what there is.
  events.push(json::array({"event", "n", {3}}));
  // Only item 3 is left, as asking with 3 above let the earlier ones go.
  EXPECT_EQ(collected(events, 99), json({{"next", 4}, {"events", {{"event", "n", {3}}}}}));
}

TEST(Bridge, TheRuntimeIsCalledWithTheBoundNames) {
  // The handlers are null because the script needs only the names. U+2028 is allowed raw in JSON
  // but ended a line inside older JavaScript string literals, so the script is expected in pure
  // ASCII with escapes.
  std::vector<Binding> bindings{{"Pick", nullptr}, {"名\u2028", nullptr}};
  std::string script = runtimeScript("(function (names) {})\n", bindings);
  EXPECT_EQ(
      script,
      "(function (names) {})\n([\"Pick\",\"\\u540d\\u2028\"], "
      "{\"noAnswer\":\"\\u7a97\\u53e3\\u6ca1\\u6709\\u5e94\\u7b54\\uff0c\\u8bf7\\u91cd\\u65b0\\u6253\\u5f00 "
      "Tovrix\"});\n");
}

TEST(Bridge, DroppedUrisBecomeLocalPaths) {
  // Decoding happens exactly once: "%2520" becomes "%20", part of the real file name, and not a
  // space. The folder keeps its final slash.
  std::vector<std::string> uris{"file:///home/u/%E6%A1%A3%E6%A1%88%20%E4%B8%80.zip",
                                "file:///tmp/b%2520c.rar", "https://example.com/x.zip",
                                "file:///srv/%E5%AD%90/", "not a uri"};
  EXPECT_EQ(localPathsFromUris(uris),
            (std::vector<std::string>{"/home/u/档案 一.zip", "/tmp/b%20c.rar", "/srv/子/"}));
}

}  // namespace
}  // namespace tovrix
