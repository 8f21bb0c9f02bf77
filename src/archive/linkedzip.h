// The in-process ZIP extractors.
//
// linkedZIP, for ZIP archives that hold symbolic links, checks every stored
// path and every link target before anything can escape the output folder.
// With an empty output folder it only verifies the archive and fills the
// listing; with one it extracts regular entries as it walks and creates the
// links at the end, then checks that each resolves inside the output folder.
//
// extractZip writes a whole ZIP whose entries were checked beforehand (see
// engine/direct_zip.h), on a pool of threads. Every write of both is
// confined to the output folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/records.h"
#include "base/context.h"
#include "base/error.h"

namespace tovrix {

struct ZipRecord;

// Sets rows (the first kMaxRows entries), count and total of `out`, also on
// failure with what was gathered up to it; `progress` may be null. With an
// empty `folder` nothing is written and regular entries are not read. An
// archive that holds no symbolic link fails with Error::link(). A stored
// name found in `decoded` is read as its decoded form.
Status linkedZIP(const Context& ctx, const std::string& archive, const std::string& folder,
                 const PercentFn& progress, Listing* out, const std::vector<DecodedName>& decoded = {});

// What a ZIP entry is, by its attributes.
enum class ZipKind { kRegular, kFolder, kLink, kSpecial };

// One entry as the in-process extractor writes it: what the safety gate saw
// of it, taken from the central directory before anything is written.
struct ZipItem {
  uint64_t index = 0;  // in the central directory
  std::string path;    // inside the output folder, as zipItemPath gives it
  ZipKind kind = ZipKind::kRegular;
  unsigned permission = 0;  // the rwx bits the entry carries
  uint64_t size = 0;
  uint32_t crc = 0;
  bool check_crc = true;  // false for AE-2 entries, which store none (libzip checks their MAC)
  uint64_t packed = 0;
  uint16_t method = 0;
  uint64_t data_offset = 0;  // where the compressed data starts in the file
  bool encrypted = false;
  int64_t modified = -1;  // seconds since 1970, -1 when unknown
};

// The kind, permission, sizes, CRC-32 and time of a central record; the
// path is left for the caller, who decides the name.
ZipItem describeRecord(const ZipRecord& record, uint64_t index);

// The path of an entry named `name` inside the output folder (without one
// trailing "/"), or nothing when the name is not one this extractor writes
// as it stands: not UTF-8, not a local path in its cleaned form, ".", or
// holding "\", ":" or NUL.
std::optional<std::string> zipItemPath(const std::string& name);

// True when libzip here decodes the record's method and encryption
// (ZipCrypto; not WinZip AES).
bool zipRecordDecodable(const ZipRecord& record);

// How many threads extractZip runs on: the cores this process may use, at
// most 16, or the number in TOVRIX_THREADS.
int zipThreads();

// Extracts `items` of the ZIP `archive` into the existing folder `folder`:
// the link targets are read and checked first, then the folders are made,
// then the regular entries are written on a pool of threads (stored and
// deflated ones read with pread and inflated with zlib, the others through
// a libzip handle of each thread's own), in batches of small entries and
// bounded buffers, then the links are made and each checked to resolve
// inside the folder. Every entry's size and CRC-32 are checked;
// a damaged entry fails with msg::kDamaged, a wrong password with
// msg::kCheckPassword. `progress` gets the share of bytes written.
Status extractZip(const Context& ctx, const std::string& archive, const std::vector<ZipItem>& items,
                  const std::string& folder, const std::string& password, const PercentFn& progress);

}  // namespace tovrix
