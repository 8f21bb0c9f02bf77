// ZIP archives extracted in-process: the listing the in-process extractor
// reads from the archive's own central directory, with the same safety
// checks as the engine's listing, and the decision, made before anything
// is written, whether the extractor takes the job or leaves it to the
// engine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/zip_extract.h"
#include "archive/records.h"
#include "archive/zipdir.h"
#include "base/error.h"

namespace tovrix {

// What the in-process extractor will write, and the listing the safety gate
// checks: exactly the same entries.
struct DirectZip {
  Listing listing;
  std::vector<ZipEntry> items;
};

// True when TOVRIX_ZIP_ENGINE=1 is set: every ZIP is then extracted by the
// engine, as tests do to run each case both ways.
bool zipEngineForced();

// The plan for the ZIP `path` whose checked central directory is
// `directory`, or nothing when the engine must extract it: data in front
// whose offsets were not moved, unless every entry is read directly
// (zipRecordReadDirectly), several disks, a method or encryption libzip cannot decode,
// a special file, or names the extractor cannot write as they stand (two
// entries on one path, a path that is not in its cleaned form). Fails with
// the listing's own sentences for unsafe paths, undecodable names, sizes
// that pass 64 bits and encrypted links. `encoding` is as Engine::list takes it.
Result<std::optional<DirectZip>> planDirectZip(const std::string& path, const ZipDirectory& directory,
                                               const std::string& encoding);

}  // namespace tovrix
