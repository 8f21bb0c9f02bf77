// The technical listing parser: the first safety gate of every extraction.
#include <algorithm>
#include <charconv>

#include "base/messages.h"
#include "engine/engine.h"
#include "engine/listing.h"
#include "archive/formats.h"
#include "archive/names.h"
#include "base/paths.h"
#include "base/patterns.h"

namespace tovrix {

namespace {

// A plain unsigned decimal that fits in 64 bits.
bool parseSize(std::string_view value, uint64_t* out) {
  if (value.empty()) {
    *out = 0;
    return true;
  }
  if (value.front() < '0' || value.front() > '9') return false;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *out);
  return ec == std::errc() && end == value.data() + value.size();
}

constexpr size_t kMaxEngineLinks = 100000;

bool hasLinkAttribute(std::string_view value) {
  size_t pos = 0;
  while (pos < value.size()) {
    size_t start = value.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    if (value[start] == 'l') return true;
    pos = value.find_first_of(" \t", start);
    if (pos == std::string_view::npos) break;
  }
  return false;
}

// Records `entry` as a link once (its attributes and its target field may
// both say so). The size is read before these fields in the engine's listing.
Status recordLink(const Entry& entry, std::vector<EngineLink>* links) {
  if (!links->empty() && links->back().name == entry.name) return Status();
  if (links->size() >= kMaxEngineLinks) return Error::link();
  links->push_back(EngineLink{entry.name, "", entry.size});
  return Status();
}

// LHA stores a symbolic link as one name, "link|target", and the engine
// lists it so, as a folder; no other field tells it apart.
bool namesLinkInline(std::string_view kind) { return equalsIgnoreCase(kind, "Lzh"); }

// An LHA link "name|target" (split at the first "|", as LHA packers read
// it): its row takes the link's own name.
Status recordInlineLink(std::string_view value, std::vector<EngineLink>* links, Entry* entry) {
  size_t bar = value.find('|');
  std::string_view name = value.substr(0, bar);
  if (unsafeEntryPath(name)) return Error::user(msg::kUnsafePath);
  if (links->size() >= kMaxEngineLinks) return Error::link();
  links->push_back(EngineLink{std::string(name), std::string(value.substr(bar + 1)), 0, false, std::string(value)});
  entry->name = std::string(name);
  return Status();
}

// Only a folder entry of LHA is a link: a file whose name holds a "|" is
// an ordinary file of that name, checked as one.
Status dropInlineLinkOfFile(std::vector<EngineLink>* links, Entry* entry) {
  if (links->empty() || links->back().entry.empty() || links->back().name != entry->name) return Status();
  entry->name = std::move(links->back().entry);
  links->pop_back();
  if (unsafeEntryPath(entry->name)) return Error::user(msg::kUnsafePath);
  return Status();
}

// One step of the entry walk: a line of the entry part acts on `out` and
// on the current entry. Returns the stop, if this line is one.
// `check_path` is false for a legacy ZIP name, whose checks wait for its decoding.
// With `links`, a symbolic link of a type linksMadeByUs names is recorded
// there instead of stopping the walk.
Status entryStep(std::string_view line, std::string_view kind, Listing* out, Entry** current,
                 Entry* overflow, bool check_path = true, std::vector<EngineLink>* links = nullptr) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t eq = line.find(" = ");
  if (eq == std::string_view::npos) return Status();
  std::string_view key = line.substr(0, eq);
  std::string_view value = line.substr(eq + 3);

  if (key == "Path") {
    const bool inline_link = namesLinkInline(kind) && value.find('|') != std::string_view::npos;
    if (inline_link && !links) return Error::link();
    if (check_path && !inline_link && unsafeEntryPath(value)) return Error::user(msg::kUnsafePath);
    measurePath(value, out);
    ++out->count;
    if (out->count <= kMaxRows) {
      out->rows.push_back(Entry{std::string(value), 0, false});
      *current = &out->rows.back();
    } else {
      *overflow = Entry{std::string(value), 0, false};
      *current = overflow;
    }
    if (inline_link) return recordInlineLink(value, links, *current);
    return Status();
  }
  Entry* entry = *current;
  if (!entry) return Status();
  if (key == "Size") {
    uint64_t size = 0;
    if (!parseSize(value, &size) || size > UINT64_MAX - out->total) return Error::user(msg::kBadSize);
    entry->size = size;
    out->total += size;
  } else if (key == "Encrypted") {
    entry->locked = value == "+";
    if (entry->locked) out->encrypted = true;
  } else if (key == "Folder" && links && namesLinkInline(kind) && value == "-") {
    return dropInlineLinkOfFile(links, entry);
  } else if (key == "Hard Link" || key == "Symbolic Link") {
    if (value.empty()) return Status();
    if (!links) return Error::link();
    TRY(recordLink(*entry, links));
    links->back().target = std::string(value);
    links->back().hard = key == "Hard Link";
  } else if (key == "Attributes" || (links && key == "Mode")) {
    if (!hasLinkAttribute(value)) return Status();
    if (!links) return Error::link();
    TRY(recordLink(*entry, links));
  }
  return Status();
}

