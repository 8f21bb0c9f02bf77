// The in-process ZIP extractor.
//
// Every ZIP it takes is read from its own central directory (archive/zipdir.h)
// and described by one ZipEntry per entry. Entries are checked before
// anything is written: paths, kinds, sizes and, as one step of it, every
// link's target, which is read and checked first. Then the folders and
// regular files are written, and the links are made last, once nothing more
// is written through a path a link could redirect, each checked to resolve
// inside the output folder. Every write is confined to the output folder.
//
// Two schedules share that road:
// - extractZip, for a ZIP whose entries the job's safety gate took from the
//   directory beforehand (engine/direct_zip.h), writes the regular entries
//   on a pool of threads;
// - verifyLinkedZip and extractLinkedZip, for a ZIP the engine's listing
//   showed links in, check the entries in archive order (the first offence
//   decides the sentence) and write them one after another.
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

// What a ZIP entry is, by its attributes.
enum class ZipKind { kRegular, kFolder, kLink, kSpecial };

// One entry as the extractor checks and writes it, taken from its central
// record before anything is written.
struct ZipEntry {
  uint64_t index = 0;  // in the central directory
  std::string name;    // as listed: the stored name, or its decoded form
  std::string path;    // inside the output folder, as zipEntryPath gives it
  ZipKind kind = ZipKind::kRegular;
  unsigned permission = 0;  // the rwx bits the entry carries
  uint64_t size = 0;        // declared uncompressed size
  uint32_t crc = 0;
  bool check_crc = true;  // false for AE-2 entries, which store none (libzip checks their MAC)
  uint64_t packed = 0;
  uint16_t method = 0;
  uint64_t data_offset = 0;  // where the compressed data starts in the file
  bool encrypted = false;
  int64_t modified = -1;  // seconds since 1970, -1 when unknown
};

// The kind, permission, sizes, CRC-32 and time of a central record; the
// name and path are left for the caller, who decides the name.
ZipEntry describeRecord(const ZipRecord& record, uint64_t index);

// The path of an entry named `name` inside the output folder (without one
// trailing "/"), or nothing when the name is not one this extractor writes
// as it stands: not a clean local path (isCleanLocalPath), or ".".
std::optional<std::string> zipEntryPath(const std::string& name);

// True when libzip here decodes the record's method and encryption
// (ZipCrypto; not WinZip AES).
bool zipRecordDecodable(const ZipRecord& record);

// `name` (the record's name, decoded) with each backslash made a "/" when
// the record was made on MS-DOS, OS/2 or Windows (its "version made by"
// host), where a backslash separates folders, as unzip and bsdtar read it.
std::string withZipSeparators(const ZipRecord& record, std::string name);

// True when the extractor reads the record's data itself, with pread at
// the data's offset (stored or deflated, not encrypted), and not through
// libzip: such entries are read wherever the layout check found them.
bool zipRecordReadDirectly(const ZipRecord& record);

// How many threads extractZip runs on: as many as a decoder may
// (decoderThreads: the usable cores, at most 16, or TOVRIX_THREADS).
int zipThreads();

// Extracts `entries` of the ZIP `archive` into the existing folder `folder`:
// the link targets are read and checked first, then the folders are made,
// then the regular entries are written on a pool of threads (stored and
// deflated ones read with pread and inflated with zlib, the others through
// a libzip handle of each thread's own), in batches of small entries and
// bounded buffers, then the links are made and each checked to resolve
// inside the folder. Every entry's size and CRC-32 are checked;
// a damaged entry fails with msg::kDamaged, a wrong password with
// msg::kCheckPassword. `progress` gets the share of bytes written.
Status extractZip(const Context& ctx, const std::string& archive, const std::vector<ZipEntry>& entries,
                  const std::string& folder, const std::string& password, const PercentFn& progress);

// For a ZIP that holds symbolic links: checks every entry in archive order
// (a safe path, no encryption, a total within 64 bits, no special file, a
// valid link target) and sets rows (the first kMaxRows entries), count and
// total of `out`, also on failure with what was gathered up to it. Regular
// entries are not read and nothing is written. An archive that holds no
// symbolic link fails with Error::link(). A stored name found in `decoded`
// is read as its decoded form. `progress` (may be null) gets the share of
// entries checked.
Status verifyLinkedZip(const Context& ctx, const std::string& archive, Listing* out,
                       const std::vector<DecodedName>& decoded = {}, const PercentFn& progress = nullptr);

// verifyLinkedZip, then the entries written into the existing folder
// `folder` in archive order (a damaged one fails with msg::kDamaged naming
// it), then the links made and checked; `progress` gets the share of
// entries written.
Status extractLinkedZip(const Context& ctx, const std::string& archive, const std::string& folder,
                        const PercentFn& progress, Listing* out,
                        const std::vector<DecodedName>& decoded = {});

// The two above under one name: an empty `folder` verifies.
Status linkedZIP(const Context& ctx, const std::string& archive, const std::string& folder,
                 const PercentFn& progress, Listing* out, const std::vector<DecodedName>& decoded = {});

}  // namespace tovrix
