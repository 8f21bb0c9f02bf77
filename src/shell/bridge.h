// What travels between the page and the window, as text.
//
// The page posts one JSON text per message to its channel address:
// {"call": NAME, "args": [...]} for a bound method, {"window": ACTION} for a
// window operation, {"events": SEEN} to collect what the window sends it.
// A call or a window operation is answered with {"value": V, "after": N} or
// {"error": TEXT, "after": N}; the runtime script turns the second into a
// promise failing with the plain text, once the page has had the window's
// first N items (PageEvents). Items for the page (events and drops) are
// values handed to the runtime's receiver, never spliced into script
// source. Nothing here touches GTK.
#pragma once

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/window.h"
#include "shell/embedded.h"

namespace tovrix {

enum class WindowAction { kMinimise, kToggleMaximise, kQuit, kMove };

struct PageMessage {
  enum class Kind { kCall, kWindow, kEvents };
  Kind kind = Kind::kCall;
  std::string method;                             // a call's method name
  nlohmann::json args = nlohmann::json::array();  // a call's arguments
  WindowAction action = WindowAction::kMinimise;  // a window operation
  uint64_t seen = 0;                              // how many items the page has had
};

// The message in a page's text; an error for anything malformed.
Result<PageMessage> parsePageMessage(std::string_view text);

// The largest page message the window reads.
inline constexpr size_t kLargestPageMessage = size_t(64) << 20;

// The answer to a call or a window operation: {"value": V, "after": N} or
// {"error": TEXT, "after": N}, where N is how many items the window had sent
// the page when it answered. Text that is not valid UTF-8 is repaired rather
// than refused.
std::string encodeAnswer(const Result<nlohmann::json>& result, uint64_t after);

// What the window sends its page, in order: each item [FUNCTION, ARG...]
// is a call of the runtime's receiver. Items are numbered from 0 for the
// window's life. The page asks with the number it has had (SEEN) and gets
// {"next": N, "events": [...]}: the items from SEEN on, or, for a page that
// has had none of those still kept (a new page), all that are kept. A page
// that has had everything waits for the next item. At most `capacity` items
// wait for a page that does not ask; beyond that the oldest are dropped.
class PageEvents {
 public:
  explicit PageEvents(size_t capacity = 10000) : capacity_(capacity) {}

  void push(nlohmann::json item);
  // How many items were ever pushed.
  uint64_t sent() const { return first_ + items_.size(); }
  // The answer to a page that has had `seen` items, or none while it has
  // had them all. Items it has had are let go.
  std::optional<std::string> collect(uint64_t seen);
  // The answer that carries nothing new, for a request that is let go.
  std::string nothingNew() const;

 private:
  std::string batch(const std::deque<nlohmann::json>& items) const;

  size_t capacity_;
  std::deque<nlohmann::json> items_;
  uint64_t first_ = 0;  // the number of items_.front()
};

// Any JSON value as text for the page, with invalid UTF-8 repaired.
std::string encodeForPage(const nlohmann::json& value);

// The runtime script served as "shell.js": the page-side source (a function
// expression taking the bound method names and the sentences it may show)
// called with the bindings' names and those sentences.
std::string runtimeScript(std::string_view source, const std::vector<Binding>& bindings);

// The local paths in a dropped URI list, decoded (non-ASCII intact), in
// order; entries that name no local file are left out.
std::vector<std::string> localPathsFromUris(const std::vector<std::string>& uris);

}  // namespace tovrix
