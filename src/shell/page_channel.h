// The page's message channel, both ways, over the page's own scheme.
//
// The page POSTs each message (see bridge.h) to its channel address, and
// the answer is the response's body. A call of a bound method runs on a
// thread of its own (Calls::start) and its answer reaches the page through
// the main loop; a window operation goes to `act` at once, on the main
// thread. What the window sends the page (send) waits in PageEvents until
// the page's standing request for events collects it; that request is held
// while there is nothing new. No script value is made in this process, so
// it never starts a JavaScript engine of its own. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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
  ~PageChannel();

  // Lets the page's held request go, unanswered, before the web context
  // goes; the destructor does it too.
  void close();

  // Answers a POST to the channel address, now or later.
  void receive(WebKitURISchemeRequest* request);

  // Calls the page runtime receiver's `function` with `arguments` (an
  // array), after everything sent before.
  void send(std::string_view function, const nlohmann::json& arguments);

 private:
  void answerEvents();
  void startCall(WebKitURISchemeRequest* request, PageMessage message);

  std::map<std::string, const Binding*> methods_;
  Calls& calls_;
  Act act_;
  PageEvents events_;
  WebKitURISchemeRequest* waiting_ = nullptr;  // the page's held request for events
  uint64_t waitingSeen_ = 0;                   // what it has had
};

}  // namespace tovrix
