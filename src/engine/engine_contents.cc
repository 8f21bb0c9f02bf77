// Archive inspection: the contents view of any source a job could extract.
// Whatever has to be built goes into folders of the system's temporary
// folder, removed before the call returns.
#include <time.h>

#include <optional>
#include <unordered_map>

#include "archive/linkedtar.h"
#include "archive/links.h"
#include "archive/names.h"
#include "sys/rootfs.h"
#include "archive/zip_check.h"
#include "engine/contents.h"

#include "base/messages.h"
#include "archive/disc.h"
#include "engine/engine.h"
#include "sys/file.h"
#include "archive/formats.h"
#include "engine/route.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "sys/platform.h"
#include "archive/volumes.h"

namespace tovrix {

namespace {
constexpr const char* kViewPrefix = "tovrix-view-";
constexpr const char* kTarPrefix = "tovrix-tar-";
}  // namespace

Status Engine::inspect(const Context& ctx, const std::string& path, const std::string& password,
                       Listing* out, const std::string& encoding) const {
  *out = Listing{};
  if (!isAbsolutePath(path)) return Error::user(msg::kPickLocalFile);
  TRY(refuseSpecialFile(path));
  // What an inspection killed in its middle left in the temporary folder.
  for (const char* prefix : {kViewPrefix, kTarPrefix}) sweepAbandoned(ctx, tempDir(), prefix);
  Volumes set = resolveVolumes(path);
  if (!set.problem.empty()) return Error::user(set.problem);
  std::string input = set.first;
  TRY_ASSIGN(DiscLayout layout, disc(input));

  std::optional<TempFolder> view;  // removed after the TAR folder
  if (!set.raw.empty() || !layout.kind.empty()) {
    TRY_ASSIGN(TempFolder made, TempFolder::create(tempDir(), kViewPrefix));
    view = std::move(made);
    TRY_ASSIGN(input, set.prepare(ctx, view->path(), layout));
  }

  Route route;
  Status listed = openRoute(*this, ctx, RouteRequest{input, "", password, encoding, RouteDepth::kFull}, &route);
  *out = std::move(route.listing);
  // A TAR that the TAR reader reads is listed member by member already; a
  // TAR inside a stream it cannot read (LZ4) is decoded and listed here.
  const bool stream = route.kind == RouteKind::kStream || route.kind == RouteKind::kEngineStream;
  if (!listed.ok() || !stream || !RE2::PartialMatch(input, patterns::compoundTar()) || out->rows.size() != 1) {
    return listed;
  }
  Listing outer = std::move(*out);
  *out = Listing{};
  TRY_ASSIGN(TempFolder tar, TempFolder::create(tempDir(), kTarPrefix));
  TRY_ASSIGN(uint64_t free, diskFree(tar.path()));
  // Both decoders name the file as the listing's one row does.
  const std::string& member = outer.rows[0].name;
  TRY(extractRoute(*this, ctx, route, tar.path(), password, WriteLimits{free}, nullptr, nullptr));
  Status inner = list(ctx, joinPath(tar.path(), member), password, out);
  out->format = outer.format;
  return inner;
}


namespace {

// The input a source is read from: the source itself, or what was joined
// or converted from it in a view folder of the temporary folder.
struct Prepared {
  std::optional<TempFolder> view;
  std::string input;
  bool one_file = true;  // no volume set, no joined pieces
};

Status prepareInput(const Context& ctx, const std::string& path, Prepared* out) {
  if (!isAbsolutePath(path)) return Error::user(msg::kPickLocalFile);
  TRY(refuseSpecialFile(path));
  // What an inspection killed in its middle left in the temporary folder.
  for (const char* prefix : {kViewPrefix, kTarPrefix}) sweepAbandoned(ctx, tempDir(), prefix);
  Volumes set = resolveVolumes(path);
  if (!set.problem.empty()) return Error::user(set.problem);
  out->input = set.first;
  out->one_file = set.count <= 1 && set.raw.empty();
  TRY_ASSIGN(DiscLayout layout, disc(out->input));
  if (!set.raw.empty() || !layout.kind.empty()) {
    TRY_ASSIGN(TempFolder made, TempFolder::create(tempDir(), kViewPrefix));
    out->view = std::move(made);
    TRY_ASSIGN(out->input, set.prepare(ctx, out->view->path(), layout));
  }
  return Status();
}

// A TAR inside a stream the TAR reader cannot read (LZ4): the route of the
// stream, whose one row the contents view decodes and looks into.
bool tarBehindStream(const Route& route, const std::string& input) {
  const bool stream = route.kind == RouteKind::kStream || route.kind == RouteKind::kEngineStream;
  return stream && RE2::PartialMatch(input, patterns::compoundTar()) && route.listing.rows.size() == 1;
}

// "2026-12-19 13:36:12.2331799" in local time, as the engine prints it.
int64_t engineTime(std::string_view text) {
  struct tm t = {};
  if (text.size() < 19) return -1;
  std::string stamp(text.substr(0, 19));
  if (!strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &t)) return -1;
  t.tm_isdst = -1;
  return int64_t(mktime(&t));
}

uint64_t number(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + uint64_t(c - '0');
  }
  return value;
}

