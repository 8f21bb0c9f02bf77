#include "base/messages.h"
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tovrix {

namespace {
// Texts of the context's own errors; Execute turns a cancellation into its
// own user message at the service boundary.
constexpr const char* kCancelledText = "context canceled";
constexpr const char* kDeadlineText = "context deadline exceeded";
// The shared link error.
}  // namespace

namespace {

// The sentence for the system errors a user meets, or null for the rest.
const char* userSentenceFor(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
      return msg::kDiskFull;
    case EACCES:
    case EPERM:
      return msg::kNoPermissionFor;
    case EROFS:
      return msg::kReadOnlyFor;
    case EEXIST:
      return msg::kExistsFor;
    case ENOENT:
      return msg::kMissingFor;
    case ENAMETOOLONG:
      return msg::kNameTooLongFor;
    case EIO:
      return msg::kIoErrorFor;
    default:
      return nullptr;
  }
}

std::string systemText(int code, const std::string& what) {
  const char* desc = strerrordesc_np(code);
  std::string text = desc ? desc : "error " + std::to_string(code);
  return what.empty() ? text : what + ": " + text;
}

}  // namespace

Error Error::fromErrno(int code, const std::string& what) {
  const char* sentence = userSentenceFor(code);
  std::string text = sentence ? msg::systemProblem(sentence, what) : systemText(code, what);
  if (code == EEXIST || code == ENOTEMPTY) return Error(ErrorKind::kAlreadyExists, text);
  return Error(ErrorKind::kSystem, text);
}

Error Error::cancelled() { return Error(ErrorKind::kCancelled, kCancelledText); }
Error Error::deadline() { return Error(ErrorKind::kDeadline, kDeadlineText); }
Error Error::link() { return Error(ErrorKind::kLink, msg::kLinkText); }

}  // namespace tovrix
