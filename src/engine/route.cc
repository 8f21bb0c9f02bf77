#include "engine/route.h"

#include <map>
#include <mutex>
#include <optional>

#include "archive/formats.h"
#include "archive/gzip.h"
#include "archive/linkedtar.h"
#include "archive/rar5_headers.h"
#include "archive/sevenzip_headers.h"
#include "archive/names.h"
#include "archive/streams.h"
#include "archive/zipdir.h"
#include "base/messages.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "engine/direct_zip.h"
#include "engine/engine_links.h"
#include "engine/listing.h"
#include "sys/file.h"

namespace tovrix {

namespace {

// RAR 1.5 to 4 and RAR 5 both begin with "Rar!\x1A\x07".
bool isRarSignature(const std::string& header) { return header.rfind(std::string("Rar!\x1A\x07", 6), 0) == 0; }

bool startsWith(const std::string& header, std::string_view magic) {
  return header.size() >= magic.size() && header.compare(0, magic.size(), magic) == 0;
}

// The engine's kind of a compressed stream by its signature, for the kinds
// the TAR reader reads; "" for anything else.
std::string streamSignature(const std::string& header) {
  if (startsWith(header, "\x1F\x8B")) return "gzip";
  if (startsWith(header, std::string_view("\xFD" "7zXZ\0", 6))) return "xz";
  if (startsWith(header, "\x28\xB5\x2F\xFD")) return "zstd";
  if (startsWith(header, "BZh")) return "bzip2";
  if (startsWith(header, "\x1F\x9D")) return "Z";
  return {};
}

// A TAR by the magic of its first header: POSIX "ustar\0" or GNU "ustar  ".
bool isTarHeader(const std::string& header) {
  return header.size() >= 263 && header.compare(257, 5, "ustar") == 0 &&
         (header[262] == '\0' || header[262] == ' ');
}

// A stream the in-process decoders read: one row named after the decoded file.
Listing inProcessStream(StreamKind stream, const std::string& path) {
  Listing out;
  std::string kind = streamKindName(stream);
  out.format = displayFormat(kind, path);
  out.kind = kind;
  out.stream = stream;
  out.unknown = true;
  out.rows.push_back(Entry{streamName(path), 0, false});
  out.count = 1;
  if (std::optional<uint64_t> size = streamSize(path, stream)) {  // an XZ index's
    out.rows[0].size = out.total = *size;
    out.unknown = false;
  }
  return out;
}

// The format line: the kind's display name, the code page of legacy names
// and a disk-image layer around the innermost archive.
void nameFormat(const std::string& name, bool dmg_layer, Listing* listing) {
  listing->format = displayFormat(listing->kind, name);
  if (!listing->codePage.empty() && listing->codePage != "UTF-8") {
    listing->format += " · " + std::string(codePageLabel(listing->codePage));
  }
  if (dmg_layer && !equalsIgnoreCase(listing->kind, "Dmg")) listing->format = "DMG · " + listing->format;
}

// The engine's listing of the source. A listing that stops at a link comes
// back with the link error and the names read so far; the caller decides
// which of our extractors takes it. With `links`, the symbolic links of the
// types our link step makes are gathered there instead of stopping it.
Status engineListing(const Engine& engine, const Context& ctx, const RouteRequest& request,
                     const std::string& code_page, Listing* out, bool* dmg_layer,
                     std::vector<EngineLink>* links = nullptr) {
  // The listing is parsed while the engine prints it.
  ListingReader reader(request.source);
  reader.setCodePage(code_page);
  if (links) reader.continuePastLinks();
  Status ran = engine.runStreaming(ctx, request.password, "l", {"-slt", "--", request.source},
                                   [&reader](std::string_view chunk) { reader.feed(chunk); });
  if (!ran.ok()) {
    // The engine ends a listing with a missing volume with a failure status,
    // yet its header still names the volume: that says more than the
    // general message.
    if (reader.missingVolume()) return *reader.missingVolume();
    // An engine built without RAR fails on every RAR archive as if it were
    // damaged; say what is really missing.
    if (!ran.error().isContextEnd() && isRarSignature(headerOf(request.source)) && !engine.readsRar(ctx)) {
      return Error::user(msg::kNoRarSupport);
    }
    // Encrypted headers cannot be listed without the password; when none was
    // given, ask for it rather than blame it.
    if (request.password.empty() && ran.error().text() == msg::kCheckPassword) {
      return Error::user(msg::kPasswordNeeded);
    }
    return ran.error();
  }
  Status status = reader.finish(out);
  *dmg_layer = reader.dmgLayer();
  if (links) *links = reader.links();
  if (!reader.headerOk()) {
    *out = Listing{};
    return status;
  }
  out->unknown = isSingleStreamKind(out->kind) && out->total == 0;
  if (!out->unknown && equalsIgnoreCase(out->kind, "gzip") && out->rows.size() == 1 &&
      !gzipSizePlausible(request.source, out->total)) {
    // A cut or joined file: the "size" is whatever lies in its last bytes.
    out->rows[0].size = 0;
    out->total = 0;
    out->unknown = true;
  }
  return status;
}

// A single stream that holds a TAR by its names (the picked file's, or the
// one member the engine lists), of a kind the TAR reader reads.
bool holdsTar(const std::string& name, const Listing& listing) {
  if (listing.rows.size() != 1 || !isSingleStreamKind(listing.kind) || !tarStreamKind(listing.kind)) return false;
  return RE2::PartialMatch(name, patterns::compoundTar()) || endsWithIgnoreCase(listing.rows[0].name, ".tar");
}

// The TAR reader names folders with a trailing "/"; rows name them as the
// engine's listings do, without.
void rowsAsListed(Listing* listing) {
  for (Entry& row : listing->rows) {
    if (row.name.size() > 1 && row.name.back() == '/') row.name.pop_back();
  }
}

// A TAR inside a stream, read to its end with nothing written: its members
// replace the stream's one row.
Status listTarMembers(const Context& ctx, const std::string& name, Route* route) {
  Listing members;
  Status read =
      linkedTar(ctx, TarSource{route->source, route->tar_stream, route->tar_code_page}, "", nullptr, &members);
  rowsAsListed(&members);
  members.kind = route->listing.kind;
  members.stream = route->listing.stream;
  nameFormat(name, false, &members);
  route->listing = std::move(members);
  route->estimated = false;
  return read;
}

// The route of a stream holding a TAR, from the listing of the stream.
Status tarInStream(const Context& ctx, const RouteRequest& request, const std::string& name, Route* route) {
  route->kind = RouteKind::kTar;
  route->tar_stream = route->listing.kind;
  route->estimated = true;
  if (request.depth == RouteDepth::kPlan) return Status();
  return listTarMembers(ctx, name, route);
}

// A compressed TAR by its signature and the picked file's name: the TAR
// reader alone reads it. At kPlan the engine's view of the stream serves as
// the estimate of what it holds, whatever the engine thinks of the stream
// itself; the TAR reader's verdict is the one that counts.
Status compressedTarByName(const Engine& engine, const Context& ctx, const RouteRequest& request,
                           const std::string& name, const std::string& kind, Route* route) {
  route->listing = Listing{};
  route->listing.kind = kind;
  route->listing.format = displayFormat(kind, name);
  route->listing.unknown = true;
  if (request.depth == RouteDepth::kPlan) {
    Listing estimate;
    bool dmg_layer = false;
    Status listed = engineListing(engine, ctx, request, "", &estimate, &dmg_layer);
    if (listed.ok() && estimate.rows.size() == 1 && equalsIgnoreCase(estimate.kind, kind)) {
      estimate.kind = kind;
      estimate.format = route->listing.format;
      route->listing = std::move(estimate);
    } else if (!listed.ok() && listed.error().isContextEnd()) {
      return listed;
    }
  }
  return tarInStream(ctx, request, name, route);
}

// A plain TAR: our TAR reader lists it from its headers alone, skipping
// the data, so the whole listing is cheap at any depth, and writes it in
// one pass (sparse files with their holes). A file whose first header it
// cannot read at all is left to the engine; sets `taken` when it took it.
Status plainTar(const Context& ctx, const RouteRequest& request, const std::string& name, Route* route,
                bool* taken) {
  Listing listing;
  Status read =
      linkedTar(ctx, TarSource{request.source, "", route->tar_code_page}, "", nullptr, &listing);
  if (!read.ok() && listing.count == 0 && read.error().text() == msg::kNotTar) return Status();
  *taken = true;
  rowsAsListed(&listing);
  listing.kind = "tar";
  listing.linkedTar = true;
  nameFormat(name, false, &listing);
  route->kind = RouteKind::kTar;
  route->listing = std::move(listing);
  return read;
}

// A ZIP is checked whoever extracts it; one our directory reader takes is
// listed from that directory, so that the checks see exactly what our
// extractor writes. Sets `taken` when it did.
Status zipByDirectory(const RouteRequest& request, const std::string& code_page_name, Route* route, bool* taken) {
  TRY_ASSIGN(std::optional<ZipDirectory> directory, readCheckedZip(request.source));
  if (!directory || zipEngineForced()) return Status();
  TRY_ASSIGN(std::optional<DirectZip> direct, planDirectZip(request.source, *directory, code_page_name));
  if (!direct) return Status();
  route->kind = RouteKind::kZip;
  route->listing = std::move(direct->listing);
  route->zip_items = std::move(direct->items);
  *taken = true;
  return Status();
}

// Whether the engine reads RAR, asked once per engine program and process:
// an engine without it must say so at the listing, as it does when it lists.
bool engineReadsRar(const Engine& engine, const Context& ctx) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = known.find(engine.path);
    if (it != known.end()) return it->second;
  }
  bool reads = engine.readsRar(ctx);
  if (!ctx.done()) {
    std::lock_guard<std::mutex> hold(mutex);
    known[engine.path] = reads;
  }
  return reads;
}

