// What travels between the page and the window, as text.
//
// The page posts one JSON text per message: {"call": NAME, "args": [...]}
// for a bound method, {"window": ACTION} for a window operation. A call is
// answered with {"value": V} or {"error": TEXT}; the runtime script turns
// the second into a promise failing with the plain text. Events and drops
// reach the page as JSON texts handed to the runtime's receiver, never
// spliced into script source. Nothing here touches GTK.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/window.h"
#include "shell/embedded.h"

namespace tovrix {

enum class WindowAction { kMinimise, kToggleMaximise, kQuit, kMove };

struct PageMessage {
  bool isCall = false;
  std::string method;                             // a call's method name
  nlohmann::json args = nlohmann::json::array();  // a call's arguments
  WindowAction action = WindowAction::kMinimise;  // a window operation
};

// The message in a page's text; an error for anything malformed.
Result<PageMessage> parsePageMessage(std::string_view text);

// The answer to a call: {"value": V} or {"error": TEXT}. Text that is not
// valid UTF-8 is repaired rather than refused.
std::string encodeAnswer(const Result<nlohmann::json>& result);

// Any JSON value as text for the page, with invalid UTF-8 repaired.
std::string encodeForPage(const nlohmann::json& value);

// The runtime script served as "shell.js": the page-side source (a function
// expression taking the bound method names) called with the bindings' names.
std::string runtimeScript(std::string_view source, const std::vector<Binding>& bindings);

// The local paths in a dropped URI list, decoded (non-ASCII intact), in
// order; entries that name no local file are left out.
std::vector<std::string> localPathsFromUris(const std::vector<std::string>& uris);

}  // namespace tovrix
