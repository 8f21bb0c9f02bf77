#include "engine/direct_zip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "archive/formats.h"
#include "archive/names.h"
#include "base/messages.h"
#include "base/paths.h"
#include "engine/listing.h"

namespace tovrix {

namespace {

std::string withoutSlash(std::string name) {
  if (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

// The names of the entries, as the engine's listing gives them: Unicode
// names as stored, legacy ones decoded in one code page.
struct Names {
  std::vector<std::string> names;
  std::string code_page;
  std::vector<DecodedName> decoded;
};

Result<Names> entryNames(const ZipDirectory& directory, const std::string& encoding) {
  TRY_ASSIGN(std::string code_page, codePageNamed(encoding));
  Names out;
  std::vector<size_t> legacy;
  for (const ZipRecord& record : directory.entries) {
    if (!record.unicode_name.empty() && !record.utf8() && validUtf8(record.unicode_name)) {
      out.names.push_back(withZipSeparators(record, record.unicode_name));
    } else if (!record.utf8() && !isAscii(record.name)) {
      // Separated once decoded: a trail byte may be 0x5C.
      legacy.push_back(out.names.size());
      out.names.push_back(record.name);
    } else {
      out.names.push_back(withZipSeparators(record, record.name));
    }
  }
  if (legacy.empty()) return out;
  std::vector<std::string> raw;
  for (size_t i : legacy) {
    std::string name = withoutSlash(out.names[i]);
    // A trail byte may be 0x5C, so only "/" separates a legacy name.
    if (unsafeEntryPath(name, "/")) return Error::user(msg::kUnsafePath);
    raw.push_back(std::move(name));
  }
  out.code_page = code_page.empty() ? chooseCodePage(raw) : code_page;
  std::string decoded;
  for (size_t k = 0; k < legacy.size(); ++k) {
    if (!decodeName(raw[k], out.code_page, &decoded)) return Error::user(msg::kUndecodableName);
    decoded = withZipSeparators(directory.entries[legacy[k]], std::move(decoded));
    if (unsafeEntryPath(decoded) || decoded.find('\\') != std::string::npos)
      return Error::user(msg::kUnsafePath);
    std::string& name = out.names[legacy[k]];
    bool folder = !name.empty() && name.back() == '/';
    if (decoded != raw[k]) out.decoded.push_back(DecodedName{raw[k], decoded});
    name = folder ? decoded + "/" : decoded;
  }
  return out;
}

// True when two entries would be written to one path, or one entry's path
// is a folder another entry needs: the engine settles such archives.
bool pathsCollide(const std::vector<ZipEntry>& items) {
  std::unordered_set<std::string> files, folders;
  for (const ZipEntry& item : items) {
    if (item.kind != ZipKind::kFolder && !files.insert(item.path).second) return true;
    std::string_view up = item.kind == ZipKind::kFolder ? std::string_view(item.path) : dirName(item.path);
    while (!up.empty() && folders.insert(std::string(up)).second) up = dirName(up);
  }
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& file) { return folders.count(file) > 0; });
}

Status addRow(const ZipEntry& item, Listing* out) {
  if (item.size > UINT64_MAX - out->total) return Error::user(msg::kBadSize);
  out->total += item.size;
  out->count += 1;
  if (item.encrypted) out->encrypted = true;
  measurePath(item.path, out);
  if (int64_t(out->rows.size()) < kMaxRows) out->rows.push_back(Entry{item.path, item.size, item.encrypted});
  return Status();
}

}  // namespace

bool zipEngineForced() {
  const char* forced = std::getenv("TOVRIX_ZIP_ENGINE");
  return forced && std::strcmp(forced, "1") == 0;
}

Result<std::optional<DirectZip>> planDirectZip(const std::string& path, const ZipDirectory& directory,
                                               const std::string& encoding) {
  const std::optional<DirectZip> engine;
  if (directory.spanned) return engine;
  for (const ZipRecord& record : directory.entries) {
    if (record.disk != 0 || !zipRecordDecodable(record)) return engine;
    // Data in front of an archive whose offsets were not moved: the engine
    // cannot read it, libzip is not asked to; what is read directly is read
    // at the offsets the layout check found.
    if (directory.prefix != 0 && !zipRecordReadDirectly(record)) return engine;
  }
  TRY_ASSIGN(Names names, entryNames(directory, encoding));

  DirectZip out;
  out.items.reserve(directory.entries.size());
  bool links = false, unwritable = false;
  for (size_t i = 0; i < directory.entries.size(); ++i) {
    const std::string& name = names.names[i];
    if (unsafeEntryPath(withoutSlash(name))) return Error::user(msg::kUnsafePath);
    ZipEntry item = describeRecord(directory.entries[i], i);
    std::optional<std::string> item_path = zipEntryPath(name);
    if (!item_path || item.kind == ZipKind::kSpecial) {
      unwritable = true;
      continue;
    }
    if (item.kind == ZipKind::kLink) {
      if (item.encrypted) return Error::user(msg::kEncryptedLinkedZip);
      links = true;
    }
    item.name = name;
    item.path = std::move(*item_path);
    TRY(addRow(item, &out.listing));
    out.items.push_back(std::move(item));
  }
  if (unwritable || pathsCollide(out.items)) return engine;

  Listing& listing = out.listing;
  listing.kind = "zip";
  listing.format = displayFormat("zip", path);
  if (!names.code_page.empty() && names.code_page != "UTF-8") {
    listing.format += " · " + std::string(codePageLabel(names.code_page));
  }
  listing.codePage = names.code_page;
  listing.decoded = std::move(names.decoded);
  listing.linkedZIP = links;
  return std::optional<DirectZip>(std::move(out));
}

}  // namespace tovrix