// Reads the entries of the engine's technical listing into a catalogue,
// block by block as the engine prints them.
class CatalogueReader {
 public:
  CatalogueReader(Catalogue* catalogue, const std::vector<DecodedName>& decoded) : catalogue_(catalogue) {
    for (const DecodedName& name : decoded) decoded_.emplace(name.raw, name.decoded);
  }
  void feed(std::string_view chunk) {
    partial_.append(chunk);
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(partial_.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      this->line(line);
    }
    partial_.erase(0, start);
  }
  void finish() {
    if (!partial_.empty()) line(partial_);
    partial_.clear();
    flush();
  }

 private:
  void line(std::string_view text) {
    if (!in_entries_) {
      in_entries_ = text == "----------";
      return;
    }
    if (text.empty()) return flush();
    size_t eq = text.find(" = ");
    std::string_view key = eq == std::string_view::npos ? text : text.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 3);
    if (eq == std::string_view::npos && text.ends_with(" =")) key = text.substr(0, text.size() - 2);
    if (key == "Path") {
      flush();
      open_ = true;
      auto it = decoded_.find(std::string(value));
      entry_.path = it == decoded_.end() ? std::string(value) : it->second;
    } else if (!open_) {
      return;
    } else if (key == "Folder") {
      if (value == "+") entry_.type = EntryType::kFolder;
    } else if (key == "Size") {
      entry_.size = number(value);
    } else if (key == "Packed Size") {
      if (!value.empty()) entry_.packed = number(value);
    } else if (key == "Modified") {
      entry_.modified = engineTime(value);
    } else if (key == "Encrypted") {
      entry_.encrypted = value == "+";
    } else if (key == "Attributes") {
      // "D drwxr-xr-x", "A -rw-r--r--", "A lrwxrwxrwx", or the letters alone.
      size_t space = value.find(' ');
      std::string_view letters = value.substr(0, space);
      std::string_view unix = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
      if (letters.find('D') != std::string_view::npos || unix.starts_with('d')) entry_.type = EntryType::kFolder;
      if (unix.starts_with('l')) entry_.type = EntryType::kLink;
    } else if ((key == "Symbolic Link" || key == "Hard Link") && !value.empty()) {
      entry_.type = EntryType::kLink;
    }
  }
  void flush() {
    if (!open_) return;
    if (entry_.type == EntryType::kFolder) entry_.size = 0;
    catalogue_->add(std::move(entry_));
    entry_ = CatalogueEntry{};
    open_ = false;
  }

  Catalogue* catalogue_;
  std::unordered_map<std::string, std::string> decoded_;
  std::string partial_;
  bool in_entries_ = false;
  bool open_ = false;
  CatalogueEntry entry_;
};

