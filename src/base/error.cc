#include "base/messages.h"
#include "base/error.h"

#include <cerrno>

namespace tovrix {

namespace {
// Texts of the context's own errors; Execute turns a cancellation into its
// own user message at the service boundary.
constexpr const char* kCancelledText = "context canceled";
constexpr const char* kDeadlineText = "context deadline exceeded";
// The shared link error.
}  // namespace

namespace {

// The sentence for a system error; null for a code no call of ours is
// known to meet, which gets the general one.
const char* sentenceFor(int code) {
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
    case ENOTEMPTY:  // a folder target that is not empty
      return msg::kExistsFor;
    case ENOENT:
      return msg::kMissingFor;
    case ENAMETOOLONG:
      return msg::kNameTooLongFor;
    case EIO:
      return msg::kIoErrorFor;
    case ENOTDIR:
      return msg::kNotAFolderFor;
    case EISDIR:
      return msg::kIsAFolderFor;
    case ELOOP:  // a link where none may be followed, or a loop
      return msg::kLinkInTheWayFor;
    case EXDEV:  // a path that leaves the confined root, or another volume
      return msg::kOutsideFor;
    case EBUSY:
    case ETXTBSY:
    case ESTALE:
      return msg::kBusyFor;
    case EMFILE:
    case ENFILE:
      return msg::kTooManyOpenFor;
    case ENOMEM:
      return msg::kOutOfMemoryFor;
    case EFBIG:
    case EOVERFLOW:
      return msg::kTooLargeFor;
    case EMLINK:
      return msg::kTooManyLinksFor;
    case EINVAL:
    case EILSEQ:
      return msg::kBadNameFor;
    case EOPNOTSUPP:
    case ENOSYS:
    case ENOTTY:
      return msg::kUnsupportedFor;
    case ENXIO:
    case ENODEV:
      return msg::kNoDeviceFor;
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT:
      return msg::kTryAgainFor;
    default:
      return nullptr;
  }
}

}  // namespace

Error Error::fromErrno(int code, const std::string& what) {
  const char* sentence = sentenceFor(code);
  std::string general = msg::systemFailure(code);
  std::string text = msg::systemProblem(sentence ? sentence : general.c_str(), what);
  if (code == EEXIST || code == ENOTEMPTY) return Error(ErrorKind::kAlreadyExists, text);
  return Error(ErrorKind::kSystem, text);
}

Error Error::cancelled() { return Error(ErrorKind::kCancelled, kCancelledText); }
Error Error::deadline() { return Error(ErrorKind::kDeadline, kDeadlineText); }
Error Error::link() { return Error(ErrorKind::kLink, msg::kLinkText); }

}  // namespace tovrix
