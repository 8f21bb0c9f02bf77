// Raw split volumes and the prepared input of a source.
//
// A raw split set is one file cut into numbered pieces ("video.mkv.part1",
// "backup.zip.split001", ...) with no archive structure; the engine cannot
// open the pieces, so prepare joins them into one file named after their
// stem. A source without raw pieces is a disc image, which prepare converts.
#include <algorithm>
#include <map>

#include "base/messages.h"
#include "sys/file.h"
#include "archive/formats.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "sys/platform.h"
#include "archive/volumes.h"

namespace tovrix {

namespace {


re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// The joined file's name: the stem of the first piece, when it can be a
// plain file name inside the input folder.
std::string joinedName(const std::string& first) {
  re2::StringPiece stem;
  std::string_view name = baseName(first);
  if (!RE2::PartialMatch(piece(name), patterns::rawPart(), &stem)) return {};
  std::string joined(stem.data(), stem.size());
  if (joined == "." || !isLocalPath(joined) || joined.find('/') != std::string::npos) return {};
  return joined;
}

}  // namespace

Volumes rawVolumes(const std::string& path, const std::string& stem, const std::string& word,
                   const std::string& /*number*/) {
  Volumes result;
  result.first = path;
  result.title = outputTitle(stem);
  const std::string folder(dirName(path));
  auto entries = listFolder(folder);
  if (!entries.ok()) return result;

  std::map<int64_t, std::string> pieces;
  int64_t lowest = 1;
  int64_t highest = 0;
  for (const DirEntry& entry : *entries) {
    if (entry.type != FileType::kRegular) continue;
    re2::StringPiece s, w, digits;
    if (!RE2::PartialMatch(piece(entry.name), patterns::rawPart(), &s, &w, &digits)) continue;
    if (!equalsIgnoreCase(std::string_view(s.data(), s.size()), stem) ||
        !equalsIgnoreCase(std::string_view(w.data(), w.size()), word)) {
      continue;
    }
    int64_t n = 0;
    for (char c : std::string_view(digits.data(), digits.size())) n = n * 10 + (c - '0');  // at most 6 digits
    if (!pieces.emplace(n, joinPath(folder, entry.name)).second) {
      result.problem = msg::kDuplicatePiece;
      return result;
    }
    lowest = std::min(lowest, n);
    highest = std::max(highest, n);
  }
  for (int64_t i = lowest; i <= highest; ++i) {
    auto it = pieces.find(i);
    if (it == pieces.end()) {
      // Named the plain way, whatever padding or dot the pieces use.
      result.problem = msg::kMissingVolume + stem + "." + word + std::to_string(i);
      result.raw.clear();
      result.bytes = 0;
      return result;
    }
    result.raw.push_back(it->second);
    auto info = fileInfo(it->second, false);
    if (info.ok()) result.bytes += int64_t(info->size);
  }
  result.count = int(result.raw.size());
  if (!result.raw.empty()) result.first = result.raw.front();
  return result;
}

Result<std::string> Volumes::prepare(const Context& ctx, const std::string& folder, const DiscLayout& layout) const {
  if (raw.empty()) return layout.convert(ctx, folder);
  TRY_ASSIGN(uint64_t free, diskFree(folder));
  if (free < uint64_t(bytes)) return Error::user(msg::kNoJoinSpace);
  std::string name = joinedName(first);
  if (name.empty()) return Error::user(msg::kBadPieceName);
  std::string output = joinPath(folder, name);
  TRY_ASSIGN(File out, File::createNew(output));
  out.reserve(uint64_t(bytes));  // one allocation up front makes the copies faster
  for (const std::string& path : raw) {
    TRY_ASSIGN(File in, File::openRead(path));
    TRY(appendFile(ctx, in, out));
  }
  TRY(out.close());
  return output;
}

}  // namespace tovrix