Status engineCatalogue(const Engine& engine, const Context& ctx, const std::string& source,
                       const std::string& password, const std::vector<DecodedName>& decoded, Catalogue* out) {
  CatalogueReader reader(out, decoded);
  TRY(engine.runStreaming(ctx, password, "l", {"-slt", "--", source},
                          [&reader](std::string_view chunk) { reader.feed(chunk); }));
  reader.finish();
  return Status();
}

// "./a/b/" as "a/b".
std::string storedPath(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  return std::string(name);
}

// The members of a TAR, each under the name the TAR reader decodes it to;
// `listed_as` (may be null) receives the stored paths of legacy names and
// their decoded paths.
Status tarCatalogue(const Context& ctx, const Route& route, Catalogue* out,
                    std::unordered_map<std::string, std::string>* listed_as = nullptr) {
  std::vector<CatalogueEntry> members;
  TarSource source{route.source, route.tar_stream, route.tar_code_page};
  source.on_member = [&members](const TarMemberInfo& m) {
    CatalogueEntry entry;
    entry.path = storedPath(m.name);
    entry.type = m.folder ? EntryType::kFolder : m.link ? EntryType::kLink : EntryType::kFile;
    entry.size = m.size;
    entry.modified = m.modified;
    members.push_back(std::move(entry));
  };
  Listing listed;
  TRY(linkedTar(ctx, source, "", nullptr, &listed));
  // Names are decoded once the whole TAR is read, in one code page.
  std::unordered_map<std::string, std::string> decoded;
  for (const DecodedName& name : listed.decoded) decoded.emplace(storedPath(name.raw), storedPath(name.decoded));
  out->reserve(members.size());
  for (CatalogueEntry& entry : members) {
    auto it = decoded.find(entry.path);
    if (it != decoded.end()) entry.path = it->second;
    out->add(std::move(entry));
  }
  if (listed_as) *listed_as = std::move(decoded);
  return Status();
}

void zipCatalogue(const Route& route, Catalogue* out) {
  out->reserve(route.zip_items.size());
  for (const ZipEntry& item : route.zip_items) {
    CatalogueEntry entry;
    entry.path = item.name;
    entry.type = item.kind == ZipKind::kFolder ? EntryType::kFolder
                 : item.kind == ZipKind::kLink ? EntryType::kLink
                                               : EntryType::kFile;
    entry.size = entry.type == EntryType::kFolder ? 0 : item.size;
    entry.packed = item.packed;
    entry.modified = item.modified;
    entry.encrypted = item.encrypted;
    out->add(std::move(entry));
  }
}

CatalogueEntry catalogueEntry(HeaderEntry&& read) {
  CatalogueEntry entry;
  entry.path = std::move(read.name);
  entry.type = read.folder ? EntryType::kFolder : EntryType::kFile;
  entry.size = read.size;
  entry.packed = read.packed;
  entry.modified = read.modified;
  entry.encrypted = read.encrypted;
  return entry;
}

// Every entry of `catalogue`'s archive as our own header readers read it.
HeaderEntryFn intoCatalogue(Catalogue* catalogue) {
  return [catalogue](HeaderEntry&& entry) { catalogue->add(catalogueEntry(std::move(entry))); };
}

// The catalogue of a route listed from the archive's own headers, read
// from them again; `read` is false (and `out` untouched) when the route no
// longer lists it so, the file having changed since.
Status ownCatalogue(const Engine& engine, const Context& ctx, const Route& route, Catalogue* out, bool* read) {
  Catalogue own;
  RouteRequest request{route.source, "", "", "", RouteDepth::kFull};
  request.each_entry = intoCatalogue(&own);
  Route again;
  Status opened = openRoute(engine, ctx, request, &again);
  if (!opened.ok() && opened.error().isContextEnd()) return opened;
  *read = opened.ok() && again.own_headers;
  if (*read) *out = std::move(own);
  return Status();
}

