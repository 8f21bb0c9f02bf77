#include "shell/bridge.h"

#include <glib.h>

#include <map>

namespace tovrix {

namespace {

Result<WindowAction> windowAction(const std::string& name) {
  static const std::map<std::string, WindowAction> actions{
      {"minimise", WindowAction::kMinimise},
      {"maximise", WindowAction::kToggleMaximise},
      {"quit", WindowAction::kQuit},
      {"move", WindowAction::kMove},
  };
  auto found = actions.find(name);
  if (found == actions.end()) return Error::system("unknown window operation \"" + name + "\"");
  return found->second;
}

}  // namespace

Result<PageMessage> parsePageMessage(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return Error::system("malformed page message");
  PageMessage parsed;
  if (auto call = message.find("call"); call != message.end()) {
    if (!call->is_string()) return Error::system("malformed page message");
    auto args = message.find("args");
    if (args != message.end() && !args->is_array()) return Error::system("arguments must be a list");
    parsed.isCall = true;
    parsed.method = call->get<std::string>();
    if (args != message.end()) parsed.args = *args;
    return parsed;
  }
  if (auto action = message.find("window"); action != message.end() && action->is_string()) {
    TRY_ASSIGN(parsed.action, windowAction(action->get<std::string>()));
    return parsed;
  }
  return Error::system("malformed page message");
}

std::string encodeForPage(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encodeAnswer(const Result<nlohmann::json>& result) {
  if (result.ok()) return encodeForPage(nlohmann::json{{"value", result.value()}});
  return encodeForPage(nlohmann::json{{"error", result.error().text()}});
}

std::string runtimeScript(std::string_view source, const std::vector<Binding>& bindings) {
  nlohmann::json names = nlohmann::json::array();
  for (const Binding& binding : bindings) names.push_back(binding.name);
  // ASCII only, so that no line or paragraph separator reaches the script.
  std::string script(source);
  script += "(" + names.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");\n";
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