// A legacy name's bytes: a trail byte may be 0x5C, so only "/" separates.
bool unsafeRawName(std::string_view value) { return unsafeEntryPath(value, "/"); }

// A decoded name: every check, and no "\" at all (it was a real one).
bool unsafeDecodedName(std::string_view value) {
  return unsafeEntryPath(value) || value.find('\\') != std::string_view::npos;
}

// "Characteristics" marks a name the archive stores as Unicode.
bool unicodeName(std::string_view characteristics) {
  size_t pos = 0;
  while (pos < characteristics.size()) {
    size_t start = characteristics.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    size_t end = std::min(characteristics.find(' ', start), characteristics.size());
    std::string_view token = characteristics.substr(start, end - start);
    if (token == "UTF8" || token == "up") return true;
    pos = end;
  }
  return false;
}

constexpr size_t kMaxLegacyBytes = 67108864;  // 64 MiB of legacy names

constexpr std::string_view kMissingVolumeMark = "ERROR = Missing volume : ";
constexpr std::string_view kSeparatorLine = "----------";

}  // namespace

bool linksMadeByUs(std::string_view kind) {
  return equalsIgnoreCase(kind, "7z") || equalsIgnoreCase(kind, "Rar") || equalsIgnoreCase(kind, "Rar5") ||
         equalsIgnoreCase(kind, "Cpio") || equalsIgnoreCase(kind, "Lzh");
}

void measurePath(std::string_view value, Listing* out) {
  out->longestPath = std::max(out->longestPath, value.size());
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = value.size();
    out->longestName = std::max(out->longestName, end - start);
    start = end + 1;
  }
}


Status parseListing(std::string_view text, Listing* out, std::string_view kind) {
  Entry* current = nullptr;
  Entry overflow;  // the current entry once kMaxRows rows are held
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    TRY(entryStep(text.substr(pos, end - pos), kind, out, &current, &overflow));
    pos = end + 1;
  }
  return Status();
}

ListingReader::ListingReader(std::string path) : path_(std::move(path)) {}

void ListingReader::feed(std::string_view chunk) {
  // Lines are handled straight from the chunk; only a line cut by the end
  // of a chunk is carried over.
  while (!chunk.empty()) {
    size_t end = chunk.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(chunk);
      return;
    }
    if (partial_.empty()) {
      line(chunk.substr(0, end));
    } else {
      partial_.append(chunk.substr(0, end));
      line(partial_);
      partial_.clear();
    }
    chunk.remove_prefix(end + 1);
  }
}

void ListingReader::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  bool first = first_line_;
  first_line_ = false;
  if (in_entries_) {
    entryLine(text);
  } else if (!first && text == kSeparatorLine) {
    in_entries_ = true;  // the separator must follow a line feed
  } else {
    headerLine(text);
  }
}

void ListingReader::headerLine(std::string_view text) {
  if (header_error_) return;  // nothing after the first error line is read
  if (text.find("Type = Dmg") != std::string_view::npos) dmg_layer_ = true;
  if (text.starts_with("Type = ")) {
    kind_ = std::string(trim(text.substr(7)));
    return;
  }
  size_t missing = text.find(kMissingVolumeMark);
  if (missing != std::string_view::npos) {
    header_error_ = Error::user(msg::kMissingVolume + std::string(trim(text.substr(missing + kMissingVolumeMark.size()))));
    missing_volume_ = header_error_;
  } else if (text.starts_with("ERROR = ")) {
    header_error_ = Error::user(msg::kDamaged);
  }
}