// The catalogue of an opened route, from the reader that listed it.
Status readCatalogue(const Engine& engine, const Context& ctx, const Route& route, const std::string& password,
                     Catalogue* out, std::unordered_map<std::string, std::string>* listed_as = nullptr) {
  switch (route.kind) {
    case RouteKind::kZip:
      zipCatalogue(route, out);
      return Status();
    case RouteKind::kTar:
      return tarCatalogue(ctx, route, out, listed_as);
    case RouteKind::kStream:
    case RouteKind::kEngineStream:
      for (const Entry& row : route.listing.rows) out->add(CatalogueEntry{row.name, EntryType::kFile, row.size});
      return Status();
    case RouteKind::kEngine:
      if (route.own_headers) {
        bool read = false;
        TRY(ownCatalogue(engine, ctx, route, out, &read));
        if (read) return Status();
      }
      break;
    case RouteKind::kLinkedZip:
    case RouteKind::kEngineLinks:
      break;
  }
  return engineCatalogue(engine, ctx, route.source, password, route.listing.decoded, out);
}

// The first entry the engine's test output blames: "ERROR: CRC Failed : a/b.txt".
std::optional<std::string> blamedEntry(const std::string& output, bool* password) {
  for (size_t at = output.find("ERROR: "); at != std::string::npos; at = output.find("ERROR: ", at + 1)) {
    size_t end = output.find('\n', at);
    std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t sep = line.find(" : ");
    if (sep == std::string::npos) continue;
    if (line.find("Wrong password") != std::string::npos) *password = true;
    return line.substr(sep + 3);
  }
  return std::nullopt;
}

Status engineTest(const Engine& engine, const Context& ctx, const Route& route, const std::string& password,
                  const PercentFn& progress) {
  Result<std::string> ran = engine.run(ctx, "", password, progress, "t", {"--", route.source});
  if (ran.ok() || ran.error().isContextEnd()) return ran.status();
  // The percentages went to standard error with the errors; once damage is
  // found, the engine is asked again for its error lines alone, on standard
  // output, to name the first bad entry.
  std::string output;
  Status again = engine.runStreaming(ctx, password, "t", {"-bse1", "--", route.source}, [&](std::string_view chunk) {
    if (output.size() < (size_t(1) << 20)) output.append(chunk);
  });
  if (!again.ok() && again.error().isContextEnd()) return again;
  bool wrong_password = false;
  std::optional<std::string> blamed = blamedEntry(output, &wrong_password);
  if (wrong_password) return Error::user(msg::kCheckPassword);
  if (blamed) return Error::user(std::string(msg::kDamagedArchive) + "：" + *blamed);
  return ran.status();
}

Status streamTest(const Engine& engine, const Context& ctx, const Route& route, const std::string& password,
                  const PercentFn& progress) {
  TRY_ASSIGN(TempFolder scratch, TempFolder::create(tempDir(), kTarPrefix));
  TRY_ASSIGN(uint64_t free, diskFree(scratch.path()));
  return extractRoute(engine, ctx, route, scratch.path(), password, WriteLimits{free}, progress, nullptr);
}

// A TAR behind a stream the TAR reader cannot read, decoded into `tar`;
// the route of the decoded TAR replaces the stream's.
Status openDecodedTar(const Engine& engine, const Context& ctx, const std::string& password, TempFolder* tar,
                      Route* route) {
  TRY_ASSIGN(TempFolder made, TempFolder::create(tempDir(), kTarPrefix));
  *tar = std::move(made);
  TRY_ASSIGN(uint64_t free, diskFree(tar->path()));
  const std::string member = route->listing.rows[0].name;
  std::string format = route->listing.format;
  TRY(extractRoute(engine, ctx, *route, tar->path(), password, WriteLimits{free}, nullptr, nullptr));
  TRY(openRoute(engine, ctx, RouteRequest{joinPath(tar->path(), member), "", password, "", RouteDepth::kFull}, route));
  route->listing.format = format;
  return Status();
}

}  // namespace

Status engineCatalogueOf(const Engine& engine, const Context& ctx, const std::string& source,
                         const std::string& password, Catalogue* out) {
  *out = Catalogue();
  TRY(engineCatalogue(engine, ctx, source, password, {}, out));
  out->finish();
  return Status();
}