// A 7Z or RAR 5 archive listed from its own headers, which we read faster
// than the engine can start; nothing when anything in them is unusual (a
// link, an encrypted header, a volume of a set), which the engine's listing
// then reads and judges.
std::optional<Listing> ownHeaders(const Engine& engine, const Context& ctx, const std::string& header,
                                  const std::string& path, const HeaderEntryFn& each) {
  if (startsWith(header, std::string_view("7z\xBC\xAF\x27\x1C", 6))) return readSevenZipHeaders(ctx, path, each);
  if (startsWith(header, std::string_view("Rar!\x1A\x07\x01\x00", 8)) && engineReadsRar(engine, ctx)) {
    return readRar5Headers(ctx, path, each);
  }
  return std::nullopt;
}

// An engine-read archive with symbolic links: their targets are read and
// checked before anything is written, whoever asks.
Status engineLinksRoute(const Engine& engine, const Context& ctx, const RouteRequest& request, Route* route) {
  route->kind = RouteKind::kEngineLinks;
  Status read = readEngineLinkTargets(engine, ctx, request.source, request.password, &route->links);
  if (!read.ok()) route->links.clear();
  return read;
}

// What the engine lists: its listing decides among the engine, our
// extractors for archives with links and the stream decoders.
Status engineRoute(const Engine& engine, const Context& ctx, const RouteRequest& request, const std::string& name,
                   const std::string& code_page, bool zip_checked, Route* route) {
  Listing& listing = route->listing;
  bool dmg_layer = false;
  Status status = engineListing(engine, ctx, request, code_page, &listing, &dmg_layer, &route->links);
  if (zip_checked && !status.ok() && status.error().text() == msg::kIncompleteDownload) {
    // The engine's "unexpected end" of a ZIP whose whole central directory
    // we read (a comment length that runs past the file, say): nothing is
    // cut short, and no volume is missing.
    Result<std::optional<ZipDirectory>> directory = readCheckedZip(request.source);
    if (directory.ok() && *directory) return Error::user(msg::kDamagedArchive);
  }
  if (listing.kind.empty()) return status;
  const std::string kind = listing.kind;
  if (!zip_checked && equalsIgnoreCase(kind, "zip") && (status.ok() || status.error().isLink())) {
    // A ZIP behind other data (a self-extractor) passes the same layout check.
    TRY(readCheckedZip(request.source));
  }
  if (!status.ok() && status.error().isLink()) {
    Listing names = std::move(listing);
    listing = Listing{};
    if (equalsIgnoreCase(kind, "zip")) {
      route->kind = RouteKind::kLinkedZip;
      status = verifyLinkedZip(ctx, request.source, &listing, names.decoded);
      listing.linkedZIP = true;
      listing.codePage = names.codePage;
      listing.decoded = std::move(names.decoded);
    } else if (equalsIgnoreCase(kind, "tar")) {
      route->kind = RouteKind::kTar;
      status = linkedTar(ctx, TarSource{request.source, "", route->tar_code_page}, "", nullptr, &listing);
      rowsAsListed(&listing);
      listing.linkedTar = true;
    } else {
      listing = Listing{};
      return Error::user(msg::kUnverifiableLinks);
    }
    listing.kind = kind;
  }
  nameFormat(name, dmg_layer, &listing);
  if (!status.ok()) return status;
  if (!route->links.empty()) return engineLinksRoute(engine, ctx, request, route);
  if (holdsTar(name, listing)) return tarInStream(ctx, request, name, route);
  if (isSingleStreamKind(kind) && listing.rows.size() == 1) route->kind = RouteKind::kEngineStream;
  return Status();
}

}  // namespace

