#include "shell/bridge.h"

#include <glib.h>

#include <map>

#include "base/messages.h"

namespace tovrix {

namespace {

// How deep a page message's values may nest. The page's own messages are a
// few levels deep; a deeper one is refused while it is parsed, before any
// value of it is built, so nothing walks it recursively later.
constexpr int kDeepestPageMessage = 64;

// The most of an error text the page is sent: a sentence quoting a huge
// path or name arrives shortened.
constexpr size_t kLongestErrorText = 1024;

Result<WindowAction> windowAction(const std::string& name) {
  static const std::map<std::string, WindowAction> actions{
      {"minimise", WindowAction::kMinimise},
      {"maximise", WindowAction::kToggleMaximise},
      {"quit", WindowAction::kQuit},
      {"move", WindowAction::kMove},
  };
  auto found = actions.find(name);
  if (found == actions.end()) return Error::user(msg::kNoSuchWindowOperation + msg::quoted(name, 80));
  return found->second;
}

}  // namespace

Result<PageMessage> parsePageMessage(std::string_view text) {
  bool tooDeep = false;
  auto bounded = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kDeepestPageMessage) tooDeep = true;
    return !tooDeep;  // keeps nothing more once the bound was passed
  };
  nlohmann::json message = nlohmann::json::parse(text, bounded, false);
  if (tooDeep) return Error::user(msg::kPageMessageTooDeep);
  if (message.is_discarded() || !message.is_object()) return Error::user(msg::kMalformedPageMessage);
  PageMessage parsed;
  if (auto events = message.find("events"); events != message.end()) {
    if (!events->is_number_unsigned()) return Error::user(msg::kMalformedPageMessage);
    parsed.kind = PageMessage::Kind::kEvents;
    parsed.seen = events->get<uint64_t>();
    return parsed;
  }
  if (auto call = message.find("call"); call != message.end()) {
    if (!call->is_string()) return Error::user(msg::kMalformedPageMessage);
    auto args = message.find("args");
    if (args != message.end() && !args->is_array()) return Error::user(msg::kArgumentsNotAList);
    parsed.kind = PageMessage::Kind::kCall;
    parsed.method = call->get<std::string>();
    if (args != message.end()) parsed.args = std::move(*args);
    return parsed;
  }
  if (auto action = message.find("window"); action != message.end() && action->is_string()) {
    parsed.kind = PageMessage::Kind::kWindow;
    TRY_ASSIGN(parsed.action, windowAction(action->get<std::string>()));
    return parsed;
  }
  return Error::user(msg::kMalformedPageMessage);
}

std::string encodeForPage(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encodeAnswer(const Result<nlohmann::json>& result, uint64_t after) {
  if (result.ok()) return encodeForPage(nlohmann::json{{"value", result.value()}, {"after", after}});
  return encodeForPage(
      nlohmann::json{{"error", msg::quoted(result.error().text(), kLongestErrorText)}, {"after", after}});
}

void PageEvents::push(nlohmann::json item) {
  items_.push_back(std::move(item));
  while (items_.size() > capacity_) {
    items_.pop_front();
    ++first_;
  }
}

std::optional<std::string> PageEvents::collect(uint64_t seen) {
  // A page that has not had the oldest item kept (a new page), or counts
  // more items than were ever sent, gets all that are kept; any other lets
  // go of what it has had, and waits if that is everything.
  if (seen >= first_ && seen <= sent()) {
    items_.erase(items_.begin(), items_.begin() + long(seen - first_));
    first_ = seen;
    if (items_.empty()) return std::nullopt;
  }
  return batch(items_);
}

std::string PageEvents::nothingNew() const { return batch({}); }

std::string PageEvents::batch(const std::deque<nlohmann::json>& items) const {
  nlohmann::json answer{{"next", sent()}, {"events", nlohmann::json::array()}};
  for (const nlohmann::json& item : items) answer["events"].push_back(item);
  return encodeForPage(answer);
}

std::string runtimeScript(std::string_view source, const std::vector<Binding>& bindings) {
  nlohmann::json names = nlohmann::json::array();
  for (const Binding& binding : bindings) names.push_back(binding.name);
  const nlohmann::json texts{{"noAnswer", msg::kWindowDidNotAnswer}};
  // ASCII only, so that no line or paragraph separator reaches the script.
  auto ascii = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  std::string script(source);
  script += "(" + ascii(names) + ", " + ascii(texts) + ");\n";
  return script;
}

std::vector<std::string> localPathsFromUris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path == nullptr) continue;
    paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

}  // namespace tovrix
