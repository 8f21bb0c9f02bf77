// The page's message channel, both ways, in the web view.
//
// From the page: one text per message on window.webkit.messageHandlers.tovrix
// (see bridge.h). A call of a bound method runs on a thread of its own
// (Calls::start) and its answer reaches the page through the main loop; a
// window operation goes to `act` at once, on the main thread. A page that is
// gone before its answer is ready gets none.
//
// To the page: callPage calls a function of the runtime's receiver
// (window.__tovrixShell) with its arguments as values, never as script
// source. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "desktop/window.h"
#include "shell/bridge.h"
#include "shell/calls.h"

namespace tovrix {

class PageChannel {
 public:
  using Act = std::function<void(WindowAction)>;

  // `bindings` and `calls` must outlive the channel.
  PageChannel(const std::vector<Binding>& bindings, Calls& calls, Act act);
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // A content manager whose channel this object answers; the caller owns it.
  WebKitUserContentManager* makeContentManager();

 private:
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);

  std::map<std::string, const Binding*> methods_;
  Calls& calls_;
  Act act_;
};

// Calls the receiver's `function` with the arguments in order: a text stays
// a text, any other value must be a number.
void callPage(WebKitWebView* view, const std::string& function,
              const std::vector<std::pair<std::string, nlohmann::json>>& arguments);

}  // namespace tovrix