// A single stream's listing may hold no entry block; its one member still
// becomes the one row, named after the source.
void ListingReader::startEntries(std::string_view first_line) {
  entries_started_ = true;
  zip_ = equalsIgnoreCase(kind_, "zip");
  if (!isSingleStreamKind(kind_) || first_line.starts_with("Path = ")) return;
  std::string name = RE2::PartialMatch(path_, patterns::compoundTar()) ? outputTitle(baseName(path_)) + ".tar"
                                                                        : streamName(path_);
  entryLine("Path = " + name);
}

void ListingReader::entryLine(std::string_view text) {
  if (!entries_started_) startEntries(text);
  if (header_error_) return;
  bool legacy_path = zip_ && trackLegacyName(text);
  if (stopped_) return;
  std::vector<EngineLink>* links = record_links_ && linksMadeByUs(kind_) ? &links_ : nullptr;
  Status s = entryStep(text, kind_, &listing_, &current_, &overflow_, !legacy_path, links);
  if (s.ok() && zip_ && !legacy_path) s = checkUnicodeName(text);
  if (!s.ok()) {
    stopped_ = true;
    stop_ = s;
  }
}

// Keeps each ZIP name that is not ASCII until its "Characteristics" tell
// whether it is Unicode; true for the "Path" line of such a name. The names
// are followed past a stop too, so that the extractor for ZIP archives with
// links gets them all.
bool ListingReader::trackLegacyName(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.starts_with("Path = ")) {
    std::string_view value = text.substr(7);
    in_legacy_name_ = !isAscii(value);
    if (!in_legacy_name_) return false;
    if (!stopped_ && unsafeRawName(value)) {
      stopped_ = true;
      stop_ = Error::user(msg::kUnsafePath);
    }
    legacy_bytes_ += value.size();
    if (!stopped_ && legacy_bytes_ > kMaxLegacyBytes) {
      stopped_ = true;
      stop_ = Error::user(msg::kTooManyLegacyNames);
    }
    int64_t row = listing_.count < kMaxRows ? int64_t(listing_.rows.size()) : -1;
    legacy_.push_back(LegacyName{std::string(value), stopped_ ? -1 : row});
    return true;
  }
  return false;
}

// A name marked Unicode leaves the legacy names and gets the ordinary check.
Status ListingReader::checkUnicodeName(std::string_view text) {
  if (!in_legacy_name_ || !text.starts_with("Characteristics = ")) return Status();
  in_legacy_name_ = false;
  if (!unicodeName(text.substr(18))) return Status();
  std::string name = std::move(legacy_.back().raw);
  legacy_.pop_back();
  if (unsafeEntryPath(name)) return Error::user(msg::kUnsafePath);
  return Status();
}

// Decodes the legacy names in one code page, the requested one or the one
// chosen for them all, and checks each decoded name.
Status ListingReader::decodeLegacyNames(Listing* out) {
  if (legacy_.empty()) return Status();
  std::string code_page = code_page_;
  if (code_page.empty()) {
    std::vector<std::string> raw;
    raw.reserve(legacy_.size());
    for (const LegacyName& name : legacy_) raw.push_back(name.raw);
    code_page = chooseCodePage(raw);
  }
  out->codePage = code_page;
  std::string decoded;
  for (LegacyName& name : legacy_) {
    if (!decodeName(name.raw, code_page, &decoded)) return Error::user(msg::kUndecodableName);
    if (unsafeDecodedName(decoded)) return Error::user(msg::kUnsafePath);
    if (decoded == name.raw) continue;
    if (name.row >= 0 && size_t(name.row) < out->rows.size()) out->rows[size_t(name.row)].name = decoded;
    out->decoded.push_back(DecodedName{std::move(name.raw), decoded});
  }
  legacy_.clear();
  return Status();
}

Status ListingReader::finish(Listing* out) {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    line(last);
  }
  *out = Listing{};
  if (header_error_) return *header_error_;
  if (!in_entries_) return Error::user(msg::kUnrecognisedListing);
  if (!entries_started_) startEntries("");
  *out = std::move(listing_);
  out->kind = kind_;
  // A ZIP with links still gets its names decoded, for the extractor that
  // takes over; any other stop comes first.
  if (!stop_.ok() && !stop_.error().isLink()) return stop_;
  Status decoded = decodeLegacyNames(out);
  return decoded.ok() ? stop_ : decoded;
}

}  // namespace tovrix
