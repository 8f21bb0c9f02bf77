#include "archive/links.h"

#include <string_view>

#include "base/paths.h"

namespace tovrix {

bool validLinkTarget(const std::string& link_path, const std::string& target) {
  if (target.empty() || target.size() > kMaxLinkTarget || !validUtf8(target)) return false;
  // A colon is the platform's business (isLocalPath); "\" and NUL never pass.
  if (target.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) return false;
  if (target.front() == '/') return false;
  return isLocalPath(cleanPath(joinPath(dirName(link_path), target)));
}

}  // namespace tovrix
