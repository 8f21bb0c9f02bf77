// The in-process extractor for ZIP archives that hold symbolic links.
//
// linkedZIP checks every stored path and every link target before anything
// can escape the output folder. With an empty output folder it only verifies
// the archive and fills the listing; with one it extracts regular entries as
// it walks and creates the links at the end, then checks that each resolves
// inside the output folder. Every write is confined to the output folder.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "archive/records.h"
#include "base/error.h"

namespace tovrix {

// Sets rows (the first kMaxRows entries), count and total of `out`, also on
// failure with what was gathered up to it; `progress` may be null. With an
// empty `folder` nothing is written and regular entries are not read. An
// archive that holds no symbolic link fails with Error::link(). A stored
// name found in `decoded` is read as its decoded form.
Status linkedZIP(const Context& ctx, const std::string& archive, const std::string& folder,
                 const PercentFn& progress, Listing* out, const std::vector<DecodedName>& decoded = {});

}  // namespace tovrix
