// The page's origin in the web view: the tovrix:// scheme and what it serves.
//
// A PageServer answers every request of the scheme with an embedded page
// file or the runtime script "shell.js" (built for the bound methods' names),
// typed by its extension (mimeTypeOf) and sent with the page's policy and
// "nosniff"; a POST to the channel path goes to the page's channel; any
// other path is not found. Which file a request names is the
// rule of page_files.h. Main thread only; the server must outlive every web
// context it is registered on.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/window.h"
#include "shell/embedded.h"

namespace tovrix {

class PageServer {
 public:
  using Channel = std::function<void(WebKitURISchemeRequest*)>;

  PageServer(EmbeddedFolder page, const std::vector<Binding>& bindings, Channel channel);
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Serves the scheme for `context`, which treats it as secure.
  void registerOn(WebKitWebContext* context);

 private:
  void serve(WebKitURISchemeRequest* request);

  EmbeddedFolder page_;
  const std::string runtime_;
  Channel channel_;
};

}  // namespace tovrix
