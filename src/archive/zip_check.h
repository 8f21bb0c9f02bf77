// The integrity test of a ZIP that the in-process extractor reads: every
// entry's data decoded through libzip, which checks each entry's size and
// CRC-32 (the MAC for WinZip AES), with nothing written anywhere.
#pragma once

#include <string>
#include <vector>

#include "archive/records.h"
#include "archive/zip_extract.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// Reads every regular entry of `entries` (as the directory reader listed
// them) to its end. A damaged entry fails with msg::kDamagedArchive, "："
// and its name; an encrypted one that does not decode with
// msg::kCheckPassword. `progress` (may be null) gets the share of bytes read.
Status checkZipEntries(const Context& ctx, const std::string& archive, const std::vector<ZipEntry>& entries,
                       const std::string& password, const PercentFn& progress);

}  // namespace tovrix