const char* routeName(RouteKind kind) {
  switch (kind) {
    case RouteKind::kZip: return "zip";
    case RouteKind::kLinkedZip: return "linked-zip";
    case RouteKind::kTar: return "tar";
    case RouteKind::kStream: return "stream";
    case RouteKind::kEngineStream: return "engine-stream";
    case RouteKind::kEngine: return "engine";
    case RouteKind::kEngineLinks: return "engine-links";
  }
  return "engine";
}

Status openRoute(const Engine& engine, const Context& ctx, const RouteRequest& request, Route* route) {
  *route = Route{};
  route->source = request.source;
  const std::string name = request.name.empty() ? request.source : request.name;
  TRY(refuseSpecialFile(request.source));
  // The engine answers a missing file or a folder only with a general failure.
  TRY_ASSIGN(FileInfo info, fileInfo(request.source, true));
  if (info.type == FileType::kFolder) return Error::user(msg::kFolderNotArchive);
  TRY_ASSIGN(std::string code_page, codePageNamed(request.encoding));
  route->tar_code_page = code_page;

  const StreamKind stream = streamFormat(request.source);
  if (stream != StreamKind::kNone) {
    route->kind = RouteKind::kStream;
    route->listing = inProcessStream(stream, request.source);
    if (holdsTar(name, route->listing)) return tarInStream(ctx, request, name, route);
    return Status();
  }
  const std::string header = headerOf(request.source);
  const std::string compressed = streamSignature(header);
  if (!compressed.empty() && RE2::PartialMatch(name, patterns::compoundTar())) {
    return compressedTarByName(engine, ctx, request, name, compressed, route);
  }
  if (isTarHeader(header)) {
    bool taken = false;
    Status listed = plainTar(ctx, request, name, route, &taken);
    if (taken) return listed;
  }
  const bool zip_signature = startsWith(header, "PK\x03\x04") || zipWithShiftedOffsets(request.source);
  if (zip_signature) {
    bool taken = false;
    TRY(zipByDirectory(request, request.encoding, route, &taken));
    if (taken) return Status();
  }
  if (std::optional<Listing> own = ownHeaders(engine, ctx, header, request.source, request.each_entry)) {
    route->listing = std::move(*own);
    route->own_headers = true;
    nameFormat(name, false, &route->listing);
    return Status();
  }
  return engineRoute(engine, ctx, request, name, code_page, zip_signature, route);
}

