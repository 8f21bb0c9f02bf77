// The rule every extractor of ours applies to a symbolic link's target
// before the link is made.
#pragma once

#include <string>

#include <cstddef>

namespace tovrix {

// The longest link target any archive may give.
inline constexpr size_t kMaxLinkTarget = 4096;

// A target is valid when it holds 1 to 4,096 bytes of UTF-8 without "\"
// or NUL, is relative, and stays a local path (isLocalPath: under the
// Windows name rules that also refuses ":" and device names) inside the
// output folder when taken from the folder that holds the link
// (lexically; the links on the way are checked once they all exist).
bool validLinkTarget(const std::string& link_path, const std::string& target);

}  // namespace tovrix