Status openContents(const Engine& engine, const Context& ctx, const std::string& path, const std::string& password,
                    const std::string& encoding, Contents* out) {
  *out = Contents{};
  Prepared prepared;
  TRY(prepareInput(ctx, path, &prepared));
  Route route;
  // What our own header readers read while the route is opened is the
  // catalogue, when the route takes their listing; read once, not twice.
  Catalogue own;
  RouteRequest request{prepared.input, path, password, encoding, RouteDepth::kFull};
  request.each_entry = intoCatalogue(&own);
  TRY(openRoute(engine, ctx, request, &route));
  TempFolder tar;  // removed before the view folder
  if (tarBehindStream(route, prepared.input)) TRY(openDecodedTar(engine, ctx, password, &tar, &route));
  out->own_headers = route.own_headers;
  if (route.own_headers) {
    out->catalogue = std::move(own);
  } else {
    own = Catalogue();
    // Encrypted entries are shown (and marked) without the password; only
    // encrypted headers, which the route cannot read, need it here.
    TRY(readCatalogue(engine, ctx, route, password, &out->catalogue));
  }
  out->catalogue.finish();
  out->format = route.listing.format;
  out->code_page = route.listing.codePage;
  out->route = routeName(route.kind);
  out->encrypted = route.listing.encrypted;
  out->total = route.listing.total;
  return Status();
}

namespace {

Status testPrepared(const Engine& engine, const Context& ctx, const Prepared& prepared, const std::string& path,
                    const std::string& password, const std::string& encoding, const PercentFn& progress) {
  Route route;
  // Read to its end, a TAR inside a stream is tested as it is listed.
  TRY(openRoute(engine, ctx, RouteRequest{prepared.input, path, password, encoding, RouteDepth::kFull}, &route));
  if (route.listing.encrypted && password.empty()) return Error::user(msg::kPasswordNeeded);
  switch (route.kind) {
    case RouteKind::kZip:
      return checkZipEntries(ctx, route.source, route.zip_items, password, progress);
    case RouteKind::kTar:
      if (progress) progress(99);
      return Status();
    case RouteKind::kStream:
      return streamTest(engine, ctx, route, password, progress);
    case RouteKind::kLinkedZip:
    case RouteKind::kEngineStream:
    case RouteKind::kEngine:
    case RouteKind::kEngineLinks:
      break;
  }
  return engineTest(engine, ctx, route, password, progress);
}

}  // namespace

Status testArchive(const Engine& engine, const Context& ctx, const std::string& path, const std::string& password,
                   const std::string& encoding, const PercentFn& progress) {
  Prepared prepared;
  TRY(prepareInput(ctx, path, &prepared));
  Status tested = testPrepared(engine, ctx, prepared, path, password, encoding, progress);
  // An archive of one file has no volume to miss.
  if (!tested.ok() && prepared.one_file && tested.error().text() == msg::kDamaged) {
    return Error::user(msg::kDamagedArchive);
  }
  return tested;
}

}  // namespace tovrix

