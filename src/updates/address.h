// Update addresses: the rules behind Endpoint, and the address of a file
// that lies beside the manifest.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovrix::updates {

// `text` without white space at either end, Unicode white space included
// (an address pasted with an ideographic space still reads).
std::string_view trimSpace(std::string_view text);

// The address of `file` in the folder that holds the manifest at
// `manifest` (an address that Endpoint returned).
tovrix::Result<std::string> siblingAddress(const std::string& manifest, std::string_view file);

}  // namespace tovrix::updates
