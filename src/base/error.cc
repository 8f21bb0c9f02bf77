#include "base/messages.h"
#include "base/error.h"

#include <cstring>

namespace tovrix {

namespace {
// Texts of the context's own errors; Execute turns a cancellation into its
// own user message at the service boundary.
constexpr const char* kCancelledText = "context canceled";
constexpr const char* kDeadlineText = "context deadline exceeded";
// The shared link error.
}  // namespace

Error Error::fromErrno(int code, const std::string& what) {
  std::string text;
  if (!what.empty()) {
    text.append(what);
    text.append(": ");
  }
  const char* desc = strerrordesc_np(code);
  text += desc ? desc : "error " + std::to_string(code);
  if (code == EEXIST || code == ENOTEMPTY) return Error(ErrorKind::kAlreadyExists, text);
  return Error(ErrorKind::kSystem, text);
}

Error Error::cancelled() { return Error(ErrorKind::kCancelled, kCancelledText); }
Error Error::deadline() { return Error(ErrorKind::kDeadline, kDeadlineText); }
Error Error::link() { return Error(ErrorKind::kLink, msg::kLinkText); }

}  // namespace tovrix