namespace tovrix {

namespace {

// "a/b/../c" as the folder walk would meet it; "" when it climbs above.
std::string lexical(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A list file of names for the engine's -i@ switch, one a line, in the
// work folder beside `folder`.
Result<std::string> writeNameList(const std::string& folder, const std::vector<std::string>& names) {
  const std::string list = joinPath(dirName(folder), "chosen.txt");
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  TRY_ASSIGN(File file, File::createNew(list, 0600));
  TRY(file.writeAll(text.data(), text.size()));
  return list;
}

Status engineChosen(const Engine& engine, const Context& ctx, const Route& route, const std::string& folder,
                    const std::string& password, const PercentFn& progress, const Choice& choice) {
  // The engine matches names as it prints them, which a stored legacy
  // name is not: a choice among them is left to a whole extraction.
  for (const DecodedName& name : route.listing.decoded) {
    if (choice.paths.count(lexical(name.decoded))) return Error::user(msg::kChosenUnsupported);
  }
  const std::vector<std::string>& names = choice.asked;
  TRY_ASSIGN(std::string list, writeNameList(folder, names));
  std::vector<std::string> args = {"-aou", "-y", "-o" + folder, "-scsUTF-8", "-i@" + list};
  for (const EngineLink& link : route.links) args.push_back("-x!" + link.name);
  args.insert(args.end(), {"--", route.source});
  TRY(engine.run(ctx, "", password, progress, "x", std::move(args)));
  TRY(renameDecoded(ctx, folder, route.listing.decoded));
  if (route.links.empty()) return Status();
  // The chosen links, made last through the confined folder.
  TRY_ASSIGN(RootFolder root, RootFolder::open(folder));
  std::vector<const EngineLink*> made;
  for (const EngineLink& link : route.links) {
    TRY(ctx.check());
    if (!choice.paths.count(lexical(link.name))) continue;
    if (!validLinkTarget(link.name, link.target)) return Error::user(msg::kBadLink);
    const std::string parent(entryFolder(CatalogueEntry{link.name}));
    if (!parent.empty()) TRY(root.makeFolders(parent));
    if (!root.makeLink(link.name, link.target).ok()) return Error::user(msg::kBadLink);
    made.push_back(&link);
  }
  // Each must resolve inside, as every extractor of ours wants of its links.
  for (const EngineLink* link : made) {
    TRY(ctx.check());
    if (!root.info(link->name).ok()) return Error::user(msg::kBadLink);
  }
  return Status();
}

}  // namespace

Status chooseEntries(const Engine& engine, const Context& ctx, const Route& route, const std::string& password,
                     const std::vector<std::string>& only, Choice* out) {
  *out = Choice{};
  if (only.empty()) return Error::user(msg::kNothingChosen);
  Catalogue catalogue;
  TRY(readCatalogue(engine, ctx, route, password, &catalogue, &out->listed_as));
  catalogue.finish();
  TRY_ASSIGN(std::vector<const CatalogueEntry*> chosen, catalogue.expand(only));
  for (const std::string& path : only) {
    if (const CatalogueEntry* entry = catalogue.find(path)) out->asked.push_back(entry->path);
  }
  for (const CatalogueEntry* entry : chosen) {
    out->paths.insert(entry->path);
    if (entry->type == EntryType::kFolder) continue;
    out->total += entry->size;
    out->count += 1;
  }
  return Status();
}

Status extractChosen(const Engine& engine, const Context& ctx, const Route& route, const std::string& folder,
                     const std::string& password, const WriteLimits& limits, const PercentFn& progress,
                     const Choice& choice) {
  auto chosen = [&choice](const std::string& name) { return choice.paths.count(lexical(name)) > 0; };
  switch (route.kind) {
    case RouteKind::kZip: {
      std::vector<ZipEntry> items;
      for (const ZipEntry& item : route.zip_items) {
        if (chosen(item.name)) items.push_back(item);
      }
      return extractZip(ctx, route.source, items, folder, password, progress);
    }
    case RouteKind::kTar: {
      TarSource source{route.source, route.tar_stream, route.tar_code_page};
      source.byte_limit = limits.bytes;
      source.entry_limit = limits.entries;
      // The TAR reader asks by stored paths; legacy names were chosen decoded.
      source.chosen = [&choice](const std::string& path) {
        auto it = choice.listed_as.find(path);
        return choice.paths.count(it == choice.listed_as.end() ? lexical(path) : it->second) > 0;
      };
      Listing extracted;
      return linkedTar(ctx, source, folder, progress, &extracted);
    }
    case RouteKind::kStream:
    case RouteKind::kEngineStream:
      return extractRoute(engine, ctx, route, folder, password, limits, progress, nullptr);
    case RouteKind::kLinkedZip:
      // Only our link-checking extractor may write it, and it writes all.
      return Error::user(msg::kChosenUnsupported);
    case RouteKind::kEngine:
    case RouteKind::kEngineLinks:
      break;
  }
  return engineChosen(engine, ctx, route, folder, password, progress, choice);
}

}  // namespace tovrix