Status extractRoute(const Engine& engine, const Context& ctx, const Route& route, const std::string& folder,
                    const std::string& password, const WriteLimits& limits, const PercentFn& progress,
                    Listing* written) {
  const Listing& listing = route.listing;
  switch (route.kind) {
    case RouteKind::kZip:
      return extractZip(ctx, route.source, route.zip_items, folder, password, progress);
    case RouteKind::kLinkedZip: {
      Listing extracted;
      return extractLinkedZip(ctx, route.source, folder, progress, &extracted, listing.decoded);
    }
    case RouteKind::kTar: {
      TarSource source{route.source, route.tar_stream, route.tar_code_page};
      source.byte_limit = limits.bytes;
      source.entry_limit = limits.entries;
      Listing extracted;
      return linkedTar(ctx, source, folder, progress, written ? written : &extracted);
    }
    case RouteKind::kStream:
      return decodeStream(ctx, route.source, listing.stream, folder, limits.bytes);
    case RouteKind::kEngineStream:
      return engine.stream7z(ctx, route.source, folder, limits.bytes, listing.rows[0].name, progress);
    case RouteKind::kEngineLinks:
      return extractWithEngineLinks(engine, ctx, route.source, folder, password, progress, route.links);
    case RouteKind::kEngine:
      break;
  }
  TRY(engine.run(ctx, "", password, progress, "x", {"-aou", "-y", "-o" + folder, "--", route.source}));
  // The engine writes legacy ZIP names as stored; they move to their decoded
  // names before anything is published.
  return renameDecoded(ctx, folder, listing.decoded);
}

}  // namespace tovrix
