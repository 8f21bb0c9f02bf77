// Reading the update manifest "latest.json".
#pragma once

#include <string_view>

#include "base/error.h"
#include "updates/updates.h"

namespace tovrix::updates {

// The manifest's fields from its JSON text. Member names match without
// regard to case (a later duplicate wins), unknown members are ignored and
// null leaves a field as it is (and empties "packages"); any other value of
// the wrong type, a fractional or out-of-range size, or text that is not one
// JSON value fails.
tovrix::Result<Manifest> parseManifest(std::string_view text);

}  // namespace tovrix::updates
